/*
 * Checks the command line parser through its public functions: lines it accepts, lines it refuses,
 * and the conversion of text to numbers. Each case goes through Parse, which builds an argument
 * array and calls ParseCommandLine, and the outcome is then read back through the getters. The
 * options are process-wide, so a value stays until the next parse or set, and every case relies on
 * the parse replacing what the one before it left.
 */
#include "App/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Vardmoor;

namespace {

InstallResult Parse(const std::vector<std::string>& arguments)
{
    // The parser skips argument 0, so a program name has to stand there. The pointers borrow from
    // the caller's strings, which outlive the call.
    std::vector<const char*> pointers = {"VardmoorUpdater.exe"};
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    return ParseCommandLine(int(pointers.size()), pointers.data());
}

// One option is checked per case, even where the line gives several.
struct Accepted {
    std::vector<std::string> arguments;
    const char* option;
    const char* value;
};

// The text is looked for anywhere in the message. Cases with very long arguments give only the
// reason, because Refuse cuts the argument after 200 characters.
struct Refused {
    std::vector<std::string> arguments;
    const char* shown;  // what the message names
};

}  // namespace

TEST(CommandLine, ReadsEveryOptionByName)
{
    const Accepted cases[] = {
        {{"--path=C:\\Games\\Other\\Updater.exe"}, "path", "C:\\Games\\Other\\Updater.exe"},
        {{"--destination=D:\\Games\\X"}, "destination", "D:\\Games\\X"},
        {{"--destination=D:\\Games\\X\\"}, "destination", "D:\\Games\\X\\"},
        {{"--destination", "D:/Games/Y"}, "destination", "D:/Games/Y"},
        {{"--destination=\\\\server\\share\\Emberhold"}, "destination", "\\\\server\\share\\Emberhold"},
        {{"--destination=C:\\My Games\\Emberhold"}, "destination", "C:\\My Games\\Emberhold"},
        {{"--conditions=Expansion,Beta"}, "conditions", "Expansion,Beta"},
        {{"--hiddenPort=70000"}, "hiddenPort", "70000"},
        {{"--weaksignaturecheck=1", "--skippostlaunch=yes"}, "skippostlaunch", "yes"},
        // The last of an option given twice counts.
        {{"--nopatchnotes=a", "--nopatchnotes=b"}, "nopatchnotes", "b"},
        {{"--errors=C:\\log.txt", "--externalpatchcmd=C:\\patch.cmd"}, "externalpatchcmd", "C:\\patch.cmd"},
        // An empty path is an option not given: nothing to check.
        {{"--destination="}, "destination", ""},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        InstallResult result = Parse(c.arguments);
        EXPECT_EQ(result.severity, InstallResult::SUCCESS) << result.message;
        EXPECT_EQ(GetCommandLineOption(c.option), c.value);
    }
    EXPECT_EQ(Parse({"--conditions=A"}).severity, InstallResult::SUCCESS);
    EXPECT_EQ(GetCommandLineOption("destination"), "") << "a new parse replaces the old options";
    EXPECT_EQ(GetCommandLineOption("nosuchoption"), "");
    EXPECT_FALSE(SetCommandLineOption("nosuchoption", "x"));
}

TEST(CommandLine, RefusesWhatItCannotReadWhole)
{
    // 3 characters of "C:\" and 257 letters make 260, the first length refused.
    const std::string longPath = "C:\\" + std::string(257, 'a');  // 260 characters
    // "--conditions=" has 13 characters, and 1010 more make 1023, the first length refused.
    const std::string longArgument = "--conditions=" + std::string(1010, 'c');  // 1023 bytes
    const Refused cases[] = {
        // A mistyped option first would leave the destination unread.
        {{"--destinaton=C:\\Games", "--destination=C:\\Games"}, "--destinaton=C:\\Games (unknown option)"},
        {{"--destination"}, "--destination (missing argument)"},
        {{"-d", "C:\\Games"}, "-d (unknown option)"},
        // An unquoted blank splits a value.
        {{"--destination=C:\\My", "Games"}, "Games (not an option)"},
        {{"stray"}, "stray (not an option)"},
        {{"--destination=Games\\Emberhold"}, "--destination=Games\\Emberhold (not a full path)"},
        {{"--path=Updater.exe"}, "--path=Updater.exe (not a full path)"},
        {{"--errors=C:log.txt"}, "--errors=C:log.txt (not a full path)"},
        {{"--externallocalizationxml=\\Localization.xml"}, "(not a full path)"},
        {{"--externalproductdataxml=" + longPath}, "(the path is too long)"},
        {{longArgument}, "(too long)"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.arguments[0].substr(0, 60));
        // Gives the options something to lose, so that the empty destination checked below proves
        // the refused parse cleared it.
        SetCommandLineOption("destination", "C:\\Before\\");
        InstallResult result = Parse(c.arguments);
        EXPECT_EQ(result.severity, InstallResult::ERROR);
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        EXPECT_EQ(result.message.rfind("The command line could not be read: ", 0), 0u) << result.message;
        EXPECT_NE(result.message.find(c.shown), std::string::npos) << result.message;
        EXPECT_EQ(GetCommandLineOption("destination"), "") << "nothing of a refused line is kept";
    }
    // Just below the limits.
    EXPECT_EQ(Parse({"--externalproductdataxml=" + longPath.substr(0, 259)}).severity, InstallResult::SUCCESS);
    // One byte shorter, 1022, is still accepted, as is the 259-character path above.
    EXPECT_EQ(Parse({longArgument.substr(0, 1022)}).severity, InstallResult::SUCCESS);
}

TEST(CommandLine, IntegersAndThePort)
{
    struct Case {
        const char* port;
        uint16_t expected;
    };
    // 70000 - 65536 = 4464, and 65536 leaves 0. "12ab" stops at the first letter, and "x" has no
    // digits but is still given, so it yields 0 and not the default 9111. 4294967297 is 2^32 + 1
    // and wraps to 1.
    const Case ports[] = {{nullptr, 9111}, {"", 9111}, {"7000", 7000}, {"70000", 4464},
                          {"65536", 0},    {"12ab", 12}, {"x", 0},     {"4294967297", 1}};
    for (const Case& c : ports) {
        SCOPED_TRACE(c.port ? c.port : "(absent)");
        std::vector<std::string> arguments;
        // A null port leaves the option out altogether, while "" passes "--hiddenPort=" with an
        // empty value; both must end at the default.
        if (c.port)
            arguments.push_back(std::string("--hiddenPort=") + c.port);
        ASSERT_EQ(Parse(arguments).severity, InstallResult::SUCCESS);
        EXPECT_EQ(GetLauncherPort(), c.expected);
    }
    ASSERT_EQ(Parse({"--hiddenProcessing=0", "--toolsPatching=3x", "--nondestructive="}).severity,
              InstallResult::SUCCESS);
    // Given as "0", this option is on and yet has the number 0, so a caller must choose which of
    // the two questions it asks.
    EXPECT_EQ(GetCommandLineInteger(CommandLineOption::hiddenProcessing), 0u);
    EXPECT_EQ(GetCommandLineInteger(CommandLineOption::toolsPatching), 3u);
    EXPECT_FALSE(IsCommandLineOptionOn(CommandLineOption::nondestructive)) << "an empty value is off";
    EXPECT_TRUE(IsCommandLineOptionOn(CommandLineOption::hiddenProcessing)) << "any text is on, \"0\" too";
}
