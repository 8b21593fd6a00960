/*
 * Rewrites paths, splits comma lists, escapes text, converts between UTF-8 and UTF-16 and draws
 * pseudo-random numbers. Several helpers share one worker: the slash functions use ReplaceChar,
 * the list readers GetDelimitedField and both URL escapes PercentEscape, so a change to a worker
 * reaches them all. Size and name texts pass through InstallerLocalization and then the bounded
 * builders of InstallResult.
 */
#include "InstallerStrings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "InstallResult.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vardmoor {

std::string ReplaceChar(const std::string& text, char from, char to)
{
    std::string result = text;
    for (char& c : result) {
        if (c == from)
            c = to;
    }
    return result;
}

char* ReplaceCharInPlace(char* buffer, char from, char to)
{
    // A null buffer ends the loop at once and is returned as null.
    for (char* p = buffer; p && *p; ++p) {
        if (*p == from)
            *p = to;
    }
    return buffer;
}

std::string ToBackslashes(const std::string& text)
{
    return ReplaceChar(text, '/', '\\');
}

std::string NormalizePathSlashes(const std::string& text)
{
    return ToBackslashes(text);
}

std::string StripTrailingChar(const std::string& text, char character)
{
    size_t end = text.size();
    while (end > 0 && text[end - 1] == character)
        --end;
    return text.substr(0, end);
}

std::string StripTrailingSeparators(const std::string& text)
{
    size_t end = text.size();
    // A drive root loses its separator too: "C:\" becomes "C:".
    while (end > 0 && (text[end - 1] == '\\' || text[end - 1] == '/'))
        --end;
    return text.substr(0, end);
}

std::string EnsureTrailingChar(const std::string& text, char character)
{
    if (!text.empty() && text.back() == character)
        return text;
    return text + character;
}

std::string RemoveChar(const std::string& text, char character)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c != character)
            result += c;
    }
    return result;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string MakeUpperCase(const std::string& text)
{
    std::string result = text;
    // The uint8_t cast matters: toupper is undefined for negative values other than EOF, which
    // bytes from 0x80 up would be as signed chars.
    for (char& c : result)
        c = char(toupper(uint8_t(c)));
    return result;
}

std::string MakeLowerCase(const std::string& text)
{
    std::string result = text;
    for (char& c : result)
        c = char(tolower(uint8_t(c)));
    return result;
}

std::string GetDelimitedField(const char* text, char delimiter, int n)
{
    if (!text)
        return "";
    const char* p = text;
    // Each delimiter counted leaves p one past it, so p ends on the first byte of field n. For
    // "a,,b" and n = 2 it steps over 'a' and both commas and stops at 'b'.
    for (int passed = 0; passed < n; ++p) {
        if (*p == 0)
            return "";
        if (*p == delimiter)
            ++passed;
    }
    const char* end = String::FindChar(p, delimiter, strlen(p));
    return end ? std::string(p, size_t(end - p)) : std::string(p);
}

std::vector<std::string> GetListFields(const char* text)
{
    std::vector<std::string> fields;
    for (int n = 0;; ++n) {
        std::string field = GetDelimitedField(text, ',', n);
        // An empty field and the end of the text both come back as "", so this one test ends the
        // loop for either, and for a null text.
        if (field.empty())
            return fields;
        fields.push_back(field);
    }
}

void ParseIntList(const char* text, std::vector<int32_t>& list)
{
    for (const std::string& field : GetListFields(text))
        list.push_back(atoi(field.c_str()));
}

bool IsDeviceName(const std::string& part)
{
    // The extension goes first and the blanks after it: "COM1 .log" becomes "COM1 ", then "COM1".
    std::string stem = MakeUpperCase(part.substr(0, part.find('.')));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
        return true;
    // A stem shorter than three bytes fails both compares, so substr(3) below cannot throw.
    if (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)
        return false;
    // The superscript digits take two bytes each in UTF-8, hence the string compares. "COM0" and
    // "COM10" are not devices.
    std::string digit = stem.substr(3);
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
           digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

std::string GetPathRoot(const std::string& path)
{
    std::string converted = ToBackslashes(path);
    int64_t length = int32_t(File::GetRootLength(converted.c_str()));
    if (length <= 0)
        return "<unknown>";
    // The file stack counts one past the end of a bare "\\server".
    return converted.substr(0, std::min<size_t>(size_t(length), converted.size()));
}

namespace {
const char kHexDigits[] = "0123456789abcdef";

// Walks from the last byte to the first, as the original did; the result
// does not depend on the direction.
std::string PercentEscape(const std::string& text, const char* alsoEscaped)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        uint8_t byte = uint8_t(c);
        // Both callers list '%', so text that is already escaped is escaped again: "%20" becomes
        // "%2520". A character beyond ASCII is escaped byte by byte, C3 A9 as "%c3%a9".
        if (byte <= 0x20 || byte >= 0x80 || (byte && strchr(alsoEscaped, c))) {
            result += '%';
            result += kHexDigits[byte >> 4];
            result += kHexDigits[byte & 15];
        } else {
            result += c;
        }
    }
    return result;
}
}  // namespace

std::string HexEncode(const std::string& bytes)
{
    std::string result;
    result.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Without the cast a negative char would shift to a negative index.
        result += kHexDigits[uint8_t(c) >> 4];
        result += kHexDigits[uint8_t(c) & 15];
    }
    return result;
}

std::string FormatByteSize(uint64_t bytes, bool dashForZero)
{
    if (dashForZero && bytes == 0)
        return "--";
    // The unit is chosen before rounding, so 1073741823 bytes give 1024.0 in MB, not 1.0 in GB.
    // The hole is part of the key, so the number shows even when no translation exists.
    if (bytes < (uint64_t(1) << 30))
        return FormatLocalized("{%.1fMB}", double(bytes) / double(1 << 20));
    return FormatLocalized("{%.1fGB}", double(bytes) / double(1 << 30));
}

std::string EscapeURL(const std::string& text)
{
    return PercentEscape(text, "%<>{}\"");
}

std::string EscapeURLComponent(const std::string& text)
{
    return PercentEscape(text, "%<>{}\"&?#");
}

std::string EscapeXML(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    // One pass over the input, so the '&' of an entity just added is not escaped again; an entity
    // already in the text is, "&lt;" becoming "&amp;lt;".
    for (char c : text) {
        switch (c) {
        case '"': result += "&quot;"; break;
        case '&': result += "&amp;"; break;
        case '<': result += "&lt;"; break;
        case '>': result += "&gt;"; break;
        default: result += c; break;
        }
    }
    return result;
}

bool IsXMLText(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const uint8_t lead = uint8_t(text[i]);
        if (lead < 0x80) {
            if (lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r')
                return false;
            ++i;
            continue;
        }
        // The lead byte gives the length and the least value it may carry.
        size_t length = 0;
        uint32_t value = 0;
        uint32_t least = 0;
        // C0 and C1 are left out because they could only start overlong forms of values below
        // 0x80, and 80 to BF because they only continue a character.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, value = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, value = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, value = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // Keeps text[i + k] inside the text when the last character is cut short.
        if (text.size() - i < length)
            return false;
        for (size_t k = 1; k < length; ++k) {
            const uint8_t next = uint8_t(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            // Each further byte adds six bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
            value = value << 6 | (next & 0x3F);
        }
        // The least value refuses overlong forms: E0 80 AF decodes to 0x2F, below 0x800. F4 90 80
        // 80 decodes to 0x110000 and fails the upper bound.
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) || value == 0xFFFE ||
            value == 0xFFFF)
            return false;
        i += length;
    }
    return true;
}

std::string GetPrettyName(const std::string& name)
{
    // The key as the name makes it; the value is text, not a format, so its
    // '%' stay as they are (bounded as a formatted message is).
    std::string value = InstallerLocalization.Substitute("{Pretty_" + name + "}");
    return FormatText("%s", value.c_str());
}

std::string WideCStringToUTF8(const wchar_t* text)
{
    if (!text)
        return "";
    size_t units = wcslen(text);
    // UTF-8 needs at most three bytes per UTF-16 unit, so six leave room to spare; the last byte
    // is for the terminator.
    std::vector<char> buffer(units * 6 + 1);
    String::ConvertUTF16ToUTF8(buffer.data(), int(buffer.size()), text, -1);
    // Guarantees an end inside the buffer for the return below, which reads up to the first NUL.
    buffer.back() = 0;
    return buffer.data();
}

std::string WideStringToUTF8(const std::wstring& text)
{
    std::vector<char> buffer(text.size() * 6 + 1);
    int written = 0;
    String::ConvertUTF16ToUTF8(buffer.data(), int(buffer.size()), text.data(), int(text.size()), &written);
    // The length comes from the converter's count, so a NUL within the result does not cut it
    // here.
    return std::string(buffer.data(), size_t(written));
}

std::wstring UTF8CStringToWide(const char* text)
{
    if (!text)
        return L"";
    std::vector<wchar_t> buffer(strlen(text) + 1);
    String::ConvertUTF8ToUTF16(buffer.data(), int(buffer.size()), text, -1);
    buffer.back() = 0;
    return buffer.data();
}

std::wstring UTF8StringToWide(const std::string& text)
{
    // One unit per byte is enough: sequences of one to three bytes become one unit, and those of
    // four become two.
    std::vector<wchar_t> buffer(text.size() + 1);
    String::ConvertUTF8ToUTF16(buffer.data(), int(buffer.size()), text.data(), int(text.size()));
    buffer.back() = 0;
    return buffer.data();
}

namespace {
// Zeroed before any dynamic initialiser runs, so a seed set during static initialisation elsewhere
// is not overwritten.
uint32_t g_randomSeed;
}  // namespace

uint32_t NextRandom()
{
    // The arithmetic wraps modulo 2^32. From seed 0, first is 12345, whose upper half is 0, and
    // second is 3554416254, whose upper half is 54236, so the result is 54236.
    uint32_t first = g_randomSeed * 1103515245u + 12345u;
    uint32_t second = first * 1103515245u + 12345u;
    // The whole second step is kept, not the returned value; setting a seed read by GetRandomSeed
    // replays the draws that followed it.
    g_randomSeed = second;
    return (first & 0xFFFF0000u) | (second >> 16);
}

void SetRandomSeed(uint32_t seed)
{
    g_randomSeed = seed;
}

uint32_t GetRandomSeed()
{
    return g_randomSeed;
}

}  // namespace Vardmoor
