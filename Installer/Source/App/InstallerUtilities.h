// Small helpers of the installer application shared with the script layer.
#pragma once
#include <string>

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

}  // namespace Vardmoor
