/*
 * Answers questions about paths, disk space and registry entries for the installer. Paths are
 * brought to backslashes, and for containment tests to their full form, before they are compared
 * or looked up. The disk space check first walks up to a folder that exists, since an install
 * folder usually does not exist yet, and then asks for the free space there. The registry readers
 * build on one another: a text that names an existing path, then a separator for folders, then a
 * combined key and value name.
 */
#include "App/InstallerUtilities.h"

#include <windows.h>

#include <algorithm>

#include "InstallerStrings.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "Win32/Registry.h"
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
    // With no buffer the call returns the size including the terminating null, while a successful
    // second call returns the length without it: "C:\A" needs 5 and then gives 4. A second result
    // of at least the buffer size therefore means that the path did not fit.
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
    // The closing separator keeps "C:\WindowsApps" out of "C:\Windows", because the compared
    // prefix is "C:\Windows\".
    std::string prefix = EnsureTrailingChar(FullPath(folder), '\\');
    std::string full = FullPath(path);
    // Rejects the folder itself in both spellings: "C:\Windows" is one character shorter than the
    // prefix and "C:\Windows\" is just as long.
    if (strict && full.size() <= prefix.size())
        return false;
    // The folder itself, written without its separator, lies in it too.
    if (!strict && full.size() + 1 == prefix.size())
        full += '\\';
    return full.size() >= prefix.size() && String::EqualNNoCase(full.c_str(), prefix.c_str(), prefix.size());
}

bool IsInWindowsFolder(const std::string& path) { return IsPathInFolder(path, GetWindowsFolder(), false); }

std::string GetNearestExistingFolder(const std::string& path)
{
    // The file stack counts "//server" as one past its own text: never cut
    // beyond the path.
    size_t root = std::min<size_t>(File::GetRootLength(path.c_str()), path.size());
    size_t n = path.size();
    while (n > root) {
        std::string part = path.substr(0, n);
        if (File::IsDirectory(part.c_str()))
            return part;
        // Starting at n - 2 skips the separator that ends the current part, so the cut moves up a
        // level per turn. For "C:\A\B\f", n goes 8, 7, 5, 3 and stops at the root "C:\".
        size_t separator = n < 2 ? std::string::npos : path.find_last_of("/\\", n - 2);
        if (separator == std::string::npos)
            break;
        n = separator + 1;
    }
    return path.substr(0, root);
}

uint64_t GetFreeDiskSpace(const std::string& path)
{
    std::string folder = GetNearestExistingFolder(ToBackslashes(path));
    // The volume of the folder itself: the free-space query asks the part
    // before the last separator.
    return File::GetFreeSpace(EnsureTrailingChar(folder, '\\').c_str());
}

InstallResult CheckDiskSpace(const std::string& path, const std::string& name, const char* messageTemplate,
                             uint64_t needed)
{
    uint64_t free = GetFreeDiskSpace(path);
    // An exact fit passes. Unknown free space arrives as 0, so a need above 0 then fails.
    if (needed <= free)
        return InstallResult();
    return InstallResult::MakeError(FormatLocalized(messageTemplate, FormatByteSize(free, false).c_str(),
                                                    FormatByteSize(needed, false).c_str(), name.c_str()));
}

std::string ReadRegistryPath(uint32_t flags, const std::string& valueName, const std::string& subKey)
{
    char text[260] = "";
    // An empty text counts as no value.
    if (!RegistryLoadString(subKey.c_str(), valueName.c_str(), flags, text, sizeof text) || !text[0])
        return "";
    std::string path = ToBackslashes(text);
    return File::GetFileKind(path.c_str()) != FileKind::Missing ? path : "";
}

std::string ReadRegistryFolder(const std::string& subKey, const std::string& valueName, uint32_t flags)
{
    std::string path = ReadRegistryPath(flags, valueName, subKey);
    if (!path.empty() && File::IsDirectory(path.c_str()))
        return EnsureTrailingChar(path, '\\');
    // A path that names a file comes back unchanged, without a separator.
    return path;
}

std::string LookupRegistryFolder(const std::string& location, uint32_t flags)
{
    return ReadRegistryFolder(GetDelimitedField(location.c_str(), '/', 0), GetDelimitedField(location.c_str(), '/', 1),
                              flags);
}

}  // namespace Vardmoor
