// Hashes and digests: FNV-1a for tables and name lookups, MD5 and SHA-1,
// the ARC4 key stream, CRC-32 and Adler-32 over zlib, MD5 digest helpers,
// and NameKey, the string key of the library's hash maps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace Vardmoor {

namespace Hash {
constexpr uint32_t FNVOffsetBasis = 2166136261u;
constexpr uint32_t FNVPrime = 16777619u;

// Null reads as empty.
uint32_t FNV1a(const char* text);
// Over the bytes upper-cased in the "C" locale, so names that differ only in
// ASCII case hash alike.
uint32_t FNV1aNoCase(const char* text);
uint32_t FNV1aBytes(uint32_t length, const void* bytes);
// zlib's CRC-32 continued from the previous value (0 to start); a null
// buffer gives 0.
uint32_t CRC32(const void* bytes, uint32_t length, uint32_t previous);
// zlib's Adler-32 continued from start (the standard start is 1; the
// archive's sector checksums start from 0). A null buffer gives start.
uint32_t Adler32(uint32_t length, const void* bytes, uint32_t start = 1);
}  // namespace Hash

struct MD5State {
    uint32_t count[2];  // bits processed, low word first
    uint32_t state[4];
    uint8_t buffer[64];
};

struct SHA1State {
    uint32_t count[2];  // bits processed, low word first
    uint32_t state[5];
    uint8_t buffer[64];
};

namespace MD5 {
void Init(MD5State* state);
void Update(MD5State* state, const void* bytes, uint32_t length);
// Writes 16 bytes.
void Final(MD5State* state, uint8_t* digest);
void Hash(const void* bytes, uint32_t length, uint8_t* digest);
}  // namespace MD5

namespace SHA1 {
void Init(SHA1State* state);
void Update(SHA1State* state, const void* bytes, uint32_t length);
// Writes 20 bytes.
void Final(SHA1State* state, uint8_t* digest);
}  // namespace SHA1

// The permutation is built from a key by the caller.
struct ARC4State {
    uint8_t permutation[256];
    uint8_t i;
    uint8_t j;
};
static_assert(sizeof(ARC4State) == 258);

namespace ARC4 {
// XORs the buffer in place with the next bytes of the key stream; successive
// calls continue the stream.
void Process(ARC4State* state, void* buffer, uint32_t length);
uint32_t ByteSwap(uint32_t value);
}  // namespace ARC4

// 16 bytes in MD5's output order.
struct MD5Digest {
    uint8_t bytes[16];

    static bool Equals(const MD5Digest& a, const MD5Digest& b);
    // Negative, 0 or positive, as memcmp orders the bytes.
    static int Compare(const MD5Digest& a, const MD5Digest& b);
    // Exactly 32 characters: each pair gives one byte, a character that is
    // not a hex digit counting as 0. Any other length (or a null text)
    // leaves the output untouched. Returns the output.
    static MD5Digest* FromHex(const char* text, MD5Digest* digest);
    // 32 upper-case hex digits and a terminator into 33 bytes; true.
    static bool ToHex(const MD5Digest& digest, char* text);
};
static_assert(sizeof(MD5Digest) == 16);

// Key of the maps of downloaded or repaired pieces of files.
struct MD5OffsetKey {
    MD5Digest digest;
    int64_t offset;

    // Digest bytes first (unsigned), then the signed offset.
    static bool Less(const MD5OffsetKey& a, const MD5OffsetKey& b);
    bool operator<(const MD5OffsetKey& other) const { return Less(*this, other); }
};
static_assert(sizeof(MD5OffsetKey) == 24);

// A string key that either borrows a text or shares one reference-counted
// copy. The count is not interlocked: a key and its copies belong to one
// thread.
class NameKey {
public:
    NameKey() : text_(nullptr), block_(nullptr) {}
    // A new owned copy (null reads as empty), count 1.
    static NameKey Own(const char* text);
    static NameKey OwnString(const std::string& text);
    // The text must outlive the key and its copies.
    static NameKey Borrow(const char* text);
    static NameKey BorrowString(const std::string& text);
    // Into raw storage; null storage gives null.
    static NameKey* CopyConstruct(void* storage, const NameKey& key);

    NameKey(const NameKey& other);
    NameKey& operator=(const NameKey& other);
    ~NameKey();

    const char* GetString() const { return text_; }

    // Byte-wise order; a null text orders before any text.
    static bool Less(const NameKey& a, const NameKey& b);
    bool operator<(const NameKey& other) const { return Less(*this, other); }
    // Equal texts (both null counts as equal).
    bool operator==(const NameKey& other) const;

private:
    void Release();

    const char* text_;
    uint32_t* block_;  // reference count, then the text
};

namespace HashMap {
struct HashNameKey {
    size_t operator()(const NameKey& key) const { return Hash::FNV1a(key.GetString()); }
};
struct HashStringKey {
    size_t operator()(const std::string& key) const { return Hash::FNV1a(key.c_str()); }
};
// The C library's case-insensitive order.
struct LessStringKeyNoCase {
    bool operator()(const std::string& a, const std::string& b) const;
};
}  // namespace HashMap

}  // namespace Vardmoor
