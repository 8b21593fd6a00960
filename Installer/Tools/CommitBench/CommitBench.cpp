// commit-bench: the conflict manager's commit over a real tree, timed inside
// the program (QueryPerformanceCounter) so Wine's start-up is not counted.
//
//   commit-bench <folder>
//
// The folder is the destination, as the installer's run state holds it, so
// the commit's link checks run as in an install. Every file below it is
// registered for replacement at pass 1, the placeholders are made and the
// commit moves every old file aside and every placeholder into place, then
// deletes the old files; each file must then be its (empty) placeholder,
// with nothing left at a working or trash name. Then the same again with
// the commit's last move failing, so that every move is undone, and the
// placeholders are deleted: each file must hold what it held before. Then
// the tree's files are installed new into an empty destination beside it
// (placeholders and commit timed). Last the floors, what any installer must
// do, with plain Win32 calls in a tree of the same shape: one move a file
// (a new file from its temporary name to its own), and for a replacement
// the old file moved aside, the new one moved in and the old one deleted.
// Prints one "name seconds" line per step, the file count and the peak
// working set. Exit code 0 when every run did what it should, 1 otherwise.
#include <windows.h>

#include <psapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "App/InstallerState.h"
#include "ConflictManager.h"
#include "System/File/File.h"

using namespace Vardmoor;

namespace {

struct Tree {
    std::vector<std::string> files, folders;  // below the top, in walk order
};

void List(const std::string& top, const std::string& below, Tree* tree)
{
    struct Found {
        std::vector<std::string> files, folders;
    } found;
    File::Enumerate((top + below).c_str(), &found, [](FileEntry* entry) {
        auto* f = static_cast<Found*>(entry->userArgument);
        (entry->isDirectory ? f->folders : f->files).push_back(entry->name);
        return true;
    }, false);
    for (const std::string& name : found.files)
        tree->files.push_back(below + "\\" + name);
    for (const std::string& name : found.folders) {
        tree->folders.push_back(below + "\\" + name);
        List(top, below + "\\" + name, tree);
    }
}

double Now()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return double(counter.QuadPart) / double(frequency.QuadPart);
}

// A layer that fails every move from one path: the move the commit makes last.
std::string g_failingSource;
bool FailingMove(FileLayer* layer, FileRequest* request)
{
    if (request->path && g_failingSource == request->path)
        return false;
    return FileStack::PassDown(layer, request);
}

// The retries give up at the first failure: the clock jumps past any budget.
uint64_t g_ticks = 0;
uint64_t JumpingTicks() { return g_ticks += 1000000; }
void NoSleep(uint32_t) {}

// Planned as an install plans: with what an ended run left finished first,
// each folder listed once.
bool Register(ConflictManager& manager, const std::string& top, const Tree& tree)
{
    bool ok = !manager.BeginRecovery(top).IsFailure();
    for (size_t i = 0; ok && i < tree.files.size(); ++i)
        ok = !manager.AddFile(1, top + tree.files[i], nullptr, ReplaceConflictResolution, false).IsFailure();
    manager.EndRecovery();
    return ok;
}

bool Placeholders(ConflictManager& manager)
{
    MessageList messages;
    manager.CreateAllObjects(messages);
    return messages.empty();
}

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());  // the bench's names are ASCII
}

int64_t SizeOf(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data))
        return -1;
    return int64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

// Every file of the tree at its name, of that size (-1: any), and nothing
// else in the tree's folders: no working or trash name left.
bool TreeIs(const std::string& top, const Tree& tree, const std::vector<int64_t>& sizes)
{
    for (size_t i = 0; i < tree.files.size(); ++i) {
        int64_t size = SizeOf(top + tree.files[i]);
        if (size < 0 || (sizes[i] >= 0 && size != sizes[i]))
            return false;
    }
    Tree found;
    List(top, "", &found);
    return found.files.size() == tree.files.size() && found.folders.size() == tree.folders.size();
}

bool Floors(const std::string& top, const Tree& tree, double* moves, double* replacements)
{
    bool ok = CreateDirectoryW(Wide(top).c_str(), nullptr) != 0;
    for (const std::string& folder : tree.folders)
        ok = ok && CreateDirectoryW(Wide(top + folder).c_str(), nullptr);
    auto make = [&](const std::string& path) {
        HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        return file != INVALID_HANDLE_VALUE && CloseHandle(file);
    };
    for (const std::string& file : tree.files)
        ok = ok && make(top + file + ".temp");
    double t0 = Now();
    for (const std::string& file : tree.files)
        ok = ok && MoveFileW(Wide(top + file + ".temp").c_str(), Wide(top + file).c_str());
    double t1 = Now();
    for (const std::string& file : tree.files)
        ok = ok && make(top + file + ".temp");
    double t2 = Now();
    for (const std::string& file : tree.files) {
        std::wstring path = Wide(top + file);
        ok = ok && MoveFileW(path.c_str(), (path + L".Trash").c_str()) &&
             MoveFileW((path + L".temp").c_str(), path.c_str()) && DeleteFileW((path + L".Trash").c_str());
    }
    double t3 = Now();
    *moves = t1 - t0;
    *replacements = t3 - t2;
    return ok && TreeIs(top, tree, std::vector<int64_t>(tree.files.size(), 0));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::printf("usage: commit-bench <folder>\n");
        return 2;
    }
    std::string top = argv[1];
    Tree tree;
    List(top, "", &tree);
    bool ok = !tree.files.empty();
    std::vector<int64_t> before, empty(tree.files.size(), 0);
    for (const std::string& file : tree.files)
        before.push_back(SizeOf(top + file));
    std::printf("files %u\n", unsigned(tree.files.size()));

    ConflictManager manager;
    g_installerState.destination = top;
    double t0 = Now();
    ok = ok && Register(manager, top, tree);
    double t1 = Now();
    ok = ok && Placeholders(manager);
    double t2 = Now();
    MessageList messages;
    ok = ok && manager.ResolveConflicts(messages) && messages.empty();
    double t3 = Now();
    ok = ok && TreeIs(top, tree, empty);
    std::printf("register %.6f\nplaceholders %.6f\ncommit %.6f\n", t1 - t0, t2 - t1, t3 - t2);

    // The old bytes again, for the rollback to keep.
    for (size_t i = 0; i < tree.files.size() && ok; ++i) {
        HANDLE file = CreateFileW(Wide(top + tree.files[i]).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        std::string bytes(size_t(before[i]), 'x');
        DWORD done = 0;
        ok = file != INVALID_HANDLE_VALUE && WriteFile(file, bytes.data(), DWORD(bytes.size()), &done, nullptr) &&
             CloseHandle(file);
    }
    manager.Reset();
    SetRetryClock(JumpingTicks, NoSleep);
    ok = ok && Register(manager, top, tree);
    ok = ok && Placeholders(manager);
    // The walk goes down the keys: the last move puts the first file in place.
    g_failingSource = manager.GetWorkingPath(1, manager.GetObjects().find(top + tree.files.front())->first);
    static FileLayer failing = {};
    failing.identity = &failing;
    failing.operations[FileOp::Slot(FileOp::Move)] = FailingMove;
    FileStack::PushLayer(&failing);
    double t4 = Now();
    bool rolledBack = !manager.ResolveConflicts(messages);
    double t5 = Now();
    g_failingSource.clear();
    messages.clear();
    manager.UncreateAllObjects(messages);
    double t6 = Now();
    ok = ok && rolledBack && messages.empty() && TreeIs(top, tree, before);
    std::printf("rollback %.6f\nuncreate %.6f\n", t5 - t4, t6 - t5);

    // New files where nothing was.
    std::string fresh = top + "-new";
    manager.Reset();
    SetRetryClock(nullptr, nullptr);
    g_installerState.destination = fresh;
    ok = ok && CreateDirectoryW(Wide(fresh).c_str(), nullptr) && Register(manager, fresh, tree);
    double t7 = Now();
    ok = ok && Placeholders(manager);
    double t8 = Now();
    ok = ok && manager.ResolveConflicts(messages) && messages.empty();
    double t9 = Now();
    ok = ok && TreeIs(fresh, tree, empty);
    std::printf("new-placeholders %.6f\nnew-commit %.6f\n", t8 - t7, t9 - t8);

    double moves = 0, replacements = 0;
    ok = ok && Floors(top + "-floor", tree, &moves, &replacements);
    std::printf("floor-move %.6f\nfloor-replace %.6f\n", moves, replacements);

    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    std::printf("peak %u\n%s\n", unsigned(memory.PeakWorkingSetSize / 1024), ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
