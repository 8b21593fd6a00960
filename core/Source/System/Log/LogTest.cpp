// The log module against real files in the Wine prefix, under a fake clock
// that the whole test program uses (set before the first log use). Tests
// that need a fresh process run as gtest death-test children.
#include "System/Log/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "System/Thread/Thread.h"
#include "System/Time/Time.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::TestSupport;

namespace {

// 1700000000.1234 s after 1970 (2023-11-14 22:13:20.1234 UTC), as library time.
constexpr int64_t StartTime = (1700000000LL - 946684800LL) * 1000000000LL + 123400000LL;
// A day and 5.5678 s later.
constexpr int64_t LaterTime = (1700000000LL + 86400 + 5 - 946684800LL) * 1000000000LL + 567800000LL;

// Atomic because the flush thread and writer threads read the clock while a test changes it.
std::atomic<int64_t> g_fakeNow{StartTime};
std::atomic<uint32_t> g_fakeTicks{1000000};

int64_t FakeNow() { return g_fakeNow.load(); }
uint32_t FakeTicks() { return g_fakeTicks.load(); }
void AdvanceTicks(uint32_t milliseconds) { g_fakeTicks.fetch_add(milliseconds); }

// A namespace-scope object, so its constructor installs the clock before main runs the first test.
struct InstallFakeClock {
    InstallFakeClock() { Log::SetClock(FakeNow, FakeTicks); }
} g_installFakeClock;

std::string ComputerName()
{
    char name[256];
    return System::GetComputerName(name);
}

// An expected text TestData.sh made, with this machine's name in it.
std::string Expected(const char* name)
{
    // Replaces only the first marker, so a fixture with a second one would keep it unreplaced. A
    // fixture without a marker is returned as read.
    std::string text = ReadData(name);
    size_t at = text.find("@SYSTEM@");
    if (at != std::string::npos)
        text.replace(at, 8, ComputerName());
    return text;
}

// With the lock held, so the flush thread cannot sweep in the middle.
void WriteLockedF(int style, const std::string& name, const char* format, ...)
{
    // The caller must have taken Log::Lock. Passing the list on to WriteLocked also exercises the
    // same path that Write and Print use.
    va_list arguments;
    va_start(arguments, format);
    Log::WriteLocked(style, name.c_str(), format, arguments);
    va_end(arguments);
}

// Needs the log lock. The returned slot stays addressable after unlocking, but another write or a
// sweep may change what it holds.
const LogFileSlot* SlotOf(const std::string& name)
{
    for (int i = 0; i < Log::SlotCount; ++i) {
        const LogFileSlot* slot = Log::GetSlot(i);
        if (slot->name && name == slot->name)
            return slot;
    }
    return nullptr;
}

// Takes and releases the lock itself, so the flush thread can get in between two calls. It also
// answers false when logging has been shut down.
bool IsOpen(const std::string& name)
{
    if (!Log::Lock(0))
        return false;
    const LogFileSlot* slot = SlotOf(name);
    bool open = slot && slot->stream;
    Log::Unlock();
    return open;
}

// Lines sit in the stream's buffer until the file is closed, so tests call this before they read a
// file back.
void CloseAll()
{
    ASSERT_TRUE(Log::Lock(0));
    Log::CloseIdleFiles(true);
    Log::Unlock();
}

class LogTest : public testing::Test {
protected:
    // Only the time is reset. The ticks must keep growing: slots outlive a test, and a step back
    // would turn their unsigned ages into huge ones.
    void SetUp() override { g_fakeNow = StartTime; }
    // Runs before scratch_ is destroyed, so no log stream into the folder is still open at that
    // point.
    void TearDown() override { CloseAll(); }
    // Forward slashes, as writers pass their names.
    std::string Name(const std::string& file) const
    {
        std::string path = scratch_ / file;
        for (char& c : path)
            if (c == '\\')
                c = '/';
        return path;
    }
    std::string Path(const std::string& file) const { return scratch_ / file; }
    ScratchFolder scratch_{testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(LogTest, HeadersAndPrefixesMatchTheFixture)
{
    std::string name = Name("appended.log");
    Log::Write(0, name.c_str(), "first line\n");
    // The prefix shows the time without a date, so the next line is stamped 22:13:25.5678 although
    // it is a day later.
    g_fakeNow = LaterTime;
    Log::Write(0, name.c_str(), "second line: %d %d 0x%x \"%s\"\n", 42, -7, 31, "text");
    CloseAll();
    // Reopened in the same slot: appended, no header.
    Log::Write(0, name.c_str(), "third line after reopening\n");
    CloseAll();
    EXPECT_EQ(ReadBytes(Path("appended.log")), Expected("appended.log"));

    // Gone and made again later: the new-file header with the current date.
    ASSERT_TRUE(DeleteFileW(Wide(Path("appended.log")).c_str()));
    // The slot still has its start-header flag, and the probe for an existing file fails, so the
    // header is the new-file one, dated 2023-11-15.
    Log::Write(0, name.c_str(), "fourth line in a new file\n");
    CloseAll();
    EXPECT_EQ(ReadBytes(Path("appended.log")), Expected("recreated.log"));
}

TEST_F(LogTest, FreshProcessAppendingWritesTheStartHeaderFirst)
{
    std::string name = Name("existing.log");
    // On Windows gtest runs the child as a new process that enters this test body again, so the
    // child also writes this text before its log line.
    WriteBytes(Path("existing.log"), "old\r\n");
    // The child's lines reach the file through the module shutdown at exit.
    EXPECT_EXIT(
        {
            Log::Write(0, name.c_str(), "child line\n");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    // The start header goes in even though the file already existed: it marks the process's first
    // write, not the file's creation.
    EXPECT_EQ(ReadBytes(Path("existing.log")), "old\r\n" + Expected("start-header.txt") + "22:13:20.1234 child line\r\n");
}

TEST_F(LogTest, WritesAfterShutdownDoNothing)
{
    // The child exits with 0 only if Log::Lock refuses after the shutdown.
    std::string name = Name("shutdown.log");
    EXPECT_EXIT(
        {
            Log::Write(0, name.c_str(), "before\n");
            Log::Shutdown();
            Log::Write(0, name.c_str(), "after\n");
            Log::Print(name.c_str(), "after\n");
            std::exit(Log::Lock(0) ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
    // The first line is there because Shutdown closes the stream; both later writes returned
    // without opening anything.
    EXPECT_EQ(ReadBytes(Path("shutdown.log")), Expected("start-header.txt") + "22:13:20.1234 before\r\n");
}

TEST_F(LogTest, FirstUsesOnManyThreadsStartLoggingOnce)
{
    std::string name = Name("race.log");
    EXPECT_EXIT(
        {
            static std::string target;
            target = name;
            // A slow clock holds the first start open while the others arrive.
            Log::SetClock(
                [] {
                    // StartLogging reads the clock before it makes the lock, so this delay
                    // stretches the time in which a second start could slip in.
                    Sleep(20);
                    return StartTime;
                },
                FakeTicks);
            static HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            ThreadRecord* threads[8];
            for (ThreadRecord*& thread : threads)
                Thread::Create(
                    [](void*) -> uint32_t {
                        // The event is manual-reset, so one SetEvent releases all eight writers
                        // together. The event and the name are static because a lambda without
                        // captures can still reach them.
                        WaitForSingleObject(go, INFINITE);
                        Log::Write(0, target.c_str(), "line\n");
                        return 0;
                    },
                    nullptr, &thread, "writer", 0, 0);
            SetEvent(go);
            for (ThreadRecord* thread : threads) {
                // Each writer is released as well as waited for, so that the record count below is
                // left with the main thread and the flush thread.
                Thread::Wait(thread);
                Thread::Release(thread);
            }
            // The main thread and one flush thread.
            std::exit(Thread::CountRecords() == 2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    std::string text = ReadBytes(Path("race.log"));
    std::string line = "22:13:20.1234 line\r\n";
    // One header and eight whole lines: no writer lost its line or started a second time.
    EXPECT_EQ(text, Expected("start-header.txt") + line + line + line + line + line + line + line + line);
}

TEST_F(LogTest, TwoWritesShareOneSlotAndStream)
{
    std::string name = Name("shared.log");
    Log::Write(0, name.c_str(), "a\n");
    ASSERT_TRUE(Log::Lock(0));
    const LogFileSlot* first = SlotOf(name);
    FILE* stream = first ? first->stream : nullptr;
    Log::Unlock();
    ASSERT_NE(stream, nullptr);
    // The fake ticks stand still here, so the file has no age and a sweep between the two writes
    // would leave it open.
    Log::Write(0, name.c_str(), "b\n");
    ASSERT_TRUE(Log::Lock(0));
    int holders = 0;
    for (int i = 0; i < Log::SlotCount; ++i)
        holders += Log::GetSlot(i)->name && name == Log::GetSlot(i)->name;
    EXPECT_EQ(holders, 1);
    EXPECT_EQ(SlotOf(name)->stream, stream);
    Log::Unlock();
}

// Seventeen long names: the last takes the slot written longest ago, a
// closed slot is taken before an older open one, and the name pool is
// rebuilt on the way without losing a slot's texts.
TEST_F(LogTest, SlotsAreReusedOldestFirstAndThePoolKeepsTheirNames)
{
    std::vector<std::string> names;
    // Each file name is 174 characters, so name and path take at least 350 bytes per slot with
    // terminators. Twelve files already pass the 4096 bytes of the first pool.
    for (int i = 0; i < 18; ++i)
        names.push_back(Name(std::string(170, char('a' + i)) + ".log"));
    // Held to the end of the slot checks, so no sweep or other writer changes the slots in
    // between.
    ASSERT_TRUE(Log::Lock(1));
    for (int i = 0; i < 17; ++i) {
        // Gives every file its own write time, which makes "longest ago" a clear choice.
        AdvanceTicks(2);
        WriteLockedF(i == 5 ? 1 : 0, names[size_t(i)], "line %d\n", i);
    }
    // The seventeenth evicted the first, closing it.
    EXPECT_EQ(SlotOf(names[0]), nullptr);
    EXPECT_EQ(ReadBytes(Path(names[0].substr(names[0].rfind('/') + 1))), Expected("start-header.txt") +
                                                                             "22:13:20.1234 line 0\r\n");
    // Style 1 closes at every sweep; its slot is then taken before the
    // older open ones.
    AdvanceTicks(2);
    // File 5 has been open for 24 ticks, over style 1's limit of 1. The others are far below 30000
    // and stay open.
    Log::CloseIdleFiles(false);
    const LogFileSlot* closed = SlotOf(names[5]);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->stream, nullptr);
    WriteLockedF(0, names[17], "line 17\n");
    // The closed slot wins although file 1 was written earlier and is still open.
    EXPECT_EQ(SlotOf(names[17]), closed);
    EXPECT_NE(SlotOf(names[1]), nullptr);

    for (int i = 1; i < 18; ++i) {
        if (i == 5)
            continue;
        const LogFileSlot* slot = SlotOf(names[size_t(i)]);
        ASSERT_NE(slot, nullptr) << i;
        std::string path = names[size_t(i)];
        for (char& c : path)
            if (c == '/')
                c = '\\';
        // The names are absolute and hold no placeholders, so the path must be the name with
        // backslashes. A slot left pointing into a freed pool would show here.
        EXPECT_STREQ(slot->path, path.c_str()) << i;
    }
    Log::CloseIdleFiles(true);
    Log::Unlock();
    // A slot taken for another file writes that file's start header.
    std::string last = names[17].substr(names[17].rfind('/') + 1);
    // This slot had already written a header for file 5; the change of name cleared the flag.
    EXPECT_EQ(ReadBytes(Path(last)), Expected("start-header.txt") + "22:13:20.1234 line 17\r\n");
}

TEST_F(LogTest, OpenAndIdleLimitsCloseFilesAndReopenWithoutHeader)
{
    std::string name = Name("limits.log");
    ASSERT_TRUE(Log::Lock(0));
    // Writes fall at 0, 10, 20 and 30 s, and the last step brings the age to 40 s. The idle time
    // never passes 10 s, so only the open limit can close the file.
    for (int i = 0; i < 4; ++i) {
        WriteLockedF(0, name, "tick %d\n", i);
        AdvanceTicks(10000);
    }
    // Written 10 s ago but open for 40 s.
    Log::CloseIdleFiles(false);
    EXPECT_EQ(SlotOf(name)->stream, nullptr);
    // Reopening sets both times to now, so the next steps test the idle limit alone: 15000 and
    // 15001 are well under the open limit.
    WriteLockedF(0, name, "again\n");
    ASSERT_NE(SlotOf(name)->stream, nullptr);
    AdvanceTicks(15000);
    Log::CloseIdleFiles(false);
    EXPECT_NE(SlotOf(name)->stream, nullptr);  // 15 s idle is not more than 15 s
    AdvanceTicks(1);
    Log::CloseIdleFiles(false);
    EXPECT_EQ(SlotOf(name)->stream, nullptr);
    Log::Unlock();
    std::string prefix = "22:13:20.1234 ";
    EXPECT_EQ(ReadBytes(Path("limits.log")), Expected("start-header.txt") + prefix + "tick 0\r\n" + prefix +
                                                 "tick 1\r\n" + prefix + "tick 2\r\n" + prefix + "tick 3\r\n" +
                                                 prefix + "again\r\n");
}

TEST_F(LogTest, FlushThreadClosesAnIdleFile)
{
    std::string name = Name("idle.log");
    Log::Write(0, name.c_str(), "x\n");
    ASSERT_TRUE(IsOpen(name));
    // More than the idle limit of 15000 and more than the sweep interval of 5001, so the flush
    // thread needs no further tick to act.
    AdvanceTicks(15001);
    // Polls, because the sweep happens on the flush thread's own schedule.
    EXPECT_TRUE(WaitUntil([&] { return !IsOpen(name); }));
}

TEST_F(LogTest, DisabledStyleWritesNothingAndZeroStyleActsAsStyleZero)
{
    // A disabled style returns before a slot is chosen, so not even an empty file appears.
    Log::Write(3, Name("style3.log").c_str(), "hidden\n");
    EXPECT_FALSE(Exists(Path("style3.log")));
    // Style 9 grows the table to ten entries, and the zeroed entry takes mode, headers and limits
    // from style 0.
    Log::Write(9, Name("style9.log").c_str(), "shown %s\n", "here");
    CloseAll();
    EXPECT_EQ(ReadBytes(Path("style9.log")), Expected("start-header.txt") + "22:13:20.1234 shown here\r\n");

    // Style 0's flags reach every style.
    ASSERT_TRUE(Log::Lock(0));
    // Style 0 is shared by all tests in the process, so each flag is put back before the lock is
    // released.
    Log::GetStyle(0)->noTimestamp = 1;
    WriteLockedF(9, Name("bare.log"), "bare\n");
    Log::GetStyle(0)->noTimestamp = 0;
    Log::GetStyle(0)->disabled = 1;
    EXPECT_FALSE(Log::IsEnabled(9));
    WriteLockedF(9, Name("off.log"), "off\n");
    Log::GetStyle(0)->disabled = 0;
    Log::CloseIdleFiles(true);
    Log::Unlock();
    // Switching the stamps off removes the line prefix but leaves the header.
    EXPECT_EQ(ReadBytes(Path("bare.log")), Expected("start-header.txt") + "bare\r\n");
    EXPECT_FALSE(Exists(Path("off.log")));
    // A refused index takes no lock, so there is no Unlock to match it.
    EXPECT_FALSE(Log::Lock(-1));
}

TEST_F(LogTest, TimeStampedNameGoesToACreatedLogsFolder)
{
    ASSERT_TRUE(Log::Lock(6));
    std::string base = Name("");
    // The style stores the pointer, not a copy, so it is cleared below while the string is still
    // alive.
    Log::GetStyle(6)->baseFolder = base.c_str();
    WriteLockedF(6, "Logs/run-%T.log", "stamped\n");
    Log::GetStyle(6)->baseFolder = nullptr;
    Log::CloseIdleFiles(true);
    Log::Unlock();
    std::string stamp = ReadData("start-name.txt");
    // Drops the fixture's last character, which is not part of the stamp; the same is done in the
    // table test.
    stamp.resize(stamp.size() - 1);
    EXPECT_TRUE(IsFolder(Path("Logs")));
    EXPECT_EQ(ReadBytes(Path("Logs\\run-" + stamp + ".log")), Expected("start-header.txt") + "22:13:20.1234 stamped\r\n");
}

TEST_F(LogTest, BuildFileNameTable)
{
    // The same folder with forward slashes for the inputs and with backslashes for the expected
    // paths.
    std::string s = Name("");
    std::string w = Path("");
    std::string stamp = ReadData("start-name.txt"), day = ReadData("start-day.txt");
    stamp.resize(stamp.size() - 1);
    day.resize(day.size() - 1);
    // Longer than PathSize, so it is refused by its length before any folder is looked at.
    std::string longName = s + std::string(1100, 'x');
    // One row each for the choice of base folder, the placeholders and the limits. For example,
    // "p%%q%Yr%zs%T%" becomes "p%q231114rs231114-221320": %z vanishes with its letter and the last
    // '%' is dropped.
    struct Case {
        std::string name;
        int style;
        std::string base0, base7;  // "" for none
        bool ok;
        std::string expected;
    } cases[] = {
        {"x.log", 7, "", "", true, "x.log"},
        {"x.log", 7, "", s + "b/", true, w + "b\\x.log"},
        {"x.log", 0, s + "a/", s + "b/", true, w + "a\\x.log"},
        {"x.log", 7, s + "a/", "rel/", true, w + "a\\rel\\x.log"},
        {"x.log", 7, s + "a/", s + "c/", true, w + "c\\x.log"},
        {"x.log", 7, "rel0/", "rel/", true, "rel\\x.log"},
        {"x.log", 7, "rel0/", "", true, "rel0\\x.log"},
        {"x.log", 0, s + "g", "", true, w + "g\\x.log"},
        {s + "d/x.log", 7, s + "a/", "rel/", true, w + "d\\x.log"},
        {"sub/deeper/x.log", 7, s + "a/", "", true, w + "a\\sub\\deeper\\x.log"},
        {w + "e\\f.log", 0, "", "", true, w + "e\\f.log"},
        {s + "p%%q%Yr%zs%T%", 0, "", "", true, w + "p%q" + day + "rs" + stamp},
        {s + "%", 0, "", "", true, w},
        {longName, 0, "", "", false, ""},
        {"x.log", 0, std::string(600, 'b') + "/", "", false, ""},
    };
    ASSERT_TRUE(Log::Lock(7));
    for (const Case& c : cases) {
        // The styles point into the rows' own strings, so both are reset after the loop, before
        // the table goes away.
        Log::GetStyle(0)->baseFolder = c.base0.empty() ? nullptr : c.base0.c_str();
        Log::GetStyle(7)->baseFolder = c.base7.empty() ? nullptr : c.base7.c_str();
        char path[Log::PathSize];
        EXPECT_EQ(Log::BuildFileName(c.name.c_str(), c.style, path), c.ok) << c.name;
        // After a failure the buffer may hold part of a path, so it is compared only on success.
        if (c.ok) {
            EXPECT_EQ(std::string(path), c.expected) << c.name;
        }
    }
    Log::GetStyle(0)->baseFolder = nullptr;
    Log::GetStyle(7)->baseFolder = nullptr;
    Log::Unlock();
    // No file was opened in this test, so these folders come from BuildFileName itself.
    EXPECT_TRUE(IsFolder(Path("a\\sub\\deeper")));
    EXPECT_TRUE(IsFolder(Path("d")));
}

TEST_F(LogTest, NonAsciiFolderIsWrittenUnderItsOwnName)
{
    // The name as UTF-8 bytes, which the log must turn into a wide path before opening.
    std::string folder = "\xd0\xb6\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb";  // журнал
    std::string name = Name(folder + "/caf\xc3\xa9.log");
    Log::Write(0, name.c_str(), "bonjour\n");
    CloseAll();
    std::string expected = Expected("start-header.txt") + "22:13:20.1234 bonjour\r\n";
    EXPECT_EQ(ReadBytes(Path(folder + "\\caf\xc3\xa9.log")), expected);
    // Reads the file from the Linux side as well, which shows that the name on disk has these very
    // bytes and was not merely converted the same way twice.
    EXPECT_EQ(RunLinux("cat '" + UnixPath(Path(folder + "\\caf\xc3\xa9.log")) + "'"), expected);
}

TEST_F(LogTest, UnopenableFileLosesTheLineAndTheNextWriteTriesAgain)
{
    std::string name = Name("blocked.log");
    // A folder with the file's name makes the open fail.
    ASSERT_TRUE(CreateDirectoryW(Wide(Path("blocked.log")).c_str(), nullptr));
    Log::Write(0, name.c_str(), "lost\n");
    // The slot has taken the name but has no stream.
    EXPECT_FALSE(IsOpen(name));
    ASSERT_TRUE(RemoveDirectoryW(Wide(Path("blocked.log")).c_str()));
    Log::Write(0, name.c_str(), "kept\n");
    CloseAll();
    // The header comes with the first line that got through, since the failed open did not mark it
    // as written.
    EXPECT_EQ(ReadBytes(Path("blocked.log")), Expected("start-header.txt") + "22:13:20.1234 kept\r\n");
}

}  // namespace
