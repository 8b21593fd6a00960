#include "System/String/String.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/TestSupport.h"

using namespace Vardmoor;

namespace {
// Formats into a 64-byte buffer prefilled with 'z'.
struct Out {
    char text[64];
    int count;
};

// The size handed to the formatter can be smaller than the real buffer, which lets a test inspect
// the bytes past the limit. It must not exceed 64.
template <typename... Args>
Out Fmt(size_t size, const char* format, Args... args)
{
    Out out;
    std::memset(out.text, 'z', sizeof out.text);
    out.count = String::Format(out.text, size, format, args...);
    return out;
}

std::string Repeat(const char* piece, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}
}  // namespace

TEST(Format, TableOfCases)
{
    Out o = Fmt(64, "%d%% - %s", 42, "ok");
    EXPECT_STREQ(o.text, "42% - ok");
    // The count leaves out the terminator: "42% - ok" is 8 characters.
    EXPECT_EQ(o.count, 8);

    o = Fmt(64, "Range: bytes=%lld-%lld\n", 0LL, 99LL);
    EXPECT_STREQ(o.text, "Range: bytes=0-99\n");
    o = Fmt(64, "Range: bytes=%I64d-%I64d\n", 0LL, 99LL);
    EXPECT_STREQ(o.text, "Range: bytes=0-99\n");
    EXPECT_EQ(o.count, 18);

    o = Fmt(64, "%2$s %1$s", "x", "y");
    EXPECT_STREQ(o.text, "y x");

    // A size of 1 has room for the terminator alone, so even the literal "abc" is dropped and the
    // byte after the terminator stays untouched.
    o = Fmt(1, "abc %d", 5);
    EXPECT_STREQ(o.text, "");
    EXPECT_EQ(o.count, 0);
    EXPECT_EQ(o.text[1], 'z');

    o = Fmt(4, "abcdef");
    EXPECT_STREQ(o.text, "abc");
    // The count is what was stored, 3, and not the 6 characters the full text would need.
    EXPECT_EQ(o.count, 3);
}

TEST(Format, RefusedFormatsGiveEmpty)
{
    // Three int arguments accompany each of these formats, so most entries fail on their syntax,
    // length modifier or position and not for want of an argument.
    const char* refused[] = {
        "a %ld b", "a %hd b", "a %*d b", "a %n b", "%Lf", "%a", "%A", "%lf", "%I32d", "%I6d",
        "%lls", "%llf", "%llll d", "%I64lld", "%q", "%",  "tail %", "%5",
        "%2$d",           // position 1 unused
        "%1$d %1$s",      // one position, two kinds
        "%0$d", "%$d", "%65$d", "%99999999999$d", "%1$2$d", "%1$%",
        "%1$d %3$d",      // gap at 2
    };
    for (const char* format : refused) {
        Out o = Fmt(64, format, 1, 2, 3);
        EXPECT_STREQ(o.text, "") << format;
        EXPECT_EQ(o.count, 0) << format;
    }
}

TEST(Format, Limits)
{
    // 64 conversions (literal percents count), then 65.
    std::string ok = "x" + Repeat("%%", 64);
    // All 64 percents are accepted, but "x" plus 64 of them is 65 characters and the buffer holds
    // 63 plus the terminator, which leaves "x" and 62 percents.
    EXPECT_STREQ(Fmt(64, ok.c_str()).text, ("x" + std::string(62, '%')).c_str());
    EXPECT_STREQ(Fmt(64, ("x" + Repeat("%%", 65)).c_str()).text, "");
    // The empty result also shows that the literal "before " is not left behind when a later
    // conversion breaks the limit.
    EXPECT_STREQ(Fmt(64, ("before " + Repeat("%d", 65)).c_str(), 1).text, "");

    // The conversion text must stay under 64 characters, '%' included.
    std::string width63 = "%" + std::string(61, '0') + "d";  // 63 characters
    // The run of zeros is a repeated flag and not a width, so 7 still prints as one digit.
    EXPECT_STREQ(Fmt(64, width63.c_str(), 7).text, "7");
    std::string width64 = "%" + std::string(62, '0') + "d";
    EXPECT_STREQ(Fmt(64, width64.c_str(), 7).text, "");
    // At the limit, "ll" still rewrites into the text the runtime reads.
    std::string wide63 = "%" + std::string(59, '0') + "lld";
    EXPECT_STREQ(Fmt(64, wide63.c_str(), 7LL).text, "7");

    // Position 64 is the last one.
    char big[512];
#define A8(n) n, n, n, n, n, n, n, n
    // The eight groups pass 64 arguments, each value from 1 to 8 repeated eight times, which is
    // why the expected text uses 1 + i / 8.
    EXPECT_GT(String::Format(big, sizeof big, Repeat("%d.", 64).c_str(),
                             A8(1), A8(2), A8(3), A8(4), A8(5), A8(6), A8(7), A8(8)), 0);
    std::string expected;
    for (int i = 0; i < 64; ++i)
        expected += std::to_string(1 + i / 8) + ".";
    EXPECT_EQ(std::string(big), expected);
    // Position 65 is refused although a 65th argument is really passed.
    EXPECT_EQ(String::Format(big, sizeof big, (Repeat("%d.", 63) + "%65$d").c_str(),
                             A8(1), A8(2), A8(3), A8(4), A8(5), A8(6), A8(7), A8(8), 9), 0);
#undef A8
}

TEST(Format, PositionsKindsAndRepeats)
{
    // Positions are used out of order, repeated, and mix a double, a 64-bit integer and a pointer.
    // A va_list can only be read in order and with the right types, so the kind of each position
    // has to be known before the first argument is fetched.
    Out o = Fmt(64, "%3$s|%1$.1f|%2$lld|%1$.3f|%3$s", 1.5, -123456789012LL, "z");
    EXPECT_STREQ(o.text, "z|1.5|-123456789012|1.500|z");
    o = Fmt(64, "%2$d %d %1$d", 10, 20, 30);  // the next position follows the previous one
    EXPECT_STREQ(o.text, "20 30 10");
    o = Fmt(64, "%d %% %d", 1, 2);
    EXPECT_STREQ(o.text, "1 % 2");
    o = Fmt(64, "%-4s|%+05d|%#x|%c", "ab", 42, 255u, 'Q');
    EXPECT_STREQ(o.text, "ab  |+0042|0xff|Q");
    o = Fmt(64, "%llu %I64x", 18446744073709551615ULL, 0x123456789ABCULL);
    EXPECT_STREQ(o.text, "18446744073709551615 123456789abc");
    o = Fmt(64, "[%s]", static_cast<const char*>(nullptr));
    EXPECT_STREQ(o.text, "[(null)]");
}

TEST(Format, CutsAtTheBufferEnd)
{
    // msvcrt returns -1 for a cut rendering and exactly the room for a full
    // one, with no terminator in either case.
    struct Case {
        // The full text is "abcdefgh!", 9 characters, so only size 10 holds it whole. Size 7 is
        // filled exactly by "ab" and "cdef", sizes 6, 8 and 9 end inside or after part of a string
        // argument, and size 2 cuts the literal itself.
        size_t size;
        const char* expected;
    } cases[] = {{6, "abcde"}, {7, "abcdef"}, {8, "abcdefg"}, {9, "abcdefgh"}, {10, "abcdefgh!"}, {3, "ab"}, {2, "a"}};
    for (const Case& c : cases) {
        Out o = Fmt(c.size, "ab%s%s", "cdef", "gh!");
        EXPECT_STREQ(o.text, c.expected) << c.size;
        EXPECT_EQ(o.count, static_cast<int>(std::strlen(c.expected))) << c.size;
        // This is the first byte beyond the size given, so a terminator written one place too far
        // would show here.
        EXPECT_EQ(o.text[c.size], 'z') << c.size;
    }
    Out o = Fmt(5, "%08d", 12);
    EXPECT_STREQ(o.text, "0000");
    EXPECT_EQ(o.text[5], 'z');
}

TEST(Format, EntryPointsAndNulls)
{
    char buffer[16] = "keep";
    EXPECT_EQ(String::Format(nullptr, 16, "x"), 0);
    // With size 0 there is no room even for a terminator, so the old text must survive. A null
    // format with room available empties the buffer instead.
    EXPECT_EQ(String::Format(buffer, 0, "x"), 0);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(String::Format(buffer, 16, nullptr), 0);
    EXPECT_STREQ(buffer, "");

    // FormatBuffer takes no size and relies on the caller providing FormatBufferSize bytes. The 4
    // extra bytes make a write past that size visible.
    char large[String::FormatBufferSize + 4];
    std::memset(large, 'z', sizeof large);
    EXPECT_EQ(String::FormatBuffer(large, "%s=%d", "n", 5), large);
    EXPECT_STREQ(large, "n=5");
    std::string longText(2000, 'w');
    String::FormatBuffer(large, "%s", longText.c_str());
    EXPECT_EQ(std::strlen(large), String::FormatBufferSize - 1);
    EXPECT_EQ(large[String::FormatBufferSize], 'z');
    EXPECT_STREQ(String::FormatBuffer(large, nullptr), "");
}

// FormatV and FormatCore take a va_list as every wrapper of the system does.
namespace {
// FormatCore takes the size before the buffer, the reverse of Format, so the two calls are easy to
// mix up.
int CallCore(size_t size, char* buffer, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int n = String::FormatCore(size, buffer, format, arguments);
    va_end(arguments);
    return n;
}
}  // namespace

TEST(Format, CoreDirectly)
{
    char buffer[8] = "zzzzzzz";
    EXPECT_EQ(CallCore(0, buffer, "abc"), 0);
    EXPECT_EQ(buffer[0], 'z');
    // The full text "ab-12345" has 8 characters. Size 8 leaves room for 7, so the last digit is
    // lost and the count is 7.
    EXPECT_EQ(CallCore(8, buffer, "%s-%d", "ab", 12345), 7);
    EXPECT_STREQ(buffer, "ab-1234");
}

// The Windows C runtime renders each conversion: its exponent has three digits.
TEST(Format, RendersInTheMsvcrtDialect)
{
    EXPECT_STREQ(Fmt(64, "%e", 1.0).text, "1.000000e+000");
    EXPECT_STREQ(Fmt(64, "%p", reinterpret_cast<void*>(0x1234ABCD)).text, "1234ABCD");
}

// Plain conversions against coreutils printf, where glibc and msvcrt agree.
TEST(Format, MatchesCoreutilsPrintf)
{
    ASSERT_TRUE(TestSupport::HaveTestData()) << "run TestData.sh and set VARDMOOR_TESTDATA";
    int cases = 0;
    // A record holds four tab-separated fields: the argument kind, its value, the format and the
    // expected output.
    for (const std::string& record : TestSupport::ReadDataLines("printf.txt")) {
        std::string field[4];
        std::istringstream in(record);
        for (std::string& s : field)
            std::getline(in, s, '\t');
        const char* format = field[2].c_str();
        char out[128];
        switch (field[0][0]) {
        // Parsing as 64 bits and then keeping the low 32 lets one path serve signed and unsigned
        // values: -1 becomes 4294967295, which %d reads back as -1.
        case 'i': String::Format(out, sizeof out, format, static_cast<uint32_t>(std::strtoll(field[1].c_str(), nullptr, 10))); break;
        case 'L':
            // The sign picks the parser, because values above the signed 64-bit maximum fit only
            // strtoull.
            if (field[1][0] == '-')
                String::Format(out, sizeof out, format, std::strtoll(field[1].c_str(), nullptr, 10));
            else
                String::Format(out, sizeof out, format, std::strtoull(field[1].c_str(), nullptr, 10));
            break;
        case 'f': String::Format(out, sizeof out, format, std::strtod(field[1].c_str(), nullptr)); break;
        case 's': String::Format(out, sizeof out, format, field[1].c_str()); break;
        default: FAIL() << record;
        }
        EXPECT_EQ(std::string(out), field[3]) << format << " with " << field[1];
        ++cases;
    }
    // Without this an empty data file would pass with nothing compared.
    EXPECT_GT(cases, 0);
}

TEST(Format, ClassesOfEachPosition)
{
    using C = String::FormatClass;
    struct Case {
        const char* format;
        bool accepted;
        int highest;
        std::vector<C> classes;  // positions 1..highest
    };
    const Case cases[] = {
        {"plain text, 100%% sure", true, 0, {}},
        {"%s has %d of %llu, %.1f%%", true, 4, {C::Text, C::Int32, C::Int64, C::Double}},
        {"%2$s then %1$c", true, 2, {C::Int32, C::Text}},
        {"%S %p %I64x", true, 3, {C::WideText, C::Pointer, C::Int64}},
        {"%1$s and %1$s", true, 1, {C::Text}},
        // One pointer to the formatter, two kinds of text to a caller.
        {"%1$s and %1$S", false, 0, {}},
        {"%1$d %1$s", false, 0, {}},
        {"%3$s", false, 0, {}},  // gap below a used position
        {"stray % here", false, 0, {}},
        {"%n", false, 0, {}},
        {"%*d", false, 0, {}},
        {nullptr, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format ? c.format : "(null)");
        C classes[String::FormatMaxPositions + 1];
        for (C& k : classes)
            k = C::Double;  // every slot must be written
        // Starting at -1 proves that highest is written on refusal too, where 0 is expected.
        int highest = -1;
        EXPECT_EQ(String::GetFormatClasses(c.format, classes, &highest), c.accepted);
        EXPECT_EQ(highest, c.highest);
        for (int p = 1; p <= String::FormatMaxPositions; ++p) {
            // Slots past the highest position must read None. A refused format has an empty list
            // here, so positions 1 to FormatMaxPositions are all expected to be None.
            C expected = p <= int(c.classes.size()) ? c.classes[size_t(p - 1)] : C::None;
            EXPECT_EQ(classes[p], expected) << "position " << p;
        }
    }
}
