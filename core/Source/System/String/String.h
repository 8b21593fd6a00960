// Bounded UTF-8 text: copying, comparing, searching, path parts, the
// UTF-8/UTF-16 converters used at every wide Windows call, and the bounded
// printf-style formatter. Strings are NUL-terminated UTF-8 in caller-owned
// buffers; every size is a buffer size in bytes including the terminator.
// A null input string reads as empty (or gives null/false, as each entry
// says), no routine writes past the size it is given, and none of them
// reports through the thread's error record.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Vardmoor {

namespace String {

// ---- Conversions -----------------------------------------------------------
// Result codes of both converters:
//   0   the terminator was written (counted in the written count; the read
//       count excludes it);
//   1   the target is full (nothing of the character that did not fit is
//       written, and no terminator);
//  -1   the source range ended without a terminator;
//  -2..-6 (UTF-8 source only) a sequence of that length runs past the end of
//       the range, or is cut by a NUL; the read count points at its lead byte;
//   2..4 (UTF-16 source only) a sequence of that many bytes did not fit.
// A negative source length means "until the terminator".
//
// UTF-8 decoding: a stray continuation byte stands for its own value, an
// over-long form (a value below the least one its length can carry) becomes
// U+FFFD, values above U+10FFFF become U+FFFD, surrogate values pass through.
int ConvertUTF8ToUTF16(wchar_t* target, int capacity, const char* source, int sourceLength,
                       int* unitsWritten = nullptr, int* bytesRead = nullptr);
// A high surrogate not followed by a low one, and a lone low surrogate, are
// encoded as their own values.
int ConvertUTF16ToUTF8(char* target, int size, const wchar_t* source, int sourceLength,
                       int* bytesWritten = nullptr, int* unitsRead = nullptr);

constexpr size_t AnsiTargetSize = 260;
// Text in the system's ANSI code page to UTF-8 in a buffer of AnsiTargetSize
// bytes; too long a text is cut at its last whole character. A null text
// gives "". Returns the target.
char* AnsiToUTF8(const char* text, char* target);

// ---- Bounded copying and measuring ------------------------------------------
size_t Length(const char* string);
// At most size - 1 bytes, always terminated; returns the bytes copied. Size 0
// or a null target: nothing written, 0. A null source gives "".
size_t Copy(char* target, const char* source, size_t size);
// Returns the resulting length; size when the target has no terminator in its
// first size bytes (nothing written); the target's length for a null source;
// 0 for size 0 or a null target.
size_t Append(char* target, const char* source, size_t size);
// A copy in a block from Memory::Allocate, released with Memory::Free; null
// for null. Allocation failure is fatal.
char* Duplicate(const char* string, const char* file, int line);
char* DuplicateDefault(const char* string);

// ---- Comparisons (bytes compare as unsigned) ----------------------------------
// -1, 0 or 1. The same pointer twice is 0; a lone null sorts first.
int Compare(const char* a, const char* b);
// True only when both are non-null and equal.
bool Equal(const char* a, const char* b);
bool EqualN(const char* a, const char* b, size_t n);
// Case-insensitive (ASCII letters); null handling as Compare; -1, 0 or 1.
int CompareNoCase(const char* a, const char* b);
int CompareNNoCase(const char* a, size_t n, const char* b);
bool EqualNoCase(const char* a, const char* b);
bool EqualNNoCase(const char* a, const char* b, size_t n);

// ---- Searching ---------------------------------------------------------------
// Each search looks at most at the first n bytes and ends at the terminator.
// Null for a null string, a NUL character, or no match.
const char* FindChar(const char* string, char character, size_t n);
// Null when absent (or for a null string).
const char* FindLastChar(char character, size_t n, const char* string);
const char* FindLastCharChecked(const char* string, char character, size_t n);
// Last '/' or '\'.
const char* FindLastSeparator(const char* string, size_t n);
// The first place where the whole needle matches ignoring case, lying wholly
// within the first min(length of haystack, n) bytes; an empty needle matches
// at the start; null when either is null or nothing matches.
const char* FindNoCase(const char* haystack, const char* needle, size_t n);
const char* SearchNoCase(const char* haystack, const char* needle, size_t n);
// First ' ' or tab; null for a null or empty string, n 0, or none.
const char* FindWhitespace(const char* string, size_t n);
// True when the name holds one of * / : > < | ? " (not the backslash).
// False for null.
bool HasInvalidFileNameChars(const char* name);

// ---- Path parts (the slash and the backslash both separate) ---------------------
// Just after the last separator; the whole string when there is none; "" for null.
const char* GetFilePart(const char* path);
// Just after the last '.' of the file part; the terminator when the file part
// has none; "" for null.
const char* GetExtension(const char* path);
const char* FindExtension(const char* path);
// Ends the path with the separator (0: the path's first separator, else '\').
// Nothing for a null path, size below 2, or a path already ending with it; a
// final separator of the other kind is replaced in place. Otherwise written at
// min(length, size - 2), so a full buffer has its last character replaced.
void AddTrailingSeparator(char separator, size_t size, char* path);
// Copies the path (target may be source), rewriting every separator to the
// kind of the first one; cut to size - 1 bytes and terminated.
void UnifySeparators(size_t size, const char* source, char* target);
// Directory, a separator in its own style (none after an empty directory) and
// the name without its leading separators, all in the style of the first
// separator. Returns the target; null for a null target, and null with the
// target "" when the whole result does not fit (a cut path names another object).
char* JoinPath(char* target, size_t size, const char* directory, const char* name);

// Writable forms of the searches, for callers that edit the buffer they searched.
inline char* FindChar(char* s, char c, size_t n) { return const_cast<char*>(FindChar(static_cast<const char*>(s), c, n)); }
inline char* FindLastChar(char c, size_t n, char* s) { return const_cast<char*>(FindLastChar(c, n, static_cast<const char*>(s))); }
inline char* FindLastCharChecked(char* s, char c, size_t n) { return const_cast<char*>(FindLastCharChecked(static_cast<const char*>(s), c, n)); }
inline char* FindLastSeparator(char* s, size_t n) { return const_cast<char*>(FindLastSeparator(static_cast<const char*>(s), n)); }
inline char* FindNoCase(char* h, const char* needle, size_t n) { return const_cast<char*>(FindNoCase(static_cast<const char*>(h), needle, n)); }
inline char* SearchNoCase(char* h, const char* needle, size_t n) { return const_cast<char*>(SearchNoCase(static_cast<const char*>(h), needle, n)); }
inline char* FindWhitespace(char* s, size_t n) { return const_cast<char*>(FindWhitespace(static_cast<const char*>(s), n)); }
inline char* GetFilePart(char* p) { return const_cast<char*>(GetFilePart(static_cast<const char*>(p))); }
inline char* GetExtension(char* p) { return const_cast<char*>(GetExtension(static_cast<const char*>(p))); }
inline char* FindExtension(char* p) { return const_cast<char*>(FindExtension(static_cast<const char*>(p))); }

// ---- Bounded formatter ----------------------------------------------------------
// printf-style, with positional arguments ("%2$s"). Accepted: flags ' ' '#'
// '+' '-', width and precision digits, "ll" or "I64" before an integer
// conversion, and the letters d i o u x X c C D O U, e f g E F G, s S p P,
// and %%. Each conversion is rendered by the Windows C runtime (msvcrt).
// A format it cannot handle gives "" and 0: '*', 'h', a lone 'l', 'L', 'n',
// 'a', an unknown letter, a lone '%' at the end, more than 64 conversions, a
// conversion text of 64 characters or more, a position of 0 or above 64, an
// unused position below the highest used one, or one position used with two
// kinds. Output longer than size - 1 characters is cut and terminated.

constexpr size_t FormatBufferSize = 1024;
// Null buffer or size 0: nothing written, 0. Null format: "", 0.
int Format(char* buffer, size_t size, const char* format, ...);
// The size must be at least 1. Null format: "" and 0.
int FormatV(char* buffer, size_t size, const char* format, va_list arguments);
// Formats into a buffer of FormatBufferSize bytes; returns the buffer.
char* FormatBuffer(char* buffer, const char* format, ...);
// The characters written, not counting the terminator (0 and nothing written
// for size 0).
int FormatCore(size_t size, char* buffer, const char* format, va_list arguments);

// What each argument position of a format reads, as the formatter fetches it:
// a caller that lets outside text be a format (a translated template) checks
// it against the format whose arguments it passes.
enum class FormatClass : uint8_t {
    None,      // the position is not used
    Int32,     // d i o u x X c C D O U
    Int64,     // the same with "ll" or "I64"
    Double,    // e f g E F G
    Text,      // s: a UTF-8 text
    WideText,  // S: a UTF-16 text
    Pointer,   // p P
};
constexpr int FormatMaxPositions = 64;
// classes[1..FormatMaxPositions] receive the class of each position (index 0
// is unused) and *highest the highest position used (0 for none). False,
// with every class None and *highest 0, for a format the formatter would
// refuse (Format would give "") and for one that reads a position both as
// narrow and as wide text.
bool GetFormatClasses(const char* format, FormatClass* classes, int* highest);

}  // namespace String

// The UTF-16 copy of one UTF-8 string for the duration of a call. Up to 300
// units live inside the holder; longer texts take a block from operator new[].
class WideString {
public:
    explicit WideString(const char* text);
    ~WideString();
    WideString(const WideString&) = delete;
    WideString& operator=(const WideString&) = delete;

    const wchar_t* Get() const { return units_; }
    operator const wchar_t*() const { return units_; }

    static constexpr int InlineUnits = 300;

private:
    int capacity_;  // in units: the UTF-8 byte length plus 1
    wchar_t* units_;
    wchar_t inline_[InlineUnits];
};

}  // namespace Vardmoor
