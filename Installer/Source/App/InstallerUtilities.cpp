#include "App/InstallerUtilities.h"

#include <windows.h>

#include "InstallerStrings.h"
#include "System/String/String.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

std::string GetPathFolder(const std::string& path)
{
    size_t last = path.find_last_of("/\\");
    if (last == std::string::npos)
        return "";
    return ToBackslashes(path.substr(0, last + 1));
}

std::string GetArchiveName(ArchiveHandle archive)
{
    if (!archive)
        return "<any>";
    char name[TFileMaxPath] = "";
    if (!TFileGetArchiveName(archive, name, sizeof name))
        return "<unknown>";
    return name;
}

namespace {

// The full path form of the text, '/' read as '\'; the text itself when the
// system cannot make one.
std::string FullPath(const std::string& path)
{
    std::wstring wide = UTF8StringToWide(ToBackslashes(path));
    DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return ToBackslashes(path);
    std::wstring full(needed, L'\0');
    DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed)
        return ToBackslashes(path);
    full.resize(length);
    return WideStringToUTF8(full);
}

}  // namespace

bool IsPathInFolder(const std::string& path, const std::string& folder, bool strict)
{
    if (folder.empty())
        return false;
    std::string prefix = EnsureTrailingChar(FullPath(folder), '\\');
    std::string full = FullPath(path);
    if (strict && full.size() <= prefix.size())
        return false;
    // The folder itself, written without its separator, lies in it too.
    if (!strict && full.size() + 1 == prefix.size())
        full += '\\';
    return full.size() >= prefix.size() && String::EqualNNoCase(full.c_str(), prefix.c_str(), prefix.size());
}

bool IsInWindowsFolder(const std::string& path) { return IsPathInFolder(path, GetWindowsFolder(), false); }

}  // namespace Vardmoor
