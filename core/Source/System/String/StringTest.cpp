/*
 * Exercises the string routines with googletest, mostly through fixed inputs whose results are
 * worked out by hand. Larger groups run from tables of cases, and buffers are prefilled with
 * marker characters so that a write past the given size, or one that should not happen, shows up.
 * The converters are checked three ways: against literal code units, against reference files read
 * from the test data, and, for ANSI text, against the conversion Windows itself gives. The tests
 * share no state, so they can run in any order, but the iconv comparison needs its data files in
 * place first.
 */
#include "System/String/String.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "System/Memory/Memory.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;

namespace {
// A typed null for the searches and path parts that have both a const and a writable overload: a
// bare nullptr converts to either pointer type, so the call would be ambiguous.
const char* const kNull = nullptr;

// Builds a string from raw UTF-16 units. The cast keeps 16 bits on Windows, so a character above
// U+FFFF must be given as its two surrogates. A 0 in the list is stored like any other unit, which
// lets a test include the terminator in the comparison.
std::wstring Units(std::initializer_list<unsigned> values)
{
    std::wstring s;
    for (unsigned v : values)
        s.push_back(static_cast<wchar_t>(v));
    return s;
}

using TestSupport::ReadData;
}  // namespace

// ---- Bounded copying ------------------------------------------------------------

TEST(StringCopy, CutsTerminatesAndToleratesNull)
{
    char buffer[8] = "zzzzzzz";
    EXPECT_EQ(String::Copy(buffer, "abcdef", 4), 3u);
    EXPECT_STREQ(buffer, "abc");
    // Size 4 covers indexes 0 to 3, three letters and the terminator, so index 4 is the first byte
    // that must keep its filler.
    EXPECT_EQ(buffer[4], 'z');
    EXPECT_EQ(String::Copy(buffer, nullptr, 8), 0u);
    EXPECT_STREQ(buffer, "");
    // The previous copy left a terminator here. A nonzero marker is needed to notice a size 0 call
    // that still writes an empty string.
    buffer[0] = 'q';
    EXPECT_EQ(String::Copy(buffer, "abc", 0), 0u);
    EXPECT_EQ(buffer[0], 'q');
    EXPECT_EQ(String::Copy(nullptr, "abc", 8), 0u);
    EXPECT_EQ(String::Length(nullptr), 0u);
    EXPECT_EQ(String::Length("abc"), 3u);
}

TEST(StringAppend, FitsCutsAndRefusesUnterminatedTarget)
{
    char buffer[8];
    String::Copy(buffer, "abc", 8);
    EXPECT_EQ(String::Append(buffer, "def", 8), 6u);
    EXPECT_STREQ(buffer, "abcdef");
    String::Copy(buffer, "abc", 8);
    // Five bytes hold four characters, so just the 'd' is added. The result is the new total
    // length, 4, not the number of bytes appended.
    EXPECT_EQ(String::Append(buffer, "def", 5), 4u);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(String::Append(buffer, nullptr, 8), 4u);
    EXPECT_STREQ(buffer, "abcd");

    // With no terminator in the four bytes there is no end to append at. The result 4 equals the
    // size, which a terminated target can never give, since its length is at most size - 1. The
    // content is compared by count because the array is not a C string.
    char full[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(String::Append(full, "def", 4), 4u);
    EXPECT_EQ(std::string(full, 4), "wxyz");
    EXPECT_EQ(String::Append(nullptr, "def", 4), 0u);
    EXPECT_EQ(String::Append(buffer, "def", 0), 0u);
}

TEST(StringDuplicate, CopiesIntoAnAllocatorBlock)
{
    EXPECT_EQ(String::Duplicate(nullptr, __FILE__, __LINE__), nullptr);
    char* copy = String::Duplicate("path\\name", __FILE__, __LINE__);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "path\\name");
    // Nine characters plus the terminator.
    EXPECT_EQ(Memory::GetSize(copy), 10u);
    Memory::Free(copy, 0, __FILE__, __LINE__, "");
    // An empty string still gets a block of its own, unlike null, so it has to be freed as well.
    char* other = String::DuplicateDefault("");
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(other, "");
    Memory::Free(other, 0, __FILE__, __LINE__, "");
}

// ---- Comparisons ------------------------------------------------------------------

TEST(StringCompare, NullsOrderAndCase)
{
    const char* same = "x";
    EXPECT_EQ(String::Compare(nullptr, nullptr), 0);
    // Null and "" are different values for ordering: null comes first, and only null against null
    // is a tie.
    EXPECT_EQ(String::Compare(nullptr, ""), -1);
    EXPECT_EQ(String::Compare("", nullptr), 1);
    EXPECT_EQ(String::Compare(same, same), 0);
    EXPECT_EQ(String::Compare("abc", "abd"), -1);
    EXPECT_EQ(String::Compare("abc", "ab"), 1);
    // 0xC3 is 195 and 'z' is 122. Compared as signed chars the first would be negative and the
    // order would flip.
    EXPECT_EQ(String::Compare("\xC3\xA9", "z"), 1);  // bytes are unsigned
    // Equal is not the same as Compare giving 0: two nulls tie in the ordering but do not count as
    // equal strings.
    EXPECT_FALSE(String::Equal(nullptr, nullptr));
    EXPECT_TRUE(String::Equal("a", "a"));
    EXPECT_TRUE(String::EqualN("abcX", "abcY", 3));
    EXPECT_FALSE(String::EqualN("abcX", "abcY", 4));
    EXPECT_TRUE(String::EqualN("ab", "ab", 10));  // ends at the common terminator
    // A null makes the answer false even for n 0, where no byte would be compared.
    EXPECT_FALSE(String::EqualN("ab", nullptr, 0));

    EXPECT_EQ(String::CompareNoCase(nullptr, nullptr), 0);
    EXPECT_EQ(String::CompareNoCase(nullptr, "a"), -1);
    EXPECT_EQ(String::CompareNoCase("a", nullptr), 1);
    EXPECT_EQ(String::CompareNoCase("Data\\X.ZVK", "data\\x.zvk"), 0);
    EXPECT_EQ(String::CompareNoCase("ABC", "abd"), -1);
    // '_' is 0x5F, 'a' is 0x61 and 'A' is 0x41. Folding to upper case instead would put '_' after
    // the letter and reverse the result, so any list sorted with this order depends on the
    // direction of folding.
    EXPECT_EQ(String::CompareNoCase("_", "A"), -1);  // compares lowered letters
    EXPECT_EQ(String::CompareNNoCase("HELLOx", 5, "helloy"), 0);
    EXPECT_EQ(String::CompareNNoCase("HELLOx", 6, "helloy"), -1);
    EXPECT_TRUE(String::EqualNoCase("MiXeD", "mixed"));
    EXPECT_FALSE(String::EqualNoCase("a", nullptr));
    EXPECT_TRUE(String::EqualNNoCase("README.txt", "readme.TXT.bak", 10));
    // "README.txt" has 10 characters, so the eleventh comparison sets its terminator against the
    // '.' of ".bak".
    EXPECT_FALSE(String::EqualNNoCase("README.txt", "readme.TXT.bak", 11));
}

// ---- Searching ---------------------------------------------------------------------

TEST(StringSearch, BoundedFinds)
{
    const char* s = "a/b\\c.d e\tf";
    EXPECT_EQ(String::FindChar(s, 'c', 100), s + 4);
    // The bound of 4 covers indexes 0 to 3, and the 'c' is at index 4.
    EXPECT_EQ(String::FindChar(s, 'c', 4), nullptr);
    // Unlike strchr, searching for NUL does not return the terminator's address.
    EXPECT_EQ(String::FindChar(s, 0, 100), nullptr);
    EXPECT_EQ(String::FindChar(kNull, 'a', 100), nullptr);
    EXPECT_EQ(String::FindChar("abc", 'z', 100), nullptr);

    const char* r = "a.b.c";
    EXPECT_EQ(String::FindLastChar('.', 100, r), r + 3);
    // Three bytes leave "a.b" in view, so the last dot is the one at index 1 instead of index 3.
    EXPECT_EQ(String::FindLastChar('.', 3, r), r + 1);
    EXPECT_EQ(String::FindLastChar('.', 100, kNull), nullptr);
    EXPECT_EQ(String::FindLastChar('x', 100, r), nullptr);
    EXPECT_EQ(String::FindLastCharChecked(r, 0, 100), nullptr);
    EXPECT_EQ(String::FindLastCharChecked(r, '.', 100), r + 3);

    EXPECT_EQ(String::FindLastSeparator(s, 100), s + 3);
    EXPECT_EQ(String::FindLastSeparator(s, 3), s + 1);
    EXPECT_EQ(String::FindLastSeparator("abc", 100), nullptr);

    const char* h = "The Quick Brown";
    EXPECT_EQ(String::FindNoCase(h, "quick", 100), h + 4);
    EXPECT_EQ(String::FindNoCase(h, "QUICK", 9), h + 4);  // ends exactly at the bound
    // The match would occupy indexes 4 to 8. With 8 bytes allowed its last letter lies outside,
    // and a partial match does not count.
    EXPECT_EQ(String::FindNoCase(h, "QUICK", 8), nullptr);
    EXPECT_EQ(String::FindNoCase(h, "", 100), h);
    // Kept in a variable because the next check compares addresses, and two equal literals need
    // not share one.
    const char* empty = "";
    EXPECT_EQ(String::FindNoCase(empty, "", 100), empty);
    EXPECT_EQ(String::FindNoCase(empty, "a", 100), nullptr);
    // "Brown" matches up to the end of the haystack while the needle goes on, so the comparison
    // has to stop at the terminator even though the bound of 100 allows more.
    EXPECT_EQ(String::FindNoCase(h, "brownie", 100), nullptr);
    EXPECT_EQ(String::FindNoCase(kNull, "a", 100), nullptr);
    EXPECT_EQ(String::SearchNoCase(h, "b", 100), h + 10);

    EXPECT_EQ(String::FindWhitespace(s, 100), s + 7);
    const char* tab = "ab\tc";
    EXPECT_EQ(String::FindWhitespace(tab, 100), tab + 2);
    // The space is at index 7, just outside the first 7 bytes.
    EXPECT_EQ(String::FindWhitespace(s, 7), nullptr);
    EXPECT_EQ(String::FindWhitespace("", 10), nullptr);
    EXPECT_EQ(String::FindWhitespace(kNull, 10), nullptr);
    EXPECT_EQ(String::FindWhitespace(s, 0), nullptr);

    // The writable forms hand back the caller's own buffer.
    char path[] = "dir/file";
    *String::FindLastSeparator(path, 100) = 0;
    // Writing through the returned pointer cuts the array itself, which works because a non-const
    // array selects the writable overload.
    EXPECT_STREQ(path, "dir");
}

TEST(StringSearch, InvalidFileNameChars)
{
    // A backslash passes although the slash is refused, so a true result cannot be used to detect
    // every path separator.
    EXPECT_FALSE(String::HasInvalidFileNameChars("a\\b"));
    EXPECT_FALSE(String::HasInvalidFileNameChars(nullptr));
    EXPECT_FALSE(String::HasInvalidFileNameChars("name with spaces.txt"));
    for (const char* bad : {"a/b", "a*", "c:", "x>y", "x<y", "p|q", "w?", "\"q\""})
        EXPECT_TRUE(String::HasInvalidFileNameChars(bad)) << bad;
}

// ---- Path parts -----------------------------------------------------------------------

TEST(StringPath, FilePartAndExtension)
{
    // The dots in "dir.d/file" and "a.b\c" belong to directories and must not give an extension.
    // "a/b.c.txt" shows that the last dot of the file part counts, and "name." that a final dot
    // leaves an empty extension.
    struct Case {
        const char* path;
        const char* file;
        const char* extension;
    } cases[] = {
        {"dir.d/file", "file", ""},
        {"a/b.c.txt", "b.c.txt", "txt"},
        {"C:\\x\\y.zvk", "y.zvk", "zvk"},
        {"plain", "plain", ""},
        {"dir/", "", ""},
        {"a.b\\c", "c", ""},
        {"name.", "name.", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(String::GetFilePart(c.path), c.file) << c.path;
        EXPECT_STREQ(String::GetExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(String::GetExtension(c.path), String::FindExtension(c.path));
        // No extension is the path's own terminator, not some constant "".
        if (!*c.extension) {
            // Comparing addresses keeps the result usable as a position in the path, for example
            // to subtract the start from it or to append there.
            EXPECT_EQ(String::GetExtension(c.path), c.path + String::Length(c.path)) << c.path;
        }
    }
    EXPECT_STREQ(String::GetFilePart(kNull), "");
    EXPECT_STREQ(String::GetExtension(kNull), "");
}

TEST(StringPath, AddTrailingSeparator)
{
    // The size column is the limit passed to the call, while the real buffer stays at 32 bytes.
    // With size 7 the separator goes to index min(length, 5): "abcde" gets it appended at 5, while
    // "abcdef" loses the 'f' that stood there. Separator 0 takes the style from the path.
    struct Case {
        const char* path;
        char separator;
        size_t size;
        const char* expected;
    } cases[] = {
        {"C:\\Games", 0, 32, "C:\\Games\\"},
        {"C:/Games", 0, 32, "C:/Games/"},
        {"Games", 0, 32, "Games\\"},
        {"a/b\\c", 0, 32, "a/b\\c/"},  // the first separator sets the style
        {"C:\\Games\\", 0, 32, "C:\\Games\\"},
        {"C:\\Games/", '\\', 32, "C:\\Games\\"},  // the other kind is replaced, nothing added
        {"C:/Games\\", 0, 32, "C:/Games/"},
        {"C:\\Games", '/', 32, "C:\\Games/"},
        {"", 0, 32, "\\"},
        {"abcde", '/', 7, "abcde/"},
        {"abcdef", '/', 7, "abcde/"},  // a full buffer has its last character replaced
        {"abc", '/', 1, "abc"},        // size below 2: nothing
    };
    for (const Case& c : cases) {
        char buffer[32];
        // The copy uses the real buffer size, not the case's limit, so a path too long for that
        // limit still arrives whole.
        String::Copy(buffer, c.path, sizeof buffer);
        String::AddTrailingSeparator(c.separator, c.size, buffer);
        EXPECT_STREQ(buffer, c.expected) << c.path;
    }
    // There is no result to check; the call just has to return without touching the null path.
    String::AddTrailingSeparator('/', 10, nullptr);
}

TEST(StringPath, UnifySeparators)
{
    char target[32];
    String::UnifySeparators(sizeof target, "C:/a\\b/c\\", target);
    EXPECT_STREQ(target, "C:/a/b/c/");
    String::UnifySeparators(sizeof target, "x\\y/z", target);
    EXPECT_STREQ(target, "x\\y\\z");
    // Four bytes, "a/b\", fit beside the terminator, and the backslash among them is still
    // rewritten to the first separator's kind.
    String::UnifySeparators(5, "a/b\\cdef", target);
    EXPECT_STREQ(target, "a/b/");
    char inPlace[] = "q\\r/s";
    // Source and target are the same buffer, so the style must come from the first separator and
    // survive the rewriting of the bytes being read.
    String::UnifySeparators(sizeof inPlace, inPlace, inPlace);
    EXPECT_STREQ(inPlace, "q\\r\\s");
    String::UnifySeparators(sizeof target, nullptr, target);
    EXPECT_STREQ(target, "");
}

TEST(StringPath, JoinPath)
{
    // Leading separators of the name are dropped however many there are and whatever their kind.
    // An empty or null directory adds no separator, which would otherwise turn a relative name
    // into a rooted one. A null name still leaves the directory with its separator. The first
    // separator sets the style for both parts.
    struct Case {
        const char* directory;
        const char* name;
        const char* expected;
    } cases[] = {
        {"C:/Games", "\\Data\\x.zvk", "C:/Games/Data/x.zvk"},
        {"C:\\Games\\", "Data", "C:\\Games\\Data"},
        {"", "Data", "Data"},
        {nullptr, "/\\Data", "Data"},
        {"C:\\Games", nullptr, "C:\\Games\\"},
        {"dir/", "//a\\b", "dir/a/b"},
    };
    for (const Case& c : cases) {
        char target[64];
        EXPECT_EQ(String::JoinPath(target, sizeof target, c.directory, c.name), target);
        EXPECT_STREQ(target, c.expected);
    }
    EXPECT_EQ(String::JoinPath(nullptr, 64, "a", "b"), nullptr);
}

TEST(StringPath, JoinPathRefusesWhatDoesNotFit)
{
    // "C:\Games\Data" is 13 characters: 14 bytes fit it exactly.
    char target[32];
    EXPECT_EQ(String::JoinPath(target, 14, "C:\\Games", "Data"), target);
    EXPECT_STREQ(target, "C:\\Games\\Data");
    // "C:\Games" is 8 characters. Size 10 holds it with a separator and terminator but no name;
    // size 9 holds the directory alone, and there AddTrailingSeparator would write at index min(8,
    // 7) = 7, giving "C:\Game\". An empty name does not excuse a cut directory, and with no
    // directory "x" still needs 2 bytes.
    struct Case {
        size_t size;
        const char* directory;
        const char* name;
    } cases[] = {
        {13, "C:\\Games", "Data"},  // the name would be cut
        {10, "C:\\Games", "Data"},  // only the separator would fit
        {9, "C:\\Games", "Data"},   // the separator would overwrite the 's'
        {5, "C:\\Games", ""},       // the directory alone is cut
        {1, "", "x"},
    };
    for (const Case& c : cases) {
        std::memset(target, 'z', sizeof target);
        EXPECT_EQ(String::JoinPath(target, c.size, c.directory, c.name), nullptr) << c.size;
        EXPECT_STREQ(target, "") << c.size;
        // Index 1 must still hold the filler, so a refused join may not leave copied text behind
        // the terminator it writes at index 0.
        EXPECT_EQ(target[1], 'z') << "nothing past the emptied target";
    }
    // With size 0 there is no room even for the terminator, so null is returned even though the
    // joined text would be empty.
    EXPECT_EQ(String::JoinPath(target, 0, "", ""), nullptr);
}

// ---- UTF-8 to UTF-16 -------------------------------------------------------------------

TEST(StringUTF8ToUTF16, SurrogatePairAndFullTarget)
{
    // The four bytes after 'A' encode U+1F600. Less 0x10000 that is 0xF600: the upper ten bits,
    // 0x3D, give 0xD83D and the lower ten, 0x200, give 0xDE00.
    const char source[] = "A\xF0\x9F\x98\x80";
    wchar_t target[8];
    int units = -1, bytes = -1;
    EXPECT_EQ(String::ConvertUTF8ToUTF16(target, 8, source, -1, &units, &bytes), 0);
    EXPECT_EQ(std::wstring(target, 4), Units({0x41, 0xD83D, 0xDE00, 0}));
    // The two counts differ in what they include: 4 units are 'A', the pair and the terminator,
    // while the 5 bytes leave the terminator out.
    EXPECT_EQ(units, 4);
    EXPECT_EQ(bytes, 5);

    wchar_t small[4] = {0x7777, 0x7777, 0x7777, 0x7777};
    // After 'A' one unit is free and the pair needs two. Half a pair must not be written, so the
    // second unit keeps its filler and the read count stops before the sequence, where a caller
    // could resume.
    EXPECT_EQ(String::ConvertUTF8ToUTF16(small, 2, source, -1, &units, &bytes), 1);
    EXPECT_EQ(small[0], 0x41);
    EXPECT_EQ(small[1], 0x7777);
    EXPECT_EQ(units, 1);
    EXPECT_EQ(bytes, 1);

    // Even an empty text needs one unit for its terminator, so capacity 0 reports a full target.
    // The read count pointer may be null.
    EXPECT_EQ(String::ConvertUTF8ToUTF16(small, 0, "", -1, &units, nullptr), 1);
    // The range of 2 bytes leaves out the literal's terminator, so both letters are converted but
    // no terminator is written; a caller using a bounded range must add its own.
    EXPECT_EQ(String::ConvertUTF8ToUTF16(small, 4, "ab", 2, &units, &bytes), -1);
    EXPECT_EQ(units, 2);
    EXPECT_EQ(bytes, 2);
    EXPECT_EQ(String::ConvertUTF8ToUTF16(small, 4, nullptr, -1, &units, nullptr), 0);
    EXPECT_EQ(small[0], 0);
}

TEST(StringUTF8ToUTF16, TruncatedSequences)
{
    // The result is minus the length announced by the lead byte: 0xE2 starts three bytes, 0xF0
    // four and 0xFC six. Characters before the broken sequence are still delivered, and the read
    // count stays at its lead byte. In the last case the range holds both bytes, but the second is
    // a NUL, so the sequence is still cut.
    struct Case {
        const char* bytes;
        int length;  // of the range; -1: until the terminator
        int result;
        int unitsWritten;
        int bytesRead;
    } cases[] = {
        {"\xE2\x82", 2, -3, 0, 0},
        {"a\xE2\x82", 3, -3, 1, 1},
        {"\xF0\x9F\x98\x80", 3, -4, 0, 0},
        // A NUL inside a sequence ends the text: the lead byte just before the
        // terminator must not swallow it and read on past it.
        {"\xF0\0AAAA", -1, -4, 0, 0},
        {"b\xFC\0\x80\x80\x80\x80", -1, -6, 1, 1},
        {"\xE2\x82\0", -1, -3, 0, 0},
        {"\xC3\0", 2, -2, 0, 0},
    };
    for (const Case& c : cases) {
        wchar_t target[16];
        // The counts start at -1 so that a failing conversion that leaves them unset is noticed.
        int units = -1, bytes = -1;
        EXPECT_EQ(String::ConvertUTF8ToUTF16(target, 16, c.bytes, c.length, &units, &bytes), c.result) << c.bytes;
        EXPECT_EQ(units, c.unitsWritten);
        EXPECT_EQ(bytes, c.bytesRead);
    }
}

TEST(StringUTF8ToUTF16, DecodedValues)
{
    // Most rows sit at the edge of a sequence length. E0 9F BF carries 0x7FF, one below the least
    // three-byte value, so it is over-long; F8 88 80 80 80 carries 0x200000, a proper five-byte
    // value but beyond U+10FFFF. For C3 41 the expected unit is 0xC0 + 0x41 - 0x80 = 0x81: the
    // continuation marker is subtracted, whereas masking six bits would give 0xC1.
    struct Case {
        const char* bytes;
        std::wstring units;  // before the terminator
    } cases[] = {
        {"\xC2\x80", Units({0x80})},
        {"\xDF\xBF", Units({0x7FF})},
        {"\xE0\xA0\x80", Units({0x800})},
        {"\xEF\xBF\xBF", Units({0xFFFF})},
        {"\xF0\x90\x80\x80", Units({0xD800, 0xDC00})},
        {"\xF4\x8F\xBF\xBF", Units({0xDBFF, 0xDFFF})},
        {"\xF4\x90\x80\x80", Units({0xFFFD})},           // above U+10FFFF
        {"\xED\xA0\xBD", Units({0xD83D})},               // surrogate values pass through
        {"\x80z\xBF", Units({0x80, 'z', 0xBF})},         // stray continuation bytes
        {"\xC3\x41", Units({0x81})},                     // an unchecked continuation byte
        // Over-long forms never decode to the ASCII they imitate.
        {"a\xC0\xAF" "b", Units({'a', 0xFFFD, 'b'})},
        {"\xC1\x6F", Units({0xFFFD})},
        {"\xC0\x80tail", Units({0xFFFD, 't', 'a', 'i', 'l'})},
        {"\xE0\x80\xAF", Units({0xFFFD})},
        {"\xE0\x9F\xBF", Units({0xFFFD})},
        {"\xF0\x80\x80\xAF", Units({0xFFFD})},
        {"\xF0\x8F\xBF\xBF", Units({0xFFFD})},
        {"\xF8\x80\x80\x80\xAF", Units({0xFFFD})},
        {"\xFC\x80\x80\x80\x80\xAF", Units({0xFFFD})},
        {"\xF8\x88\x80\x80\x80", Units({0xFFFD})},
    };
    for (const Case& c : cases) {
        wchar_t target[16];
        int units = -1, bytes = -1;
        ASSERT_EQ(String::ConvertUTF8ToUTF16(target, 16, c.bytes, -1, &units, &bytes), 0) << c.bytes;
        // The written count includes the terminator, so one is added to the expected text.
        EXPECT_EQ(std::wstring(target, units), c.units + L'\0') << c.bytes;
        // A malformed sequence is consumed whole and yields one U+FFFD, so the read count reaches
        // the end of the text in every case.
        EXPECT_EQ(bytes, static_cast<int>(String::Length(c.bytes)));
    }
}

// ---- UTF-16 to UTF-8 --------------------------------------------------------------------

TEST(StringUTF16ToUTF8, SurrogatesAndLimits)
{
    char target[16];
    int bytes = -1, units = -1;
    const wchar_t high[] = {0xD83D, 0x41, 0};
    // The range ends right after a high surrogate, whose low half might still follow, so nothing
    // is encoded and the result is that of a range without terminator. In the next call the
    // following 'A' settles that it stands alone, and it becomes the three bytes ED A0 BD.
    EXPECT_EQ(String::ConvertUTF16ToUTF8(target, 16, high, 1, &bytes, &units), -1);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(String::ConvertUTF16ToUTF8(target, 16, high, -1, &bytes, &units), 0);
    EXPECT_EQ(std::string(target, bytes), std::string("\xED\xA0\xBD" "A", 5));
    EXPECT_EQ(units, 2);

    const wchar_t pair[] = {0xD83D, 0xDE00, 0xDC00, 0};
    EXPECT_EQ(String::ConvertUTF16ToUTF8(target, 16, pair, -1, &bytes, &units), 0);
    // Four bytes for the pair, three for the low surrogate left alone, and the terminator make 8.
    EXPECT_EQ(std::string(target, bytes), std::string("\xF0\x9F\x98\x80\xED\xB0\x80", 8));

    // A sequence that does not fit stops with its length, nothing of it written.
    std::memset(target, 'z', sizeof target);
    const wchar_t text[] = {'a', 0x20AC, 0};
    // U+20AC takes three bytes and only two remain after the 'a'. Both counts stay at 1, just
    // before the character that did not fit.
    EXPECT_EQ(String::ConvertUTF16ToUTF8(target, 3, text, -1, &bytes, &units), 3);
    EXPECT_EQ(bytes, 1);
    EXPECT_EQ(units, 1);
    EXPECT_EQ(target[1], 'z');
    EXPECT_EQ(String::ConvertUTF16ToUTF8(target, 4, text, -1, &bytes, &units), 1);  // no room for the terminator
    EXPECT_EQ(bytes, 4);
    // The pair fills all four bytes, so the code 3 comes from the next character; with size 3
    // below, the pair itself fails and the code is 4.
    EXPECT_EQ(String::ConvertUTF16ToUTF8(target, 4, pair, -1, &bytes, &units), 3);  // the lone low surrogate
    EXPECT_EQ(String::ConvertUTF16ToUTF8(target, 3, pair, -1, &bytes, &units), 4);
    EXPECT_EQ(String::ConvertUTF16ToUTF8(target, 16, nullptr, -1, &bytes, &units), 0);
    EXPECT_EQ(bytes, 1);
}

// Byte-for-byte against iconv over valid multilingual text.
TEST(StringConversion, MatchesIconv)
{
    std::string utf8 = ReadData("multilingual.utf8");
    std::string utf16 = ReadData("multilingual.utf16le");
    // An assertion that ends the test, since the comparisons below mean nothing without the
    // reference text.
    ASSERT_FALSE(utf8.empty()) << "run TestData.sh and set VARDMOOR_TESTDATA";
    ASSERT_FALSE(utf16.empty());
    std::string firstLine = utf8.substr(0, utf8.find('\n') + 1);

    // A UTF-8 byte never yields more than one UTF-16 unit (four bytes give two), so the byte
    // length plus a terminator is always enough room.
    std::vector<wchar_t> wide(utf8.size() + 1);
    int units = 0, read = 0;
    EXPECT_EQ(String::ConvertUTF8ToUTF16(wide.data(), static_cast<int>(wide.size()), utf8.c_str(), -1, &units, &read), 0);
    EXPECT_EQ(read, static_cast<int>(utf8.size()));
    // Must hold before the memcmp, which takes its length from the reference. The terminator is
    // counted in units but is absent from the file.
    ASSERT_EQ(static_cast<size_t>(units - 1) * 2, utf16.size());
    EXPECT_EQ(std::memcmp(wide.data(), utf16.data(), utf16.size()), 0);

    // A bounded range: the same units, no terminator.
    EXPECT_EQ(String::ConvertUTF8ToUTF16(wide.data(), static_cast<int>(wide.size()), utf8.c_str(),
                                         static_cast<int>(utf8.size()), &units, &read), -1);
    EXPECT_EQ(static_cast<size_t>(units) * 2, utf16.size());

    std::vector<char> back(utf8.size() + 1);
    // The file's little-endian bytes are taken directly as wchar_t, which relies on the two-byte,
    // little-endian wchar_t of Windows.
    std::wstring source(reinterpret_cast<const wchar_t*>(utf16.data()), utf16.size() / 2);
    int written = 0;
    EXPECT_EQ(String::ConvertUTF16ToUTF8(back.data(), static_cast<int>(back.size()), source.c_str(), -1, &written, &read), 0);
    EXPECT_EQ(read, static_cast<int>(source.size()));
    EXPECT_EQ(std::string(back.data(), written - 1), utf8);

    // WideString: the whole text takes a heap block, one line fits inline.
    ASSERT_GT(utf8.size(), static_cast<size_t>(WideString::InlineUnits));
    // The holder sizes itself by UTF-8 bytes plus 1, not by the resulting units, so fewer than 300
    // bytes is what keeps a line inline.
    ASSERT_LT(firstLine.size(), static_cast<size_t>(WideString::InlineUnits));
    WideString whole(utf8.c_str());
    EXPECT_EQ(std::wstring(whole.Get()), source);
    WideString line(firstLine.c_str());
    EXPECT_EQ(std::wstring(line), source.substr(0, source.find(L'\n') + 1));
}

TEST(StringWideString, AlwaysTerminated)
{
    WideString empty(nullptr);
    EXPECT_EQ(std::wstring(empty), L"");
    // The converter stops at the broken sequence without writing a terminator, so the holder has
    // to end the text after "ab" itself.
    WideString cut("ab\xF0\x9F");  // a sequence cut at the end of the text
    EXPECT_EQ(std::wstring(cut), L"ab");
    WideString overLong("x\xC0\xAFy");
    EXPECT_EQ(std::wstring(overLong), Units({'x', 0xFFFD, 'y'}));
    std::string big(1000, 'q');
    WideString heap(big.c_str());
    EXPECT_EQ(std::wstring(heap), std::wstring(1000, L'q'));
    std::string exact(299, 'e');  // 300 units: still inline
    WideString edge(exact.c_str());
    EXPECT_EQ(std::wstring(edge).size(), 299u);
}

TEST(StringAnsiToUTF8, ConvertsAndCutsAtAWholeCharacter)
{
    // Eight bytes beyond the documented size serve as a guard area for the check at the end of the
    // loop.
    char target[String::AnsiTargetSize + 8];
    std::memset(target, 'z', sizeof target);
    EXPECT_EQ(String::AnsiToUTF8("plain text", target), target);
    EXPECT_STREQ(target, "plain text");
    EXPECT_STREQ(String::AnsiToUTF8(nullptr, target), "");

    // Expected: the system's own conversion, cut at the last whole character
    // that leaves room for the terminator.
    for (size_t count : {10u, 129u, 130u, 200u, 400u}) {
        // What this byte means depends on the system's ANSI code page, so the expected text is
        // computed at run time. Where it is a two-byte character in UTF-8, 129 of them take 258
        // bytes and leave room for the 'e', while the 130th would reach 260 and is dropped whole,
        // leaving 258.
        std::string ansi(count, '\xE9');
        ansi += "end";
        wchar_t wide[600];
        int units = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, wide, 600);
        ASSERT_GT(units, 0);
        char full[2000];
        ASSERT_GT(WideCharToMultiByte(CP_UTF8, 0, wide, -1, full, sizeof full, nullptr, nullptr), 0);
        std::string expected;
        for (const char* p = full; *p;) {
            // Without the cast a lead byte such as 0xC3 could be negative, pass the test against
            // 0x80 and be taken for a single byte.
            unsigned char lead = static_cast<unsigned char>(*p);
            size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            // One byte is kept for the terminator. Copying ends at the first character that does
            // not fit, even if a shorter one after it would.
            if (expected.size() + length > String::AnsiTargetSize - 1)
                break;
            expected.append(p, length);
            p += length;
        }
        std::memset(target, 'z', sizeof target);
        String::AnsiToUTF8(ansi.c_str(), target);
        EXPECT_EQ(std::string(target), expected) << count;
        // Index 260 is the first byte past the target and must keep its filler however long the
        // text was.
        EXPECT_EQ(target[String::AnsiTargetSize], 'z') << count;
    }
}
