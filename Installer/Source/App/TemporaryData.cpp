#include "App/TemporaryData.h"

#include <windows.h>

#include <cstring>
#include <map>
#include <vector>

#include "App/InstallerUtilities.h"
#include "InstallerStrings.h"
#include "System/File/File.h"
#include "System/Time/Time.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

namespace {

std::string SystemTemporaryFolder()
{
    wchar_t wide[261];
    DWORD length = GetTempPathW(261, wide);
    if (length == 0 || length > 260)
        return "";
    return WideStringToUTF8(std::wstring(wide, length));
}

uint64_t SystemTicks() { return Time::GetTickMicroseconds(); }

std::string (*g_query)() = SystemTemporaryFolder;
uint64_t (*g_ticks)() = SystemTicks;
void (*g_made)(const std::string&) = nullptr;

constexpr int NameAttempts = 16;

// Held open, without sharing deletion, for the life of the run: a folder
// whose lock can be deleted belongs to a run that no longer runs.
const char* const LockName = "Running.lock";
// By folder, folded: a test makes more than one.
std::map<std::string, HANDLE>& Locks()
{
    static std::map<std::string, HANDLE> locks;
    return locks;
}

bool HoldLock(const std::string& folder)
{
    HANDLE lock = CreateFileW(UTF8StringToWide(folder + LockName).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock == INVALID_HANDLE_VALUE)
        return false;
    Locks()[MakeLowerCase(folder)] = lock;
    return true;
}

void ReleaseLock(const std::string& folder)
{
    auto found = Locks().find(MakeLowerCase(folder));
    if (found == Locks().end())
        return;
    CloseHandle(found->second);
    Locks().erase(found);
}

bool ListEndedRun(FileEntry* entry)
{
    static const char prefix[] = "Vardmoor Installer Temporary Data - ";
    if (!entry->isDirectory || entry->isLink || strncmp(entry->name, prefix, sizeof prefix - 1) != 0)
        return true;
    std::string folder = EnsureTrailingChar(std::string(entry->directory), '\\') + entry->name + "\\";
    // This process's own are not ended.
    if (!Locks().count(MakeLowerCase(folder)))
        static_cast<std::vector<std::string>*>(entry->userArgument)->push_back(folder);
    return true;
}

}  // namespace

std::vector<std::string> RemoveEndedRunsTemporaryData()
{
    std::vector<std::string> removed;
    std::string system = StripTrailingSeparators(g_query());
    if (system.empty())
        return removed;
    std::vector<std::string> folders;
    File::Enumerate(system.c_str(), &folders, ListEndedRun, false);
    for (const std::string& folder : folders) {
        // Ended only when its lock can be had, and held from then until
        // its folder is gone: a run that is starting there cannot take it
        // meanwhile, and makes its folder under another name.
        const std::string lock = folder + LockName;
        FileHandle* held = nullptr;
        if (!File::OpenWithoutLinks(system.c_str(), lock.c_str(), FileOpen::Write | FileOpen::MustExist, &held) &&
            !File::OpenWithoutLinks(system.c_str(), lock.c_str(), FileOpen::Write | FileOpen::CreateNew, &held))
            continue;
        const std::string tree = StripTrailingSeparators(folder);
        ItemOutcome outcome = File::DeleteTreeBelow(system.c_str(), nullptr, tree.c_str(), LockName);
        File::Close(held);
        if (outcome == ItemOutcome::done)
            outcome = File::DeleteTreeBelow(system.c_str(), nullptr, tree.c_str());
        if (outcome == ItemOutcome::done)
            removed.push_back(folder);
        // A link on the way: nothing further is deleted.
        if (outcome == ItemOutcome::elsewhere)
            break;
    }
    return removed;
}

void SetTemporaryFolderQuery(std::string (*query)()) { g_query = query ? query : SystemTemporaryFolder; }
void SetTemporaryDataTicks(uint64_t (*ticks)()) { g_ticks = ticks ? ticks : SystemTicks; }
void SetTemporaryDataFolderMade(void (*made)(const std::string& folder)) { g_made = made; }

void CreateTemporaryDataFolder(TemporaryDataFolder* folder)
{
    *folder = TemporaryDataFolder();
    std::string system = g_query();
    if (system.empty())
        return;
    system = EnsureTrailingChar(system, '\\');
    folder->systemFolder = system;
    uint32_t tick = uint32_t(g_ticks());
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        std::string path = FormatText("%sVardmoor Installer Temporary Data - %08x\\", system.c_str(), tick + attempt);
        if (File::GetFileKind(path.c_str()) != FileKind::Missing)
            continue;
        // Made here or not at all: a folder that appears between the look
        // and the creation is someone else's.
        std::wstring wide = UTF8StringToWide(path);
        if (CreateDirectoryW(wide.c_str(), nullptr)) {
            if (g_made)
                g_made(path);
            // Until its lock is held the new folder looks like an ended
            // run's, and another run starting now may remove it: then the
            // lock cannot be made there, and a folder without one would be
            // taken away later, so the next name is tried.
            if (HoldLock(path)) {
                folder->path = path;
                folder->created = true;
                return;
            }
            RemoveDirectoryW(wide.c_str());
            continue;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return;
    }
}

namespace {
bool g_folderAsked = false;
}

const TemporaryDataFolder& GetTemporaryDataFolder()
{
    g_folderAsked = true;
    // The first call comes from start-up on the user-interface thread.
    static TemporaryDataFolder folder = [] {
        TemporaryDataFolder made;
        CreateTemporaryDataFolder(&made);
        return made;
    }();
    return folder;
}

void RemoveTemporaryDataFolder(const TemporaryDataFolder& folder)
{
    if (!folder.created || folder.path.empty() || folder.systemFolder.empty() ||
        !File::IsAbsolutePath(folder.path.c_str()) || !IsPathInFolder(folder.path, folder.systemFolder, true))
        return;
    ReleaseLock(folder.path);
    File::DeleteTreeBelow(folder.systemFolder.c_str(), nullptr, folder.path.c_str());
}

void RemoveTemporaryDataFolder()
{
    // Never asked for, it was never made.
    if (g_folderAsked)
        RemoveTemporaryDataFolder(GetTemporaryDataFolder());
}

}  // namespace Vardmoor
