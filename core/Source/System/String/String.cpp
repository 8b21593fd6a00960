// Bounded string routines, path parts and the UTF-8/UTF-16 converters.
#include "System/String/String.h"

#include <windows.h>

#include "System/Memory/Memory.h"

namespace Vardmoor {
namespace String {

namespace {
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Only A to Z are folded. Bytes from 0x80 up pass unchanged, so accented letters in UTF-8 text
// compare by their exact bytes.
unsigned char LowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

int Sign(int difference) { return difference < 0 ? -1 : (difference > 0 ? 1 : 0); }

// Lower-case comparison over at most n bytes, as the C runtime's _strnicmp
// does in the "C" locale.
int CompareLowered(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = LowerAscii(static_cast<unsigned char>(a[i]));
        unsigned char cb = LowerAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        // Both bytes are equal here, so a zero means both strings ended together. Callers pass the
        // largest size_t for "no limit", and this check is then what ends the loop.
        if (ca == 0)
            break;
    }
    return 0;
}

// Null handling shared by the comparisons; true when it decided the result.
bool CompareNulls(const char* a, const char* b, int* result)
{
    // Two nulls, or the same pointer twice, are equal without reading any text. A single null
    // sorts before every string, even an empty one.
    if (a == b) {
        *result = 0;
        return true;
    }
    if (!a || !b) {
        *result = a ? 1 : -1;
        return true;
    }
    return false;
}

// Finds the style a path already uses: "a/b\c" gives '/', and a path without separators gives a
// backslash.
char FirstSeparator(const char* path)
{
    for (const char* p = path; *p; ++p)
        if (IsSeparator(*p))
            return *p;
    return '\\';
}

void Store(int* out, int value)
{
    if (out)
        *out = value;
}
}  // namespace

// ---- Conversions ---------------------------------------------------------------

int ConvertUTF8ToUTF16(wchar_t* target, int capacity, const char* source, int sourceLength,
                       int* unitsWritten, int* bytesRead)
{
    static const uint32_t kMarks[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // The least value each length can carry; anything below is an over-long
    // form, which must not decode to the ASCII it imitates ("C0 AF" is not '/').
    static const uint32_t kLeast[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    // A null target counts as having no room, so this call cannot measure the needed size: the
    // first complete character, or the terminator, already gives result 1.
    if (!target)
        capacity = 0;
    if (!source)
        source = "";
    const unsigned char* in = reinterpret_cast<const unsigned char*>(source);
    const bool bounded = sourceLength >= 0;
    int read = 0;
    int written = 0;
    // The result is 0 once the terminator is converted, -1 when the given length is used up, 1
    // when the target is full, and minus the sequence length when a sequence is cut short. A cut
    // sequence has at least 2 bytes, so it cannot be confused with -1. Only result 0 leaves a
    // terminator in the target; it is then counted in the units written but not in the bytes read.
    int result;
    for (;;) {
        if (bounded && read >= sourceLength) {
            result = -1;
            break;
        }
        unsigned char lead = in[read];
        int length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : lead < 0xFC ? 5 : 6;
        if (bounded && length > sourceLength - read) {
            result = -length;
            break;
        }
        // A NUL inside a sequence cuts it: it is the end of the text, never a
        // byte to fold into the value (nor one to read past).
        bool cut = false;
        for (int i = 1; i < length; ++i)
            if (in[read + i] == 0) {
                cut = true;
                break;
            }
        if (cut) {
            result = -length;
            break;
        }
        // The marker bits of the bytes are summed along with the payload and removed in one
        // subtraction. For C3 A9 the sum is (0xC3 << 6) + 0xA9 = 0x3169 and the offset (0xC0 << 6)
        // + 0x80 = 0x3080, which leaves 0xE9. Longer forms can wrap around 32 bits, but both sides
        // wrap alike, so the difference holds.
        uint32_t value = 0;
        uint32_t offset = kMarks[length];
        for (int i = 0; i < length; ++i) {
            value = (value << 6) + in[read + i];
            if (i > 0)
                offset = (offset << 6) + 0x80;
        }
        value -= offset;
        if (length > 1 && value < kLeast[length])
            value = 0xFFFD;
        if (written >= capacity) {
            result = 1;
            break;
        }
        if (value == 0) {
            target[written++] = 0;
            result = 0;
            break;
        }
        if (value >= 0x10000 && value <= 0x10FFFF) {
            // A surrogate pair is written whole or not at all. The read count stays before the
            // character, so a caller can resume there with a fresh target.
            if (capacity - written < 2) {
                result = 1;
                break;
            }
            // U+1F600 becomes 0xF600 here. Its upper ten bits, 0x3D, give D83D and its lower ten,
            // 0x200, give DE00.
            value -= 0x10000;
            target[written++] = static_cast<wchar_t>(0xD800 + (value >> 10));
            target[written++] = static_cast<wchar_t>(0xDC00 + (value & 0x3FF));
        } else {
            target[written++] = static_cast<wchar_t>(value <= 0xFFFF ? value : 0xFFFD);
        }
        read += length;
    }
    Store(unitsWritten, written);
    Store(bytesRead, read);
    return result;
}

int ConvertUTF16ToUTF8(char* target, int size, const wchar_t* source, int sourceLength,
                       int* bytesWritten, int* unitsRead)
{
    if (!target)
        size = 0;
    if (!source)
        source = L"";
    const bool bounded = sourceLength >= 0;
    int read = 0;
    int written = 0;
    // The result is 0 once the terminator is written, -1 when the source range ends first, and
    // otherwise the byte count of the character that did not fit, with 1 also standing for a
    // terminator without room. As in the other direction, only 0 means the target is terminated.
    int result;
    for (;;) {
        if (bounded && read >= sourceLength) {
            result = -1;
            break;
        }
        uint32_t value = static_cast<uint16_t>(source[read]);
        int consumed = 1;
        if (value >= 0xD800 && value <= 0xDBFF) {
            // A high surrogate at the very end of the range may have its partner in the next
            // piece. It is left unread, so a units-read count below the length tells the caller to
            // carry it over.
            if (bounded && read + 1 >= sourceLength) {
                result = -1;
                break;
            }
            // Without a length this read stays within the string, because the current unit is not
            // zero and at least the terminator follows it.
            uint32_t low = static_cast<uint16_t>(source[read + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                value = ((value - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
                consumed = 2;
            }
        }
        if (value == 0) {
            if (written >= size) {
                result = 1;
                break;
            }
            target[written++] = 0;
            result = 0;
            break;
        }
        int length = value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
        if (size - written < length) {
            result = length;
            break;
        }
        static const unsigned char kLeadMarks[5] = {0, 0, 0xC0, 0xE0, 0xF0};
        // Fills the bytes from the last to the first, six bits each, and leaves the top bits for
        // the lead byte. U+20AC gives AC, then 82, and the remaining 2 joins 0xE0 to make E2.
        for (int i = length - 1; i > 0; --i) {
            target[written + i] = static_cast<char>(0x80 | (value & 0x3F));
            value >>= 6;
        }
        target[written] = static_cast<char>(kLeadMarks[length] | value);
        written += length;
        read += consumed;
    }
    Store(bytesWritten, written);
    Store(unitsRead, read);
    return result;
}

// Goes from the ANSI code page to UTF-16 and from there to UTF-8. No size is passed: the target
// must have room for AnsiTargetSize bytes. It stays an empty string if the text is null or empty
// or Windows cannot convert it.
char* AnsiToUTF8(const char* text, char* target)
{
    if (!target)
        return nullptr;
    target[0] = 0;
    if (!text || !*text)
        return target;
    // A length of -1 makes Windows include the terminator in its count, so the buffer below needs
    // no extra unit.
    int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (units <= 0)
        return target;
    wchar_t inlineUnits[WideString::InlineUnits];
    wchar_t* wide = units <= WideString::InlineUnits ? inlineUnits : new wchar_t[units];
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, units) > 0) {
        int written = 0;
        if (ConvertUTF16ToUTF8(target, static_cast<int>(AnsiTargetSize), wide, -1, &written, nullptr) != 0) {
            // The converter stops before a character that does not fit and
            // adds no terminator. With the buffer full, the last whole
            // character gives way to it.
            if (written >= static_cast<int>(AnsiTargetSize)) {
                written = static_cast<int>(AnsiTargetSize) - 1;
                // Steps back from the last byte to the start of its character. If the buffer ends
                // in E2 82 AC, the index moves from AC to E2 and the terminator goes there, so no
                // partial sequence remains.
                while (written > 0 && (static_cast<unsigned char>(target[written]) & 0xC0) == 0x80)
                    --written;
            }
            target[written] = 0;
        }
    }
    if (wide != inlineUnits)
        delete[] wide;
    return target;
}

// ---- Bounded copying and measuring ------------------------------------------------

size_t Length(const char* string)
{
    if (!string)
        return 0;
    const char* p = string;
    while (*p)
        ++p;
    return static_cast<size_t>(p - string);
}

// Always terminates the target when size is not zero and returns the characters copied. A result
// of size - 1 can mean either an exact fit or a cut.
size_t Copy(char* target, const char* source, size_t size)
{
    if (!target || size == 0)
        return 0;
    size_t n = 0;
    if (source)
        for (; n + 1 < size && source[n]; ++n)
            target[n] = source[n];
    target[n] = 0;
    return n;
}

size_t Append(char* target, const char* source, size_t size)
{
    if (!target || size == 0)
        return 0;
    size_t end = 0;
    while (end < size && target[end])
        ++end;
    // No terminator lies within size, so there is no end to append to. The target is left alone
    // and size is returned, a value that a successful append cannot give, since that is at most
    // size - 1.
    if (end == size)
        return size;
    if (!source)
        return end;
    for (; end + 1 < size && *source; ++end)
        target[end] = *source++;
    target[end] = 0;
    return end;
}

// The caller owns the copy, which comes from Memory::Allocate. The file and line are handed on to
// the allocator, and the byte count includes the terminator, so the loop copies that too.
char* Duplicate(const char* string, const char* file, int line)
{
    if (!string)
        return nullptr;
    uint32_t bytes = static_cast<uint32_t>(Length(string)) + 1;
    char* copy = static_cast<char*>(Memory::Allocate(bytes, 0, file, line, "String::Duplicate"));
    for (uint32_t i = 0; i < bytes; ++i)
        copy[i] = string[i];
    return copy;
}

char* DuplicateDefault(const char* string) { return Duplicate(string, __FILE__, 128); }

// ---- Comparisons -------------------------------------------------------------------

int Compare(const char* a, const char* b)
{
    int result;
    if (CompareNulls(a, b, &result))
        return result;
    // Comparing as unsigned makes bytes from 0x80 up sort after ASCII, whatever the signedness of
    // char.
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && *x == *y) {
        ++x;
        ++y;
    }
    return Sign(static_cast<int>(*x) - static_cast<int>(*y));
}

// A null equals nothing here, not even another null, whereas Compare returns 0 for two nulls.
bool Equal(const char* a, const char* b) { return a && b && Compare(a, b) == 0; }

bool EqualN(const char* a, const char* b, size_t n)
{
    if (!a || !b)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return false;
        if (a[i] == 0)
            break;
    }
    return true;
}

int CompareNoCase(const char* a, const char* b)
{
    int result;
    if (CompareNulls(a, b, &result))
        return result;
    return CompareLowered(a, b, static_cast<size_t>(-1));
}

int CompareNNoCase(const char* a, size_t n, const char* b)
{
    int result;
    if (CompareNulls(a, b, &result))
        return result;
    return CompareLowered(a, b, n);
}

bool EqualNoCase(const char* a, const char* b) { return a && b && CompareLowered(a, b, static_cast<size_t>(-1)) == 0; }

bool EqualNNoCase(const char* a, const char* b, size_t n) { return a && b && CompareLowered(a, b, n) == 0; }

// ---- Searching ---------------------------------------------------------------------

const char* FindChar(const char* string, char character, size_t n)
{
    if (!string || character == 0)
        return nullptr;
    for (size_t i = 0; i < n && string[i]; ++i)
        if (string[i] == character)
            return string + i;
    return nullptr;
}

const char* FindLastChar(char character, size_t n, const char* string)
{
    if (!string)
        return nullptr;
    const char* found = nullptr;
    for (size_t i = 0; i < n; ++i) {
        // The match is tested before the end check, so searching for character 0 finds the
        // terminator. FindLastCharChecked refuses that search and returns null.
        if (string[i] == character)
            found = string + i;
        if (string[i] == 0)
            break;
    }
    return found;
}

const char* FindLastCharChecked(const char* string, char character, size_t n)
{
    if (!string || character == 0)
        return nullptr;
    return FindLastChar(character, n, string);
}

const char* FindLastSeparator(const char* string, size_t n)
{
    if (!string)
        return nullptr;
    const char* found = nullptr;
    for (size_t i = 0; i < n && string[i]; ++i)
        if (IsSeparator(string[i]))
            found = string + i;
    return found;
}

const char* FindNoCase(const char* haystack, const char* needle, size_t n)
{
    if (!haystack || !needle)
        return nullptr;
    size_t length = Length(haystack);
    // The whole match must lie inside the first n characters: looking for "DE" in "abcdef" with n
    // = 4 finds nothing, since the match would end at 5. An empty needle matches at the start.
    if (n < length)
        length = n;
    size_t needleLength = Length(needle);
    if (needleLength > length)
        return nullptr;
    for (size_t start = 0; start + needleLength <= length; ++start)
        if (CompareLowered(haystack + start, needle, needleLength) == 0)
            return haystack + start;
    return nullptr;
}

const char* SearchNoCase(const char* haystack, const char* needle, size_t n) { return FindNoCase(haystack, needle, n); }

const char* FindWhitespace(const char* string, size_t n)
{
    if (!string)
        return nullptr;
    for (size_t i = 0; i < n && string[i]; ++i)
        if (string[i] == ' ' || string[i] == '\t')
            return string + i;
    return nullptr;
}

bool HasInvalidFileNameChars(const char* name)
{
    if (!name)
        return false;
    for (; *name; ++name)
        switch (*name) {
        case '*': case '/': case ':': case '>': case '<': case '|': case '?': case '"':
            return true;
        default:
            break;
        }
    return false;
}

// ---- Path parts ----------------------------------------------------------------------

const char* GetFilePart(const char* path)
{
    if (!path)
        return "";
    const char* separator = FindLastSeparator(path, static_cast<size_t>(-1));
    // The result points into the path and lives only as long as it does. A path that ends in a
    // separator gives an empty name.
    return separator ? separator + 1 : path;
}

const char* GetExtension(const char* path)
{
    if (!path)
        return "";
    const char* file = GetFilePart(path);
    // Only the file part is searched, so the dot in "a.b/c" is not taken for an extension. Without
    // a dot the result points at the terminator, an empty string and not null.
    const char* dot = FindLastChar('.', static_cast<size_t>(-1), file);
    return dot ? dot + 1 : file + Length(file);
}

const char* FindExtension(const char* path) { return GetExtension(path); }

void AddTrailingSeparator(char separator, size_t size, char* path)
{
    if (!path)
        return;
    if (separator == 0)
        separator = FirstSeparator(path);
    if (size < 2)
        return;
    size_t length = Length(path);
    if (length > 0 && IsSeparator(path[length - 1]) && IsSeparator(separator)) {
        // Already ends with a separator: at most its kind changes.
        path[length - 1] = separator;
        return;
    }
    if (length > 0 && path[length - 1] == separator)
        return;
    // In a full buffer the separator replaces the last character: with size 8 and "abcdefg" it
    // lands on the 'g'. The size check above keeps size - 2 from wrapping around.
    size_t at = length < size - 2 ? length : size - 2;
    path[at] = separator;
    path[at + 1] = 0;
}

void UnifySeparators(size_t size, const char* source, char* target)
{
    if (!target || size == 0)
        return;
    if (!source)
        source = "";
    char style = 0;
    size_t n = 0;
    for (; n + 1 < size && source[n]; ++n) {
        char c = source[n];
        if (IsSeparator(c)) {
            // The first separator sets the style for the rest, so "a/b\c" becomes "a/b/c". Each
            // character is read before its own place is written, so source and target may be the
            // same buffer, as JoinPath relies on.
            if (!style)
                style = c;
            c = style;
        }
        target[n] = c;
    }
    target[n] = 0;
}

char* JoinPath(char* target, size_t size, const char* directory, const char* name)
{
    if (!target || size == 0)
        return nullptr;
    if (!name)
        name = "";
    // Leading separators of the name are dropped, so exactly one ends up between the parts. The
    // name must not point into the target, which is overwritten before the name is appended.
    while (IsSeparator(*name))
        ++name;
    // Whatever is cut off names another object (a parent folder, a shorter
    // file name), so a result that does not fit is refused whole.
    size_t directoryLength = Length(directory);
    size_t needed = directoryLength;
    if (directoryLength > 0 && !IsSeparator(directory[directoryLength - 1]))
        ++needed;
    needed += Length(name);
    // "dir" and "a.txt" need 3 + 1 + 5 = 9 characters, so a size of 10 is just enough and 9 is
    // refused with an empty target and a null result.
    if (needed > size - 1) {
        target[0] = 0;
        return nullptr;
    }
    Copy(target, directory, size);
    // An empty or null directory gets no separator, since a leading one would turn a relative name
    // into a rooted path.
    if (target[0])
        AddTrailingSeparator(0, size, target);
    Append(target, name, size);
    UnifySeparators(size, target, target);
    return target;
}

}  // namespace String

// ---- WideString -----------------------------------------------------------------------

WideString::WideString(const char* text)
{
    int length = static_cast<int>(String::Length(text));
    // One unit per byte is enough, because no UTF-8 sequence yields more units than it has bytes:
    // four bytes give at most two. The extra unit is for the terminator, and a null text becomes
    // an empty string.
    capacity_ = length + 1;
    units_ = capacity_ <= InlineUnits ? inline_ : new wchar_t[capacity_];
    // The measured length bounds the decoder, so it never looks past the
    // terminator; it stops at the range end and the holder terminates.
    int written = 0;
    String::ConvertUTF8ToUTF16(units_, capacity_, text, length, &written, nullptr);
    units_[written < capacity_ ? written : capacity_ - 1] = 0;
}

WideString::~WideString()
{
    // The pointer itself records where the units live: only a buffer other than the inline one
    // came from new and must be freed.
    if (units_ != inline_)
        delete[] units_;
}

}  // namespace Vardmoor
