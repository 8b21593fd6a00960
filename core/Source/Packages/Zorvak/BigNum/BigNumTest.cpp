/*
 * Checks the big-number arithmetic in three ways: against fixed values, against the same operation
 * with a separate result, and against data vectors computed elsewhere. Most tests load operands
 * from hex with Load, run an operation with the context held by Pool, and compare the text from
 * Hex. Several end by checking that scratchInUse is back to 0, which shows that each Take was
 * matched by a GiveBack. The last two tests need the files that TestSupport::ReadDataVector reads.
 */
#include "Packages/Zorvak/BigNum/BigNum.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "System/Debug/Debug.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;

namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian hex, as python prints it, to little-endian bytes.
Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    // Walks from the last digit pair to the first, so the lowest byte comes first. An odd digit
    // count leaves a single digit for the top byte: "10001" gives 01, 00, 01.
    for (size_t end = hex.size(); end > 0; end -= end >= 2 ? 2 : 1) {
        size_t start = end >= 2 ? end - 2 : 0;
        bytes.push_back((uint8_t)std::stoul(hex.substr(start, end - start), nullptr, 16));
        if (start == 0) break;
    }
    return bytes;
}

// Leading zeros in the text become zero bytes and so zero words on top, which is how the tests
// make numbers that are not normalised.
void Load(BigNum* number, const std::string& hex) {
    Bytes bytes = FromHex(hex);
    BigNum::FromBytes(number, bytes.data(), (uint32_t)bytes.size());
}

// Zero words on top do not show in the text, so a test that cares about normalisation must look at
// WordCount as well.
std::string Hex(const BigNum& number) {
    ByteBuffer bytes;
    BigNum::ToBytes(number, &bytes);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint32_t i = bytes.Size(); i-- > 0;) {
        text += digits[bytes.Data()[i] >> 4];
        text += digits[bytes.Data()[i] & 15];
    }
    // The top byte may start with a zero digit, which is dropped here. The value 0 exports no
    // bytes, leaves the text empty and is printed as "0".
    size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? "0" : text.substr(first);
}

// The six numbers lie outside the context's scratch array, so scratchInUse and scratchPeak count
// only what the operations themselves take.
struct Pool {
    BigNumPool* pool = BigNumPool::Create();
    ~Pool() { BigNumPool::Destroy(pool); }
    BigNum numbers[6];
    BigNum& operator[](int i) { return numbers[i]; }
};

TEST(BigNum, BytesRoundTrip) {
    struct Case {
        Bytes in;
        std::vector<uint32_t> words;
        Bytes out;
    } cases[] = {
        {{1, 0, 0, 0, 2}, {1, 2}, {1, 0, 0, 0, 2}},
        {{}, {}, {}},
        {{0, 0, 0, 0, 0, 0}, {0, 0}, {}},  // not normalised, but exports nothing
        {{0xFF, 0, 0}, {0xFF}, {0xFF}},
        {{0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A}, {0x12345678, 0x9ABC}, {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A}},
    };
    for (const Case& c : cases) {
        BigNum number;
        BigNum::SetOne(&number);  // stale words must go
        BigNum::FromBytes(&number, c.in.data(), (uint32_t)c.in.size());
        // The count includes zero words on top: six zero bytes must give two words, although they
        // export as nothing.
        ASSERT_EQ(BigNum::WordCount(number), c.words.size());
        for (size_t i = 0; i < c.words.size(); i++) EXPECT_EQ(number.Word((uint32_t)i), c.words[i]);
        ByteBuffer out;
        BigNum::ToBytes(number, &out);
        EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Size()), c.out);
    }
}

TEST(BigNum, ExportCopiesAtMostTheSize) {
    BigNumPool* pool = BigNumPool::Create();
    Load(&pool->value, "0102030405");
    // The filler bytes show a write past the given size: after an export of 3 bytes the fourth
    // must still be 0xEE.
    uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t count = 99;
    BigNumPool::Export(pool, buffer, 3, &count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{5, 4, 3, 0xEE}));
    BigNumPool::Export(pool, buffer, 8, &count);
    // The number has only five bytes, and Export does not pad; filling up to the size is left to
    // RsaPublicOperation.
    EXPECT_EQ(count, 5u);
    BigNum::SetZero(&pool->value);
    BigNumPool::Export(pool, buffer, 8, &count);
    EXPECT_EQ(count, 0u);
    BigNumPool::Destroy(pool);
}

TEST(BigNum, SmallFacts) {
    Pool p;
    BigNum &a = p[0], &b = p[1], &q = p[2], &r = p[3];
    // 2^64 / (2^32 + 1)
    Load(&a, "10000000000000000");
    Load(&b, "100000001");
    // The divisor's top word is 1, so both numbers are shifted by 31 bits. The dividend then has 3
    // words and the quotient 2 digits, the upper one 0, which Normalize must drop.
    ASSERT_TRUE(BigNum::DivMod(&a, &q, &r, &b, p.pool));
    EXPECT_EQ(Hex(q), "ffffffff");
    EXPECT_EQ(Hex(r), "1");
    // A divisor whose top word is all ones: the estimate is the high word.
    Load(&a, "fffffffffffffffffffffffe00000000");
    Load(&b, "ffffffff00000001");
    // The divisor's top bit is already set, so nothing is shifted. The three digits come out as 1,
    // 0 and 0xFFFFFFFF; the first is estimated as 0 and the last as 0xFFFFFFFE, and each needs one
    // correction.
    ASSERT_TRUE(BigNum::DivMod(&a, &q, &r, &b, p.pool));
    EXPECT_EQ(Hex(q), "100000000ffffffff");
    EXPECT_EQ(Hex(r), "fffffffc00000001");  // from python3

    Load(&a, "00000000ffff");  // leading zero bytes leave a zero word on top
    // Six bytes round up to two words, the upper one 0; HighestBit passes over it and finds bit 15
    // in the lower word.
    EXPECT_EQ(BigNum::WordCount(a), 2u);
    EXPECT_EQ(BigNum::HighestBit(a), 15u);
    BigNum::Normalize(&a);
    EXPECT_EQ(BigNum::WordCount(a), 1u);
    Load(&b, "ffff");
    EXPECT_EQ(BigNum::Compare(a, b), 0);
    Load(&a, "0000000000000000ffff");
    EXPECT_EQ(BigNum::Compare(a, b), 0);  // zero words on top do not count
    BigNum::SetZero(&a);
    EXPECT_EQ(BigNum::HighestBit(a), 0u);
    EXPECT_EQ(BigNum::Compare(a, b), -1);
    EXPECT_EQ(BigNum::Compare(b, a), 1);

    // A value other than 0, and q still holds the last quotient, so the failing call must
    // overwrite both.
    uint32_t rest = 7;
    Load(&a, "123456789abcdef0123");
    EXPECT_FALSE(BigNum::DivideWord(&q, &rest, a, 0));
    EXPECT_EQ(rest, 0u);
    EXPECT_EQ(Hex(q), "0");
    ASSERT_TRUE(BigNum::DivideWord(nullptr, &rest, a, 1000));
    EXPECT_EQ(rest, 11u);
    ASSERT_TRUE(BigNum::DivideWord(&q, &rest, a, 1000));
    EXPECT_EQ(Hex(q), "4a90be587de6e51f");
    EXPECT_EQ(rest, 11u);
    EXPECT_EQ(p.pool->scratchInUse, 0);
}

TEST(BigNum, ZeroModulusOrDivisorFails) {
    Pool p;
    BigNum &a = p[0], &m = p[1], &out = p[2], &q = p[3];
    Load(&a, "123456789");
    // One word that is 0, not an empty number: the check for zero works only because DivMod and
    // ModExp normalise first.
    Load(&m, "00000000");
    // Values other than 0 show that the failing call really clears its results.
    Load(&out, "55");
    Load(&q, "55");
    EXPECT_FALSE(BigNum::DivMod(&a, &q, &out, &m, p.pool));
    EXPECT_EQ(Hex(out), "0");
    EXPECT_EQ(Hex(q), "0");
    Load(&out, "55");
    EXPECT_FALSE(BigNum::ModExp(a, p.pool, &out, &a, &m));
    EXPECT_EQ(Hex(out), "0");
    EXPECT_FALSE(BigNum::MulMod(&out, a, a, &m, p.pool));

    // A key of zeros must not hand the buffer back unchanged: the check
    // compares it with the block it expects.
    BigNumPoolPair key;
    uint8_t zeros[4] = {0, 0, 0, 0};
    uint8_t three[1] = {3};
    BigNum::FromBytes(&key.modulus.value, zeros, 4);
    BigNum::FromBytes(&key.exponent.value, three, 1);
    uint8_t buffer[16];
    // No byte is 0, so an untouched part of the buffer would differ from the expected zeros.
    for (int i = 0; i < 16; i++) buffer[i] = (uint8_t)(i + 1);
    // Cleared first, so that the code read below must come from this call.
    Debug::SetErrorCode(0);
    EXPECT_FALSE(RsaPublicOperation(16, &key, buffer));
    EXPECT_EQ(Bytes(buffer, buffer + 16), Bytes(16, 0));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::InvalidArgument);
    EXPECT_EQ(p.pool->scratchInUse, 0);
}

TEST(BigNum, ExponentZeroGivesOne) {
    Pool p;
    BigNum &base = p[0], &e = p[1], &m = p[2], &out = p[3];
    for (const char* modulus : {"1", "7", "fffffffffffffffffffffffff", "10000000000000000"}) {
        for (const char* b : {"0", "1", "123456789abcdef123456789abcdef"}) {
            Load(&base, b);
            Load(&m, modulus);
            // Five zero bytes make two zero words, which ModExp has to normalise away before it
            // tests for an exponent of 0.
            Load(&e, "0000000000");  // zero words are still 0
            ASSERT_TRUE(BigNum::ModExp(base, p.pool, &out, &e, &m));
            // This holds for modulus 1 too, where a reduced result would be 0: ModExp returns the
            // 1 without dividing.
            EXPECT_EQ(Hex(out), "1") << b << " mod " << modulus;
        }
    }
}

// Each operation, given its result as an operand, agrees with the same
// operation into a separate number.
TEST(BigNum, ResultMayBeAnOperand) {
    Pool p;
    BigNum &a = p[0], &b = p[1], &m = p[2], &expected = p[3], &q = p[4];
    const char* x = "fffffffff0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
    const char* y = "fedcba9876543210fedcba98765432100123456789";
    const char* mod = "c0ffee0123456789abcdef0123456789abcdef0123456789abcdef01";
    // An in-place call destroys an operand, so all three are loaded anew before the next one. The
    // expected value is a separate number and survives the reload.
    auto reset = [&] {
        Load(&a, x);
        Load(&b, y);
        Load(&m, mod);
    };

    reset();
    BigNum::Multiply(&expected, a, b, p.pool);
    BigNum::Multiply(&a, a, b, p.pool);
    EXPECT_EQ(Hex(a), Hex(expected)) << "multiply into a";
    reset();
    BigNum::Multiply(&b, a, b, p.pool);
    EXPECT_EQ(Hex(b), Hex(expected)) << "multiply into b";
    reset();
    BigNum::Square(&expected, a, p.pool);
    BigNum::Square(&a, a, p.pool);
    EXPECT_EQ(Hex(a), Hex(expected)) << "square";
    reset();
    BigNum::Subtract(&expected, a, b);
    BigNum::Subtract(&a, a, b);
    EXPECT_EQ(Hex(a), Hex(expected)) << "subtract";
    // The four amounts cover no shift, bits only, one whole word only, and both together: 77 is
    // two words and 13 bits.
    for (uint32_t bits : {0u, 5u, 32u, 77u}) {
        reset();
        BigNum::ShiftLeft(&expected, a, bits);
        BigNum::ShiftLeft(&a, a, bits);
        EXPECT_EQ(Hex(a), Hex(expected)) << "shift left " << bits;
        reset();
        BigNum::ShiftRight(&expected, a, bits);
        BigNum::ShiftRight(&a, a, bits);
        EXPECT_EQ(Hex(a), Hex(expected)) << "shift right " << bits;
    }
    reset();
    BigNum::MultiplyWord(&expected, a, 0xFEDCBA98);
    BigNum::MultiplyWord(&a, a, 0xFEDCBA98);
    EXPECT_EQ(Hex(a), Hex(expected)) << "multiply word";
    reset();
    uint32_t rest1, rest2;
    // A divisor close to 2^32 allows remainders that use nearly the full word.
    BigNum::DivideWord(&expected, &rest1, a, 0xFFFFFFF1);
    BigNum::DivideWord(&a, &rest2, a, 0xFFFFFFF1);
    EXPECT_EQ(Hex(a), Hex(expected)) << "divide word";
    EXPECT_EQ(rest1, rest2);

    reset();
    BigNum::DivMod(&a, &q, &expected, &b, p.pool);
    // Kept as text because the numbers are overwritten by the calls that follow.
    std::string quotient = Hex(q), remainder = Hex(expected);
    BigNum::DivMod(&a, &a, &b, &b, p.pool);  // quotient into the dividend, remainder into the divisor
    EXPECT_EQ(Hex(a), quotient);
    EXPECT_EQ(Hex(b), remainder);
    reset();
    // The outs are swapped: the quotient goes into the divisor and the remainder into the
    // dividend.
    BigNum::DivMod(&a, &b, &a, &b, p.pool);
    EXPECT_EQ(Hex(b), quotient);
    EXPECT_EQ(Hex(a), remainder);

    reset();
    BigNum::ModExp(a, p.pool, &expected, &b, &m);
    std::string power = Hex(expected);
    for (int into = 0; into < 3; into++) {
        reset();
        // In turn the base, the exponent and the modulus; each makes ModExp build the power in its
        // fourth temporary and copy it at the end.
        BigNum* result = into == 0 ? &a : into == 1 ? &b : &m;
        ASSERT_TRUE(BigNum::ModExp(a, p.pool, result, &b, &m));
        EXPECT_EQ(Hex(*result), power) << "modexp into operand " << into;
    }
    reset();
    BigNum::MulMod(&expected, a, b, &m, p.pool);
    std::string product = Hex(expected);
    // The remainder lands in the modulus itself, which works because DivMod divides by a shifted
    // copy.
    BigNum::MulMod(&m, a, b, &m, p.pool);
    EXPECT_EQ(Hex(m), product) << "mulmod into the modulus";
    EXPECT_EQ(p.pool->scratchInUse, 0);
}

TEST(BigNum, ModExpMatchesRepeatedSquaring) {
    Pool p;
    BigNum &two = p[0], &e = p[1], &m = p[2], &out = p[3], &square = p[4];
    // A 2048-bit odd modulus: all ones on top, then a repeating pattern.
    std::string mod = "ffffffff";
    while (mod.size() < 512) mod += "0123456789abcdef";
    // 511 digits and a final b make 512 digits, or 2048 bits, with an odd last digit.
    mod.resize(511);
    mod += "b";
    Load(&m, mod);
    ASSERT_EQ(BigNum::HighestBit(m), 2047u);
    Load(&two, "2");
    Load(&e, "10001");
    ASSERT_TRUE(BigNum::ModExp(two, p.pool, &out, &e, &m));
    // 2^65537 = (2^(2^16))^1 × 2: sixteen squarings, then one doubling.
    Load(&square, "2");
    // One number is the result and both factors. Ten squarings reach 2^1024, still below the
    // modulus; the eleventh is the first that has to be reduced.
    for (int i = 0; i < 16; i++) ASSERT_TRUE(BigNum::MulMod(&square, square, square, &m, p.pool));
    BigNum::MultiplyWord(&square, square, 2);
    // Doubling may pass the modulus, so the value is reduced once more, with the remainder written
    // into the dividend.
    ASSERT_TRUE(BigNum::DivMod(&square, nullptr, &square, &m, p.pool));
    EXPECT_EQ(Hex(out), Hex(square));
    EXPECT_EQ(p.pool->scratchInUse, 0);
}

// Every case python3 computed, one pool reused throughout so that stale
// temporaries would show.
TEST(BigNum, AgreesWithPython) {
    std::string text;
    {
        Bytes bytes = TestSupport::ReadDataVector("cases.txt");
        text.assign(bytes.begin(), bytes.end());
    }
    ASSERT_FALSE(text.empty()) << "run TestData.sh and set VARDMOOR_TESTDATA";
    Pool p;
    BigNum &a = p[0], &b = p[1], &c = p[2], &out = p[3], &rest = p[4];
    std::istringstream lines(text);
    std::string line;
    int cases = 0, failures = 0;
    // Stops after ten failures, so that one broken operation does not flood the output.
    while (std::getline(lines, line) && failures < 10) {
        std::istringstream fields(line);
        std::string op, x, y, z, w;
        // Lines have different numbers of fields; those that are absent stay empty strings.
        fields >> op >> x >> y >> z >> w;
        std::string got, want;
        if (op == "mul") {
            Load(&a, x), Load(&b, y);
            BigNum::Multiply(&out, a, b, p.pool);
            got = Hex(out), want = z;
        } else if (op == "sqr") {
            Load(&a, x);
            BigNum::Square(&out, a, p.pool);
            got = Hex(out), want = y;
        } else if (op == "sub") {
            Load(&a, x), Load(&b, y);
            BigNum::Subtract(&out, a, b);
            got = Hex(out), want = z;
        } else if (op == "shl" || op == "shr") {
            Load(&a, x);
            uint32_t bits = (uint32_t)std::stoul(y);
            if (op == "shl")
                BigNum::ShiftLeft(&out, a, bits);
            else
                BigNum::ShiftRight(&out, a, bits);
            got = Hex(out), want = z;
            // Hex hides zero words on top, so a shift result that is right in value but not
            // normalised is made to fail here.
            if (got == want && BigNum::WordCount(out) && out.Word(BigNum::WordCount(out) - 1) == 0)
                got += " (not normalised)";
        } else if (op == "divmod") {
            Load(&a, x), Load(&b, y);
            bool ok = BigNum::DivMod(&a, &out, &rest, &b, p.pool);
            got = (ok ? "" : "failed ") + Hex(out) + " " + Hex(rest), want = z + " " + w;
        } else if (op == "pow") {
            Load(&a, x), Load(&b, y), Load(&c, z);
            bool ok = BigNum::ModExp(a, p.pool, &out, &b, &c);
            got = (ok ? "" : "failed ") + Hex(out), want = w;
        } else {
            // An unknown operation or an empty line is skipped without being counted.
            continue;
        }
        cases++;
        if (got != want) {
            failures++;
            ADD_FAILURE() << line << "\n  got " << got;
        }
    }
    // Guards against passing on a short data file or one whose lines were mostly skipped.
    EXPECT_GT(cases, 2000);
    EXPECT_EQ(p.pool->scratchInUse, 0);
    // ModExp with a separate result takes three temporaries and DivMod two more, so 5 is the most
    // these operations use at once.
    EXPECT_LE(p.pool->scratchPeak, 8);
}

// The strong signature's arithmetic: openssl signed the block with raw RSA;
// s^e mod n must give the block back, and one changed byte must not.
TEST(BigNum, OpensslRawSignatureGivesTheBlockBack) {
    Bytes modulus = TestSupport::ReadDataVector("rsa-modulus.bin");
    Bytes exponent = TestSupport::ReadDataVector("rsa-exponent.bin");
    Bytes block = TestSupport::ReadDataVector("rsa-block.bin");
    Bytes signature = TestSupport::ReadDataVector("rsa-signature.bin");
    // The sizes are asserted before use because the calls below read exactly 256 and 4 bytes from
    // these vectors.
    ASSERT_EQ(modulus.size(), 256u) << "run TestData.sh and set VARDMOOR_TESTDATA";
    ASSERT_EQ(exponent.size(), 4u);
    ASSERT_EQ(block.size(), 256u);
    ASSERT_EQ(signature.size(), 256u);

    BigNumPoolPair key;
    BigNum::FromBytes(&key.modulus.value, modulus.data(), 256);
    BigNum::FromBytes(&key.exponent.value, exponent.data(), 4);
    // A copy, because the operation writes its result over the input and the signature is needed
    // again below.
    Bytes buffer = signature;
    ASSERT_TRUE(RsaPublicOperation(256, &key, buffer.data()));
    EXPECT_EQ(buffer, block);
    // The operation works with contexts of its own, so the key's scratch numbers stay unused.
    EXPECT_EQ(key.modulus.scratchInUse + key.exponent.scratchInUse, 0);

    // Lowest byte, one in the middle and highest byte of the number.
    for (size_t at : {0u, 100u, 255u}) {
        buffer = signature;
        buffer[at] ^= 0x01;
        // Still true: the return value reports only whether the modulus was usable, and a wrong
        // signature shows only when the block is compared.
        ASSERT_TRUE(RsaPublicOperation(256, &key, buffer.data()));
        EXPECT_NE(buffer, block) << "byte " << at;
    }

    // s = 0 and s = n both give 0, written as 256 zero bytes.
    for (const Bytes& s : {Bytes(256, 0), modulus}) {
        buffer = s;
        ASSERT_TRUE(RsaPublicOperation(256, &key, buffer.data()));
        EXPECT_EQ(buffer, Bytes(256, 0));
    }
    // A short result is zero-padded over the input's bytes: (n + 1)^e = 1.
    buffer = modulus;
    // Adds 1 to the little-endian number; a byte that wraps to 0 carries into the next, and the
    // first that does not ends the loop.
    for (size_t i = 0; i < 256 && ++buffer[i] == 0; i++) {
    }
    ASSERT_TRUE(RsaPublicOperation(256, &key, buffer.data()));
    Bytes one(256, 0);
    // The result exports as a single byte, and the other 255 must have been cleared of the input.
    one[0] = 1;
    EXPECT_EQ(buffer, one);
}

}  // namespace
