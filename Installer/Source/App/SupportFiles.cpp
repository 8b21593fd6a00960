#include "App/SupportFiles.h"

#include "Win32/SystemServices.h"

namespace Vardmoor {

std::string GetUnpackEntryPath(ArchiveHandle archive, const std::string& name)
{
    std::string localized = "InstallCD\\Unpack\\" + GetUserLanguageName() + "\\" + name;
    if (TFileLocateFile(archive, localized.c_str(), 0, nullptr) != TFileLocateResult::NotFound)
        return localized;
    return "InstallCD\\Unpack\\" + name;
}

}  // namespace Vardmoor
