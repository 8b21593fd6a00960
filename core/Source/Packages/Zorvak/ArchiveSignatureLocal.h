// The signature checks over a unit's bytes, beneath TFileAuthenticateArchive
// and its two checks. Internal to the archive library.
#pragma once
#include <cstdint>

#include "System/Hash/Hash.h"

namespace Vardmoor {

class IOUnit;

namespace ArchiveSignature {

// Pieces the archive is read in.
constexpr uint32_t ReadPiece = 65536;
// The strong check's key sizes (the modulus needs room for the digest, one
// 0xBB byte and the final 0x0B; above 8192 bits no key is meant).
constexpr uint32_t MinModulusSize = 21;
constexpr uint32_t MaxKeySize = 1024;
// Weak signatures above this are refused unread: the key is 512 bits.
constexpr uint32_t MaxWeakSignatureSize = 4096;
// "(signature)": kind, 4 reserved bytes, then the signature.
constexpr uint32_t WeakHeaderSize = 8;

// The built-in keys: the weak one as a CryptoAPI public-key blob, the strong
// one as a little-endian modulus and exponent.
extern const uint8_t* const BuiltInWeakKeyBlob;
extern const uint32_t BuiltInWeakKeyBlobSize;
extern const uint8_t* const BuiltInStrongModulus;
extern const uint8_t* const BuiltInStrongExponent;
constexpr uint32_t BuiltInStrongModulusSize = 256;
constexpr uint32_t BuiltInStrongExponentSize = 4;

// Hashes everything fed to it except the last a + 4 bytes, which it holds
// back: after the whole input the buffer holds the trailing signature block.
struct StrongSignatureContext {
    uint32_t signatureSize;  // a, the modulus size in bytes
    uint32_t exponentSize;
    uint32_t heldCount;
    uint32_t holdCapacity;   // a + 4
    uint8_t* holdBack;
    SHA1State sha1;

    StrongSignatureContext(uint32_t signatureSize, uint32_t exponentSize);
    ~StrongSignatureContext();
    StrongSignatureContext(const StrongSignatureContext&) = delete;
    StrongSignatureContext& operator=(const StrongSignatureContext&) = delete;

    void Feed(const void* bytes, uint32_t length);
    // The buffer is full, begins with "NGIS", and the signature after it,
    // raised to the exponent modulo the modulus, is the expected block of the
    // digest so far. The key's sizes are the context's.
    bool Verify(const uint8_t* modulus, const uint8_t* exponent) const;
};

// The strong check of [start, end) of the unit, then the text (null:
// none), against the block at end. 5 verified; 1 not (also when reading
// the range fails: the digest then misses bytes); 0 when the block cannot
// be read whole. The key's sizes are the caller's to check.
int CheckStrong(IOUnit* unit, uint64_t start, uint64_t end, const uint8_t* modulus, uint32_t modulusSize,
                const uint8_t* exponent, uint32_t exponentSize, const char* text);

// The weak check of [start, end) of the unit, whose "(signature)" bytes
// [q, q + d) are hashed as zeros, with CryptoAPI's MD5 and RSA verification
// against the key blob. 5 verified; 2 not, or the file does not lie within
// [start, end) with room for its header and a signature; 3 a kind other
// than 0; 0 when CryptoAPI or a read failed.
int CheckWeak(IOUnit* unit, uint64_t start, uint64_t end, uint64_t q, uint64_t d, const uint8_t* keyBlob,
              uint32_t keyBlobSize);

}  // namespace ArchiveSignature
}  // namespace Vardmoor
