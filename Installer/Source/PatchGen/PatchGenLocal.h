// What the patch-script generator's phases share: the patch's command and
// run-wide settings, the records its reading phases fill (the file map and
// its kin, the pooled archive names, the backup archives' file lists), and
// the phases themselves in the order the script writer runs them:
//
//   LocateInstall        the game folder and the uninstall folder
//   ReadPatchCmd         "patch.cmd": version conditions, patch index, switches
//   ReadPatchListFiles   patch.lst and the other lists into the records
//   GetLocaleList        the installed locales, checked against the patch's
//   FindSourceFiles      every patched file traced to the archive holding it
//   FindHDFilesInBackupZVK  the backup archives' files
//   ReadDeleteList, FindLeftoverFiles, then the script's sections.
//
// Everything runs once per process on the user-interface thread at start-up;
// the caches and the pool take no locks. The patch's inputs are outside
// input: paths leaving the game folder, over-long paths and oversized lists
// are refused with an ERROR before anything is written.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "App/GameData.h"
#include "App/Version.h"
#include "InstallResult.h"
#include "Repack/InstallerFile.h"

namespace Vardmoor {

// ---- Bounds on the patch's inputs --------------------------------------------------
// The command file and each list, refused by size before they are read.
constexpr uint32_t MaxPatchInputSize = 64u << 20;
// Entries of the file map, the HD and test lists and the delete list each.
constexpr size_t MaxPatchRecords = size_t{1} << 18;
// A joined path must stay below it.
constexpr size_t MaxPatchPathLength = 260;
// The "PatchVersion" text, written into the script's log line: a version
// and at most a few words.
constexpr size_t MaxPatchVersionLength = 1024;

// The patch's file of that name, whole: the disk file when a path is given,
// else from the open archives. A file over MaxPatchInputSize is refused by
// its size; *tooLarge (optional) tells that apart from a failed open, size
// or read, each of which is its own error.
InstallResult ReadPatchInput(const std::string& name, const std::string& diskPath, std::vector<uint8_t>& bytes,
                             bool* tooLarge = nullptr);

// ---- Ordering without case --------------------------------------------------------
struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
// By the extension of the file part (an empty one first), then the whole
// path, both without ASCII case.
struct PatchPathLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// ---- Records -------------------------------------------------------------------------
// The pooled copy of the text: the same text always gives the same address,
// kept until exit (archive names stored as archives' user data).
const char* InternString(const std::string& text);

struct PatchFileEntry {
    PatchFileEntry() = default;
    // Resolved when migrated or delete is set.
    PatchFileEntry(std::string name, const char* sourceArchive, bool migrated, bool deleteFile, uint32_t size,
                   bool runOnce, const char* locale);

    std::string name;                     // the patch data file in the patch archive
    const char* sourceArchive = nullptr;  // pooled; null while unresolved
    char locale[LocaleCodeSize] = {};
    bool resolved = false;
    bool optional = false;
    bool migrated = false;
    bool deleteFile = false;
    bool revert = false;
    bool hdFile = false;
    bool uninstallFolderFile = false;
    bool runOnce = false;
    uint32_t size = 0;
};
PatchFileEntry MakePatchListEntry(const std::string& name, uint32_t size, bool runOnce, const char* locale);
PatchFileEntry MakeDeleteEntry(const char* locale);
PatchFileEntry MakeMigratedEntry(const char* sourceArchive, uint32_t size, const char* locale);

// Equal keys keep insertion order.
using PatchFileMap = std::multimap<std::string, PatchFileEntry, PatchPathLess>;

struct HDFileEntry {
    bool inBackup = false;
    char locale[LocaleCodeSize] = {};
    uint32_t size = 0;
};
HDFileEntry MakeHDFileEntry(const char* locale);
using HDFileMap = std::multimap<std::string, HDFileEntry, NoCaseLess>;
using TestFileMap = HDFileMap;
using UninstallFolderFiles = std::set<std::string, NoCaseLess>;
using DeleteSet = std::set<std::string, NoCaseLess>;
// Locale code to its backup archive's files and their sizes; process-wide.
using BackupArchiveIndex = std::map<std::string, std::map<std::string, uint64_t, NoCaseLess>>;
BackupArchiveIndex& GetBackupArchiveIndex();

// Without per-locale data the first entry of the key; with it the first of
// the key whose locale equals the one given without case.
PatchFileMap::iterator FindPatchFileEntry(PatchFileMap& map, const std::string& path, const char* locale,
                                          bool perLocale);
HDFileMap::iterator FindHDFileEntry(HDFileMap& map, const std::string& path, const char* locale, bool perLocale);

struct DiskPatchItem {
    DiskPatchItem(std::string target, std::string patchFile, std::string fullPath, uint32_t size, bool optional,
                  bool runOnce)
        : target(std::move(target)), patchFile(std::move(patchFile)), fullPath(std::move(fullPath)), size(size),
          optional(optional), runOnce(runOnce) {}
    std::string target;
    std::string patchFile;
    std::string fullPath;
    uint32_t size;
    bool optional;
    bool runOnce;
};

// One level of the walk that lists left-over files: each file the filter
// takes is written as one line of the format, with its full path, its path
// below the walk's start (both XML-escaped) and its size. The walk never
// enters links below its start (the start may be one), names holding '{'
// (a symbol in the written path), or paths that would reach
// MaxPatchPathLength characters; folders are entered to the depth given. It
// reports nothing.
// The writer is the script's: what it writes is kept with the script's bytes.
struct LeftoverWalk {
    using Writer = std::function<void(const std::string& line)>;
    LeftoverWalk(bool (*filter)(const std::string&), Writer writer, std::string root, std::string prefix,
                 const char* format, int depth)
        : filter(filter), writer(std::move(writer)), root(std::move(root)), prefix(std::move(prefix)),
          format(format), depth(depth) {}
    bool (*filter)(const std::string&);
    Writer writer;
    std::string root;
    std::string prefix;
    const char* format;
    int depth;
};
void FindLeftoverFiles(const LeftoverWalk& walk);
// The extension is "Temporary" or "Trash", without case.
bool IsLeftoverFile(const std::string& path);
template <class Record>
InstallResult WriteDebugList(const InstallResult&, const char*, const Record&)
{
    return InstallResult();
}

// ---- Locating the game ----------------------------------------------------------------
// The game folder (backslashes, trailing '\') from the bootstrap folder, the
// registry or the VirtualStore, made the preset destination; the uninstall
// folder from the product's uninstall value. A commit ended from outside in
// the game folder is finished (FinishEndedRunIn) before the game is read.
// ERROR "{File%sNotFound}" with "Emh.exe" when nothing names the game, or
// the error of the finishing.
InstallResult LocateInstall(std::string* gameFolder, std::string* uninstallFolder);
void SetUninstallFolder(const std::string& folder);

// ---- The patch command file -------------------------------------------------------------
struct PatchCommand {
    std::string subfolder;
    int patchIndex = 0;
    bool universal = false;
    std::string launcherPath;
    std::string patchVersion;
};

struct PatchRunSettings {
    bool testBuild = false;
    bool ignoreBackupArchives = false;
    bool fixFonts = false;
    bool relaxedChecks = false;
    std::string targetVersion;
    std::string installedVersion;
    // Repair keeps the pointer: it lives as long as the process.
    char repairServer[260] = {};
};
// Process-wide; only ever set.
PatchRunSettings& GetPatchRunSettings();

using VersionReader = bool (*)(const char* path, Version* out);
enum class VersionCheck { lessThan, equalTo, notEqualTo };

// How ReadPatchCmd reads, for the patch maker's check: the readers of the
// version conditions (each file's version resource when null; a check
// without the game stands one in), and the line it refused (0 when it
// refused none, or no line caused the refusal).
struct PatchCmdReading {
    VersionReader fileVersion = nullptr;
    VersionReader productVersion = nullptr;
    uint32_t refusedLine = 0;
};
InstallResult ReadPatchCmd(const std::string& gameFolder, PatchCommand* command, PatchCmdReading* reading = nullptr);

// The command file's keywords; none for a keyword the table does not hold.
enum class PatchCmdKeyword : int32_t {
    none,
    EmhPatchIndex,
    FileVersionLessThan,
    FileVersionEqualTo,
    FileVersionNotEqualTo,
    ProductVersionLessThan,
    ProductVersionEqualTo,
    ProductVersionNotEqualTo,
    SetLauncher,
    Language,
    EmhTest,
    Universal,
    TargetVersion,
    PatchVersion,
    ClosedBetaHack,
    IgnoreBackupZvk,
    FixFonts,
    ToolsPatch,
    Repairlist,
};
// A line as ReadPatchCmd reads it: the keyword up to the first white space,
// the value after the spaces and tabs that follow.
struct PatchCmdLine {
    std::string keyword;
    std::string value;
};
PatchCmdLine SplitPatchCmdLine(const std::string& line);
// Exact, case and all.
PatchCmdKeyword LookUpPatchCmdKeyword(const std::string& keyword);
// The table's keywords in its order.
std::vector<std::string> GetPatchCmdKeywords();
// A version condition's value: the path ("$(InstallPath)\" removed), the
// expected version's and the mask's four parts; false unless it gives all
// nine.
struct VersionCondition {
    std::string path;
    std::string expected[4];
    std::string mask[4];
};
bool ReadVersionCondition(const std::string& value, VersionCondition* condition);
InstallResult CompareVersion(const std::string& value, const std::string& gameFolder, VersionReader reader,
                             VersionCheck check);
InstallResult ReadLauncherPath(const std::string& value, std::string* launcherPath);
InstallResult ReadLocaleCode(const std::string& value, char* locale);

// ---- The patch lists --------------------------------------------------------------------
// The handler with each line of two characters or more of the list and its
// number (from 1); stops at its first failure. The reader's error when the
// list cannot be read; a missing list that is not required is nothing to
// read.
InstallResult ForEachPatchListLine(const char* list, bool required,
                                   const std::function<InstallResult(const std::string&, uint32_t)>& handler);
// Targets are checked against the build folder they are joined to.
InstallResult ReadPatchListFiles(bool perLocale, int expansionCount, PatchFileMap& files, HDFileMap& hdFiles,
                                 TestFileMap& testFiles, UninstallFolderFiles& uninstallFolderFiles,
                                 const std::string& buildFolder);
InstallResult ReadDeleteList(DeleteSet& deleteSet, const std::string& buildFolder);
// True and the progress text (escaped) when the extension differs from the
// previous one, which it then becomes.
bool MeaningOfExtension(std::string& previousExtension, const std::string& extension,
                        const std::string& destinationName, std::string* message);
// ERROR "Invalid path ..." naming the list and its line unless the target
// stays inside the folder it is joined to: not rooted, no ':', '{' or ".."
// part, no part the script's paths refuse (a device name, a part ending in
// a dot or a blank), and short enough; with namesFile, also unless its last
// part names a file (is neither empty nor ".").
InstallResult CheckPatchTarget(const std::string& target, const std::string& folder, const char* list, uint32_t line,
                               const char* method, bool namesFile = false);
// ERROR naming the list and its line unless the text is XML text (tab, line
// ends, no other control byte, well-formed UTF-8): the script holds it.
InstallResult CheckPatchText(const std::string& text, const char* list, uint32_t line, const char* method);

// ---- Installed locales --------------------------------------------------------------------
constexpr int LocaleSlotCount = 13;
// The locale codes a list may name, "base" (every locale's) first.
extern const char* const LocaleCodeTable[LocaleSlotCount];
using LocaleList = std::vector<std::string>;  // used slots only, at most 13

int GetInstalledExpansionCount(const std::string& gameFolder);
InstallResult GetInstalledLocaleList(const std::string& gameFolder, LocaleList* list);
InstallResult GetLocaleList(LocaleList* list, const std::string& gameFolder, const PatchFileMap& files);

// ---- The archive survey -------------------------------------------------------------------
InstallResult FindSourceFiles(const std::string& gameFolder, PatchFileMap& files, int patchIndex, bool universal,
                              bool* ownDataFolder);
InstallResult FindSourceFilesForLocale(const std::string& locale, const std::string& gameFolder, PatchFileMap& files,
                                       int patchIndex, bool skipPatchArchives, bool* ownDataFolder);
InstallResult ResolveFileSources(const std::string& locale, PatchFileMap& files, bool revertPass);
// The stored bytes of the five font files (of the one file) zeroed in the
// archive at the path, which lies below base and is written only when no
// link on the way leads elsewhere; false at the first that fails.
bool BlankFontFiles(const std::string& base, const std::string& archivePath);
bool BlankArchiveFile(const std::string& base, const std::string& archivePath, const char* name);
const char* PatchArchiveName(bool localeFree, int patchIndex, const std::string& locale);
InstallResult FindHDFilesInBackupZVK(const std::string& gameFolder, const std::string& backupPath,
                                     const std::string& locale, bool perLocale, bool* hasFiles, HDFileMap& hdFiles,
                                     TestFileMap& testFiles);
InstallResult ReadBackupArchiveFiles(const std::string& backupPath, const std::string& locale);

// ---- The script writer ----------------------------------------------------------------------
// A line of the script, formatted as FormatText formats but never cut: a
// value escaped for XML can be five or six times its length, and a cut line
// is no XML. The values are bounded (paths below MaxPatchPathLength, the
// patch version MaxPatchVersionLength), and so is the line.
std::string FormatLine(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

// The run's values the sections read and the writer they append to.
struct PatchScriptRun {
    std::string gameFolder;
    std::string uninstallFolder;
    PatchCommand command;
    std::string buildFolder;
    bool perLocale = false;
    LocaleList locales;
    bool hasFiles[LocaleSlotCount] = {};
    PatchFileMap files;
    HDFileMap hdFiles;
    TestFileMap testFiles;
    UninstallFolderFiles uninstallFolderFiles;
    DeleteSet deleteSet;
    InstallResult result;
    LineWriter writer;

    // Writes the line and merges its result.
    void Line(const std::string& text);
    // A heading block: a rule of 72 '=', the title, the rule, each a comment
    // indented so.
    void Heading(int indent, const std::string& title);
    // The check points: true when the run goes on.
    bool Check() const { return !result.IsFailure(); }
};
// "Data\<l>\backup-<l>.ZVK" or "Data\backup.ZVK".
std::string BackupArchiveName(const PatchScriptRun& run, const std::string& locale);
// The start tag that opens, on channel 0, a game archive the survey named
// relative to the game folder. Under "target" the name stays as it is
// unless it leaves the game folder ("..\Data\...", the data the game keeps
// beside its folder): no script path leaves its location, so that archive,
// like every one under "root", is named by its full path, ".." resolved.
std::string GameArchiveTag(const PatchScriptRun& run, bool underTarget, const std::string& name);
// The PublicKey symbol's text: the archive library's strong key.
std::string FormatPublicKeyText();
// Sections 5 and 6 (files on disk, backup archives) and 7 (patch archives).
void WriteDiskFileSections(PatchScriptRun& run);
void WritePatchArchiveSection(PatchScriptRun& run);

}  // namespace Vardmoor
