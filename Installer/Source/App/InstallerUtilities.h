// Small helpers of the installer application shared with the script layer.
#pragma once
#include <cstdint>
#include <string>

#include "InstallResult.h"
#include "Packages/Zorvak/TFile.h"

namespace Vardmoor {

// The path up to and including its last '/' or '\', every '/' as '\'; ""
// when it has no separator.
std::string GetPathFolder(const std::string& path);
// The archive's path name; "<any>" for a null handle, "<unknown>" when the
// name cannot be read.
std::string GetArchiveName(ArchiveHandle archive);
// Whether the path lies in the folder: the path starts with the folder and a
// '\' (added to the folder when missing), compared without case, after both
// are made full paths (so "C:\Games\..\Windows\x" lies in "C:\Windows");
// false for an empty folder. With strict, the folder itself is not in it.
bool IsPathInFolder(const std::string& path, const std::string& folder, bool strict);
// IsPathInFolder of the Windows folder, not strict.
bool IsInWindowsFolder(const std::string& path);

// The longest leading part of the path, cut after a separator, that is an
// existing folder; never shorter than the path's root (the root when no
// longer part exists; "" for a path without root).
std::string GetNearestExistingFolder(const std::string& path);
// The free bytes of the nearest existing folder's volume; 0 when unknown.
uint64_t GetFreeDiskSpace(const std::string& path);
// SUCCESS when the nearest existing folder's volume has the needed bytes
// free; else ERROR of the template filled with the free and the needed size
// (FormatByteSize) and then the name, the order of the templates' holes
// ("{DiskHas%sButNeeds%sToInstall%s}").
InstallResult CheckDiskSpace(const std::string& path, const std::string& name, const char* messageTemplate,
                             uint64_t needed);

// A registry text (RegistryScope flags, 260 bytes) with every '/' as '',
// when it names an existing file or folder; else "".
std::string ReadRegistryPath(uint32_t flags, const std::string& valueName, const std::string& subKey);
// ReadRegistryPath; a folder gets its trailing ''.
std::string ReadRegistryFolder(const std::string& subKey, const std::string& valueName, uint32_t flags);
// ReadRegistryFolder of "sub-key/value-name" (split at the first '/').
std::string LookupRegistryFolder(const std::string& location, uint32_t flags);

}  // namespace Vardmoor
