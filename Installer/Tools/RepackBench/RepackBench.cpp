// repack-bench: one repack of files on the disk into a file output, as an
// install runs it, timed inside the program (QueryPerformanceCounter) so
// Wine's start-up is not counted.
//
//   repack-bench copy <source folder> <name> <target folder>
//   repack-bench patch <source folder> <old name> <patch name> <target folder> <name>
//   repack-bench nothing
//
// The output is registered at pass 1 of a fresh conflict manager, its
// placeholder made, the converter run through a file target and the pass
// committed: copy is the plain repack, patch applies a PTC patch to the old
// file. Prints "seconds peak-KiB" (the peak working set) and exits 0 when
// the repack and the commit succeeded, 1 otherwise.
#include <windows.h>

#include <psapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "App/InstallerState.h"
#include "ConflictManager.h"
#include "ConflictResolution.h"
#include "Repack/Converter.h"
#include "Repack/RepackTargets.h"
#include "System/Process/Process.h"

using namespace Vardmoor;

namespace {

double Now()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return double(counter.QuadPart) / double(frequency.QuadPart);
}

unsigned long PeakKiB()
{
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    return (unsigned long)(memory.PeakWorkingSetSize / 1024);
}

std::string Folder(std::string path)
{
    if (!path.empty() && path.back() != '\\')
        path += '\\';
    return path;
}

bool Failed(const InstallResult& r, const char* step)
{
    if (!r.IsFailure())
        return false;
    std::fprintf(stderr, "%s: %s\n", step, r.message.c_str());
    return true;
}

int Repack(Converter& converter, const std::string& source, const std::string& input0, const std::string& input1,
           const std::string& target, const std::string& name)
{
    g_installerState.Reset();
    g_conflictManager.Reset();
    g_installerState.sourcePath = Folder(source);
    g_installerState.destination = g_installerState.targetPath = Folder(target);
    g_installerState.pass = 1;

    double start = Now();
    RepackTarget* output = FileTarget::Create(ConflictResolution(), nullptr, "");
    if (Failed(output->RegisterDestination(name), "register"))
        return 1;
    MessageList messages;
    // As the installer runs: the output takes its placeholder open.
    g_conflictManager.SetKeptPlaceholderLimit(KeptPlaceholderLimit());
    g_conflictManager.CreateAllObjects(messages);
    if (!messages.empty()) {
        std::fprintf(stderr, "placeholders: %s\n", messages[0].message.c_str());
        return 1;
    }
    if (Failed(output->Prepare(name), "prepare"))
        return 1;
    InstallResult r = converter.Repack(*output, input0, ChannelStack(), input1, ChannelStack(), name, "", 0xFFFFFFFF,
                                       true);
    r.Merge(output->ReleaseTarget());
    if (Failed(r, "repack"))
        return 1;
    if (!g_conflictManager.ResolveConflicts(messages)) {
        std::fprintf(stderr, "commit: %s\n", messages.empty() ? "failed" : messages[0].message.c_str());
        return 1;
    }
    std::printf("%.3f %lu\n", Now() - start, PeakKiB());
    return 0;
}

}  // namespace

int main()
{
    Utf8CommandLine line;
    std::vector<std::string> a(line.Arguments(), line.Arguments() + line.Count());
    if (a.size() == 2 && a[1] == "nothing") {
        std::printf("0.000 %lu\n", PeakKiB());
        return 0;
    }
    if (a.size() == 5 && a[1] == "copy") {
        PassthroughConverter copy;
        return Repack(copy, a[2], a[3], "", a[4], a[3]);
    }
    if (a.size() == 7 && a[1] == "patch") {
        PatchConverter patch;
        return Repack(patch, a[2], a[3], a[4], a[5], a[6]);
    }
    std::fprintf(stderr, "usage: repack-bench copy <source folder> <name> <target folder>\n"
                         "       repack-bench patch <source folder> <old> <patch> <target folder> <name>\n"
                         "       repack-bench nothing\n");
    return 2;
}
