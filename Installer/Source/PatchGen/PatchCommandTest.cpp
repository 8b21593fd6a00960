// The command file's value readers and the list targets' check, in this
// process: none of them touches a cache.
#include <gtest/gtest.h>

#include <cstdlib>

#include "PatchGen/PatchGenLocal.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using TestSupport::ScratchFolder;

// Passes single values and paths straight to the command file's readers and checks, without a run
// of ReadPatchCmd, and compares the results and messages with the expected ones. The longer tests
// walk a table and name the current row with SCOPED_TRACE, so a failure shows its input. Each test
// puts its own localization table in place for its duration; where a key has no text, the message
// shows the key itself in angle brackets with its arguments filled in. The version test also
// depends on the VARDMOOR_STAMPED environment variable and on the shared run settings.
TEST(PatchCommand, VersionConditions)
{
    ScratchFolder game("VersionConditions");
    const char* stamped = std::getenv("VARDMOOR_STAMPED");
    // Ends the test here when the variable is not set, since a string cannot be built from a null
    // pointer below.
    ASSERT_NE(stamped, nullptr);
    ASSERT_TRUE(TestSupport::WriteBytes(game / "Emh.exe",
                                        TestSupport::ReadBytes(std::string(stamped) + "\\stamped-2.0.1.500.exe")));
    InstallerTest::ScopedTable texts(InstallerLocalization, {});
    struct Case {
        const char* value;
        VersionCheck check;
        bool product;
        const char* message;  // "" for SUCCESS
        // The masked version that must be left in the settings, or "" where the value is refused
        // before a file is read.
        const char* installed;
    };
    const Case cases[] = {
        // The mask zeroes the last part: 500 reads as 0.
        {"$(InstallPath)\\Emh.exe 2.0.1.0 255.255.255.0", VersionCheck::equalTo, false, "", "2.0.1.0"},
        {"\"$(InstallPath)\\Emh.exe\" 2.0.1.500 0xFFFF.0xFFFF.0xFFFF.0xFFFF", VersionCheck::equalTo, false, "",
         "2.0.1.500"},
        {"Emh.exe 2.0.1.500 -1.-1.-1.-1", VersionCheck::lessThan, false,
         "<Emh.exeExpectedVersion2.0.1.500OrOlderButYouHave2.0.1.500>", "2.0.1.500"},
        {"Emh.exe 2.0.1.501 65535.65535.65535.65535", VersionCheck::lessThan, false, "", "2.0.1.500"},
        // C base detection: "010" is octal 8, "08" is 0.
        {"Emh.exe 2.0.010.0 255.255.255.0", VersionCheck::equalTo, false,
         "<Emh.exeExpectedVersion2.0.8.0ExactlyButYouHaveOlder2.0.1.0>", "2.0.1.0"},
        {"Emh.exe 2.0.1.08 255.255.255.0", VersionCheck::equalTo, false, "", "2.0.1.0"},
        {"Emh.exe 2.0.0.0 255.255.255.255", VersionCheck::equalTo, true, "", "2.0.0.0"},
        {"Emh.exe 1.9.0.0 255.255.255.255", VersionCheck::equalTo, true,
         "<Emh.exeExpectedVersion1.9.0.0ExactlyButYouHaveNewer2.0.0.0>", "2.0.0.0"},
        {"Emh.exe 2.0.0.0 255.255.255.255", VersionCheck::notEqualTo, true, "<Emh.exeNotExpectingVersion2.0.0.0>",
         "2.0.0.0"},
        // Unsigned order, printed with %d.
        {"Emh.exe 4294967295.0.0.0 65535.65535.65535.65535", VersionCheck::lessThan, false, "", "2.0.1.500"},
        {"Emh.exe 2.0.1 255.255.255.255", VersionCheck::equalTo, false,
         "Unrecognized version parameters: \"Emh.exe 2.0.1 255.255.255.255\". <ContactTechSupport>", ""},
        {"Emh.exe 2.0.1.500", VersionCheck::equalTo, false,
         "Unrecognized version parameters: \"Emh.exe 2.0.1.500\". <ContactTechSupport>", ""},
        {"Missing.exe 1.0.0.0 1.1.1.1", VersionCheck::equalTo, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The settings outlive each case, and a refused value does not touch this text, so the
        // last case's version would otherwise still be there.
        GetPatchRunSettings().installedVersion.clear();
        InstallResult result =
            CompareVersion(c.value, game.Path(), c.product ? ReadProductVersion : ReadFileVersion, c.check);
        // This message holds the scratch folder's path, which is not known when the table is
        // written, so it is put together here and the row's own message is not used.
        if (std::string(c.value).rfind("Missing", 0) == 0) {
            EXPECT_EQ(result.message, "<ErrorReading" + game.Path() + "Missing.exe> <ContactTechSupport> (CompareVersion)");
            continue;
        }
        EXPECT_EQ(result.severity, *c.message ? InstallResult::ERROR : InstallResult::SUCCESS);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(GetPatchRunSettings().installedVersion, c.installed);
    }
}

TEST(PatchCommand, LauncherAndLocaleValues)
{
    std::string launcher;
    // Three spellings of one launcher: the prefix, the quotes and the argument behind the path
    // must all disappear.
    for (const char* value : {"$(InstallPath)\\Launcher.exe", "\"$(InstallPath)\\Launcher.exe\" -x", "Launcher.exe"}) {
        ReadLauncherPath(value, &launcher);
        EXPECT_EQ(launcher, "Launcher.exe") << value;
    }
    // The quotes keep the blank in the folder's name from ending the path.
    ReadLauncherPath("\"Emberhold Launcher\\Run.exe\"", &launcher);
    EXPECT_EQ(launcher, "Emberhold Launcher\\Run.exe");
    // The string still holds the last launcher, so this also shows that an empty value overwrites
    // it.
    ReadLauncherPath("", &launcher);
    EXPECT_EQ(launcher, "");

    InstallerTest::ScopedTable texts(InstallerLocalization, {});
    char locale[LocaleCodeSize];
    // The fifth character is ignored rather than refused, whereas the three of "enU" below are too
    // few.
    EXPECT_FALSE(ReadLocaleCode("enUSx", locale).IsFailure());
    EXPECT_STREQ(locale, "enUS");
    InstallResult shortCode = ReadLocaleCode("enU", locale);
    EXPECT_EQ(shortCode.message, "Locale code not recognized: \"enU\". <ContactTechSupport> (SetLanguage)");
}

TEST(PatchCommand, ListTargetsStayInsideTheFolder)
{
    InstallerTest::ScopedTable texts(InstallerLocalization, {});
    // Ends in a backslash, as the target is appended directly. Its 19 characters count towards the
    // length limit in the last two cases.
    const std::string folder = "C:\\Games\\Emberhold\\";
    struct Case {
        std::string target;
        bool valid;
    };
    // Two dots are refused only as a whole part of the path, so "a..b" passes. Device names count
    // as whole names too, with or without an extension: "CON" and "COM1.dat" fail, "CONSOLE.txt"
    // and "COM10.txt" pass. With the folder's 19 characters, 240 more make 259 and pass, while 241
    // make 260 and fail.
    const Case cases[] = {
        {"Interface\\Frame.lua", true},  {"a..b\\c.txt", true},         {"..\\x", false},
        {"Data\\..\\..\\x", false},      {"C:\\x", false},             {"\\x", false},
        {"/x", false},                   {"a:b", false},               {"{InternalArchive}", false},
        {"Data/../x", false},            {std::string(300, 'x'), false},
        // What the script's paths refuse: device names, parts Windows cuts.
        {"CON", false},                  {"AUX", false},               {"COM1.dat", false},
        {"NUL.txt", false},              {"con .txt", false},          {"Docs\\CON", false},
        {"Docs.\\x", false},            {"x ", false},                {"CONSOLE.txt", true},
        {"COM10.txt", true},
        // The joined path must stay below 260 characters.
        {std::string(259 - folder.size(), 'y'), true}, {std::string(260 - folder.size(), 'y'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // The list's name, the line and the method's name are there to be found again in the
        // message below.
        InstallResult checked = CheckPatchTarget(c.target, folder, "patch.lst", 7, "ReadPatchListFiles");
        EXPECT_EQ(checked.IsFailure(), !c.valid);
        if (!c.valid) {
            EXPECT_EQ(checked.message, "Invalid path \"" + c.target +
                                           "\" in patch.lst, line 7. <ContactTechSupport> (ReadPatchListFiles)");
        }
    }
}

// A launcher names a program: its last part names a file, where a list's
// target (a folder in the delete list) need not.
TEST(PatchCommand, ALaunchersPathNamesAFile)
{
    InstallerTest::ScopedTable texts(InstallerLocalization, {});
    const std::string folder = "C:\\Games\\Emberhold\\";
    // Every path here is valid as a list's target, so the rows differ only in the launcher check.
    // A path that ends in a separator or in a "." part names a folder and fails there.
    const struct {
        const char* path;
        bool program;  // valid as a launcher
        bool target;   // valid as a list's target
    } cases[] = {
        {"Launcher.exe", true, true},   {".\\Launcher.exe", true, true}, {"Tools\\Launcher.exe", true, true},
        {".", false, true},             {"Tools\\.", false, true},      {"Tools\\", false, true},
        {"Tools/", false, true},        {"Tools\\.\\", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The last argument asks for a file's name. The call below leaves it out and so accepts
        // folders.
        EXPECT_EQ(CheckPatchTarget(c.path, folder, "patch.cmd", 3, "ReadPatchCmd", true).IsFailure(), !c.program);
        EXPECT_EQ(CheckPatchTarget(c.path, folder, "delete.lst", 3, "ReadDeleteList").IsFailure(), !c.target);
    }
}

TEST(PatchCommand, ProgressTextsFollowTheExtension)
{
    InstallerTest::ScopedTable texts(InstallerLocalization, {{"MeaningOfExtensionTBL", "tables & lists"},
                                                             {"UnknownExtension", "data"},
                                                             {"Installing%sInto%s", "Installing %s into %s"}});
    // Starts as something that is no extension, so the first call counts as a change.
    std::string previous = "<none>";
    std::string message;
    EXPECT_TRUE(MeaningOfExtension(previous, "tbl", "Data\\enUS\\patch-enUS.ZVK", &message));
    // The ampersand from the table must come out escaped, and of the archive's path only the file
    // name is shown.
    EXPECT_EQ(message, "Installing tables &amp; lists into patch-enUS.ZVK");
    // The same extension in capitals is no change, even though the archive is another one, so no
    // new text is announced.
    EXPECT_FALSE(MeaningOfExtension(previous, "TBL", "Data\\patch.ZVK", &message));
    EXPECT_TRUE(MeaningOfExtension(previous, "art", "Data\\patch.ZVK", &message));
    // The table has no entry for this extension, so the text for unknown ones takes its place.
    EXPECT_EQ(message, "Installing data into patch.ZVK");
}
