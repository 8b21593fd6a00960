// commit-bench: the conflict manager's commit over a real tree, timed inside
// the program (QueryPerformanceCounter) so Wine's start-up is not counted.
//
//   commit-bench <folder>
//
// Every file below the folder is registered for replacement at pass 1, the
// placeholders are made and the commit moves every old file aside and every
// placeholder into place, then deletes the old files. Then the same again
// with the commit's last move failing, so that every move is undone, and the
// placeholders are deleted. Prints one "name seconds" line per step, the
// file count and the peak working set. Exit code 0 when both runs did what
// they should, 1 otherwise.
#include <windows.h>

#include <psapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ConflictManager.h"
#include "System/File/File.h"

using namespace Vardmoor;

namespace {

void ListFiles(const std::string& folder, std::vector<std::string>* files)
{
    struct Found {
        std::vector<std::string> files, folders;
    } found;
    File::Enumerate(folder.c_str(), &found, [](FileEntry* entry) {
        auto* f = static_cast<Found*>(entry->userArgument);
        (entry->isDirectory ? f->folders : f->files).push_back(entry->name);
        return true;
    }, false);
    for (const std::string& name : found.files)
        files->push_back(folder + "\\" + name);
    for (const std::string& name : found.folders)
        ListFiles(folder + "\\" + name, files);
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

bool Register(ConflictManager& manager, const std::vector<std::string>& files)
{
    for (const std::string& file : files)
        if (manager.AddFile(1, file, nullptr, ReplaceConflictResolution, false).IsFailure())
            return false;
    return true;
}

bool Placeholders(ConflictManager& manager)
{
    MessageList messages;
    manager.CreateAllObjects(messages);
    return messages.empty();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::printf("usage: commit-bench <folder>\n");
        return 2;
    }
    std::vector<std::string> files;
    ListFiles(argv[1], &files);
    bool ok = !files.empty();
    std::printf("files %u\n", unsigned(files.size()));

    ConflictManager manager;
    double t0 = Now();
    ok = ok && Register(manager, files);
    double t1 = Now();
    ok = ok && Placeholders(manager);
    double t2 = Now();
    MessageList messages;
    ok = ok && manager.ResolveConflicts(messages) && messages.empty();
    double t3 = Now();
    std::printf("register %.6f\nplaceholders %.6f\ncommit %.6f\n", t1 - t0, t2 - t1, t3 - t2);

    manager.Reset();
    SetRetryClock(JumpingTicks, NoSleep);
    ok = ok && Register(manager, files);
    ok = ok && Placeholders(manager);
    // The walk goes down the keys: the last move puts the first file in place.
    g_failingSource = manager.GetWorkingPath(1, manager.GetObjects().find(files.front())->first);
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
    ok = ok && rolledBack && messages.empty();
    std::printf("rollback %.6f\nuncreate %.6f\n", t5 - t4, t6 - t5);

    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    std::printf("peak %u\n%s\n", unsigned(memory.PeakWorkingSetSize / 1024), ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
