// The small text and path helpers that the operations, the conflict manager,
// the patch-script generator and the user interface share. All work on UTF-8
// in std::string and return a new string unless a line says otherwise; none
// keeps state but NextRandom.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Vardmoor {

std::string ReplaceChar(const std::string& text, char from, char to);
// In the buffer itself, up to its terminator; returns the buffer.
char* ReplaceCharInPlace(char* buffer, char from, char to);
// Every '/' as '\'.
std::string ToBackslashes(const std::string& text);
// The same as ToBackslashes; the conflict manager's keys.
std::string NormalizePathSlashes(const std::string& text);
// Without the run of the character at the end.
std::string StripTrailingChar(const std::string& text, char character);
// Without the run of '\' and '/' (mixed too) at the end.
std::string StripTrailingSeparators(const std::string& text);
// The character appended unless the text ends with it; "" gets it.
std::string EnsureTrailingChar(const std::string& text, char character);
std::string RemoveChar(const std::string& text, char character);
// Byte compare; false when the text is shorter than the prefix.
bool StartsWith(const std::string& text, const std::string& prefix);
// ASCII letters only.
std::string MakeUpperCase(const std::string& text);
std::string MakeLowerCase(const std::string& text);
// Field n (from 0) of the text split at the delimiter; empty fields count
// ("a,,b": field 1 is "", field 2 "b"); "" past the last field.
std::string GetDelimitedField(const char* text, char delimiter, int n);
// The ',' fields up to the first empty one: "a,b,,c" gives "a" and "b".
std::vector<std::string> GetListFields(const char* text);
// Appends the atoi value of each ',' field, up to the first empty field:
// "3,5,,7" gives 3 and 5; "1,x,4" gives 1, 0 and 4.
void ParseIntList(const char* text, std::vector<int32_t>& list);
// A part of a path that Windows reads as a device whatever folder holds it:
// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 (also with the digits
// ¹ ² ³), in any case, alone or before an extension, blanks before the dot
// ignored ("nul.txt", "Con ", "COM1 .log").
bool IsDeviceName(const std::string& part);
// The root prefix of the path (a drive with or without its separator, or a
// network server and share), '/' read as '\'; "<unknown>" when it has none.
std::string GetPathRoot(const std::string& path);
// Two lowercase hexadecimal digits per byte, high nibble first.
std::string HexEncode(const std::string& bytes);
// "--" for 0 with the flag; below 2^30 bytes the localized "{%.1fMB}" of the
// count in MiB, else "{%.1fGB}" in GiB.
std::string FormatByteSize(uint64_t bytes, bool dashForZero);
// '%' and two lowercase hexadecimal digits for the bytes 0x00-0x20 and
// 0x80-0xFF and for % < > { } and the double quote; EscapeURLComponent
// also for & ? #.
std::string EscapeURL(const std::string& text);
std::string EscapeURLComponent(const std::string& text);
// " & < > as entities; everything else, the apostrophe too, unchanged.
std::string EscapeXML(const std::string& text);
// The text is well-formed UTF-8 of characters an XML document may hold: tab,
// line feed, carriage return and U+0020 up, without surrogates, U+FFFE and
// U+FFFF. EscapeXML makes no other text readable.
bool IsXMLText(const std::string& text);
// The localized value of the symbol "Pretty_" + name.
std::string GetPrettyName(const std::string& name);

// Surrogate pairs and replacement characters as the core converters give
// them; the wide results end at the first NUL of the converted text.
std::string WideStringToUTF8(const std::wstring& text);
std::string WideCStringToUTF8(const wchar_t* text);
std::wstring UTF8StringToWide(const std::string& text);
std::wstring UTF8CStringToWide(const char* text);

// The installer's own generator (the working and trash names of the conflict
// manager): two steps of seed * 1103515245 + 12345; the result is the upper
// halves of the first and of the second step. No lock. The seed is set at
// start-up from the millisecond tick count.
uint32_t NextRandom();
// For tests and the conflict manager's retry seams.
void SetRandomSeed(uint32_t seed);
uint32_t GetRandomSeed();

}  // namespace Vardmoor
