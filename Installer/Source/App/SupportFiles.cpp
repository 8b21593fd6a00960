/*
 * Looks for support files among the entries of an archive and as regular files on disk. Both
 * searches try the user's language folder before the plain one. On disk, the order in which a
 * caller lists its folders decides which copy wins.
 */
#include "App/SupportFiles.h"

#include <vector>

#include "App/Startup.h"
#include "App/TemporaryData.h"
#include "InstallerStrings.h"
#include "System/File/File.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

std::string GetUnpackEntryPath(ArchiveHandle archive, const std::string& name)
{
    std::string localized = "InstallCD\\Unpack\\" + GetUserLanguageName() + "\\" + name;
    if (TFileLocateFile(archive, localized.c_str(), 0, nullptr) != TFileLocateResult::NotFound)
        return localized;
    // The fallback is returned without a look, so the entry may not exist.
    return "InstallCD\\Unpack\\" + name;
}

namespace {

std::string LocateIn(const std::vector<std::string>& folders, const std::string& name)
{
    std::string language = GetUserLanguageName();
    // A folder that is not there would leave the name relative.
    for (const std::string& folder : folders) {
        if (folder.empty())
            continue;
        for (const std::string& candidate : {folder + language + "/" + name, folder + name}) {
            std::string path = ToBackslashes(candidate);
            if (File::IsRegularFile(path.c_str()))
                return path;
        }
    }
    return "";
}

}  // namespace

std::string LocateSupportFile(const std::string& name)
{
    // Building this list makes the temporary data folder if nothing has asked for it yet.
    return LocateIn({GetProgramFolder(), GetTemporaryDataFolder().path}, name);
}

std::string LocateProgramSupportFile(const std::string& name)
{
    return LocateIn({GetProgramFolder()}, name);
}

}  // namespace Vardmoor
