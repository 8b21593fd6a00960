// Process and host utilities with real child processes: the test program
// started again in a child role (chosen by an environment variable, played
// from a static initialiser, so the child never reaches the tests), and a
// copy of it marked as a GUI program where a child must become idle.
#include "System/Process/Process.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::TestSupport;

namespace {

// Role sets both variables in this process and PlayChild reads them in the child, which inherits
// the environment because LaunchProcess passes none of its own.
constexpr const wchar_t* RoleVariable = L"VARDMOOR_PROCESS_CHILD";
constexpr const wchar_t* OutVariable = L"VARDMOOR_PROCESS_OUT";

// An unset variable and one that does not fit both read as empty: for a short buffer the system
// returns the size it needs, which is 1024 or more here.
std::string Variable(const wchar_t* name)
{
    wchar_t value[1024];
    DWORD n = GetEnvironmentVariableW(name, value, 1024);
    return n && n < 1024 ? Narrow(value) : "";
}

// ---- The child roles --------------------------------------------------------------
// argv: writes the arguments as this library reads them (U) and as the C
// runtime's own parser reads them (M), one per line, to the out file.
// idle: waits for messages once (so it counts as idle for input), then ends.
// wait: stays away from its message queue until the named event in the out
// variable is set (a minute at most), then ends.
void PlayChild()
{
    std::string role = Variable(RoleVariable);
    // No role means the ordinary test run, which goes on to the tests.
    if (role.empty())
        return;
    std::string out = Variable(OutVariable);
    if (role == "argv") {
        std::string text;
        Utf8CommandLine line;
        for (int i = 0; i < line.Count(); ++i)
            text += std::string("U:") + line[i] + "\n";
        for (int i = 0; i < __argc; ++i)
            text += std::string("M:") + __argv[i] + "\n";
        // Written under another name and then renamed, so that a parent waiting for the out file
        // to exist cannot read it half written.
        WriteBytes(out + ".tmp", text);
        MoveFileW(Wide(out + ".tmp").c_str(), Wide(out).c_str());
    } else if (role == "idle") {
        MSG message;
        // The look gives the thread a message queue, and the wait on the empty queue is what
        // WaitForInputIdle in the parent reports as idle. The 300 ms keep the child alive for a
        // moment after that.
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 300, QS_ALLINPUT);
    } else if (role == "wait") {
        // In this role the out variable carries the event's name, not a path. When the event
        // cannot be opened the child ends at once.
        HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, Wide(out).c_str());
        if (stop)
            WaitForSingleObject(stop, 60000);
    }
    // Ends the process inside static initialisation, for an unknown role too.
    ExitProcess(0);
}

struct ChildRole {
    ChildRole() { PlayChild(); }
} g_childRole;

// Sets the child's role for the launches made in its lifetime.
class Role {
public:
    // A child gets its copy of the environment when it is created, so a Role need only live across
    // the launch call. The destructor removes the variables rather than restoring earlier values,
    // so Roles must not be nested.
    Role(const char* role, const std::string& out)
    {
        SetEnvironmentVariableW(RoleVariable, Wide(role).c_str());
        SetEnvironmentVariableW(OutVariable, Wide(out).c_str());
    }
    ~Role()
    {
        SetEnvironmentVariableW(RoleVariable, nullptr);
        SetEnvironmentVariableW(OutVariable, nullptr);
    }
};

// A copy of this program whose header says GUI: only such a child gets
// idle for input.
std::string MakeGuiCopy(const std::string& path)
{
    if (!CopyFileW(Wide(ProgramPath()).c_str(), Wide(path).c_str(), FALSE))
        return "";
    std::string image = ReadBytes(path);
    uint32_t header = 0;
    memcpy(&header, image.data() + 0x3C, 4);
    // Signature, file header, then the subsystem field of the optional header.
    size_t subsystem = header + 4 + 20 + 68;
    // The field is two bytes, low byte first, hence the zero in the second. With a header at 256
    // it lies at 256 + 4 + 20 + 68 = 348.
    image[subsystem] = IMAGE_SUBSYSTEM_WINDOWS_GUI;
    image[subsystem + 1] = 0;
    WriteBytes(path, image);
    return path;
}

// Dispatches this thread's messages until the condition holds.
template <typename Condition>
bool PumpUntil(Condition condition, DWORD bound = 30000)
{
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x100 is
    // 0x200, or 512 ms.
    DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > bound)
            return false;
        // The 50 ms limit lets a condition that changes without any message be noticed too.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG message;
        // The launch timer has no window, so its messages arrive in the thread's queue and
        // DispatchMessageW calls CheckLaunchedProcesses. Without this loop no completion callback
        // would run.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
    }
    return true;
}

// Picks the lines that start with the tag and returns them without it. The tag must be two
// characters long and the text must end with '\n', as PlayChild writes it; an argument holding a
// '\n' would be split.
std::vector<std::string> Lines(const std::string& text, const char* tag)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        if (line.compare(0, 2, tag) == 0)
            lines.push_back(line.substr(2));
        at = end + 1;
    }
    return lines;
}

class ProcessTest : public testing::Test {
protected:
    ScratchFolder scratch_{testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// ---- Command line ------------------------------------------------------------------

struct ArgumentCase {
    const char* text;
    // What the child should read after argument 0.
    std::vector<std::string> arguments;
    const char* commandLine;  // after the quoted path; null: not pinned
};

// Two tests share the table: one compares the built text, the other has a real child parse it. In
// the "q r" case two backslashes stand before a quote, so 2 * 2 + 1 = 5 are written and then the
// quote. "trail\" has no blank, stays unquoted and keeps its single backslash, while the share
// path is quoted and its last backslash is doubled to protect the closing quote.
const ArgumentCase ArgumentCases[] = {
    {"a b\nc", {"a b", "c"}, " \"a b\" c"},
    {"--path=C:\\Program Files\\X\\\nnext", {"--path=C:\\Program Files\\X\\", "next"},
     " \"--path=C:\\Program Files\\X\\\\\" next"},
    {"say \"hi\"", {"say \"hi\""}, " \"say \\\"hi\\\"\""},
    {"a\"b", {"a\"b"}, " a\\\"b"},
    {"tab\there", {"tab\there"}, " \"tab\there\""},
    {"\nx", {"", "x"}, " \"\" x"},
    {"\n", {""}, " \"\""},
    {"x\n\n\ny\n\n", {"x", "y"}, " x y"},
    {"C:\\dir\\\\\"q r", {"C:\\dir\\\\\"q r"}, " \"C:\\dir\\\\\\\\\\\"q r\""},
    {"trail\\", {"trail\\"}, " trail\\"},
    {"\\\\server\\my share\\", {"\\\\server\\my share\\"}, " \"\\\\server\\my share\\\\\""},
    {"mid\\\\dle", {"mid\\\\dle"}, " mid\\\\dle"},
    {"", {}, ""},
    {nullptr, {}, ""},
};

TEST_F(ProcessTest, CommandLineQuotesAndEscapes)
{
    for (const ArgumentCase& c : ArgumentCases) {
        std::vector<char> line;
        BuildCommandLine("C:\\Program Files\\App\\app.exe", c.text, &line);
        // BuildCommandLine ends the line with a zero, so data() can be read as a C string.
        EXPECT_EQ(std::string(line.data()), std::string("\"C:\\Program Files\\App\\app.exe\"") + c.commandLine)
            << (c.text ? c.text : "(null)");
    }
}

// The split is the shell's, which is the oracle here: quotes, backslashes,
// blanks and the program name's own rule.
TEST_F(ProcessTest, CommandLineSplitsAsTheShellDoes)
{
    // The odd ones are deliberate. Leading blanks give an empty program name, and prog becomes
    // argument 1. In p"q r" s the unquoted program name ends at the first blank, leaving p"q and
    // then one argument, r s. In "a ""b" c the doubled quote adds a literal quote and closes, the
    // next quote opens again, and the result is the single argument a "b c.
    const wchar_t* lines[] = {
        L"prog a b", L"\"C:\\Program Files\\x.exe\" a", L"\"a b\"c d", L"p\"q r\" s", L"\"prog\"x y",
        L"  prog a", L"prog\ta\t\tb ", L"prog \"\" x", L"prog \"unterminated a", L"prog \"a \"\"b\" c",
        L"prog \"a\"\"\" b", L"prog \"\"\"\" x", L"prog \"\"\"a\"\"\" b", L"prog a\"\"b", L"prog \"a\"b\"c d\"",
        L"prog a\\\\\\\"b c", L"prog a\\\\\"b c\" d", L"prog a\\b\\ c\\\\", L"prog \\\"", L"prog \"\\\\\"x",
        L"prog \u00e9t\u00e9 \u20ac \"\u0436 \u0443\"",
    };
    for (const wchar_t* line : lines) {
        SCOPED_TRACE(Narrow(line));
        int count = 0;
        wchar_t** shell = CommandLineToArgvW(line, &count);
        ASSERT_NE(shell, nullptr);
        std::vector<std::string> expected;
        for (int i = 0; i < count; ++i)
            expected.push_back(Narrow(shell[i]));
        // The pointers and their strings are one block, released by one call once the strings have
        // been copied.
        LocalFree(shell);
        Utf8CommandLine ours(line);
        // Copying into std::string makes this a comparison of texts rather than of pointers.
        EXPECT_EQ(std::vector<std::string>(ours.Arguments(), ours.Arguments() + ours.Count()), expected);
    }
    // Kept out of the loop because the expected value here is the program's path, not a split
    // line.
    Utf8CommandLine empty(L"");
    ASSERT_EQ(empty.Count(), 1);
    EXPECT_EQ(std::string(empty[0]), ProgramPath()) << "an empty line names the program";
}

// What the child's own parsers make of each command line.
TEST_F(ProcessTest, ChildReadsEveryArgumentBack)
{
    std::string program = ProgramPath();
    int index = 0;
    for (const ArgumentCase& c : ArgumentCases) {
        // Each case has its own file; with a shared one, the output of an earlier case would end
        // the wait at once.
        std::string out = scratch_ / ("argv" + std::to_string(index++) + ".txt");
        {
            Role role("argv", out);
            // Without a callback there is no idle wait, so a console child can be launched and the
            // out file is the sign that it has finished.
            ASSERT_TRUE(LaunchProcess(program.c_str(), c.text, nullptr, nullptr));
        }
        ASSERT_TRUE(WaitUntil([&] { return Exists(out); })) << c.text;
        std::string text = ReadBytes(out);
        std::vector<std::string> expected = {program};
        expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(Lines(text, "U:"), expected) << (c.text ? c.text : "(null)");
        // The C runtime's parser is a second judge beside the library's own, which could otherwise
        // share a mistake with the quoting code.
        EXPECT_EQ(Lines(text, "M:"), expected) << (c.text ? c.text : "(null)");
    }
}

TEST_F(ProcessTest, ArgumentsReachTheChildInUTF8)
{
    std::string out = scratch_ / "utf8.txt";
    std::string argument = "\xc3\xa9t\xc3\xa9 \xd0\xb6\xd1\x83\xd1\x80 \xe2\x82\xac";  // été жур €
    {
        Role role("argv", out);
        ASSERT_TRUE(LaunchProcess(ProgramPath().c_str(), argument.c_str(), nullptr, nullptr));
    }
    ASSERT_TRUE(WaitUntil([&] { return Exists(out); }));
    // The U lines alone are compared: the runtime's narrow arguments are in the process's code
    // page, which need not be able to hold these characters.
    std::vector<std::string> expected = {ProgramPath(), argument};
    EXPECT_EQ(Lines(ReadBytes(out), "U:"), expected);
}

TEST_F(ProcessTest, LaunchFailsForAMissingProgram)
{
    // The missing file fails in CreateProcessW, the null path before any command line is built.
    EXPECT_FALSE(LaunchProcess((scratch_ / "missing.exe").c_str(), "a", nullptr, nullptr));
    EXPECT_FALSE(LaunchProgram(nullptr, nullptr, nullptr));
}

// ---- Completion ------------------------------------------------------------------------

TEST_F(ProcessTest, CallbackRunsOnThisThreadOnceTheChildEnds)
{
    // A callback makes LaunchProcess wait for input idle, which the console test program itself
    // would fail.
    std::string gui = MakeGuiCopy(scratch_ / "gui_child.exe");
    ASSERT_FALSE(gui.empty());
    struct Seen {
        int calls = 0;
        DWORD thread = 0;
    } seen;
    {
        Role role("idle", "");
        // The lambda captures nothing, so it converts to the plain function pointer; its results
        // travel through userData, and seen must outlive the pumping.
        ASSERT_TRUE(LaunchProgram(gui.c_str(),
                                  [](void* data) {
                                      auto* s = static_cast<Seen*>(data);
                                      ++s->calls;
                                      s->thread = GetCurrentThreadId();
                                  },
                                  &seen));
    }
    // Holds even if the child has already ended, because entries leave the set in the timer
    // callback and no message has been dispatched yet.
    EXPECT_EQ(CountLaunchedProcesses(), 1);
    ASSERT_TRUE(PumpUntil([&] { return seen.calls > 0; }));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.thread, GetCurrentThreadId());
    EXPECT_EQ(CountLaunchedProcesses(), 0);
    // The timer is gone with the last entry: nothing more arrives.
    EXPECT_FALSE(PumpUntil([&] { return seen.calls > 1; }, 600));
}

TEST_F(ProcessTest, ChildThatNeverGetsIdleIsNotWatched)
{
    int calls = 0;
    auto count = [](void* data) { ++*static_cast<int*>(data); };
    // A console child is never idle for input: the wait fails at once.
    std::string out = scratch_ / "console.txt";
    {
        Role role("argv", out);
        EXPECT_FALSE(LaunchProcess(ProgramPath().c_str(), "x", count, &calls));
    }
    // False did not mean that no child started: the process was created before the idle wait
    // failed, and it still writes its file.
    ASSERT_TRUE(WaitUntil([&] { return Exists(out); }));
    // A GUI child busy until the 10 s wait has given up on it.
    std::string gui = MakeGuiCopy(scratch_ / "busy_child.exe");
    // The process id keeps test programs that run at the same time from sharing an event.
    std::string eventName = "VardmoorProcessTestBusy" + std::to_string(GetCurrentProcessId());
    // The event must exist before the launch, since the child opens it and does not create it.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, Wide(eventName).c_str());
    {
        Role role("wait", eventName);
        // Blocks for the full 10 s: the child sits in its static initialiser, away from its
        // message queue, for up to a minute.
        EXPECT_FALSE(LaunchProgram(gui.c_str(), count, &calls));
    }
    EXPECT_EQ(CountLaunchedProcesses(), 0);
    // Its end is reported to no one; it ends before its folder goes.
    SetEvent(release);
    EXPECT_TRUE(WaitUntil([&] { return !IsExecutableRunning(gui.c_str()); }));
    // 600 ms spans two periods of the 250 ms timer, enough for a wrongly kept entry to be
    // reported.
    EXPECT_FALSE(PumpUntil([&] { return calls > 0; }, 600));
    CloseHandle(release);
}

// ---- Running executables --------------------------------------------------------------

TEST_F(ProcessTest, OnlyExecutablesCanBeRunning)
{
    std::string self = ProgramPath();
    for (const char* suffix : {".txt", ".exe.bak", ".dll", "."})
        EXPECT_FALSE(IsExecutableRunning((self + suffix).c_str())) << suffix;
    EXPECT_FALSE(IsExecutableRunning(nullptr));
    // Swaps the last three letters of the running program's own path, so that a match on the name
    // without its extension would show up here.
    std::string text = self.substr(0, self.size() - 3) + "txt";
    EXPECT_FALSE(IsExecutableRunning(text.c_str()));
}

TEST_F(ProcessTest, RunningImageIsFoundByPathInAnyCase)
{
    std::string self = ProgramPath();
    EXPECT_TRUE(IsExecutableRunning(self.c_str()));
    std::string other = self;
    // Upper case and forward slashes spell the same file differently. The cast matters because
    // toupper is undefined for negative char values.
    for (char& c : other) {
        c = char(toupper((unsigned char)c));
        if (c == '\\')
            c = '/';
    }
    EXPECT_TRUE(IsExecutableRunning(other.c_str()));
    // The same file name in another folder is another program.
    std::string twin = scratch_ / self.substr(self.rfind('\\') + 1);
    ASSERT_TRUE(CopyFileW(Wide(self).c_str(), Wide(twin).c_str(), FALSE));
    EXPECT_FALSE(IsExecutableRunning(twin.c_str()));
}

TEST_F(ProcessTest, LaunchedChildRunsUntilItEnds)
{
    // A copy under its own path is needed, as the test program's own path is running throughout.
    std::string runner = scratch_ / "runner.exe";
    ASSERT_TRUE(CopyFileW(Wide(ProgramPath()).c_str(), Wide(runner).c_str(), FALSE));
    EXPECT_FALSE(IsExecutableRunning(runner.c_str()));
    std::string eventName = "VardmoorProcessTestStop" + std::to_string(GetCurrentProcessId());
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, Wide(eventName).c_str());
    {
        Role role("wait", eventName);
        ASSERT_TRUE(LaunchProgram(runner.c_str(), nullptr, nullptr));
    }
    // The launch has no callback and returns without waiting for the child, so the running state
    // is polled.
    EXPECT_TRUE(WaitUntil([&] { return IsExecutableRunning(runner.c_str()); }));
    // A manual-reset event stays set, so the child ends even if it begins its wait after this
    // call.
    SetEvent(stop);
    EXPECT_TRUE(WaitUntil([&] { return !IsExecutableRunning(runner.c_str()); }));
    CloseHandle(stop);
}

// ---- Unique temporary folders ------------------------------------------------------------

// Points the system temporary folder somewhere else for its lifetime.
class TempFolder {
public:
    explicit TempFolder(const std::string& path)
    {
        wchar_t old[1024];
        // The system looks at TMP before its other temporary folder variables. had_ tells a
        // variable with a value to restore from one that the destructor must remove again.
        DWORD n = GetEnvironmentVariableW(L"TMP", old, 1024);
        had_ = n > 0 && n < 1024;
        if (had_)
            old_ = old;
        SetEnvironmentVariableW(L"TMP", Wide(path).c_str());
    }
    ~TempFolder() { SetEnvironmentVariableW(L"TMP", had_ ? old_.c_str() : nullptr); }

private:
    bool had_ = false;
    std::wstring old_;
};

constexpr uint32_t Multiplier = 1103515245u, Increment = 12345u;

// The generator's state, worked out from two draws.
uint32_t RecoverRandomState()
{
    // A draw shows the upper halves of two successive states, x1 and x2. The lower half of x1 is
    // unknown, so its 65536 values are tried. The upper half of x2 rules out nearly all of them
    // and the second draw confirms the rest. The result, y2, is the state Next() stored last, so
    // Draw can foretell what follows.
    uint32_t first = Random::Next(), second = Random::Next();
    for (uint32_t low = 0; low < 0x10000; ++low) {
        uint32_t x1 = (first & 0xFFFF0000u) | low;
        uint32_t x2 = x1 * Multiplier + Increment;
        if ((x2 >> 16) != (first & 0xFFFFu))
            continue;
        uint32_t y1 = x2 * Multiplier + Increment, y2 = y1 * Multiplier + Increment;
        if (((y1 & 0xFFFF0000u) | (y2 >> 16)) == second)
            return y2;
    }
    ADD_FAILURE() << "no state gives these draws";
    return 0;
}

// Repeats the arithmetic of Random::Next() on a local state. From state 0, x1 is 12345 and x2 is
// 3554416254, so the draw is 0x0000D3DC and x2 becomes the new state.
uint32_t Draw(uint32_t* state)
{
    uint32_t x1 = *state * Multiplier + Increment, x2 = x1 * Multiplier + Increment;
    *state = x2;
    return (x1 & 0xFFFF0000u) | (x2 >> 16);
}

// Must match the "%08X" of CreateUniqueTempDirectory, zeros included: 0xD3DC gives "0000D3DC".
std::string Hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

TEST_F(ProcessTest, UniqueFolderUnderAMissingTemporaryFolder)
{
    // Two missing levels, so the parents of the Vardmoor folder have to be created as well.
    std::string temp = scratch_ / "not\\yet\\";
    TempFolder redirect(temp);
    char path[MAX_PATH];
    ASSERT_TRUE(CreateUniqueTempDirectory(nullptr, path, sizeof path));
    std::string made = path;
    std::string prefix = temp + "Vardmoor\\Temp_";
    ASSERT_EQ(made.compare(0, prefix.size(), prefix), 0) << made;
    std::string digits = made.substr(prefix.size());
    EXPECT_EQ(digits.size(), 8u) << made;
    EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << made;
    EXPECT_TRUE(IsFolder(made));
}

TEST_F(ProcessTest, ExistingNamesAreNeverReused)
{
    std::string temp = scratch_.Path();
    TempFolder redirect(temp);
    std::string base = temp + "Vardmoor\\";
    ASSERT_TRUE(CreateDirectoryW(Wide(base).c_str(), nullptr));
    // From here on nothing else may draw from the generator, or the names foretold below no longer
    // match.
    uint32_t state = RecoverRandomState();
    std::string taken = base + "Installer_" + Hex(Draw(&state));
    // A file under the name blocks it just as a folder does. With two names taken, the third and
    // last attempt is the one that succeeds.
    std::string file = base + "Installer_" + Hex(Draw(&state));
    std::string fresh = base + "Installer_" + Hex(Draw(&state));
    ASSERT_TRUE(CreateDirectoryW(Wide(taken).c_str(), nullptr));
    WriteBytes(taken + "\\left.txt", "left over");
    WriteBytes(file, "a file");
    char path[MAX_PATH];
    ASSERT_TRUE(CreateUniqueTempDirectory("Installer", path, sizeof path));
    EXPECT_EQ(std::string(path), fresh);
    EXPECT_TRUE(IsFolder(fresh));
    EXPECT_EQ(ReadBytes(file), "a file");

    // All three names taken: no folder is handed out.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(CreateDirectoryW(Wide(base + "Installer_" + Hex(Draw(&state))).c_str(), nullptr));
    // The failed call used up exactly three draws, which keeps the local state in step for the
    // next check.
    EXPECT_FALSE(CreateUniqueTempDirectory("Installer", path, sizeof path));

    // Too small a buffer: nothing made.
    std::string next = base + "Installer_" + Hex(Draw(&state));
    // The name is drawn before its length is checked, so next is the very folder that would have
    // been made.
    EXPECT_FALSE(CreateUniqueTempDirectory("Installer", path, 20));
    EXPECT_FALSE(Exists(next));
}

TEST_F(ProcessTest, FolderMadeBetweenALookAndTheCreationIsNotTaken)
{
    std::string temp = scratch_.Path();
    TempFolder redirect(temp);
    ASSERT_TRUE(CreateDirectoryW(Wide(temp + "Vardmoor").c_str(), nullptr));
    // Someone else makes the candidate (and fills it) the moment this
    // process asks anything about it.
    std::vector<std::string> planted;
    // CreateUniqueTempDirectory goes straight to CreateDirectoryW for the candidate. If a look
    // through the file layer came first, the hook would plant a folder in between, and taking an
    // existing folder as new would then hand out one with theirs.txt in it.
    FileHook hook([&](FileLayer*, FileRequest* request, bool*) {
        std::string path = request->path ? request->path : "";
        if (path.find("Planted_") != std::string::npos && !IsFolder(path)) {
            CreateDirectoryW(Wide(path).c_str(), nullptr);
            WriteBytes(path + "\\theirs.txt", "theirs");
            planted.push_back(path);
        }
        return false;
    });
    char path[MAX_PATH];
    ASSERT_TRUE(CreateUniqueTempDirectory("Planted", path, sizeof path));
    EXPECT_FALSE(Exists(std::string(path) + "\\theirs.txt")) << path;
    // The list may well be empty, when nothing asked about the candidate; the check above still
    // counts then.
    for (const std::string& theirs : planted)
        EXPECT_NE(theirs, path);
}

TEST_F(ProcessTest, OverlongTemporaryFolderFails)
{
    // 3 + 300 + 1 = 304 characters, beyond the 261 that are accepted.
    TempFolder redirect("C:\\" + std::string(300, 'a') + "\\");
    char path[MAX_PATH];
    EXPECT_FALSE(CreateUniqueTempDirectory("x", path, sizeof path));
}

// ---- Names ----------------------------------------------------------------------------------

TEST_F(ProcessTest, LocalhostResolvesAsTheSystemSays)
{
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    std::string expected = RunLinux("getent ahostsv4 localhost | head -n 1 | cut -d' ' -f1");
    ASSERT_FALSE(expected.empty());
    // Drops the newline that ends the command's output.
    expected.resize(expected.size() - 1);
    sockaddr_in record = {};
    record.sin_family = AF_INET;
    record.sin_port = htons(80);
    // The order is shuffled on each call, so one matching answer would prove little.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(Net::ResolveHostFirst("localhost", &record));
        // inet_ntoa returns a buffer that it reuses, hence the immediate copy.
        EXPECT_EQ(std::string(inet_ntoa(record.sin_addr)), expected);
    }
    // The other fields are the caller's.
    EXPECT_EQ(record.sin_family, AF_INET);
    EXPECT_EQ(record.sin_port, htons(80));

    sockaddr_in list[4];
    uint32_t count = 4;
    ASSERT_TRUE(Net::ResolveHost("127.0.0.1", list, &count));
    EXPECT_EQ(count, 1u);
    // The address is stored in network byte order, and 0x7F000001 is 127.0.0.1.
    EXPECT_EQ(list[0].sin_addr.s_addr, htonl(0x7F000001));
    // ResolveHost clears each record and fills in the address alone, so the family is left for the
    // caller to set.
    EXPECT_EQ(list[0].sin_family, 0);
    // The call above replaced the capacity with 1.
    count = 4;
    // The top-level name "invalid" is reserved and does not resolve.
    EXPECT_FALSE(Net::ResolveHost("no-such-host.invalid", list, &count));
    WSACleanup();
}

}  // namespace
