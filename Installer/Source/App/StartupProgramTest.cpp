// The program itself under Wine: command lines as a shell would pass them
// (quoted by python3's subprocess.list2cmdline), and start-up without an
// internal archive. The program is found through VARDMOOR_UPDATER.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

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
        TestSupport::ChildOutcome outcome = RunUpdater(Program(), line);
        ASSERT_TRUE(outcome.started);
        EXPECT_EQ(outcome.exitCode, 2u);
        EXPECT_EQ(outcome.errorText, std::string("[Vardmoor Updater was unable to start up.]\n"
                                                 "ERROR: The command line could not be read: ") +
                                         c.reason + "\n[&OK]\n");
    }
}

TEST(StartupProgram, WithoutAnArchiveEveryCandidateTriedIsNamed)
{
    ASSERT_FALSE(Program().empty());
    ScratchFolder folder("BareProgram");
    const std::string program = folder / "Bare Updater.exe";
    ASSERT_TRUE(CopyFileW(TestSupport::Wide(Program()).c_str(), TestSupport::Wide(program).c_str(), FALSE));
    // A blank inside a quoted value is one argument: the line is read whole.
    TestSupport::ChildOutcome outcome = RunUpdater(program, CommandLineOf({"--destination=C:\\My Games\\Emberhold"}));
    ASSERT_TRUE(outcome.started);
    EXPECT_EQ(outcome.exitCode, 2u);
    EXPECT_EQ(outcome.errorText.rfind("[Vardmoor Updater was unable to start up.]\n"
                                      "ERROR: There is no patch file to apply.\n",
                                      0),
              0u)
        << outcome.errorText;
    // The program itself is not an archive (108), the two names beside it
    // are missing (2); the bundle is never tried.
    for (const std::string& line : {"MESSAGE: No internal archive in \"" + program + "\" (error 108).\n",
                                    "MESSAGE: No internal archive in \"" + folder.Path() + "emh-patch.ZVK\" (error 2).\n",
                                    "MESSAGE: No internal archive in \"" + folder.Path() + "emh-final.ZVK\" (error 2).\n"})
        EXPECT_NE(outcome.errorText.find(line), std::string::npos) << line << outcome.errorText;
    EXPECT_EQ(outcome.errorText.find("standalone"), std::string::npos);
}
