/*
 * Answers questions about an installed game by testing which archives exist under its folder, and
 * by reading the region lines of one archive when the locale is not kept per folder. The level
 * decides the path through SetLanguage: above 1 the caller's locale is checked against its archive
 * and cached, otherwise the locale is read out of an interface archive. The level and the chosen
 * locale share one cache for the process, so the first call settles what later calls see.
 */
#include "App/GameData.h"

#include <cstring>
#include <vector>

#include "App/Startup.h"
#include "AttributeParser.h"
#include "InstallerStrings.h"
#include "Repack/ZVKFile.h"
#include "System/File/File.h"
#include "TextReader.h"

namespace Vardmoor {

namespace {

struct GameDataCache {
    int level = 0;  // 0 until the first GetGameDataLevel
    char chosenLocale[LocaleCodeSize] = {};
};

GameDataCache& Cache()
{
    static GameDataCache cache;
    return cache;
}

bool IsFile(const std::string& path)
{
    return File::IsRegularFile(path.c_str());
}

// The name under the folder's "Data", or under the "Data" beside its parent.
bool InEitherDataFolder(const std::string& folder, const std::string& name)
{
    // Both paths are plain concatenations, so the folder must end with its separator: "C:\Game\"
    // gives "C:\Game\Data\" and "C:\Game\..\Data\".
    return IsFile(folder + "Data\\" + name) || IsFile(folder + "..\\Data\\" + name);
}

}  // namespace

int ComputeGameDataLevel(const std::string& folder)
{
    if (!InEitherDataFolder(folder, "common.ZVK"))
        return 1;
    // The second archive counts only once the first is found; alone it leaves the level at 1.
    return InEitherDataFolder(folder, "common-2.ZVK") ? 3 : 2;
}

int GetGameDataLevel(const std::string& folder)
{
    // 0 can mark "not computed" because ComputeGameDataLevel returns 1 to 3.
    if (Cache().level == 0)
        Cache().level = ComputeGameDataLevel(folder);
    return Cache().level;
}

bool HasCommonDataArchive(const std::string& folder)
{
    return GetGameDataLevel(folder) > 1;
}

bool IsExpansionLocaleMissing(const std::string& folder, const char* locale)
{
    const std::string localeFolder = FormatText("%sData\\%s", folder.c_str(), locale);
    // Only the folder's own "Data" is searched here, not the one beside its parent.
    return File::IsDirectory(localeFolder.c_str()) && IsFile(folder + "Data\\expansion.ZVK") &&
           !IsFile(FormatText("%s\\expansion-locale-%s.ZVK", localeFolder.c_str(), locale));
}

InstallResult ReadInstalledRegionCode(const std::string& archivePath, char* code)
{
    ZVKArchive archive;
    if (archive.Open(archivePath, 1000).IsFailure())
        return InstallResult::MakeError(
            FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport}", ToBackslashes(archivePath).c_str()));
    std::vector<uint8_t> text;
    InstallResult read = ReadZVKFileIntoBuffer("Emh.ini", archive.GetHandle(), text, MaxRegionFileBytes);
    if (read.IsFailure())
        return read;
    static const KeywordTable keys{{"Language", 1}, {"Country", 2}};
    // Cleared only after the archive and the file were read, so those failures leave the caller's
    // buffer as it was. The zeros also make the length check below work.
    std::memset(code, 0, LocaleCodeSize);
    TextReader reader;
    reader.Open(reinterpret_cast<const char*>(text.data()), static_cast<uint32_t>(text.size()));
    while (!reader.AtEnd()) {
        const std::string line = reader.ReadLine();
        int32_t kind = 0;
        if (!keys.Lookup(GetDelimitedField(line.c_str(), '=', 0).c_str(), &kind))
            continue;
        const std::string value = GetDelimitedField(line.c_str(), '=', 1);
        if (value.size() != 2)
            continue;
        // Language fills bytes 0 and 1, country bytes 2 and 3, so the lines may come in either
        // order and a repeated key overwrites the earlier value.
        std::memcpy(code + (kind == 1 ? 0 : 2), value.data(), 2);
    }
    // A missing country leaves length 2, and a missing language leaves a NUL in front and length
    // 0.
    if (std::strlen(code) != 4)
        return InstallResult::MakeError(
            FormatLocalized("Could not parse region code of installed version. {ContactTechSupport}"));
    return InstallResult();
}

InstallResult SetLanguage(const std::string& folder, char* locale)
{
    GameDataCache& cache = Cache();
    if (cache.chosenLocale[0]) {
        std::memcpy(locale, cache.chosenLocale, LocaleCodeSize);
        return InstallResult();
    }
    if (GetGameDataLevel(folder) > 1) {
        // For "enUS" this is "enUS\locale-enUS.ZVK".
        const std::string archive = FormatText("%s\\locale-%s.ZVK", locale, locale);
        if (!InEitherDataFolder(folder, archive))
            return InstallResult::MakeError(
                FormatLocalized("Locale not installed: \"%s\". {ContactTechSupport} (SetLanguage)", locale));
        std::memcpy(cache.chosenLocale, locale, LocaleCodeSize);
        cache.chosenLocale[LocaleCodeSize - 1] = '\0';
        return InstallResult();
    }
    std::string path;
    if (IsStreamingMode()) {
        // The first archive that exists wins. If none does, path keeps the last name and the read
        // below reports that it can't be opened.
        for (const char* name : {"Data\\Start.ZVK", "Data\\StartLocale.ZVK", "Data\\interface.ZVK"}) {
            path = folder + name;
            if (IsFile(path))
                break;
        }
    } else {
        path = folder + "Data\\interface.ZVK";
        if (!IsFile(path))
            path = folder + "..\\Data\\interface.ZVK";
    }
    return ReadInstalledRegionCode(path, locale);
}

}  // namespace Vardmoor
