/*
 * Checks the routes a message list can take without a dialog: the log file named by the errors
 * option, and the single text for a linked launcher. The log tests set the option for a scope,
 * call ShowMessages and compare the file, once against an independent python3 rendering of the
 * same calls. The launcher test links a recording fake and reads what it was last sent. Clock,
 * time zone, options, launcher link and cancel state belong to the whole process, so each test
 * puts back what it changed.
 */
#include "App/MessageList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "App/CommandLine.h"
#include "App/InstallerEngine.h"
#include "App/LauncherClient.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using InstallerTest::ScopedTable;
using TestSupport::ScratchFolder;

namespace {

// One ShowMessages call with the clock value its header should carry; the same data goes to
// python3 as JSON.
struct Call {
    MessageList messages;
    std::string first;
    std::string second;
    int defaultChoice;
    time_t when;
};

// The clock seam takes a plain function pointer, which cannot carry state, so the time to report
// is passed through this variable.
time_t g_now = 0;
time_t FixedClock() { return g_now; }

std::string Json(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c < 0x20)
            out += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

// Stands in for a connected launcher. Connect is never called on it, and the overrides only
// record, so no message reaches a socket. The fields hold the last text alone; the counter tells
// whether a call was made at all.
class FakeLauncher : public LauncherClient {
public:
    bool SendInstallComplete() override { return ++completes, true; }
    bool SendProgress(int, int) override { return true; }
    bool SendText(const std::string& sent, int sentKind, bool sentFlag) override
    {
        text = sent, kind = sentKind, flag = sentFlag, ++texts;
        return true;
    }
    std::string text;
    int kind = -1;
    bool flag = false;
    int texts = 0;
    int completes = 0;
};

// Keeps the errors option set for one scope. The destructor clears it even when an assertion
// leaves the test early, so later tests do not write to this log.
struct ErrorsOption {
    explicit ErrorsOption(const std::string& path) { SetCommandLineOption("errors", path); }
    ~ErrorsOption() { ClearCommandLineOptions(); }
};

}  // namespace

TEST(MessageLog, LineEndsInsideATextBecomeOneSpace)
{
    // Two line feeds in a row give two spaces, while a CR LF pair gives one; a tab is no line end
    // and stays.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\r\nb", "a b"},
        {"a\n\nb", "a  b"},
        {"a\rb\n", "a b"},
        {"The file is busy.\r\n", "The file is busy."},
        {"\r\n", ""},
        {"tab\tstays", "tab\tstays"},
    };
    for (const auto& [text, line] : cases)
        EXPECT_EQ(MakeMessageLogLine(text), line) << text;
    EXPECT_STREQ(GetMessageLogLevelName(InstallResult::ERROR), "  ERROR");
    EXPECT_STREQ(GetMessageLogLevelName(InstallResult::CANCEL), " CANCEL");
}

// The file equals what python3 writes for the same calls, and python3's
// reader of the format gives every block back as it was passed.
TEST(MessageLog, BlocksAppendAsPython3WritesAndReadsThem)
{
    ScratchFolder folder("MessageLog");
    const std::string log = folder / "messages.log";
    // A zone without summer time that the C runtime and python3 read alike.
    _putenv("TZ=VMT3");
    // The runtime reads TZ again only here; without this call localtime could keep the earlier
    // zone.
    _tzset();
    SetMessageLogClock(FixedClock);
    // The first time is 10:27:06 UTC, three hours ahead of VMT3, so its header reads 07:27:06.
    // Between them the calls cover quotes, UTF-8, a CR LF inside a message, a result without text,
    // an empty list and both default choices.
    const std::vector<Call> calls = {
        {{InstallResult::MakeWarning("Disk nearly full"), InstallResult::MakeError("Couldn't open \"x\"")},
         "OK", "Repair", 1, 1796725626},
        {{InstallResult::MakeMessage("Emberhold \xC3\xA9t\xC3\xA9 100% ready"),
          InstallResult::MakeCancel("Stopped.\r\nAll undone.\r\n"), InstallResult::MakeSuccess()},
         "Install", "Cancel", 2, 1796725627},
        // A day of one digit: ctime pads it with a space.
        {{}, "OK", "", 1, 1796100000},
    };
    std::string json = "[";
    {
        ErrorsOption errors(log);
        for (const Call& call : calls) {
            g_now = call.when;
            EXPECT_EQ(ShowMessages(call.messages, "Title is not written", call.first, call.second, call.defaultChoice),
                      call.defaultChoice);
            // The opening bracket alone has length 1, so the comma is left out before the first
            // call only.
            json += std::string(json.size() > 1 ? "," : "") + "{\"when\":" + std::to_string(call.when) +
                    ",\"clicked\":" + Json(call.defaultChoice == 1 ? call.first : call.second) + ",\"results\":[";
            for (size_t n = 0; n < call.messages.size(); ++n)
                json += std::string(n ? "," : "") + "[" + std::to_string(call.messages[n].severity) + "," +
                        Json(call.messages[n].message) + "]";
            json += "]}";
        }
    }
    SetMessageLogClock(nullptr);
    json += "]";
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "calls.json", json));
    // The script builds the expected file from the JSON and compares it whole, reading in binary
    // so that CR LF is kept. It then splits the log back into blocks. An extra CR LF goes in front
    // because the first block has no preceding line whose end would complete the separator. Each
    // result line is cut at fixed places: seven characters of level, two of ": ", then the text.
    const std::string script = R"PY(
import json, sys, time
calls = json.load(open(sys.argv[1], encoding="utf-8"))
data = open(sys.argv[2], "rb").read().decode("utf-8")
names = {0: "SUCCESS", 1: "MESSAGE", 2: "WARNING", 3: "  ERROR", 4: " CANCEL"}
def line(text):
    text = text.rstrip("\r\n")
    return text.replace("\r\n", " ").replace("\r", " ").replace("\n", " ")
expected = ""
for call in calls:
    expected += "\r\n====  Message Log %s  ====\r\n" % time.ctime(call["when"])
    for severity, text in call["results"]:
        expected += "%s: %s\r\n" % (names[severity], line(text))
    expected += "CLICKED: %s\r\n" % call["clicked"]
if data != expected:
    print("differs:", repr(data), repr(expected)); sys.exit(1)
# The reader: blocks start with an empty line and the header.
blocks = ("\r\n" + data).split("\r\n\r\n====  Message Log ")
assert blocks[0] == "", blocks[0]
for call, block in zip(calls, blocks[1:], strict=True):
    header, *rest = block.split("\r\n")
    assert header == time.ctime(call["when"]) + "  ====", header
    rest = [r for r in rest if r]
    assert rest[-1] == "CLICKED: " + call["clicked"], rest[-1]
    got = [(r[:7], r[9:]) for r in rest[:-1]]
    want = [(names[s], line(t)) for s, t in call["results"]]
    assert got == want, (got, want)
print("ok")
)PY";
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "check.py", script));
    // python3 runs under the same TZ, or its ctime would give other hours than the log.
    EXPECT_EQ(TestSupport::TrimLineEnds(TestSupport::RunLinux("TZ=VMT3 python3 " + TestSupport::Quoted(folder / "check.py") +
                                                              " " + TestSupport::Quoted(folder / "calls.json") + " " +
                                                              TestSupport::Quoted(log))),
              "ok");
    // An empty value removes TZ from the runtime's environment, and the second call makes that
    // take effect for later tests.
    _putenv("TZ=");
    _tzset();
}

// The CLICKED line names the button as it reads, without its key's '&'.
TEST(MessageLog, TheClickedButtonIsNamedAsItReads)
{
    ScratchFolder folder("MessageLogButtons");
    const std::string log = folder / "messages.log";
    const std::pair<std::string, std::string> cases[] = {
        {"&OK", "OK"}, {"OK", "OK"}, {"Save && &Quit", "Save & Quit"}, {"Trailing&", "Trailing"}, {"&&", "&"},
    };
    ErrorsOption errors(log);
    for (const auto& [button, label] : cases) {
        // Blocks are appended, so the log of the case before must go first; before the first case
        // there is no file to delete, which also passes.
        ASSERT_TRUE(DeleteFileW(TestSupport::Wide(log).c_str()) || !TestSupport::Exists(log));
        // Choice 2 names the second button, so "Other" must not appear in the log.
        EXPECT_EQ(ShowMessages({InstallResult::MakeError("E")}, "T", "Other", button, 2), 2);
        EXPECT_EQ(InstallerTest::ReadMessageLog(log), "  ERROR: E\nCLICKED: " + label + "\n") << button;
    }
}

TEST(MessageLog, ALogThatCannotBeWrittenIsSkippedWithTheDefault)
{
    ScratchFolder folder("MessageLogFolder");
    // A folder at the path: neither opened nor created.
    ErrorsOption errors(folder.Path() + "Nowhere\\messages.log");
    EXPECT_EQ(ShowMessages({InstallResult::MakeError("lost")}, "T", "OK", "Repair", 2), 2);
    // The log's parent folder is missing, and the attempt must not have made it.
    EXPECT_FALSE(TestSupport::Exists(folder.Path() + "Nowhere"));
}

TEST(MessageList, ALinkedLauncherGetsOneText)
{
    // The repair flag depends on the localized {RepairButton} text, so the table fixes it as
    // "Repair".
    ScopedTable localization(InstallerLocalization, {{"RepairButton", "Repair"}});
    FakeLauncher* launcher = new FakeLauncher;
    InstallerEngine::SetLauncherClient(launcher, true);
    const std::string longText(3000, 'x');
    // The success has no message and adds no line to the text.
    EXPECT_EQ(ShowMessages({InstallResult::MakeWarning("A"), InstallResult::MakeSuccess(), InstallResult::MakeError("B"),
                            InstallResult::MakeMessage(longText)},
                           "Title", "OK", "", 1),
              1);
    EXPECT_EQ(launcher->text, "Title||A\nB\n" + longText + "\n");  // no cut at 1024
    EXPECT_EQ(launcher->kind, 1);
    EXPECT_FALSE(launcher->flag);
    // The repair flag only for the localized repair button; kind 3 after a
    // cancel. The second button is chosen by the launcher, never here.
    EXPECT_EQ(ShowMessages({InstallResult::MakeError("C")}, "T", "OK", "Repair", 2), 1);
    EXPECT_TRUE(launcher->flag);
    // One letter more than the localized text is enough to lose the flag, so a button that merely
    // starts with it does not count.
    EXPECT_EQ(ShowMessages({InstallResult::MakeError("C")}, "T", "OK", "Repairs", 2), 1);
    EXPECT_FALSE(launcher->flag);
    InstallerEngine::Cancel();
    ShowMessages({InstallResult::MakeCancel("Canceled")}, "T", "OK", "", 1);
    EXPECT_EQ(launcher->kind, 3);
    InstallerEngine::ClearCanceled();
    // One empty CANCEL with one button shows nothing at all.
    const int before = launcher->texts;
    // The default is 2 here, so a result of 1 shows that the default plays no part without a log.
    EXPECT_EQ(ShowMessages({InstallResult::MakeCancel("")}, "T", "OK", "", 2), 1);
    EXPECT_EQ(launcher->texts, before);
    // A second button makes it a real question, so the same empty cancel is now sent.
    EXPECT_EQ(ShowMessages({InstallResult::MakeCancel("")}, "T", "OK", "Cancel", 1), 1);
    EXPECT_EQ(launcher->texts, before + 1);
    // Ends the link so that later tests do not reach this fake; its fields are not read after
    // this.
    InstallerEngine::SetLauncherClient(nullptr, false);
}
