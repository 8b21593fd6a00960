// The program itself under Wine: command lines as a shell would pass them
// (quoted by python3's subprocess.list2cmdline), and start-up without an
// internal archive. The program is found through VARDMOOR_UPDATER.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using TestSupport::ScratchFolder;

namespace {

std::string Program()
{
    const char* program = std::getenv("VARDMOOR_UPDATER");
    return program ? program : "";
}

// One argument in single quotes for the shell.
std::string ShellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The Windows command line of the arguments as python3 writes it.
std::string CommandLineOf(const std::vector<std::string>& arguments)
{
    std::string script = "python3 -c 'import subprocess, sys; sys.stdout.write(subprocess.list2cmdline(sys.argv[1:]))'";
    for (const std::string& argument : arguments)
        script += " " + ShellQuoted(argument);
    return TestSupport::RunLinux(script);
}

// What the program wrote, with the C runtime's "\r\n" line ends as "\n".
TestSupport::ChildOutcome RunUpdater(const std::string& program, const std::string& commandLine)
{
    TestSupport::ChildOutcome outcome = TestSupport::RunProgram(program, commandLine);
    std::string text;
    for (char c : outcome.errorText)
        if (c != '\r')
            text += c;
    outcome.errorText = text;
    return outcome;
}

// What a message-list dialog of another process showed: its header, its
// lines and its first button.
struct ShownList {
    std::string header;
    std::string lines;
    std::string button;
};

std::string ControlText(HWND dialog, int id)
{
    wchar_t text[4096] = {};
    DWORD_PTR got = 0;
    SendMessageTimeoutW(GetDlgItem(dialog, id), WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text), SMTO_BLOCK, 5000,
                        &got);
    return TestSupport::Narrow(text);
}

// Reads and closes every message-list dialog that another process opens
// while it lives (the program shows its refusals there; closing one gives
// the first button).
class DialogCloser {
public:
    DialogCloser() : thread_([this] { Watch(); }) {}
    ~DialogCloser()
    {
        stop_ = true;
        thread_.join();
    }
    std::vector<ShownList> Shown()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }

private:
    void Watch()
    {
        while (!stop_) {
            EnumWindows(Visit, reinterpret_cast<LPARAM>(this));
            Sleep(100);
        }
    }
    static BOOL CALLBACK Visit(HWND window, LPARAM self)
    {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        if (process != GetCurrentProcessId() && IsWindowVisible(window) && std::wstring(name) == L"#32770" &&
            GetDlgItem(window, 1026) && GetDlgItem(window, 1032))
            reinterpret_cast<DialogCloser*>(self)->Close(window);
        return TRUE;
    }
    void Close(HWND dialog)
    {
        ShownList list{ControlText(dialog, 1026), ControlText(dialog, 1032), ControlText(dialog, 1004)};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (dialog == last_)
                return;
            last_ = dialog;
            shown_.push_back(list);
        }
        PostMessageW(dialog, WM_CLOSE, 0, 0);
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    HWND last_ = nullptr;
    std::vector<ShownList> shown_;
    std::thread thread_;
};

struct Refused {
    std::vector<std::string> arguments;
    std::string reason;
};

}  // namespace

TEST(StartupProgram, ACommandLineThatCannotBeReadWholeStopsAtOnce)
{
    ASSERT_FALSE(Program().empty()) << "VARDMOOR_UPDATER is not set";
    const std::string longPath = "--path=C:\\" + std::string(300, 'p');
    const Refused cases[] = {
        {{"--destinaton=C:\\Games", "--destination=C:\\Games"}, "--destinaton=C:\\Games (unknown option)"},
        {{"--destination=C:\\My", "Games"}, "Games (not an option)"},
        {{"--conditions=A", "--destination"}, "--destination (missing argument)"},
        {{"--destination=Games\\Emberhold"}, "--destination=Games\\Emberhold (not a full path)"},
        // Shown cut to its first 200 characters.
        {{longPath}, longPath.substr(0, 200) + "... (the path is too long)"},
    };
    for (const Refused& c : cases) {
        std::string line = CommandLineOf(c.arguments);
        SCOPED_TRACE(line.substr(0, 80));
        // No message log can be named on a line that is not read: the refusal
        // is a dialog.
        DialogCloser closer;
        TestSupport::ChildOutcome outcome = RunUpdater(Program(), line);
        ASSERT_TRUE(outcome.started);
        EXPECT_EQ(outcome.exitCode, 2u);
        std::vector<ShownList> shown = closer.Shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].header, "Vardmoor Updater was unable to start up.");
        EXPECT_NE(shown[0].lines.find("The command line could not be read: " + c.reason), std::string::npos)
            << shown[0].lines;
        EXPECT_EQ(shown[0].button, "&OK");
    }
}

// The first line of the log names the cause: the candidates that are there
// and hold no archive, each with why; those that are not there only when
// none is.
TEST(StartupProgram, WithoutAnArchiveTheCauseComesFirst)
{
    ASSERT_FALSE(Program().empty());
    ScratchFolder folder("BareProgram");
    const std::string program = folder / "Bare Updater.exe";
    ASSERT_TRUE(CopyFileW(TestSupport::Wide(Program()).c_str(), TestSupport::Wide(program).c_str(), FALSE));
    const std::string nowhere = folder.Path() + "Nowhere\\";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string shown;
    };
    const std::string none = "  ERROR: There is no patch file to apply.\nCLICKED: OK\n";
    const Case cases[] = {
        // The program itself is no archive (108); the names beside it that
        // are not there are left out.
        {"a bare program", {}, "MESSAGE: No internal archive in \"" + program + "\" (error 108).\n" + none},
        // Nothing there at all: every candidate tried, the bundle never.
        {"a missing program", {"--path=" + nowhere + "Setup.exe"},
         "MESSAGE: No internal archive in \"" + nowhere + "Setup.exe\" (error 2).\n"
         "MESSAGE: No internal archive in \"" + nowhere + "emh-patch.ZVK\" (error 2).\n"
         "MESSAGE: No internal archive in \"" + nowhere + "emh-final.ZVK\" (error 2).\n" + none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = folder / (std::string(c.name) + ".log");
        // A blank inside a quoted value is one argument: the line is read whole.
        std::vector<std::string> arguments = {"--destination=C:\\My Games\\Emberhold", "--errors=" + log};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        TestSupport::ChildOutcome outcome = RunUpdater(program, CommandLineOf(arguments));
        ASSERT_TRUE(outcome.started);
        EXPECT_EQ(outcome.exitCode, 2u);
        EXPECT_EQ(InstallerTest::ReadMessageLog(log), c.shown);
    }
}
