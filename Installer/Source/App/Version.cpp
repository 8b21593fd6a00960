/*
 * Turns text or a file's version resource into a four-part value, and orders such values. Text is
 * read number by number through ParsePart, and a failure at any point gives the unset value, so a
 * half-read version never gets out. The file readers share one routine and differ in the fields
 * they pick and in what they leave behind on failure.
 */
#include "App/Version.h"

#include <windows.h>

#include <cctype>
#include <cstdint>
#include <vector>

#include "InstallerStrings.h"
#include "System/File/File.h"

namespace Vardmoor {

const Version Version::Unset;

bool Version::IsValid() const
{
    return major >= 0 && minor >= 0 && third >= 0 && fourth >= 0;
}

int Version::Compare(const Version& other) const
{
    const int mine[4] = {major, minor, third, fourth};
    const int theirs[4] = {other.major, other.minor, other.third, other.fourth};
    for (int i = 0; i < 4; ++i) {
        if (mine[i] != theirs[i])
            return mine[i] > theirs[i] ? 1 : -1;
    }
    return 0;
}

namespace {

// One "%d" as the C library reads it, without its undefined behaviour past
// 32 bits: such a part makes the whole version unset.
bool ParsePart(const char*& text, int* part)
{
    // The cast matters: isspace and isdigit are undefined for a negative char, which a byte above
    // 127 may be.
    while (isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    if (!isdigit(static_cast<unsigned char>(*text)))
        return false;
    int64_t value = 0;
    while (isdigit(static_cast<unsigned char>(*text))) {
        value = value * 10 + (*text++ - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the number
        // is. One past INT32_MAX is let through here because -2147483648 still fits; the check
        // after the sign refuses 2147483648 itself.
        if (value > INT32_MAX + int64_t{1})
            return false;
    }
    value = negative ? -value : value;
    if (value > INT32_MAX)
        return false;
    *part = static_cast<int>(value);
    return true;
}

}  // namespace

Version Version::FromString(const char* text)
{
    if (!text || !*text)
        return Unset;
    int parts[4];
    for (int i = 0; i < 4; ++i) {
        // No white space is skipped before the separator. For "1.2.3" the fourth round finds the
        // terminator here and returns, so nothing is read past it.
        if (i > 0 && *text++ != '.')
            return Unset;
        if (!ParsePart(text, &parts[i]) || parts[i] < 0)
            return Unset;
    }
    return Version(parts[0], parts[1], parts[2], parts[3]);
}

std::string Version::ToString() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(third) + "." +
           std::to_string(fourth);
}

bool ReadVersionResource(const char* path, Version* out, int selector)
{
    *out = Version(0, 0, 0, 0);
    if (File::GetFileKind(path) != FileKind::Regular)
        return false;
    const std::wstring wide = UTF8CStringToWide(path);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &handle);
    if (size == 0)
        return false;
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(wide.c_str(), 0, size, block.data()))
        return false;
    void* root = nullptr;
    UINT rootSize = 0;
    // The root block lies inside the buffer, so the buffer has to outlive every use of the
    // pointer.
    if (!VerQueryValueW(block.data(), L"\\", &root, &rootSize) || !root || rootSize < sizeof(VS_FIXEDFILEINFO))
        return false;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(root);
    // Each DWORD packs two unsigned 16-bit parts, the higher first: 0x0001000A and 0x0000FFFF read
    // as 1.10.0.65535.
    const DWORD high = selector == 0 ? fixed->dwProductVersionMS : fixed->dwFileVersionMS;
    const DWORD low = selector == 0 ? fixed->dwProductVersionLS : fixed->dwFileVersionLS;
    *out = Version(HIWORD(high), LOWORD(high), HIWORD(low), LOWORD(low));
    return true;
}

bool ReadProductVersion(const char* path, Version* out)
{
    return ReadVersionResource(path, out, 0);
}

bool ReadFileVersion(const char* path, Version* out)
{
    return ReadVersionResource(path, out, 1);
}

bool ReadFileVersionOrUnset(const char* path, Version* out)
{
    if (ReadFileVersion(path, out))
        return true;
    *out = Version::Unset;
    return false;
}

}  // namespace Vardmoor
