// Signatures for test archives: the library only checks them, so the tests
// make them with the private halves of the keys (the build's own, or keys a
// folder's TestData.sh made with openssl), on the library's own big numbers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Vardmoor {
namespace TestSupport {

// An RSA key as ArchiveSignatureKeys.py writes it: <prefix>-n.bin, -e.bin,
// -d.bin (private keys only) and -blob.bin, numbers little-endian.
struct RsaKey {
    std::vector<uint8_t> n, e, d, blob;
    // From the data folder (VARDMOOR_TESTDATA); the prefix holds any
    // sub-folder ("signature\\test-strong"). False without n or e.
    bool Load(const std::string& prefix);
    bool HasPrivate() const { return !d.empty(); }
};

// m^d mod n of a little-endian number of the modulus' size, little-endian.
std::vector<uint8_t> RsaPrivate(const RsaKey& key, const std::vector<uint8_t>& message);
// "NGIS" and the strong signature of the bytes followed by the text.
std::vector<uint8_t> SignStrong(const RsaKey& key, const uint8_t* bytes, size_t length, const char* text);
// The PKCS #1 v1.5 signature of an MD5 digest, little-endian as CryptoAPI
// reads it.
std::vector<uint8_t> SignWeakDigest(const RsaKey& key, const uint8_t* md5);
// MD5 of [start, end) of the bytes with [q, q + d) taken as zeros.
void WeakDigest(const std::vector<uint8_t>& bytes, uint64_t start, uint64_t end, uint64_t q, uint64_t d,
                uint8_t* md5);

// Size of the "(signature)" entry that a weak signature of a 512-bit key fills:
// kind, 4 reserved bytes, 64 signature bytes.
constexpr uint32_t WeakSignatureEntrySize = 72;
// Signs in place an archive file that the archive library wrote (header at
// position 0): with weak, the weak signature into its "(signature)" entry,
// which must be a plain entry of WeakSignatureEntrySize bytes; then with
// strong, the strong block (over the bytes followed by the text, null: none)
// in place of anything after the archive's end. False when the file or the
// entry is not as expected.
bool SignArchiveFile(const std::string& path, const RsaKey* weak, const RsaKey* strong, const char* text);

}  // namespace TestSupport
}  // namespace Vardmoor
