// Traces every file the patch touches to the game or patch archive that
// holds it, per installed locale; carries over what replaced patch archives
// hold; reads the backup archives' file lists.
#include <cstring>
#include <memory>
#include <vector>

#include "App/CommandLine.h"
#include "App/Startup.h"
#include "InstallerStrings.h"
#include "PatchGen/PatchGenLocal.h"
#include "Repack/ZVKFile.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {

// Opens the game's archives and asks the archive library which of them holds each file of the
// patch map. FindSourceFiles runs FindSourceFilesForLocale once, or once for each listed locale. A
// run opens the base archives and resolves the revert entries, then opens the patch archives,
// resolves the other entries and takes over names from replaced archives. A search covers what is
// open at that moment, so the order of these steps decides the answers. The font functions
// overwrite stored data on disk, and the backup functions fill an index by locale and merge it
// into the HD and test file maps.
struct SourceArchiveRow {
    const char* name;
    bool required;
    int lowest;
    int highest;
    bool perLocale;
    bool fonts;
};

// The row number sets the priority, 10000 for the first row to 10021 for the last, so moving a row
// changes which archive a search prefers. alternate.ZVK has no placeholder but is marked per
// locale, so the "base" pass leaves it to the passes of the real locales.
const SourceArchiveRow SourceArchiveTable[] = {
    {"Data\\alternate.ZVK", false, 3, 3, true, false},
    {"Data\\world.ZVK", true, 1, 1, false, false},
    {"Data\\texture.ZVK", true, 1, 1, false, false},
    {"Data\\terrain.ZVK", true, 1, 1, false, false},
    {"Data\\sound.ZVK", true, 1, 1, false, false},
    {"Data\\model.ZVK", true, 1, 1, false, false},
    {"Data\\misc.ZVK", true, 1, 1, false, false},
    {"Data\\fonts.ZVK", true, 1, 1, false, true},
    {"Data\\interface.ZVK", true, 1, 1, false, false},
    {"Data\\speech.ZVK", true, 1, 1, false, false},
    {"Data\\tables.ZVK", true, 1, 1, false, false},
    {"Data\\expansionloc.ZVK", false, 1, 1, false, false},
    {"Data\\expansion.ZVK", false, 2, 3, false, false},
    {"Data\\duskmire.ZVK", false, 3, 3, false, false},
    {"Data\\common.ZVK", true, 2, 3, false, false},
    {"Data\\common-2.ZVK", true, 3, 3, false, false},
    {"Data\\****\\locale-****.ZVK", true, 2, 3, true, true},
    {"Data\\****\\speech-****.ZVK", true, 2, 3, true, false},
    {"Data\\****\\expansion-locale-****.ZVK", false, 2, 3, true, false},
    {"Data\\****\\duskmire-locale-****.ZVK", false, 3, 3, true, false},
    {"Data\\****\\expansion-speech-****.ZVK", false, 2, 3, true, false},
    {"Data\\****\\duskmire-speech-****.ZVK", false, 3, 3, true, false},
};

// The plain name is the archive of patch index 0; the numbered form takes 2 to 9. Rows with
// parentFolder set are opened only once a base archive was found beside the game folder instead of
// in it.
struct PatchArchiveRow {
    const char* name;
    const char* numbered;
    int lowest;
    int highest;
    bool perLocale;
    bool parentFolder;
};

// Order counts twice here: it gives the priorities 20000 to 20003, all above the base archives,
// and it puts the game's own archives after the parent folder's, so the backward walk that carries
// files over meets them first.
const PatchArchiveRow PatchArchiveTable[] = {
    {"..\\Data\\patch.ZVK", "..\\Data\\patch-%d.ZVK", 1, 3, false, true},
    {"..\\Data\\****\\patch-****.ZVK", "..\\Data\\****\\patch-****-%d.ZVK", 2, 3, true, true},
    {"Data\\patch.ZVK", "Data\\patch-%d.ZVK", 1, 3, false, false},
    {"Data\\****\\patch-****.ZVK", "Data\\****\\patch-****-%d.ZVK", 2, 3, true, false},
};

// Every "****" becomes the locale's four letters.
std::string ReplaceLocalePlaceholder(const std::string& name, const std::string& locale)
{
    std::string result = name.substr(0, 511);
    // With "frFR", "Data\\****\\locale-****.ZVK" becomes "Data\\frFR\\locale-frFR.ZVK". A locale
    // shorter than four letters is padded with NULs.
    for (size_t at = result.find("****"); at != std::string::npos; at = result.find("****", at + 4)) {
        for (size_t i = 0; i < 4; ++i)
            result[at + i] = i < locale.size() ? locale[i] : '\0';
    }
    // Returning through c_str() ends the text at the first NUL, so a two-letter locale "en" would
    // leave only "Data\\en" of that name.
    return result.c_str();
}

struct OpenedArchive {
    std::unique_ptr<ZVKArchive> archive;
    const char* name;
    bool replaced;
};

// Opens the archive at the game folder joined with the name; it carries the
// pooled name as its user data, so a file found in it leads back to it.
bool OpenSurveyed(const std::string& gameFolder, const std::string& name, int32_t priority, bool replaced,
                  std::vector<OpenedArchive>& opened)
{
    auto archive = std::make_unique<ZVKArchive>();
    // Failure is only reported, not judged: the caller decides whether a missing archive matters.
    // Nothing is added to the list in that case.
    if (archive->Open(gameFolder + name, priority).IsFailure())
        return false;
    // The user data is a bare pointer read back later by ResolveFileSources, so it has to point at
    // the interned text and not at the caller's string, which is gone after the call.
    const char* pooled = InternString(name);
    TFileSetArchiveUserData(archive->GetHandle(), const_cast<char*>(pooled));
    opened.push_back({std::move(archive), pooled, replaced});
    return true;
}

bool InLevels(int level, int lowest, int highest)
{
    // Both ends count: a row with 2 to 3 is taken at levels 2 and 3 and passed over at 1.
    return level >= lowest && level <= highest;
}

// The numbered archive n (2 to 9) is replaced from p + 1 on, the two ranges
// n = 2 and n > 2 kept apart; p = 2 starts the upper range, as index 2 itself
// writes archive 3.
bool IsReplaced(int number, int patchIndex)
{
    // Worked through: index 1 replaces only number 2, index 2 replaces 3 to 9, and index 3
    // replaces 4 to 9.
    return number >= patchIndex + 1 && (number > 2) == (patchIndex >= 2);
}

// Adds to the map what a replaced archive holds and the patch does not mention, so that those
// files are not lost with the archive. It stops at the first name or file that cannot be read and
// hands that failure up.
InstallResult CarryOver(const OpenedArchive& opened, const std::string& locale, PatchFileMap& files, bool perLocale)
{
    ZVKEnumerator names;
    // Delete markers are asked for as well; without them a deletion made by the replaced archive
    // would be forgotten and the older file would show again.
    InstallResult result = names.Open(opened.archive->GetHandle(), "",
                                      TFileEnumerateFlags::Recursive | TFileEnumerateFlags::Files |
                                          TFileEnumerateFlags::DeleteMarkers);
    if (result.IsFailure())
        return result;
    for (;;) {
        std::string name;
        bool deleteMarker = false;
        result = names.Enumerate(&name, &deleteMarker);
        // An empty name with a successful result is the end of the list, so the same return serves
        // both the failure and the normal finish.
        if (result.IsFailure() || name.empty())
            return result;
        // The patch's own entry wins over the archive's copy. Entries added from an archive walked
        // earlier are in the map too, so the later opened archive wins over the earlier one.
        if (FindPatchFileEntry(files, name, locale.c_str(), perLocale) != files.end())
            continue;
        if (deleteMarker) {
            files.emplace(name, MakeDeleteEntry(locale.c_str()));
            continue;
        }
        ZVKFile file;
        result = file.OpenFromArchive(name, opened.archive->GetHandle());
        if (result.IsFailure())
            return result;
        uint32_t size = 0;
        // A size that cannot be read becomes 0 and the file is still carried over; only a failure
        // to open it ends the walk.
        if (file.GetFileSize(&size).IsFailure())
            size = 0;
        files.emplace(name, MakeMigratedEntry(opened.name, size, locale.c_str()));
    }
}

}  // namespace

const char* PatchArchiveName(bool localeFree, int patchIndex, const std::string& locale)
{
    // The archive's number is one above the index: index 0 gives "Data\\patch.ZVK" and index 1
    // "Data\\patch-2.ZVK". For the locale "enUS", index 2 gives "Data\\enUS\\patch-enUS-3.ZVK".
    if (localeFree)
        return InternString(patchIndex == 0 ? std::string("Data\\patch.ZVK")
                                            : FormatText("Data\\patch-%d.ZVK", patchIndex + 1));
    const char* l = locale.c_str();
    return InternString(patchIndex == 0 ? FormatText("Data\\%s\\patch-%s.ZVK", l, l)
                                        : FormatText("Data\\%s\\patch-%s-%d.ZVK", l, l, patchIndex + 1));
}

// Fills in archive, size and the resolved mark for the entries of one pass, either the reverts or
// the rest. A file that is not found is no error: its entry stays unresolved and the result is
// still success.
InstallResult ResolveFileSources(const std::string& locale, PatchFileMap& files, bool revertPass)
{
    for (auto& [path, entry] : files) {
        if (entry.resolved || entry.hdFile || entry.revert != revertPass)
            continue;
        // An empty locale lets entries of every locale through, as the single pass needs.
        if (!locale.empty() && std::strncmp(entry.locale, locale.c_str(), LocaleCodeSize) != 0)
            continue;
        ArchiveHandle found = nullptr;
        // No archive is named, so the search goes over the open ones. Only a hit inside an archive
        // counts, not a loose file on disk.
        const int where = TFileLocateFile(nullptr, path.c_str(), 0, &found);
        if (where != TFileLocateResult::ArchiveFile || !found)
            continue;
        const auto* name = static_cast<const char*>(TFileGetArchiveUserData(found));
        if (!name)
            continue;
        ZVKFile file;
        uint32_t size = 0;
        if (file.OpenFromArchive(path, found).IsFailure())
            continue;
        size = IOUnitGetSize32(file.GetIOUnit());
        // The failure value has to become 0 before the maximum below, which would otherwise store
        // it as the entry's size.
        if (size == UINT32_MAX)
            size = 0;
        entry.sourceArchive = name;
        // An entry of 500 bytes found as 300 in the archive keeps 500.
        entry.size = std::max(entry.size, size);
        entry.resolved = true;
    }
    return InstallResult();
}

// Asks the archive reader where the file's stored bytes lie, then writes zeros over just that
// stretch of the archive on disk. The archive's own tables are not touched, so the name stays
// listed.
bool BlankArchiveFile(const std::string& base, const std::string& archivePath, const char* name)
{
    uint64_t position = 0;
    uint32_t stored = 0;
    {
        // The block ends the life of the archive and file objects before the same archive is
        // opened for writing; only the position and the stored length leave it.
        ZVKArchive archive;
        if (archive.Open(archivePath, 0).IsFailure())
            return false;
        ZVKFile file;
        if (file.OpenFromArchive(name, archive.GetHandle()).IsFailure())
            return false;
        stored = TFileGetCompressedSize(file.GetIOUnit());
        position = TFileGetFilePosition(file.GetIOUnit());
    }
    // All bits set is no size; and the zeros stay inside the archive file.
    FileInfo info = {};
    // The sum is made in 64 bits and cannot wrap. At position 1000 with 200 stored bytes, an
    // archive of 1199 bytes is refused and one of 1200 accepted.
    if (stored == 0 || stored == UINT32_MAX || position == 0 || !File::GetFileInfo(archivePath.c_str(), &info) ||
        info.size < 0 || position + stored > static_cast<uint64_t>(info.size))
        return false;
    // Written in place, before the run is confirmed: never through a link
    // out of the game folder.
    FileHandle* disk = nullptr;
    if (!File::OpenWithoutLinks(base.c_str(), archivePath.c_str(), FileOpen::Write | FileOpen::MustExist, &disk))
        return false;
    static const std::vector<uint8_t> zeros(32768, 0);
    bool written = true;
    for (uint64_t done = 0; done < stored && written;) {
        // 70000 stored bytes go out as 32768, 32768 and 4464.
        const uint32_t block = static_cast<uint32_t>(std::min<uint64_t>(zeros.size(), stored - done));
        written = File::WriteAtByValue(disk, zeros.data(), block, static_cast<int64_t>(position + done));
        done += block;
    }
    File::Close(disk);
    return written;
}

bool BlankFontFiles(const std::string& base, const std::string& archivePath)
{
    for (const char* font : {"Fonts\\CNFONT1.TTF", "Fonts\\CNFONT2.TTF", "Fonts\\CNFONT3.TTF", "Fonts\\CNFONT4.TTF",
                             "Fonts\\CNFONT5.ttf"}) {
        // The first font that cannot be blanked ends the loop, and the fonts after it keep their
        // contents.
        if (!BlankArchiveFile(base, archivePath, font))
            return false;
    }
    return true;
}

InstallResult FindSourceFilesForLocale(const std::string& locale, const std::string& gameFolder, PatchFileMap& files,
                                       int patchIndex, bool skipPatchArchives, bool* ownDataFolder)
{
    const int level = GetGameDataLevel(gameFolder);
    const bool basePass = locale == "base";
    // Holds the archives open for the whole call, so both searches below see them.
    std::vector<OpenedArchive> opened;
    // A run that undoes every change must not blank fonts in place.
    const bool blankFonts =
        GetPatchRunSettings().fixFonts && GetCommandLineOption(CommandLineOption::nondestructive).empty();
    int row = 0;
    for (const SourceArchiveRow& source : SourceArchiveTable) {
        // The row is counted before the tests that may skip it, so an archive's priority is the
        // same at every level and in every pass.
        const int32_t priority = 10000 + row++;
        if (!InLevels(level, source.lowest, source.highest))
            continue;
        if (!locale.empty() && source.perLocale == basePass)
            continue;
        const std::string name = ReplaceLocalePlaceholder(source.name, locale);
        // This has to come before the survey opens the same archive. The result is ignored: an
        // archive without these fonts does not stop the survey.
        if (blankFonts && source.fonts)
            BlankFontFiles(gameFolder, gameFolder + name);
        if (OpenSurveyed(gameFolder, name, priority, false, opened))
            continue;
        // The second try looks beside the game folder. Success clears the caller's flag, which
        // lets in the parent folder's patch archives below and stays cleared for the locales that
        // follow.
        if (OpenSurveyed(gameFolder, "..\\" + name, priority, false, opened)) {
            *ownDataFolder = false;
            continue;
        }
        if (source.required)
            return InstallResult::MakeError(FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport}",
                                                            String::GetFilePart(source.name)));
    }
    // Reverted files are resolved while no patch archive of this pass is open, so they lead to the
    // base archives.
    ResolveFileSources(locale, files, true);
    if (skipPatchArchives)
        return InstallResult();

    const size_t firstPatchArchive = opened.size();
    row = 0;
    for (const PatchArchiveRow& patch : PatchArchiveTable) {
        const int32_t priority = 20000 + row++;
        if (patch.parentFolder && *ownDataFolder)
            continue;
        if (!InLevels(level, patch.lowest, patch.highest) || patch.perLocale != !basePass)
            continue;
        // A patch archive that does not open is simply left out, since few of the names tried need
        // exist.
        OpenSurveyed(gameFolder, ReplaceLocalePlaceholder(patch.name, locale), priority, patchIndex == 0, opened);
        for (int n = 2; n <= 9; ++n)
            OpenSurveyed(gameFolder, ReplaceLocalePlaceholder(FormatText(patch.numbered, n), locale), priority,
                         IsReplaced(n, patchIndex), opened);
    }
    ResolveFileSources(locale, files, false);

    const bool perLocale = HasCommonDataArchive(gameFolder);
    // Walks back from the last archive opened and stops at the first one that stays. With index 2
    // and the archives patch, patch-2 and patch-3 in place, patch-3 is carried over and patch-2
    // ends the loop.
    for (size_t i = opened.size(); i > firstPatchArchive; --i) {
        const OpenedArchive& archive = opened[i - 1];
        if (!archive.replaced)
            break;
        InstallResult carried = CarryOver(archive, locale, files, perLocale);
        if (carried.IsFailure())
            return carried;
    }
    return InstallResult();
}

InstallResult FindSourceFiles(const std::string& gameFolder, PatchFileMap& files, int patchIndex, bool universal,
                              bool* ownDataFolder)
{
    const bool perLocale = HasCommonDataArchive(gameFolder);
    *ownDataFolder = !(perLocale && GetPatchRunSettings().testBuild);
    // Without a common data archive and outside streaming mode there is no locale list to follow,
    // so one pass with an empty locale handles the entries.
    if (!perLocale && !IsStreamingMode())
        return FindSourceFilesForLocale("", gameFolder, files, patchIndex, universal, ownDataFolder);
    LocaleList locales;
    InstallResult running = GetLocaleList(&locales, gameFolder, files);
    if (running.IsFailure())
        return running;
    for (const std::string& locale : locales) {
        // Each pass opens and releases its own archives, so one locale's files are not found while
        // another's are resolved.
        running.Merge(FindSourceFilesForLocale(locale, gameFolder, files, patchIndex, universal, ownDataFolder));
        if (running.IsFailure())
            break;
    }
    return running;
}

InstallResult ReadBackupArchiveFiles(const std::string& backupPath, const std::string& locale)
{
    ZVKArchive archive;
    InstallResult result = archive.Open(backupPath, 10000);
    if (result.IsFailure())
        return result;
    ZVKEnumerator names;
    result = names.Open(archive.GetHandle(), "", TFileEnumerateFlags::Recursive | TFileEnumerateFlags::Files);
    if (result.IsFailure())
        return result;
    // This creates the locale's index even when the archive lists no files; an archive that fails
    // to open has returned before and creates none.
    auto& index = GetBackupArchiveIndex()[locale];
    for (;;) {
        std::string name;
        result = names.NextName(&name);
        if (result.IsFailure() || name.empty())
            return result;
        ZVKFile file;
        uint32_t size = 0;
        // A file that cannot be opened or measured is left out of the index and the reading goes
        // on.
        if (file.OpenFromArchive(name, archive.GetHandle()).IsFailure() || file.GetFileSize(&size).IsFailure())
            continue;
        index.emplace(name, size);
    }
}

InstallResult FindHDFilesInBackupZVK(const std::string&, const std::string& backupPath, const std::string& locale,
                                     bool perLocale, bool* hasFiles, HDFileMap& hdFiles, TestFileMap& testFiles)
{
    // The result is dropped on purpose of the lookup below: with no index for the locale, an
    // unreadable backup counts as one without files.
    ReadBackupArchiveFiles(backupPath, locale);
    BackupArchiveIndex& index = GetBackupArchiveIndex();
    auto found = index.find(locale);
    if (found == index.end())
        return InstallResult();
    // Adds an entry for this locale when the search found none, then marks it as backed up. The
    // sizes in the index were read as 32-bit values, so the cast loses nothing.
    auto update = [&](HDFileMap& map, HDFileMap::iterator entry, const std::string& name, uint64_t size) {
        if (entry == map.end())
            entry = map.emplace(name, MakeHDFileEntry(locale.c_str()));
        entry->second.inBackup = true;
        entry->second.size = static_cast<uint32_t>(size);
    };
    // The flag is only ever set here, so the caller has to clear it beforehand.
    for (const auto& [name, size] : found->second) {
        *hasFiles = true;
        // The locale's own entry is tried before the "base" one; a new entry is made only if
        // neither exists, which keeps a shared file from being listed twice.
        auto entry = FindHDFileEntry(hdFiles, name, locale.c_str(), perLocale);
        if (entry == hdFiles.end())
            entry = FindHDFileEntry(hdFiles, name, "base", perLocale);
        update(hdFiles, entry, name, size);
        // Test files are only updated, not discovered: a name the test map does not hold under
        // some locale is passed over.
        if (testFiles.count(name))
            update(testFiles, FindHDFileEntry(testFiles, name, locale.c_str(), perLocale), name, size);
    }
    return InstallResult();
}

}  // namespace Vardmoor
