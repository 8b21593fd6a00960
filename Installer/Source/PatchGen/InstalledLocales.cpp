// The installed expansions and locales, the latter checked against the
// locales the patch's lists provide. Each is settled once per process.
#include <cstring>
#include <optional>
#include <set>

#include "PatchGen/PatchGenLocal.h"
#include "System/File/File.h"

namespace Vardmoor {

// Finds which expansions and languages a game folder holds, and which of those languages the patch
// can serve. GetLocaleList asks for the check against the patch, which takes the folder's
// languages from GetInstalledLocaleList, which scans the disk. The three answers share one
// process-wide record, so the first call's arguments settle each of them and later arguments
// change nothing. The relaxedChecks setting is read during the first GetLocaleList call, so the
// command file has to be read before it.
const char* const LocaleCodeTable[LocaleSlotCount] = {"base", "enUS", "koKR", "enGB", "frFR", "deDE", "esES",
                                                      "zhCN", "zhTW", "enSG", "enHK", "ruRU", "esMX"};

namespace {

// The folder is joined as it stands, so it must end in a backslash. The second try looks in the
// Data folder beside the game folder.
bool InEitherDataFolder(const std::string& folder, const std::string& name)
{
    return File::IsRegularFile((folder + "Data\\" + name).c_str()) ||
           File::IsRegularFile((folder + "..\\Data\\" + name).c_str());
}

// An empty optional means not asked yet. A failure is kept like any answer, so it is reported
// again without a second scan.
struct LocaleFacts {
    std::optional<int> expansionCount;
    std::optional<std::pair<LocaleList, InstallResult>> installed;
    std::optional<std::pair<LocaleList, InstallResult>> checked;
};

LocaleFacts& Facts()
{
    static LocaleFacts facts;
    return facts;
}

InstallResult ListInstalledLocales(const std::string& gameFolder, LocaleList* list)
{
    list->clear();
    if (HasCommonDataArchive(gameFolder)) {
        list->push_back("base");
        // "base" is slot 0 already: the scan looks for languages only.
        for (int i = 1; i < LocaleSlotCount && list->size() < LocaleSlotCount; ++i) {
            const std::string code = LocaleCodeTable[i];
            if (InEitherDataFolder(gameFolder, code + "\\locale-" + code + ".ZVK"))
                list->push_back(code);
        }
        // Only "base" was found, so the game has its common data but no language to go with it.
        if (list->size() == 1)
            return InstallResult::MakeError(
                FormatLocalized("{NoLanguagesInstalled} {ContactTechSupport} (SetLanguage)"));
        return InstallResult();
    }
    char locale[LocaleCodeSize] = {};
    InstallResult result = SetLanguage(gameFolder, locale);
    // The one entry is added even when SetLanguage failed, so the result must be looked at before
    // the list.
    list->push_back(locale);
    return result;
}

std::pair<LocaleList, InstallResult> CheckAgainstPatch(const std::string& gameFolder, const PatchFileMap& files)
{
    if (!HasCommonDataArchive(gameFolder)) {
        char locale[LocaleCodeSize] = {};
        InstallResult result = SetLanguage(gameFolder, locale);
        return {result.IsFailure() ? LocaleList() : LocaleList{locale}, result};
    }
    LocaleList list;
    InstallResult result = GetInstalledLocaleList(gameFolder, &list);
    if (result.IsFailure())
        return {LocaleList(), result};
    std::set<std::string> provided;
    for (const auto& [path, entry] : files)
        provided.insert(entry.locale);
    // A patch with nothing but "base" files has no language of its own and fits whatever is
    // installed.
    if (provided == std::set<std::string>{"base"})
        return {list, result};
    // The index moves on only past an entry that stays, as erasing shifts the next one into its
    // place. With base, enUS and deDE installed and only base and enUS provided, deDE is dropped
    // under relaxed checks and is otherwise the error.
    for (size_t i = 0; i < list.size();) {
        if (provided.count(list[i])) {
            ++i;
        } else if (GetPatchRunSettings().relaxedChecks) {
            list.erase(list.begin() + static_cast<ptrdiff_t>(i));
        } else {
            return {LocaleList(), InstallResult::MakeError(FormatLocalized(
                                      "{PatchMissingData%s} {ContactTechSupport} (SetLanguage)", list[i].c_str()))};
        }
    }
    return {list, result};
}

}  // namespace

int GetInstalledExpansionCount(const std::string& gameFolder)
{
    LocaleFacts& facts = Facts();
    if (!facts.expansionCount) {
        int count = 0;
        // The second archive counts only on top of the first: without expansion.ZVK the count is 0
        // even if duskmire.ZVK is there.
        if (InEitherDataFolder(gameFolder, "expansion.ZVK"))
            count = InEitherDataFolder(gameFolder, "duskmire.ZVK") ? 2 : 1;
        facts.expansionCount = count;
    }
    return *facts.expansionCount;
}

InstallResult GetInstalledLocaleList(const std::string& gameFolder, LocaleList* list)
{
    LocaleFacts& facts = Facts();
    if (!facts.installed) {
        LocaleList found;
        InstallResult result = ListInstalledLocales(gameFolder, &found);
        facts.installed.emplace(found, result);
    }
    *list = facts.installed->first;
    return facts.installed->second;
}

InstallResult GetLocaleList(LocaleList* list, const std::string& gameFolder, const PatchFileMap& files)
{
    LocaleFacts& facts = Facts();
    if (!facts.checked)
        facts.checked.emplace(CheckAgainstPatch(gameFolder, files));
    *list = facts.checked->first;
    return facts.checked->second;
}

}  // namespace Vardmoor
