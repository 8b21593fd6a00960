// Unsigned integers of any length, just enough for the archive library's
// RSA signature checks: little-endian byte conversion, comparison,
// subtraction, shifts, schoolbook multiplication and squaring, division
// with remainder (normalise, estimate, correct) and modular exponentiation
// with a 2-bit window. No Montgomery or Karatsuba arithmetic: the numbers
// are 2048 bits at most and the check runs once per archive.
//
// Temporaries come from a fixed pool of 16 numbers owned by a context
// (BigNumPool) and used as a stack, so nested operations never allocate
// numbers; word arrays only grow, so a warmed-up pool stops allocating.
// Nothing here is thread-safe: one context belongs to one thread at a time.
#pragma once
#include <cstdint>

#include "Vardmoor/Util/ByteBuffer.h"

namespace Vardmoor {

struct BigNumPool;

// One unsigned integer: words[offset] up to the end of the array, least
// significant first. A number is a view into its array; division moves the
// offset to work on a partial remainder in place. 0 words is the value 0.
// Reading a word past the end gives 0; writing one grows the array,
// zero-filled.
//
// Every operation accepts a result that is also one of its operands (those
// that cannot work in place take a pool temporary), except where noted.
struct BigNum {
    uint32_t* words = nullptr;  // operator new[] storage of `capacity` words
    uint32_t length = 0;        // array length, the offset included
    uint32_t capacity = 0;
    uint32_t offset = 0;

    BigNum() = default;
    ~BigNum();
    BigNum(const BigNum&) = delete;
    BigNum& operator=(const BigNum&) = delete;

    // Word i of the number (0 past the end) and its writer (grows the array).
    uint32_t Word(uint32_t i) const { return i < length - offset ? words[offset + i] : 0; }
    void SetWord(uint32_t i, uint32_t value);
    // The number keeps `count` words: cut off above, or grown with zeros.
    void Resize(uint32_t count);

    // The little-endian value of count bytes: byte i goes to bits
    // 8 × (i mod 4) of word i / 4; the number has (count + 3) / 4 words.
    static void FromBytes(BigNum* number, const uint8_t* bytes, uint32_t count);
    // The little-endian bytes of the number, up to its highest non-zero
    // byte; 0 gives no bytes (the buffer is then released).
    static void ToBytes(const BigNum& number, ByteBuffer* bytes);

    static uint32_t WordCount(const BigNum& number) { return number.length - number.offset; }
    // Drops zero words from the top.
    static void Normalize(BigNum* number);
    // Index from 0 of the highest set bit; 0 for the value 0 (as for 1).
    static uint32_t HighestBit(const BigNum& number);
    // −1, 0 or 1 by the highest word in which they differ; zero words on
    // top do not count.
    static int Compare(const BigNum& a, const BigNum& b);
    static void SetOne(BigNum* number);
    static void SetZero(BigNum* number);
    static void Copy(BigNum* result, const BigNum& a);

    // a − b, where a is not below b (otherwise the value wraps modulo
    // 2^(32 × words)). The result has as many words as the longer operand,
    // not normalised.
    static void Subtract(BigNum* result, const BigNum& a, const BigNum& b);
    // a × 2^bits and a / 2^bits, normalised.
    static void ShiftLeft(BigNum* result, const BigNum& a, uint32_t bits);
    static void ShiftRight(BigNum* result, const BigNum& a, uint32_t bits);
    // a × w, normalised.
    static void MultiplyWord(BigNum* result, const BigNum& a, uint32_t w);
    // a / d (normalised) and a mod d for a one-word d. quotient may be null
    // when only the remainder is wanted. False for d = 0, with a quotient
    // and remainder of 0.
    static bool DivideWord(BigNum* quotient, uint32_t* remainder, const BigNum& a, uint32_t d);

    // a × b and a × a, normalised. The pool lends a temporary when the
    // result is an operand.
    static void Multiply(BigNum* result, const BigNum& a, const BigNum& b, BigNumPool* pool);
    static void Square(BigNum* result, const BigNum& a, BigNumPool* pool);
    // Quotient and remainder of dividend / divisor, both normalised; the
    // operands are normalised first (their values stay). Either out may be
    // null, and either may be an operand, but not the other out. Takes two
    // pool temporaries. False for a zero divisor, with outs of 0.
    static bool DivMod(BigNum* dividend, BigNum* quotient, BigNum* remainder, BigNum* divisor,
                       BigNumPool* pool);
    // a × b mod modulus. False for a zero modulus, with a result of 0.
    static bool MulMod(BigNum* result, const BigNum& a, const BigNum& b, BigNum* modulus, BigNumPool* pool);
    // base^exponent mod modulus. An exponent of 0 gives 1 (even for a
    // modulus of 1). Needs at most 8 pool temporaries at a time. False for
    // a zero modulus, with a result of 0: a modulus from a caller's key must
    // not divide by zero.
    static bool ModExp(const BigNum& base, BigNumPool* pool, BigNum* result, BigNum* exponent, BigNum* modulus);
};

// A context: one result and the temporaries of the operations that make it.
struct BigNumPool {
    static constexpr int ScratchCount = 16;

    BigNum value;
    BigNum scratch[ScratchCount];
    int32_t scratchInUse = 0;
    int32_t scratchPeak = 0;  // the most temporaries ever live at once
    ByteBuffer bytes;         // the value's bytes after Export

    static BigNumPool* Create();  // a new, empty context (operator new)
    static void Destroy(BigNumPool* pool);

    // The next `count` temporaries of the stack, each set to 0. Running out
    // is a fault of this library, fatal.
    static BigNum* Take(BigNumPool* pool, int count);
    // Gives back the last `count` taken.
    static void GiveBack(BigNumPool* pool, int count);

    // The value's little-endian bytes into the context's byte array, then at
    // most size of them into buffer; *count gets how many were copied.
    static void Export(BigNumPool* pool, uint8_t* buffer, uint32_t size, uint32_t* count);
};

// The public key of a signature check: the modulus and the exponent are the
// two contexts' values.
struct BigNumPoolPair {
    BigNumPool modulus;
    BigNumPool exponent;
};

// Replaces the little-endian number s in the n bytes of buffer by
// s^exponent mod modulus, written as n little-endian bytes, zero-padded
// (bytes beyond n are cut off; they cannot occur when the modulus fits in n
// bytes). The key's values are normalised in place. A zero modulus gives
// false, with code 8 on the thread's error record and the buffer zeroed, so
// that a key of zeros can never reproduce the block being checked.
bool RsaPublicOperation(uint32_t size, BigNumPoolPair* key, uint8_t* buffer);

}  // namespace Vardmoor
