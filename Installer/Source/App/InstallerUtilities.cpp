#include "App/InstallerUtilities.h"

#include "InstallerStrings.h"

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

}  // namespace Vardmoor
