// The repair log: program folder + "Logs/Repair.log", under a fake clock
// so every byte of the file can be pinned.
#include "Packages/Repair/Repair.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "System/Log/Log.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::TestSupport;

namespace {

// 2023-11-14 22:13:20.1234 UTC as library time.
constexpr int64_t StartTime = (1700000000LL - 946684800LL) * 1000000000LL + 123400000LL;

int64_t FakeNow() { return StartTime; }
uint32_t FakeTicks() { return 5000; }

constexpr const wchar_t* RoleVariable = L"VARDMOOR_REPAIR_CHILD";
constexpr const char* LinesPart = "repair-log-lines";

// The first lines of a process come from several pool workers at once; then
// nothing while style 0 is disabled, and a line once it is enabled again.
void WriteLines()
{
    ThreadRecord* threads[4];
    for (ThreadRecord*& thread : threads)
        if (!Thread::Create(
                [](void*) -> uint32_t {
                    Repair::Log("Repairing streamed data by forcing it to re-download.  Offset=%lld length=%u.\n",
                                0x123456789LL, 4096u);
                    return 0;
                },
                nullptr, &thread, "worker", 0, 0))
            std::exit(2);
    for (ThreadRecord* thread : threads) {
        Thread::Wait(thread);
        Thread::Release(thread);
    }
    if (!Log::Lock(0))
        std::exit(3);
    Log::GetStyle(0)->disabled = 1;
    Log::Unlock();
    Repair::Log("hidden\n");
    if (!Log::Lock(0))
        std::exit(3);
    Log::GetStyle(0)->disabled = 0;
    Log::Unlock();
    Repair::Log("shown\n");
}

// A copy of this program run with the role writes one line and ends through
// the normal exit, whose module shutdown closes the log; this program run as
// the lines child writes the lines above first thing in its process.
struct Setup {
    Setup()
    {
        Log::SetClock(FakeNow, FakeTicks);
        wchar_t role[16];
        if (GetEnvironmentVariableW(RoleVariable, role, 16)) {
            Repair::Log("from the copy %d\n", 7);
            std::exit(0);
        }
        if (IsChild(LinesPart)) {
            WriteLines();
            std::exit(0);
        }
    }
} g_setup;

std::string StartHeader()
{
    char name[256];
    System::GetComputerName(name);
    return std::string("\r\n#-----------------------------------------------------------\r\n"
                       "# System started at 2023-11-14 22:13:20.1234\r\n# system: ") +
           name + "\r\n#-----------------------------------------------------------\r\n";
}

std::string ProgramFolder()
{
    std::string path = ProgramPath();
    return path.substr(0, path.rfind('\\') + 1);
}

void CloseLogs()
{
    ASSERT_TRUE(Log::Lock(0));
    Log::CloseIdleFiles(true);
    Log::Unlock();
}

TEST(RepairLog, LinesGoToTheProgramFoldersRepairLog)
{
    // In a child: this process may have logged already, and only a
    // process's first log file starts with "System started".
    std::string path = ProgramFolder() + "Logs\\Repair.log";
    CloseLogs();
    DeleteFileW(Wide(path).c_str());
    ChildOutcome child = RunChild(LinesPart);
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exitCode, 0u) << child.errorText;
    std::string line = "22:13:20.1234 Repairing streamed data by forcing it to re-download.  Offset=4886718345 length=4096.\r\n";
    EXPECT_EQ(ReadBytes(path), StartHeader() + line + line + line + line + "22:13:20.1234 shown\r\n");
    DeleteFileW(Wide(path).c_str());
}

// A copy of this program in the folder writes its one line; its exit code.
DWORD RunCopyIn(const std::string& folder)
{
    std::string copy = folder + "repair_copy.exe";
    if (!CopyFileW(Wide(ProgramPath()).c_str(), Wide(copy).c_str(), FALSE))
        return 99;
    SetEnvironmentVariableW(RoleVariable, L"1");
    std::wstring commandLine = L"\"" + Wide(copy) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessW(Wide(copy).c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                  &startup, &process);
    SetEnvironmentVariableW(RoleVariable, nullptr);
    if (!started)
        return 98;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

TEST(RepairLog, ProgramFolderWithNonAsciiLettersKeepsItsLog)
{
    ScratchFolder scratch("repair");
    std::string folder = scratch / "\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb3\xd1\x80\xd0\xb0\xd0\xbc\xd0\xbc\xd0\xb0 \xc3\xa9\\";  // Программа é
    ASSERT_TRUE(CreateDirectoryW(Wide(folder).c_str(), nullptr));
    EXPECT_EQ(RunCopyIn(folder), 0u);

    std::string expected = StartHeader() + "22:13:20.1234 from the copy 7\r\n";
    EXPECT_EQ(ReadBytes(folder + "Logs\\Repair.log"), expected);
    // The Linux side sees the same name and bytes.
    EXPECT_EQ(RunLinux("cat '" + UnixPath(folder) + "Logs/Repair.log'"), expected);
}

TEST(RepairLog, TheLogIsNeverReachedThroughALink)
{
    // Made on the Linux side: "Logs" a folder link (a reparse point to
    // Wine), the log a dangling file link, the log a file link to a victim.
    ScratchFolder outside("repairlog-outside");
    ASSERT_TRUE(WriteBytes(outside / "victim", "victim"));
    struct Case {
        const char* name;
        const char* links;  // shell in the copy's folder; OUT is the outside folder
    } cases[] = {
        {"folderlink", "ln -s \"$OUT\" Logs"},
        {"dangling", "mkdir Logs && ln -s \"$OUT/made.log\" Logs/Repair.log"},
        {"filelink", "mkdir Logs && ln -s \"$OUT/victim\" Logs/Repair.log"},
    };
    for (const Case& c : cases) {
        ScratchFolder scratch((std::string("repairlog-") + c.name).c_str());
        ASSERT_EQ(RunLinux("cd " + Quoted(scratch.Path()) + " && OUT=" + Quoted(outside.Path()) + " && " + c.links +
                           " && echo ok"),
                  "ok\n")
            << c.name;
        EXPECT_EQ(RunCopyIn(scratch.Path()), 0u) << c.name;
    }
    EXPECT_EQ(RunLinux("cd " + Quoted(outside.Path()) + " && ls && cat victim"), "victim\nvictim");
}

TEST(RepairLog, ALogPastItsLimitStartsAnew)
{
    ScratchFolder scratch("repairlog-limit");
    MakeFolders(scratch / "Logs\\");
    ASSERT_TRUE(WriteBytes(scratch / "Logs\\Repair.log", std::string(size_t(4) << 20, 'x')));
    EXPECT_EQ(RunCopyIn(scratch.Path()), 0u);
    std::string log = ReadBytes(scratch / "Logs\\Repair.log");
    EXPECT_EQ(log.rfind("22:13:20.1234 Repair log started anew: it had reached ", 0), 0u) << log.substr(0, 200);
    std::string line = "22:13:20.1234 from the copy 7\r\n";
    EXPECT_EQ(log.substr(log.size() - line.size()), line);
    EXPECT_LT(log.size(), 200u);
}

}  // namespace
