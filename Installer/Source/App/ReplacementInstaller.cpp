/*
 * Finds a newer installer filed on disk and launches it, or fetches one and files it for a later
 * start. The launch side picks the newest version folder, compares versions, checks each folder up
 * to the drive root and starts the executable. The download side copies its settings into
 * g_settings before the thread starts, then goes from a fetched URL through a new staging folder
 * and PrepatchRunner to a rename that gives the folder its version as name. That rename is where
 * the two sides meet, because the launch side searches for folders with such names. PrepatchRunner
 * does its work in its constructor, so its status is final once it exists.
 */
#include "App/ReplacementInstaller.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "App/DownloadFetchers.h"
#include "App/InstallLog.h"
#include "App/InstallerUtilities.h"
#include "InstallerStrings.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Repack/Extraction.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "System/Lock/Lock.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

namespace {

// Counts the terminating null, since it sizes the char buffers here: the longest path that fits
// has 259 characters.
constexpr size_t PathLimit = 260;
constexpr const char* ArchiveName = "replacement-installer.ZVK";
constexpr const char* ListName = "prepatch.lst";
constexpr const char* StagingPrefix = "Download-";
constexpr uint64_t DefaultMaxBytes = 512ull << 20;
constexpr uint32_t DefaultDeadline = 30 * 60 * 1000;
// Nothing in this system opens it; it tells the maker's other tools that a
// replacement is taking over.
constexpr const wchar_t* HandOverEventName = L"com.vardmoor.updater.IgnoreRunningInstallers";

bool (*g_pathCheck)(const std::string& path, TrustScope scope, std::string* why) = nullptr;
uint64_t g_maxBytes = 0;
uint32_t g_deadline = 0;

// What the download thread takes of the product table and the program,
// copied on the user-interface thread before the thread starts.
struct DownloadSettings {
    std::string productType;
    std::string urlFormat;  // empty without the symbol
    Version ownVersion;
};
// Filled by PrepareReplacementDownload before Thread::Start and read by the thread afterwards,
// which is why it has no lock.
DownloadSettings g_settings;
std::atomic<bool> g_downloadStarted{false};
// Guards g_url: FetchURL fills the string under this flag, and FetchReplacementInstallerURL reads
// it once RunOnce has returned.
OnceFlag g_urlFetched;
std::string g_url;

bool IsTrusted(const std::string& path, TrustScope scope, std::string* why)
{
    return (g_pathCheck ? g_pathCheck : IsTrustedPath)(path, scope, why);
}

std::string ProgramPath()
{
    char path[PathLimit] = "";
    System::GetProgramPath(path, sizeof path);
    return path;
}

// In backslash form, without a final separator; "" when unavailable.
std::string CommonDataFolder()
{
    char data[PathLimit] = "";
    if (!System::GetCommonAppDataPath(data, sizeof data))
        return "";
    std::string folder = ToBackslashes(data);
    // Text cut just before a backslash is later compared with this folder, so a final separator
    // would spoil the match. "C:\ProgramData\" becomes "C:\ProgramData", while the length test
    // leaves a bare root such as "C:\" whole.
    while (folder.size() > 3 && folder.back() == '\\')
        folder.pop_back();
    return folder;
}

std::string ProductType()
{
    return InstallerProductData.HasSymbol("ProductType") ? InstallerProductData.Substitute("{ProductType}") : "";
}

bool IsPlainFolderName(const std::string& name)
{
    // Windows drops dots and blanks at the end of a name, so "T." would land in the folder of "T".
    // The test for a final dot also refuses "." and "..".
    if (name.empty() || name.back() == '.' || name.back() == ' ')
        return false;
    // Taken as unsigned char so that the bytes of non-ASCII UTF-8 letters, negative in a signed
    // char, are not mistaken for control characters below 0x20.
    for (unsigned char c : name)
        if (c < 0x20 || std::string("\\/:*?\"<>|").find(char(c)) != std::string::npos)
            return false;
    return true;
}

std::string Join(const std::string& folder, const std::string& name)
{
    // A join that fails gives "", which MakeStagingFolder and FileReplacement test for before they
    // create or move a folder.
    char joined[PathLimit];
    return String::JoinPath(joined, sizeof joined, folder.c_str(), name.c_str()) ? joined : "";
}

std::string Trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    // Text of blanks alone gives "". For "\r\n ab \n" the first kept index is 3 and the last is 4,
    // so the length is 4 - 3 + 1 = 2 and "ab" remains.
    return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

void Notice(const std::string& text)
{
    std::fprintf(stderr, "Notice: %s\n", text.c_str());
    std::fflush(stderr);
}

// Refused candidates are told twice: in the install log, as the hand-over
// lines are, and on standard error, since a run's start clears the log.
void Refuse(const std::string& text)
{
    g_installLog.AddLine(text);
    Notice(text);
}

// The folders from "Vardmoor" down and the executable belong to the
// trusted accounts alone; the all-users data folder and its parents let
// nobody else take items away or change who may.
bool IsTrustedReplacement(const std::string& executable, std::string* why)
{
    std::string top = CommonDataFolder();
    // The assignment binds tighter than the comma, so this sets the reason and then returns false.
    // The same form is used below, and it needs a why that is not null.
    if (top.empty())
        return *why = "the all-users data folder is unavailable", false;
    std::string path = executable;
    for (;;) {
        if (!IsTrusted(path, TrustScope::Tree, why))
            return false;
        size_t cut = path.find_last_of('\\');
        if (cut == std::string::npos)
            return *why = "\"" + executable + "\" is not below the all-users data folder", false;
        path = path.substr(0, cut);
        // Compared after the cut and before the next check, so the data folder itself gets the
        // Parent check and not the stricter one for the tree.
        if (File::NamesEqual(path.c_str(), top.c_str()))
            break;
    }
    for (;;) {
        // Cutting "C:\ProgramData" leaves "C:", which Windows reads as the current folder of that
        // drive. The added backslash makes the check look at the root.
        std::string checked = path.size() == 2 && path[1] == ':' ? path + "\\" : path;
        if (!IsTrusted(checked, TrustScope::Parent, why))
            return false;
        size_t cut = path.find_last_of('\\');
        // No separator is left once path is "C:", and the root was checked just above, so the
        // climb has succeeded.
        if (cut == std::string::npos)
            return true;
        path = path.substr(0, cut);
    }
}

// "Vardmoor", "InstallerReplacements" and the type's folder: made
// protected, or found and trusted.
bool MakeReplacementsFolder(const std::string& typeFolder, std::string* why)
{
    std::string top = CommonDataFolder();
    // The length test keeps the substr below within the string. Skipping top.size() + 1 characters
    // relies on typeFolder having been built from this same data folder, as GetReplacementsFolder
    // does.
    if (top.empty() || typeFolder.size() <= top.size())
        return *why = "the all-users data folder is unavailable", false;
    std::string path = top;
    std::string rest = typeFolder.substr(top.size() + 1);
    // Works from the outermost folder inwards, so a parent is made or checked before its child.
    // With "Vardmoor\InstallerReplacements\T" the parts end at 8, 30 and 32; the last find gives
    // npos, which min turns into the size, and at = 33 then ends the loop.
    for (size_t at = 0; at <= rest.size();) {
        size_t end = std::min(rest.find('\\', at), rest.size());
        path += "\\" + rest.substr(at, end - at);
        at = end + 1;
        if (CreateProtectedFolder(path))
            continue;
        // The error code has to be read before another system call can replace it. A folder that
        // exists already was made by someone else, so it must pass the check below, which a folder
        // made just now skips.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return *why = FormatText("\"%s\" could not be made (error %lu)", path.c_str(), GetLastError()), false;
        if (!IsTrusted(path, TrustScope::Tree, why))
            return false;
    }
    return true;
}

struct StagingList {
    std::vector<std::string> folders;
};

bool CollectStaging(FileEntry* entry)
{
    // A link bearing the staging prefix is left alone, so the cleanup is not pointed at a folder
    // elsewhere.
    if (entry->isDirectory && !entry->isLink && StartsWith(entry->name, StagingPrefix))
        static_cast<StagingList*>(entry->userArgument)->folders.push_back(Join(entry->directory, entry->name));
    return true;
}

// What a download killed before it filed anything left behind.
void RemoveStagingFolders(const std::string& typeFolder)
{
    // Names are collected first and deleted after the listing has ended, so the folder does not
    // change while it is being walked.
    StagingList list;
    File::ListDirectory(typeFolder.c_str(), &list, CollectStaging, false);
    for (const std::string& folder : list.folders)
        File::DeleteTree(folder.c_str(), true);
}

std::string MakeStagingFolder(const std::string& typeFolder)
{
    // A name that is already taken makes the creation fail and a new random one is tried, such as
    // "Download-0001A2B3". An existing folder is not reused, so the staging folder starts out as
    // this process made it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string folder = Join(typeFolder, FormatText("%s%08X", StagingPrefix, unsigned(Random::Next())));
        if (!folder.empty() && CreateProtectedFolder(folder))
            return folder;
    }
    return "";
}

// Into the staging folder: the archive, its list, then the folder renamed
// to the unpacked executable's version. The reason when nothing was filed.
bool FileReplacement(const std::string& url, const std::string& staging, const std::string& typeFolder,
                     std::string* why)
{
    std::string archive = Join(staging, ArchiveName);
    FileFetchLimits limits = {g_maxBytes ? g_maxBytes : DefaultMaxBytes, g_deadline ? g_deadline : DefaultDeadline};
    if (!FetchURLFile(url, archive, limits))
        return *why = "\"" + url + "\" was not downloaded whole", false;
    // The constructor has walked the whole list by the time it returns. Extract and delete lines
    // take effect inside the staging folder, and execute lines are passed over, so filing starts
    // no program.
    PrepatchRunner runner(archive, PrepatchFlags::SkipExecute);
    if (runner.GetStatus() != PrepatchStatus::Done)
        return *why = FormatText("its list failed with status %d (%s)", runner.GetStatus(),
                                 runner.GetStatusText().c_str()),
               false;
    // Possible here because the runner has already closed the archive, which it had opened shared
    // for reading alone. The filed folder then does not carry the archive along.
    File::Delete(archive.c_str());
    Version version;
    // The folder's name comes from the unpacked executable itself, not from anything the URL or
    // the list says.
    if (!ReadFileVersionOrUnset(Join(staging, GetReplacementInstallerFileName()).c_str(), &version))
        return *why = "it holds no " + GetReplacementInstallerFileName() + " with a version", false;
    std::string filed = Join(typeFolder, version.ToString());
    // The rename comes last, so the version's name appears only on a folder whose executable is
    // unpacked and readable. A version filed earlier makes the move fail, and the caller then
    // removes the staging folder.
    if (filed.empty() || !File::Move(staging.c_str(), filed.c_str()))
        return *why = "version " + version.ToString() + " could not be filed (filed already?)", false;
    return true;
}

void FetchURL(void*)
{
    const std::string& format = g_settings.urlFormat;
    String::FormatClass classes[String::FormatMaxPositions + 1];
    int highest = 0;
    // The format comes from the product table, so its placeholders are matched against the three
    // arguments before Format uses them. Positions count from 1. "x/%s/%d/%s" passes and, for type
    // "T" and fourth part 42, gives "x/T/42/Win"; a fourth placeholder or another order leaves
    // g_url empty.
    if (format.empty() || !String::GetFormatClasses(format.c_str(), classes, &highest) || highest != 3 ||
        classes[1] != String::FormatClass::Text || classes[2] != String::FormatClass::Int32 ||
        classes[3] != String::FormatClass::Text)
        return;
    char url[String::FormatBufferSize];
    String::Format(url, sizeof url, format.c_str(), g_settings.productType.c_str(), g_settings.ownVersion.fourth, "Win");
    std::string text;
    FetchURLText(url, 5000, &text);
    g_url = Trimmed(text);
}

}  // namespace

std::string GetReplacementsFolder(const std::string& productType)
{
    std::string data = CommonDataFolder();
    if (!IsPlainFolderName(productType) || data.empty())
        return "";
    char folder[PathLimit];
    // A length of 259 or more is refused, so a path cut to fit the buffer is not taken for a whole
    // one.
    if (String::Format(folder, sizeof folder, "%s/Vardmoor/InstallerReplacements/%s", data.c_str(),
                       productType.c_str()) >= int(sizeof folder) - 1)
        return "";
    return ToBackslashes(folder);
}

std::string GetReplacementInstallerFileName()
{
    return "Installer.exe";
}

namespace {
struct NewestSearch {
    Version best;
    // The folder's name as found on disk, kept because the text of a version may be spelled
    // otherwise than ToString would write it, and the path must use the real name.
    std::string name;
};

bool ConsiderVersionFolder(FileEntry* entry)
{
    auto* search = static_cast<NewestSearch*>(entry->userArgument);
    Version version = Version::FromString(entry->name);
    if (entry->isDirectory && version.IsValid() && version.IsNewerThan(search->best)) {
        search->best = version;
        search->name = entry->name;
    }
    return true;
}
}  // namespace

std::string FindNewestReplacementInstaller(const std::string& productType)
{
    std::string folder = GetReplacementsFolder(productType);
    if (folder.empty() || !File::IsDirectory(folder.c_str()))
        return "";
    NewestSearch search;
    // A best version that is still unset means that no sub-folder had a usable version name.
    if (!File::ListDirectory(folder.c_str(), &search, ConsiderVersionFolder, false) || !search.best.IsValid())
        return "";
    std::string path = Join(Join(folder, search.name), GetReplacementInstallerFileName());
    return !path.empty() && File::GetFileKind(path.c_str()) != FileKind::Missing ? path : "";
}

Version GetOwnFileVersion()
{
    Version version;
    ReadFileVersionOrUnset(ProgramPath().c_str(), &version);
    return version;
}

bool LaunchNewerReplacementInstaller()
{
    std::string type = ProductType();
    std::string path = type.empty() ? "" : FindNewestReplacementInstaller(type);
    Version version;
    if (path.empty() || !ReadFileVersionOrUnset(path.c_str(), &version))
        return false;
    Version own = GetOwnFileVersion();
    if (version.IsOlderThan(own))
        return false;
    // Needed because equal versions are launched: a filed replacement finds itself when it starts,
    // and without this test it would launch itself again and again.
    if (IsSameFile(path, ProgramPath())) {
        Refuse(FormatText("Not launching replacement installer '%s': it is this program.", path.c_str()));
        return false;
    }
    std::string why;
    // The check is made at each launch, since the folders may have changed after the file was put
    // there.
    if (!IsTrustedReplacement(path, &why)) {
        Refuse(FormatText("Not launching replacement installer version '%s' at '%s': %s.", version.ToString().c_str(),
                          path.c_str(), why.c_str()));
        return false;
    }
    g_installLog.AddLine(
        FormatText("Launching replacement installer version '%s' at '%s'.", version.ToString().c_str(), path.c_str()));
    // Being static, the handle is not closed before the process ends, so the named event exists at
    // least that long. Failure to create it does not hold up the launch.
    static HANDLE handOver = CreateEventW(nullptr, FALSE, FALSE, HandOverEventName);
    (void)handOver;
    if (!LaunchProcess(path.c_str(), BuildReplacementCommandLine().c_str(), nullptr, nullptr)) {
        g_installLog.AddLine("Failed to launch replacement installer.");
        return false;
    }
    return true;
}

std::string BuildReplacementCommandLine()
{
    Utf8CommandLine line;
    // The line object outlives the call, which matters because Arguments hands out pointers that
    // the other overload reads.
    return BuildReplacementCommandLine(line.Count(), line.Arguments());
}

std::string BuildReplacementCommandLine(int count, const char* const* arguments)
{
    std::string joined;
    bool hasPath = false;
    for (int i = 1; i < count; ++i) {
        // The lower-case copy serves the comparison alone; the argument is passed on in its own
        // case. "--Path=D:\x" followed by "--quiet" gives "--Path=D:\x\n--quiet" with nothing
        // appended, while "--quiet" alone gets a second line with this program's path.
        std::string argument = RemoveChar(arguments[i], '"');
        std::string lower = MakeLowerCase(argument);
        // "--path VALUE" is the same option in popt's other form.
        hasPath = hasPath || StartsWith(lower, "--path=") || lower == "--path";
        joined += (joined.empty() ? "" : "\n") + argument;
    }
    std::string program = ProgramPath();
    if (!hasPath && !program.empty())
        joined += (joined.empty() ? "" : "\n") + ("--path=" + program);
    return joined;
}

bool PrepareReplacementDownload()
{
    // Exchange sets the flag and reads its old value in one step, so two callers cannot both go
    // on. The attempt is spent even when the result is false for want of a type or URL format.
    if (g_downloadStarted.exchange(true))
        return false;
    g_settings.productType = ProductType();
    if (InstallerProductData.HasSymbol("ReplacementInstallerURL"))
        g_settings.urlFormat = InstallerProductData.Substitute("{ReplacementInstallerURL}");
    g_settings.ownVersion = GetOwnFileVersion();
    return !g_settings.productType.empty() && !g_settings.urlFormat.empty();
}

void StartReplacementDownload()
{
    if (PrepareReplacementDownload())
        Thread::Start(DownloadReplacementInstaller, nullptr, "Replacement download");
}

std::string FetchReplacementInstallerURL()
{
    // Needs PrepareReplacementDownload first: a call before it finds an empty format, and the
    // empty address then stays for later callers too.
    RunOnce(g_urlFetched, FetchURL, nullptr);
    return g_url;
}

uint32_t DownloadReplacementInstaller(void*)
{
    // The address comes first, so that no folder is created when there is nothing to download.
    std::string url = FetchReplacementInstallerURL();
    std::string typeFolder = GetReplacementsFolder(g_settings.productType);
    if (url.empty() || typeFolder.empty())
        return 0;
    std::string why;
    if (!MakeReplacementsFolder(typeFolder, &why)) {
        Notice("no replacement installer is filed: " + why + ".");
        return 0;
    }
    // Must come before the new staging folder is made, because that one has the same prefix and
    // would be deleted with the leftovers.
    RemoveStagingFolders(typeFolder);
    std::string staging = MakeStagingFolder(typeFolder);
    if (staging.empty())
        return 0;
    if (FileReplacement(url, staging, typeFolder, &why))
        return 1;
    // The folder still has its staging name here, since the rename is the last step that can fail.
    // This removes the archive and whatever was unpacked.
    File::DeleteTree(staging.c_str(), true);
    Notice("the replacement installer was not filed: " + why + ".");
    return 0;
}

PrepatchRunner::PrepatchRunner(const std::string& archivePath, int flags) : archivePath_(archivePath), flags_(flags)
{
    Run();
}

void PrepatchRunner::Run()
{
    size_t cut = archivePath_.find_last_of("\\/");
    // Keeps the final separator, so a name can be appended directly: "C:\s\a.ZVK" gives "C:\s\". A
    // path without a separator gives "", which makes names relative to the current folder.
    folder_ = cut == std::string::npos ? "" : archivePath_.substr(0, cut + 1);
    if (folder_.size() >= PathLimit) {
        Fail(PrepatchStatus::NotOpened, archivePath_);
        return;
    }
    // One handle for the check, the list and every extract.
    IOUnit* unit = IOFileUnit::Create(nullptr, archivePath_.c_str(),
                                      FileOpen::Read | FileOpen::ShareRead | FileOpen::MustExist);
    // This function's own reference to the unit is dropped whether or not the archive opened;
    // after that the work goes through archive_ alone.
    bool opened = unit && TFileOpenArchiveOnIOUnit(unit, archivePath_.c_str(), 0, 0, &archive_);
    if (unit)
        IOUnit::Release(unit);
    if (!opened) {
        Fail(PrepatchStatus::NotOpened, archivePath_);
        return;
    }
    int result = TFileAuthenticateResult::None;
    uint8_t* list = nullptr;
    uint32_t size = 0;
    // The call can succeed and still report another result, so both are tested. They come before
    // the list is loaded, so no command is read from an archive that fails the check.
    if (!TFileAuthenticateArchiveEx(archive_, &result, nullptr, 0, nullptr, 0, nullptr) ||
        result != TFileAuthenticateResult::Authenticated) {
        Fail(PrepatchStatus::NotAuthenticated, archivePath_);
    } else if (!TFileLoadFile(ListName, archive_, &list, &size)) {
        Fail(PrepatchStatus::NoList, archivePath_);
    } else {
        const char* at = reinterpret_cast<const char*>(list);
        const char* end = at + size;
        // The commands' return values are not looked at: a failing one changes status_ through
        // Fail, and that ends the loop.
        while (status_ == PrepatchStatus::Running && at < end && *at != 0) {
            const char* line = at;
            // Testing at + 1 < end first keeps at[1] inside the list. For the 11 bytes of "extract
            // a\r\n" the scan stops at index 9, the text is "extract a", and the step of 2 lands
            // on the end.
            while (at + 1 < end && *at != 0 && !(at[0] == '\r' && at[1] == '\n'))
                ++at;
            if (at + 1 >= end || *at == 0)
                break;  // an unterminated last line is not run, and a NUL ends the list
            std::string text(line, at);
            at += 2;
            // The number given to substr is the length of the command word with its space: 8 for
            // "extract " and "execute ", 7 for "delete ".
            if (StartsWith(text, "extract "))
                Extract(text.substr(8));
            else if (StartsWith(text, "execute "))
                Execute(text.substr(8));
            else if (StartsWith(text, "delete "))
                Delete(text.substr(7));
        }
        // A status set by a failed command is kept. A list without any command also ends as Done.
        if (status_ == PrepatchStatus::Running) {
            status_ = PrepatchStatus::Done;
            statusText_.clear();
        }
    }
    // Reached from each branch above, so list may still be null when the check failed. Closing the
    // archive here lets FileReplacement delete it and rename its folder.
    TFileUnloadFile(list);
    TFileCloseArchive(archive_);
    archive_ = nullptr;
}

// Returns false so that a caller can record the failure and leave in one statement.
bool PrepatchRunner::Fail(int status, const std::string& text)
{
    status_ = status;
    statusText_ = text;
    return false;
}

std::string PrepatchRunner::Destination(const std::string& name, int failure)
{
    // Slashes are made uniform before the check, so it sees a single form: "a/b.txt" below "C:\s\"
    // becomes "C:\s\a\b.txt". The status text keeps the name as the list wrote it.
    std::string path = folder_ + name;
    std::replace(path.begin(), path.end(), '/', '\\');
    if (name.empty() || path.size() >= PathLimit || !StaysWhereItIsPut(path)) {
        Fail(failure, name);
        return "";
    }
    return path;
}

bool PrepatchRunner::Extract(const std::string& name)
{
    // The flag is tested before the name, so a skipped line cannot fail the walk, however bad its
    // name is; Execute and Delete do the same.
    if (flags_ & PrepatchFlags::SkipExtract)
        return true;
    std::string destination = Destination(name, PrepatchStatus::ExtractFailed);
    if (destination.empty())
        return false;
    // The lookup in the archive uses backslashes too, whichever separator the list has.
    std::string stored = name;
    std::replace(stored.begin(), stored.end(), '/', '\\');
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    // The whole entry is loaded before the disk is touched, so a name absent from the archive
    // leaves no folder or empty file behind.
    if (!TFileLoadFile(stored.c_str(), archive_, &bytes, &size))
        return Fail(PrepatchStatus::ExtractFailed, archivePath_);
    std::string folder = GetPathFolder(destination);
    FileHandle* file = nullptr;
    bool written = false;
    if (!File::IsDirectory(folder.c_str()) && !File::MakeDirectoryWith(folder.c_str(), true)) {
        Fail(PrepatchStatus::ExtractFailed, folder);
    } else if (!File::OpenWithoutLinks(folder_.c_str(), destination.c_str(), FileOpen::Write | FileOpen::Truncate,
                                       &file)) {
        Fail(PrepatchStatus::ExtractFailed, destination);
    } else {
        // Holds the bytes wanted going in and the bytes written coming out, so a short write
        // counts as failure. An entry of size 0 skips the write and leaves an empty file.
        uint32_t count = size;
        written = (size == 0 || (File::Write(file, bytes, &count) && count == size));
        // Close stands first so that it runs even after a failed write, and a failing close makes
        // the extract fail as well.
        written = File::Close(file) && written;
        if (!written)
            Fail(PrepatchStatus::ExtractFailed, destination);
    }
    TFileUnloadFile(bytes);
    return written;
}

bool PrepatchRunner::Execute(const std::string& name)
{
    if (flags_ & PrepatchFlags::SkipExecute)
        return true;
    std::string program = Destination(name, PrepatchStatus::ExecuteFailed);
    if (program.empty())
        return false;
    return LaunchProcess(program.c_str(), nullptr, nullptr, nullptr) || Fail(PrepatchStatus::ExecuteFailed, program);
}

bool PrepatchRunner::Delete(const std::string& name)
{
    if (flags_ & PrepatchFlags::SkipDelete)
        return true;
    std::string path = Destination(name, PrepatchStatus::DeleteFailed);
    if (path.empty())
        return false;
    // A missing file counts as deleted, so a list can name files that an earlier run has already
    // removed.
    if (File::GetFileKind(path.c_str()) == FileKind::Missing)
        return true;
    // Nothing is deleted through a link.
    if (File::DeleteWithoutLinks(folder_.c_str(), path.c_str()))
        return true;
    return Fail(PrepatchStatus::DeleteFailed, path);
}

void SetReplacementPathCheck(bool (*check)(const std::string& path, TrustScope scope, std::string* why))
{
    g_pathCheck = check;
}

void ForgetReplacementDownload()
{
    // Call this with no download thread running, as that thread uses g_settings and g_url without
    // a lock. Both parts of the once flag are reset so that FetchURL can run again, and
    // g_downloadStarted comes last because clearing it admits the next download.
    g_settings = DownloadSettings();
    g_url.clear();
    g_urlFetched.ready.store(0);
    g_urlFetched.counter = 0;
    g_downloadStarted.store(false);
}

void SetReplacementDownloadLimits(uint64_t maxBytes, uint32_t deadlineMilliseconds)
{
    // FileReplacement reads these plain globals when its fetch begins, so they have to be set
    // before the download starts.
    g_maxBytes = maxBytes;
    g_deadline = deadlineMilliseconds;
}

}  // namespace Vardmoor
