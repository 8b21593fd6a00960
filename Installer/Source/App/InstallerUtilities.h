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

}  // namespace Vardmoor
