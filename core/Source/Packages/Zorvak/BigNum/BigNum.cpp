/*
 * Raises a little-endian number in a byte buffer to a key's exponent modulo its modulus, on top of
 * a small set of word-array routines. RsaPublicOperation loads the buffer, lets ModExp alternate a
 * multiplication into a product number with a DivMod that brings it back below the modulus, then
 * exports the result over the buffer. Storage grows in GrowArray, which SetWord and Resize call;
 * shrinking just lowers length. Routines that need room borrow it with BigNumPool::Take and hand
 * back the same count before they return.
 */
#include "Packages/Zorvak/BigNum/BigNum.h"

#include <cstring>

#include "System/Debug/Debug.h"

namespace Vardmoor {
namespace {

// The value of the archive library's error chain entries.
constexpr uint32_t ArchiveErrorClass = 4;

// Past this many words the byte size no longer fits 32 bits.
constexpr uint32_t MaxWords = 0x3FFFFFFF;

// The array holds at least `length` words; new words are zero.
void GrowArray(BigNum* number, uint32_t length) {
    if (length > MaxWords) Debug::FatalError("malloc cannot allocate a block this big\n");
    if (length > number->capacity) {
        // Doubling from at least 8 words keeps repeated SetWord calls from copying the array each
        // time: 65 words on a new number go 8, 16, 32, 64, 128. Above half of MaxWords the
        // capacity jumps to the limit.
        uint32_t capacity = number->capacity < 8 ? 8 : number->capacity;
        while (capacity < length) capacity = capacity > MaxWords / 2 ? MaxWords : capacity * 2;
        uint32_t* words = new uint32_t[capacity];
        if (number->length) std::memcpy(words, number->words, number->length * sizeof(uint32_t));
        delete[] number->words;
        number->words = words;
        number->capacity = capacity;
    }
    // Runs even when the capacity sufficed: storage past length can hold words of an earlier,
    // longer value, and FromBytes and Multiply add into words they expect to be 0.
    if (length > number->length) {
        std::memset(number->words + number->length, 0, (length - number->length) * sizeof(uint32_t));
        number->length = length;
    }
}

// view −= q × divisor over the divisor's n words and one word above; the
// caller knows the product does not exceed the view.
void SubtractMultiple(BigNum* view, const BigNum& divisor, uint32_t n, uint32_t q) {
    uint32_t carry = 0;
    uint32_t borrow = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint64_t product = (uint64_t)q * divisor.Word(i) + carry;
        carry = (uint32_t)(product >> 32);
        uint64_t difference = (uint64_t)view->Word(i) - (uint32_t)product - borrow;
        view->SetWord(i, (uint32_t)difference);
        // The difference is at least −2^32, so when it goes negative and wraps, bit 63 is set;
        // otherwise it is below 2^32 and the bit is clear.
        borrow = (uint32_t)(difference >> 63);
    }
    view->SetWord(n, view->Word(n) - carry - borrow);
}

bool SameAs(const BigNum* a, const BigNum& b) { return a == &b; }

}  // namespace

BigNum::~BigNum() { delete[] words; }

void BigNum::SetWord(uint32_t i, uint32_t value) {
    // Growth may replace the array, so a raw pointer into words is stale after this call. DivMod
    // moves the offset only within the array, which keeps length − offset from wrapping.
    if (i >= length - offset) GrowArray(this, offset + i + 1);
    words[offset + i] = value;
}

void BigNum::Resize(uint32_t count) {
    if (count > MaxWords - offset) Debug::FatalError("malloc cannot allocate a block this big\n");
    if (offset + count > length)
        GrowArray(this, offset + count);
    else
        length = offset + count;
}

void BigNum::FromBytes(BigNum* number, const uint8_t* bytes, uint32_t count) {
    // Rounds up without computing count + 3, which could wrap: 5 bytes give 1 + 1 = 2 words.
    uint32_t wordCount = count / 4 + (count % 4 != 0);
    // Going through 0 forces the next Resize to clear every word; the loop ORs bytes in and would
    // otherwise mix them with the previous value.
    number->Resize(0);
    number->Resize(wordCount);
    for (uint32_t i = 0; i < count; i++)
        number->words[number->offset + i / 4] |= (uint32_t)bytes[i] << (8 * (i % 4));
}

void BigNum::ToBytes(const BigNum& number, ByteBuffer* bytes) {
    uint32_t top = WordCount(number);
    while (top && number.Word(top - 1) == 0) top--;
    if (top == 0) {
        bytes->Release();
        return;
    }
    uint32_t count = 4 * top;
    // Takes off one byte for each zero byte at the head of the top word, which is not 0, so the
    // loop ends. Words 0x12345678 and 0x9ABC give 8 − 2 = 6 bytes.
    for (uint32_t high = number.Word(top - 1); (high >> 24) == 0; high <<= 8) count--;
    bytes->Resize(count);
    for (uint32_t i = 0; i < count; i++) bytes->Data()[i] = (uint8_t)(number.Word(i / 4) >> (8 * (i % 4)));
}

void BigNum::Normalize(BigNum* number) {
    while (number->length > number->offset && number->words[number->length - 1] == 0) number->length--;
}

uint32_t BigNum::HighestBit(const BigNum& number) {
    for (uint32_t i = WordCount(number); i-- > 0;) {
        uint32_t word = number.Word(i);
        if (word) return 32 * i + 31 - (uint32_t)__builtin_clz(word);
    }
    return 0;
}

int BigNum::Compare(const BigNum& a, const BigNum& b) {
    uint32_t count = WordCount(a) > WordCount(b) ? WordCount(a) : WordCount(b);
    for (uint32_t i = count; i-- > 0;) {
        uint32_t x = a.Word(i), y = b.Word(i);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

void BigNum::SetOne(BigNum* number) {
    number->Resize(0);
    number->SetWord(0, 1);
}

void BigNum::SetZero(BigNum* number) { number->Resize(0); }

void BigNum::Copy(BigNum* result, const BigNum& a) {
    if (SameAs(result, a)) return;
    uint32_t count = WordCount(a);
    result->Resize(count);
    if (count) std::memcpy(result->words + result->offset, a.words + a.offset, count * sizeof(uint32_t));
}

void BigNum::Subtract(BigNum* result, const BigNum& a, const BigNum& b) {
    uint32_t count = WordCount(a) > WordCount(b) ? WordCount(a) : WordCount(b);
    uint32_t borrow = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t difference = (uint64_t)a.Word(i) - b.Word(i) - borrow;
        result->SetWord(i, (uint32_t)difference);
        borrow = (uint32_t)(difference >> 63);
    }
    result->Resize(count);
}

void BigNum::ShiftLeft(BigNum* result, const BigNum& a, uint32_t bits) {
    uint32_t count = WordCount(a);
    uint32_t whole = bits / 32, part = bits % 32;
    if (count == 0) {
        result->Resize(0);
        return;
    }
    if (whole > MaxWords - count - 1) Debug::FatalError("malloc cannot allocate a block this big\n");
    // From the top down, so that a result that is a reads each word before
    // it is overwritten.
    for (uint32_t i = count + 1; i-- > 0;) {
        // Position count has no source word and takes just the bits pushed out of the top one.
        // With part 0 the second half is skipped, since shifting a 32-bit word by 32 is undefined.
        uint32_t word = i < count ? a.Word(i) << part : 0;
        if (part && i > 0) word |= a.Word(i - 1) >> (32 - part);
        result->SetWord(i + whole, word);
    }
    // Done last, because when the result is a these low words are sources for the loop above.
    for (uint32_t i = 0; i < whole; i++) result->SetWord(i, 0);
    result->Resize(count + whole + 1);
    Normalize(result);
}

void BigNum::ShiftRight(BigNum* result, const BigNum& a, uint32_t bits) {
    uint32_t count = WordCount(a);
    uint32_t whole = bits / 32, part = bits % 32;
    if (whole >= count) {
        result->Resize(0);
        return;
    }
    // Upwards, the reverse of ShiftLeft: each word is written below the positions still to be
    // read, so the result may be a.
    for (uint32_t i = 0; i < count - whole; i++) {
        uint32_t word = a.Word(i + whole) >> part;
        if (part) word |= a.Word(i + whole + 1) << (32 - part);
        result->SetWord(i, word);
    }
    result->Resize(count - whole);
    Normalize(result);
}

void BigNum::MultiplyWord(BigNum* result, const BigNum& a, uint32_t w) {
    uint32_t count = WordCount(a);
    uint32_t carry = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t product = (uint64_t)a.Word(i) * w + carry;
        result->SetWord(i, (uint32_t)product);
        carry = (uint32_t)(product >> 32);
    }
    result->SetWord(count, carry);
    result->Resize(count + 1);
    Normalize(result);
}

bool BigNum::DivideWord(BigNum* quotient, uint32_t* remainder, const BigNum& a, uint32_t d) {
    if (d == 0) {
        if (quotient) SetZero(quotient);
        *remainder = 0;
        return false;
    }
    uint32_t count = WordCount(a);
    uint64_t rest = 0;
    // From the top down: a quotient that is a overwrites words already read.
    for (uint32_t i = count; i-- > 0;) {
        // rest is below d, so part is below d × 2^32 and the quotient digit fits one word.
        uint64_t part = (rest << 32) | a.Word(i);
        if (quotient) quotient->SetWord(i, (uint32_t)(part / d));
        rest = part % d;
    }
    if (quotient) {
        quotient->Resize(count);
        Normalize(quotient);
    }
    *remainder = (uint32_t)rest;
    return true;
}

void BigNum::Multiply(BigNum* result, const BigNum& a, const BigNum& b, BigNumPool* pool) {
    // The product is summed up in a cleared result, which would wipe an operand stored there. The
    // inner call gets a number that is neither operand, so it recurses once.
    if (SameAs(result, a) || SameAs(result, b)) {
        BigNum* work = BigNumPool::Take(pool, 1);
        Multiply(work, a, b, pool);
        Copy(result, *work);
        BigNumPool::GiveBack(pool, 1);
        return;
    }
    uint32_t countA = WordCount(a), countB = WordCount(b);
    result->Resize(0);
    result->Resize(countA + countB);
    uint32_t* r = result->words + result->offset;
    for (uint32_t i = 0; i < countA; i++) {
        uint64_t ai = a.Word(i);
        uint32_t carry = 0;
        for (uint32_t j = 0; j < countB; j++) {
            // Product, old word and carry reach at most (2^32 − 1)² + 2 × (2^32 − 1) = 2^64 − 1,
            // so the sum cannot overflow.
            uint64_t sum = ai * b.Word(j) + r[i + j] + carry;
            r[i + j] = (uint32_t)sum;
            carry = (uint32_t)(sum >> 32);
        }
        r[i + countB] = carry;
    }
    Normalize(result);
}

void BigNum::Square(BigNum* result, const BigNum& a, BigNumPool* pool) {
    if (SameAs(result, a)) {
        BigNum* work = BigNumPool::Take(pool, 1);
        Square(work, a, pool);
        Copy(result, *work);
        BigNumPool::GiveBack(pool, 1);
        return;
    }
    uint32_t count = WordCount(a);
    result->Resize(0);
    // Must leave before the loop bound: 2 × count − 1 would wrap for 0.
    if (count == 0) return;
    result->Resize(2 * count);
    // Column by column: the column's sum is a 64-bit part plus a carry word,
    // each cross product counted twice.
    uint64_t low = 0;
    uint32_t high = 0;
    for (uint32_t k = 0; k < 2 * count - 1; k++) {
        // The smallest j for which i = k − j is still a word of a; 2j ≤ k then keeps j ≤ i, so
        // each pair turns up once. With 3 words, column 3 starts at j = 1 and has the single pair
        // (2, 1), counted twice.
        uint32_t first = k < count ? 0 : k - count + 1;
        for (uint32_t j = first; 2 * j <= k; j++) {
            uint32_t i = k - j;
            uint64_t product = (uint64_t)a.Word(i) * a.Word(j);
            for (int times = (i == j) ? 1 : 2; times > 0; times--) {
                low += product;
                // An unsigned sum below what was added has wrapped; high counts the lost multiples
                // of 2^64.
                if (low < product) high++;
            }
        }
        result->words[result->offset + k] = (uint32_t)low;
        low = (low >> 32) | ((uint64_t)high << 32);
        high = 0;
    }
    result->words[result->offset + 2 * count - 1] = (uint32_t)low;
    Normalize(result);
}

bool BigNum::DivMod(BigNum* dividend, BigNum* quotient, BigNum* remainder, BigNum* divisor, BigNumPool* pool) {
    // The word counts below must fit the values: the shift and the estimate rely on the divisor's
    // top word not being 0.
    Normalize(dividend);
    Normalize(divisor);
    uint32_t n = WordCount(*divisor);
    if (n == 0) {
        if (quotient) SetZero(quotient);
        if (remainder) SetZero(remainder);
        return false;
    }
    if (WordCount(*dividend) < n) {
        // The remainder first: the quotient may be the dividend.
        if (remainder) Copy(remainder, *dividend);
        if (quotient) SetZero(quotient);
        return true;
    }
    if (n == 1) {
        uint32_t rest;
        DivideWord(quotient, &rest, *dividend, divisor->Word(0));
        if (remainder) {
            SetZero(remainder);
            if (rest) remainder->SetWord(0, rest);
        }
        return true;
    }

    // Shift both so that the divisor's top bit is set: then T = t + 1
    // exceeds the divisor's top word, no estimate is too large, and at most
    // a few corrections upward follow.
    uint32_t shift = 31 - HighestBit(*divisor) % 32;
    BigNum* rest = BigNumPool::Take(pool, 2);
    BigNum* v = rest + 1;
    // After these two copies the operands are not read again, which is why an out may be an
    // operand. Scaling both leaves the quotient unchanged; the remainder comes out scaled and is
    // shifted back at the end.
    ShiftLeft(rest, *dividend, shift);
    ShiftLeft(v, *divisor, shift);
    uint32_t m = WordCount(*rest);
    rest->Resize(m + 1);  // the top partial remainder needs its word above the divisor
    uint32_t t = v->Word(n - 1);
    if (quotient) {
        SetZero(quotient);
        quotient->Resize(m - n + 1);
    }
    uint32_t base = rest->offset;
    for (uint32_t j = m - n + 1; j-- > 0;) {
        // Words j to j + n become the current partial remainder without copying. Those above are
        // already 0, since each round leaves less than the divisor.
        rest->offset = base + j;  // the partial remainder, in place
        uint32_t w1 = rest->Word(n), w0 = rest->Word(n - 1);
        // The partial remainder is below divisor × 2^32, so w1 ≤ t and the estimate fits one word.
        // With t all ones, t + 1 is 2^32 and the quotient is w1 itself.
        uint32_t q = t == 0xFFFFFFFF ? w1 : (uint32_t)((((uint64_t)w1 << 32) | w0) / ((uint64_t)t + 1));
        if (q) SubtractMultiple(rest, *v, n, q);
        // For 2^64 / (2^32 + 1) the low digit is estimated as 2^63 / (2^31 + 1) = 0xFFFFFFFE, and
        // one pass here raises it to 0xFFFFFFFF.
        while (Compare(*rest, *v) >= 0) {
            Subtract(rest, *rest, *v);
            q++;
        }
        if (quotient) quotient->SetWord(j, q);
    }
    rest->offset = base;
    if (remainder) ShiftRight(remainder, *rest, shift);
    if (quotient) Normalize(quotient);
    BigNumPool::GiveBack(pool, 2);
    return true;
}

bool BigNum::MulMod(BigNum* result, const BigNum& a, const BigNum& b, BigNum* modulus, BigNumPool* pool) {
    // A separate product lets the result be a, b or the modulus: DivMod writes it after its last
    // use of all three.
    BigNum* product = BigNumPool::Take(pool, 1);
    Multiply(product, a, b, pool);
    bool ok = DivMod(product, nullptr, result, modulus, pool);
    BigNumPool::GiveBack(pool, 1);
    return ok;
}

bool BigNum::ModExp(const BigNum& base, BigNumPool* pool, BigNum* result, BigNum* exponent, BigNum* modulus) {
    Normalize(modulus);
    if (WordCount(*modulus) == 0) {
        SetZero(result);
        return false;
    }
    Normalize(exponent);
    if (WordCount(*exponent) == 0) {
        SetOne(result);
        return true;
    }

    // out is rewritten at each step while base, exponent and modulus are still being read, so a
    // result that is one of them needs a fourth temporary. The peak is then 6: these four and
    // DivMod's two.
    bool aliased = SameAs(result, base) || result == exponent || result == modulus;
    int taken = aliased ? 4 : 3;
    BigNum* slots = BigNumPool::Take(pool, taken);
    BigNum* out = aliased ? &slots[3] : result;
    BigNum* product = &slots[0];
    // Indexed by a pair of exponent bits. Entry 0 is never used because a zero pair skips the
    // multiplication; base itself stays unreduced, and the DivMod after each product brings the
    // size back.
    const BigNum* table[4] = {nullptr, &base, &slots[1], &slots[2]};
    Square(product, base, pool);
    DivMod(product, nullptr, &slots[1], modulus, pool);
    Multiply(product, slots[1], base, pool);
    DivMod(product, nullptr, &slots[2], modulus, pool);

    SetOne(out);
    uint32_t top = WordCount(*exponent) - 1;
    for (uint32_t i = top + 1; i-- > 0;) {
        uint32_t word = exponent->Word(i);
        int pairs = 16;
        // Leading zero pairs would merely square 1. For 0x10001 seven pairs are skipped and nine
        // remain, of which the first and the last multiply.
        if (i == top)
            for (; (word >> 30) == 0; word <<= 2) pairs--;  // the top word is not 0
        for (; pairs > 0; pairs--, word <<= 2) {
            // Two squarings make room for the next pair: an exponent so far of e becomes 4e, and
            // the multiplication adds the pair.
            for (int times = 0; times < 2; times++) {
                Square(product, *out, pool);
                DivMod(product, nullptr, out, modulus, pool);
            }
            uint32_t pair = word >> 30;
            if (pair) {
                Multiply(product, *out, *table[pair], pool);
                DivMod(product, nullptr, out, modulus, pool);
            }
        }
    }
    if (aliased) Copy(result, *out);
    BigNumPool::GiveBack(pool, taken);
    return true;
}

BigNumPool* BigNumPool::Create() { return new BigNumPool; }

void BigNumPool::Destroy(BigNumPool* pool) { delete pool; }

BigNum* BigNumPool::Take(BigNumPool* pool, int count) {
    if (count < 0 || pool->scratchInUse + count > ScratchCount)
        Debug::FatalError("BigNumPool - out of temporaries\n");
    BigNum* first = &pool->scratch[pool->scratchInUse];
    pool->scratchInUse += count;
    if (pool->scratchInUse > pool->scratchPeak) pool->scratchPeak = pool->scratchInUse;
    for (int i = 0; i < count; i++) {
        first[i].offset = 0;
        first[i].length = 0;
    }
    return first;
}

void BigNumPool::GiveBack(BigNumPool* pool, int count) {
    if (count < 0 || count > pool->scratchInUse) Debug::FatalError("BigNumPool - temporaries given back twice\n");
    // Only the count is kept, so temporaries must go back in the reverse order of taking.
    pool->scratchInUse -= count;
}

void BigNumPool::Export(BigNumPool* pool, uint8_t* buffer, uint32_t size, uint32_t* count) {
    BigNum::ToBytes(pool->value, &pool->bytes);
    uint32_t copied = pool->bytes.Size() < size ? pool->bytes.Size() : size;
    if (copied) std::memcpy(buffer, pool->bytes.Data(), copied);
    *count = copied;
}

bool RsaPublicOperation(uint32_t size, BigNumPoolPair* key, uint8_t* buffer) {
    // One context holds the input, the other the result and ModExp's temporaries, so the key lends
    // its values but none of its scratch numbers.
    BigNumPool* signature = BigNumPool::Create();
    BigNumPool* power = BigNumPool::Create();
    BigNum::FromBytes(&signature->value, buffer, size);
    bool ok = BigNum::ModExp(signature->value, power, &power->value, &key->exponent.value, &key->modulus.value);
    uint32_t count = 0;
    if (ok) BigNumPool::Export(power, buffer, size, &count);
    // After a failure count is still 0, so this clears the whole buffer.
    if (count < size) std::memset(buffer + count, 0, size - count);
    BigNumPool::Destroy(signature);
    BigNumPool::Destroy(power);
    if (!ok) {
        Debug::SetErrorCode(ErrorCode::InvalidArgument);
        Debug::SetError("RsaPublicOperation - zero modulus", ErrorCode::InvalidArgument, ArchiveErrorClass);
    }
    return ok;
}

}  // namespace Vardmoor
