/*
 * Computes checksums and digests, applies a stream cipher, and supplies the digest and name keys
 * that ordered lookups compare. The FNV and zlib-style functions work in one call, and the CRC and
 * Adler forms can continue from an earlier result. MD5 and SHA-1 share one block buffer routine
 * and one padding routine, and differ in their transform and byte order. Both need Init first,
 * then Update for each piece in message order, then Final once. ARC4 keeps its position in its
 * state between calls. NameKey either shares a counted heap copy of its text or merely points at
 * the caller's.
 */
#include "System/Hash/Hash.h"

#include <emmintrin.h>
#include <zlib.h>

#include <cctype>
#include <cstring>

#include "System/Debug/Debug.h"
#include "System/Memory/Memory.h"
#include "System/Time/Time.h"

namespace Vardmoor {

// ---------------------------------------------------------------- FNV-1a

namespace Hash {

uint32_t FNV1a(const char* text) {
    uint32_t hash = FNVOffsetBasis;
    // Null hashes like the empty string: both give the offset basis unchanged.
    if (text == nullptr) return hash;
    for (const unsigned char* p = (const unsigned char*)text; *p != 0; ++p) {
        // The xor comes before the multiply, which is what makes this the 1a variant; swapping
        // them changes every hash. Going through unsigned char keeps bytes from 0x80 up from being
        // sign-extended into the high bits of the hash.
        hash = (hash ^ *p) * FNVPrime;
    }
    return hash;
}

// The "C" locale's upper-casing, whatever locale the process has set, so the
// same name always hashes alike.
static inline unsigned char UpperC(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? (unsigned char)(c - 'a' + 'A') : c;
}

// Gives the FNV1a hash of the upper-cased text without building a copy, so "abc", "Abc" and "ABC"
// agree. Bytes outside a to z are hashed as they are, so accented letters stay case-sensitive.
uint32_t FNV1aNoCase(const char* text) {
    uint32_t hash = FNVOffsetBasis;
    if (text == nullptr) return hash;
    for (const unsigned char* p = (const unsigned char*)text; *p != 0; ++p) {
        hash = (hash ^ UpperC(*p)) * FNVPrime;
    }
    return hash;
}

// Runs over exactly length bytes, zeros included, where the text forms stop at the first zero. For
// text without its terminator the result equals FNV1a's.
uint32_t FNV1aBytes(uint32_t length, const void* bytes) {
    uint32_t hash = FNVOffsetBasis;
    const unsigned char* p = (const unsigned char*)bytes;
    for (uint32_t i = 0; p != nullptr && i < length; ++i) hash = (hash ^ p[i]) * FNVPrime;
    return hash;
}

uint32_t CRC32(const void* bytes, uint32_t length, uint32_t previous) {
    // A null pointer yields 0 whatever previous holds, which is also the value that starts a new
    // CRC. Adler32 differs here: it hands its running value back.
    if (bytes == nullptr) return 0;
    return (uint32_t)crc32(previous, (const Bytef*)bytes, length);
}

namespace {

constexpr uint32_t AdlerBase = 65521;
// zlib's NMAX: the most bytes whose sums cannot pass 2^32 - 1 before the
// modulo, a multiple of 16.
constexpr uint32_t AdlerChunk = 5552;

// zlib's Adler-32, sixteen bytes a step: per chunk the byte sums, the sums
// weighted by their place in each step, and the byte sums of the steps
// before each step. Unsigned arithmetic wraps exactly, and no chunk's true
// sums pass 2^32 - 1.
__attribute__((target("sse2"))) uint32_t Adler32Wide(uint32_t adler, const uint8_t* p, uint32_t length) {
    // The low half is the running byte sum, the high half the running sum of those sums.
    uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    const __m128i zero = _mm_setzero_si128();
    // Within a step the first byte is added into s2 sixteen times and the last once, hence weights
    // falling from 16 to 1.
    const __m128i low = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i high = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    while (length >= 16) {
        // Whole steps only: 100 bytes make 6 steps, or 96 bytes, and leave 4 for the scalar loop.
        // A full chunk is 347 steps.
        uint32_t steps = (length < AdlerChunk ? length : AdlerChunk) / 16;
        length -= steps * 16;
        __m128i sum = zero, before = zero, weighted = zero;
        for (uint32_t i = 0; i < steps; ++i, p += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // This must come before sum takes in the current bytes. Each step's bytes are then
            // counted once for every later step in the chunk, which is the number of times a
            // further 16 additions to s2 repeat them.
            before = _mm_add_epi32(before, sum);
            sum = _mm_add_epi32(sum, _mm_sad_epu8(v, zero));
            weighted = _mm_add_epi32(weighted, _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), low),
                                                             _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), high)));
        }
        uint32_t lanes[3][4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[0]), sum);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[1]), before);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[2]), weighted);
        // The byte-sum instruction leaves its two totals in lanes 0 and 2; lanes 1 and 3 stay
        // zero.
        uint32_t bytes = lanes[0][0] + lanes[0][2];
        uint32_t earlier = lanes[1][0] + lanes[1][1] + lanes[1][2] + lanes[1][3];
        uint32_t places = lanes[2][0] + lanes[2][1] + lanes[2][2] + lanes[2][3];
        // s2 must still use the s1 from before the chunk, since that value is added once per byte.
        // In a chunk of two steps, the very first byte counts 16 * 1 through earlier and 16
        // through places, 32 in all, as it would byte by byte.
        s2 += s1 * 16 * steps + 16 * earlier + places;
        s1 += bytes;
        s1 %= AdlerBase;
        s2 %= AdlerBase;
    }
    // At most 15 bytes remain, so the sums cannot overflow before the final modulo.
    for (uint32_t i = 0; i < length; ++i) {
        s1 += p[i];
        s2 += s1;
    }
    return (s2 % AdlerBase) << 16 | (s1 % AdlerBase);
}

}  // namespace

// Both paths give the same checksum, so the choice affects speed alone. The wide form is compiled
// for SSE2 and may be entered only after the CPU check; short inputs go to zlib. A new checksum
// normally starts at 1, and passing an earlier result as start continues it over the next bytes.
uint32_t Adler32(uint32_t length, const void* bytes, uint32_t start) {
    if (bytes == nullptr) return start;
    // Every block of the archive is summed, some three times (written,
    // flushed and read back, read): the wide form is about four times
    // zlib's.
    if (length >= 64 && (System::GetCPUFeatures() & CPUFeature::SSE2))
        return Adler32Wide(start, (const uint8_t*)bytes, length);
    return (uint32_t)adler32(start, (const Bytef*)bytes, length);
}

}  // namespace Hash

// ---------------------------------------------------------------- MD5 (RFC 1321)

namespace {

// n must lie between 1 and 31: with 0 the right shift would be by 32, which is undefined.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadLE(const uint8_t* p) {
    // Assembled byte by byte, so p needs no alignment and the host's byte order does not matter.
    // The casts come before the shifts because a promoted byte shifted by 24 could reach the sign
    // bit of int.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline void StoreLE(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}
inline uint32_t LoadBE(const uint8_t* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
inline void StoreBE(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
}

// One constant for each of the 64 steps, in step order; MD5Transform indexes it by step number.
const uint32_t kMD5Sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// One step of a round: a = b + ((a + f(b, c, d) + x + t) <<< n). Written
// out step by step: the transport and the archive checks hash every byte
// they download or verify, and the unrolled form runs about 40% faster.
#define VARDMOOR_MD5_STEP(f, a, b, c, d, x, t, n) \
    a += f(b, c, d) + (x) + (t);                  \
    a = RotateLeft(a, n) + b;

inline uint32_t MD5F(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t MD5G(uint32_t b, uint32_t c, uint32_t d) { return c ^ (d & (b ^ c)); }
inline uint32_t MD5H(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t MD5I(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

// Mixes one 64-byte block into the four chaining words. Each step rewrites one variable, and the
// roles rotate from a to d, c and b, so four steps bring them back to their starting places. That
// is why the loops advance by four.
void MD5Transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    const uint32_t* t = kMD5Sine;
    // Unrolled, every index and constant is an immediate: about a tenth faster.
#pragma GCC unroll 4
    for (int i = 0; i < 16; i += 4) {
        VARDMOOR_MD5_STEP(MD5F, a, b, c, d, x[i], t[i], 7)
        VARDMOOR_MD5_STEP(MD5F, d, a, b, c, x[i + 1], t[i + 1], 12)
        VARDMOOR_MD5_STEP(MD5F, c, d, a, b, x[i + 2], t[i + 2], 17)
        VARDMOOR_MD5_STEP(MD5F, b, c, d, a, x[i + 3], t[i + 3], 22)
    }
#pragma GCC unroll 4
    for (int i = 16; i < 32; i += 4) {
        // Step j of this round reads word (5 * j + 1) mod 16, written out for four steps: at i =
        // 16 the words are 1, 6, 11 and 0. The next two rounds do the same with 3 * j + 5 and 7 *
        // j.
        VARDMOOR_MD5_STEP(MD5G, a, b, c, d, x[(5 * i + 1) & 15], t[i], 5)
        VARDMOOR_MD5_STEP(MD5G, d, a, b, c, x[(5 * i + 6) & 15], t[i + 1], 9)
        VARDMOOR_MD5_STEP(MD5G, c, d, a, b, x[(5 * i + 11) & 15], t[i + 2], 14)
        VARDMOOR_MD5_STEP(MD5G, b, c, d, a, x[(5 * i + 16) & 15], t[i + 3], 20)
    }
#pragma GCC unroll 4
    for (int i = 32; i < 48; i += 4) {
        VARDMOOR_MD5_STEP(MD5H, a, b, c, d, x[(3 * i + 5) & 15], t[i], 4)
        VARDMOOR_MD5_STEP(MD5H, d, a, b, c, x[(3 * i + 8) & 15], t[i + 1], 11)
        VARDMOOR_MD5_STEP(MD5H, c, d, a, b, x[(3 * i + 11) & 15], t[i + 2], 16)
        VARDMOOR_MD5_STEP(MD5H, b, c, d, a, x[(3 * i + 14) & 15], t[i + 3], 23)
    }
#pragma GCC unroll 4
    for (int i = 48; i < 64; i += 4) {
        VARDMOOR_MD5_STEP(MD5I, a, b, c, d, x[(7 * i) & 15], t[i], 6)
        VARDMOOR_MD5_STEP(MD5I, d, a, b, c, x[(7 * i + 7) & 15], t[i + 1], 10)
        VARDMOOR_MD5_STEP(MD5I, c, d, a, b, x[(7 * i + 14) & 15], t[i + 2], 15)
        VARDMOOR_MD5_STEP(MD5I, b, c, d, a, x[(7 * i + 21) & 15], t[i + 3], 21)
    }
    // The block's result is added to the old chaining values, not stored over them, so each digest
    // depends on all blocks before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}
#undef VARDMOOR_MD5_STEP

// The shared block buffering of MD5 and SHA-1: count is in bits, low word
// first; full blocks go to transform.
template <typename Transform>
void BufferedUpdate(uint32_t count[2], uint8_t buffer[64], const uint8_t* input, uint32_t length,
                    Transform transform) {
    // The bytes waiting in the buffer follow from the old count, so this is read before the count
    // moves on. The low word is enough, because 2^32 bits is a whole number of blocks.
    uint32_t used = (count[0] >> 3) & 63;
    uint64_t bits = ((uint64_t)count[1] << 32 | count[0]) + ((uint64_t)length << 3);
    // The total is kept modulo 2^64 bits, with the carry passing into the high word.
    count[0] = (uint32_t)bits;
    count[1] = (uint32_t)(bits >> 32);
    uint32_t offset = 0;
    if (used != 0) {
        uint32_t room = 64 - used;
        // Too little to fill the block: it is appended and the call ends, before the tail copy
        // below could overwrite the start of the buffer.
        if (length < room) {
            std::memcpy(buffer + used, input, length);
            return;
        }
        std::memcpy(buffer + used, input, room);
        transform(buffer);
        offset = room;
    }
    // Full blocks are hashed straight from the input without copying. With 60 bytes waiting and 10
    // arriving, 4 complete the buffered block, this loop does nothing, and the last 6 are stored
    // at the front.
    for (; length - offset >= 64; offset += 64) transform(input + offset);
    std::memcpy(buffer, input + offset, length - offset);
}

// Pads with 0x80 and zeros to 56 bytes modulo 64, then the 8-byte bit length.
template <typename Transform>
void FinalBlock(const uint32_t count[2], uint8_t buffer[64], bool bigEndian, Transform transform) {
    uint32_t used = (count[0] >> 3) & 63;
    // There is always room for this byte, since Update never leaves a full block waiting.
    buffer[used++] = 0x80;
    // The length needs the last 8 bytes. A 55-byte tail becomes exactly 56 with the marker and
    // fits one block; a 56-byte tail becomes 57, so it is zero-filled and hashed, and the length
    // goes into a second block.
    if (used > 56) {
        std::memset(buffer + used, 0, 64 - used);
        transform(buffer);
        used = 0;
    }
    std::memset(buffer + used, 0, 56 - used);
    // SHA-1 stores the length most significant byte first, MD5 least significant first; the order
    // of the two words turns with the order of the bytes.
    if (bigEndian) {
        StoreBE(buffer + 56, count[1]);
        StoreBE(buffer + 60, count[0]);
    } else {
        StoreLE(buffer + 56, count[0]);
        StoreLE(buffer + 60, count[1]);
    }
    transform(buffer);
}

}  // namespace

namespace MD5 {

void Init(MD5State* state) {
    state->count[0] = state->count[1] = 0;
    state->state[0] = 0x67452301;
    state->state[1] = 0xefcdab89;
    state->state[2] = 0x98badcfe;
    state->state[3] = 0x10325476;
}

void Update(MD5State* state, const void* bytes, uint32_t length) {
    // An empty piece changes nothing, and returning here keeps a null pointer with zero length
    // away from memcpy.
    if (length == 0) return;
    BufferedUpdate(state->count, state->buffer, (const uint8_t*)bytes, length,
                   [state](const uint8_t* block) { MD5Transform(state->state, block); });
}

// Writes 16 bytes to digest. The padding has gone through the chaining words and the count is not
// reset, so the state needs Init before it hashes another message.
void Final(MD5State* state, uint8_t* digest) {
    FinalBlock(state->count, state->buffer, false,
               [state](const uint8_t* block) { MD5Transform(state->state, block); });
    for (int i = 0; i < 4; ++i) StoreLE(digest + 4 * i, state->state[i]);
    // Nothing of the message stays behind in the state.
    std::memset(state->buffer, 0, sizeof state->buffer);
}

void Hash(const void* bytes, uint32_t length, uint8_t* digest) {
    MD5State state;
    Init(&state);
    if (length != 0) Update(&state, bytes, length);
    Final(&state, digest);
}

}  // namespace MD5

// ---------------------------------------------------------------- SHA-1 (FIPS 180-1)

namespace {

// Mixes one block into the five chaining words. The 16 big-endian message words are first expanded
// to 80, one per step, each later word being a rotated xor of four earlier ones.
void SHA1Transform(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE(block + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            // The mixing function changes every 20 steps: b selects between c and d, then parity,
            // then the majority of the three, then parity again with another constant.
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // Computed before the shuffle, which overwrites its inputs. The moves then run from e back
        // to a, so each variable receives its neighbour's old value.
        uint32_t next = RotateLeft(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = RotateLeft(b, 30);
        b = a;
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

}  // namespace

namespace SHA1 {

void Init(SHA1State* state) {
    state->count[0] = state->count[1] = 0;
    state->state[0] = 0x67452301;
    state->state[1] = 0xEFCDAB89;
    state->state[2] = 0x98BADCFE;
    state->state[3] = 0x10325476;
    state->state[4] = 0xC3D2E1F0;
}

void Update(SHA1State* state, const void* bytes, uint32_t length) {
    if (length == 0) return;
    BufferedUpdate(state->count, state->buffer, (const uint8_t*)bytes, length,
                   [state](const uint8_t* block) { SHA1Transform(state->state, block); });
}

// Writes 20 bytes to digest, each word most significant byte first. As with MD5, the state needs
// Init before it is used again.
void Final(SHA1State* state, uint8_t* digest) {
    FinalBlock(state->count, state->buffer, true,
               [state](const uint8_t* block) { SHA1Transform(state->state, block); });
    for (int i = 0; i < 5; ++i) StoreBE(digest + 4 * i, state->state[i]);
    std::memset(state->buffer, 0, sizeof state->buffer);
}

}  // namespace SHA1

// ---------------------------------------------------------------- ARC4

namespace ARC4 {

// Xors the buffer in place with the key stream, so the same call encrypts and decrypts, given
// equal starting states. The permutation and both indices carry over, so 100 bytes in one call or
// as 60 and 40 give the same output; skipped or repeated bytes put the two sides out of step. The
// permutation must be set up beforehand.
void Process(ARC4State* state, void* buffer, uint32_t length) {
    uint8_t* s = state->permutation;
    uint8_t i = state->i, j = state->j;
    uint8_t* p = (uint8_t*)buffer;
    for (uint32_t n = 0; n < length; ++n) {
        // The indices wrap at 256 through the casts, which keeps them inside the 256-entry
        // permutation.
        i = (uint8_t)(i + 1);
        j = (uint8_t)(j + s[i]);
        uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
        p[n] ^= s[(uint8_t)(s[i] + s[j])];
    }
    state->i = i;
    state->j = j;
}

// Reverses the four bytes: 0x11223344 becomes 0x44332211.
uint32_t ByteSwap(uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

}  // namespace ARC4

// ---------------------------------------------------------------- digests

bool MD5Digest::Equals(const MD5Digest& a, const MD5Digest& b) {
    return std::memcmp(a.bytes, b.bytes, 16) == 0;
}

// Orders by the first differing byte, taken as unsigned, which matches the order of the upper-case
// hex texts. Only the sign of the result has meaning.
int MD5Digest::Compare(const MD5Digest& a, const MD5Digest& b) {
    return std::memcmp(a.bytes, b.bytes, 16);
}

static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Any other character counts as zero, so FromHex checks the length of its text but not its
    // digits.
    return 0;
}

MD5Digest* MD5Digest::FromHex(const char* text, MD5Digest* digest) {
    // On null or a length other than 32 the digest keeps its old contents. The same pointer is
    // returned either way, so the result does not tell the caller whether anything was parsed.
    if (text == nullptr || std::strlen(text) != 32) return digest;
    for (int i = 0; i < 16; ++i) {
        digest->bytes[i] = (uint8_t)(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
    }
    return digest;
}

// text must hold 33 bytes: 32 digits and the terminator. The high half of each byte comes first,
// so 0x4A gives "4A", and FromHex reads the text back to the same digest.
bool MD5Digest::ToHex(const MD5Digest& digest, char* text) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kDigits[digest.bytes[i] >> 4];
        text[2 * i + 1] = kDigits[digest.bytes[i] & 15];
    }
    text[32] = 0;
    return true;
}

// Sorts by digest and then by offset, so entries with equal digests stay distinct and lie next to
// each other.
bool MD5OffsetKey::Less(const MD5OffsetKey& a, const MD5OffsetKey& b) {
    int order = MD5Digest::Compare(a.digest, b.digest);
    if (order != 0) return order < 0;
    return a.offset < b.offset;
}

// ---------------------------------------------------------------- NameKey

NameKey NameKey::Own(const char* text) {
    if (text == nullptr) text = "";
    size_t length = std::strlen(text);
    // The count, the text, its terminator (the block keeps the +8 rounding).
    if ((uint64_t)length + 8 > 0xFFFFFFFFull) Debug::FatalError("malloc cannot allocate a block this big");
    uint32_t* block = (uint32_t*)Memory::SimpleAllocate((uint32_t)length + 8);
    block[0] = 1;
    char* copy = (char*)(block + 1);
    std::memcpy(copy, text, length + 1);
    NameKey key;
    key.text_ = copy;
    key.block_ = block;
    return key;
}

// The copy ends at the first zero byte, even if the string goes on after it.
NameKey NameKey::OwnString(const std::string& text) { return Own(text.c_str()); }

// Stores the pointer alone, with no block to count or free. The text must outlive this key and
// every copy made of it, because copies of a borrowed key borrow too.
NameKey NameKey::Borrow(const char* text) {
    NameKey key;
    key.text_ = text;
    return key;
}

// The key points into the string's own buffer, so changing or destroying the string can leave it
// dangling.
NameKey NameKey::BorrowString(const std::string& text) { return Borrow(text.c_str()); }

// Builds a counted copy in memory the caller supplies, which must be large enough and aligned for
// a NameKey. Its destructor has to be run there to give the reference back.
NameKey* NameKey::CopyConstruct(void* storage, const NameKey& key) {
    if (storage == nullptr) return nullptr;
    return new (storage) NameKey(key);
}

NameKey::NameKey(const NameKey& other) : text_(other.text_), block_(other.block_) {
    // Copies share the block instead of duplicating the text. The count is a plain integer, so
    // keys sharing a block need outside locking if several threads copy or destroy them.
    if (block_ != nullptr) ++block_[0];
}

NameKey& NameKey::operator=(const NameKey& other) {
    // Taken before the release, which clears other's fields when it is this.
    const char* text = other.text_;
    uint32_t* block = other.block_;
    // Raised before the release so that assigning a key to itself takes a count of 1 to 2 and back
    // to 1, instead of freeing the block it is about to keep.
    if (block != nullptr) ++block[0];
    Release();
    text_ = text;
    block_ = block;
    return *this;
}

NameKey::~NameKey() { Release(); }

// Drops this key's share and frees the block with the last one. The text lies inside the block, so
// both fields are cleared together; a second call then does nothing. A borrowed key merely forgets
// its pointer.
void NameKey::Release() {
    if (block_ != nullptr && --block_[0] == 0) Memory::SimpleFree(block_);
    block_ = nullptr;
    text_ = nullptr;
}

bool NameKey::Less(const NameKey& a, const NameKey& b) {
    // The same pointer, or null on both sides, is never less, which also saves the string
    // comparison for keys sharing a block. Null sorts before every text, the empty one included,
    // so the order stays consistent with operator==.
    if (a.text_ == b.text_) return false;
    if (a.text_ == nullptr) return true;
    if (b.text_ == nullptr) return false;
    return std::strcmp(a.text_, b.text_) < 0;
}

bool NameKey::operator==(const NameKey& other) const {
    if (text_ == other.text_) return true;
    if (text_ == nullptr || other.text_ == nullptr) return false;
    return std::strcmp(text_, other.text_) == 0;
}

namespace HashMap {
bool LessStringKeyNoCase::operator()(const std::string& a, const std::string& b) const {
    // Keys differing only in case count as the same key in an ordered container. Comparison stops
    // at the first zero byte of either string.
    return _stricmp(a.c_str(), b.c_str()) < 0;
}
}  // namespace HashMap

}  // namespace Vardmoor
