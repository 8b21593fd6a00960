// Start-up and shutdown run once per process: each case runs in a child of
// this program, started with its arguments in VARDMOOR_STARTUP_ARGUMENTS
// ('\n' between them), which prints what start-up left behind.
#include "App/Startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "App/CommandLine.h"
#include "App/InstallerUtilities.h"
#include "App/SupportFiles.h"
#include "App/TemporaryData.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "SymbolTableParser.h"
#include "System/File/File.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/SystemServices.h"

using namespace Vardmoor;
using TestSupport::ScratchFolder;

namespace {

constexpr const char* ArgumentsVariable = "VARDMOOR_STARTUP_ARGUMENTS";

const char* OutcomeName(StartUpOutcome outcome)
{
    return outcome == StartUpOutcome::ready ? "ready" : outcome == StartUpOutcome::handedOver ? "handed over" : "failed";
}

// The switches from the environment are applied first, then start-up runs, the facts are read
// while its data still exists, and shutdown comes last. The function ends in std::exit, so it does
// not return to its caller and no test runs in the child.
void StartUpChild()
{
    const std::vector<std::string> arguments = InstallerTest::ChildArguments(ArgumentsVariable);
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    // The query has to be replaced before start-up: GetTemporaryDataFolder makes its folder on the
    // first call and keeps that result for the process, so a later change would come too late.
    if (std::getenv("VARDMOOR_STARTUP_NO_TEMPORARY_FOLDER"))
        SetTemporaryFolderQuery([] { return std::string(); });
    // "PREFIX|SCRIPT": the script runs on the Linux side at the first
    // deletion of a path that starts with the prefix.
    std::unique_ptr<TestSupport::FileHook> hook;
    if (const char* given = std::getenv("VARDMOOR_STARTUP_AT_DELETION")) {
        // The split is at the first '|', so the script may contain pipes of its own but the prefix
        // may not. "C:\G\Data\|cd x && ls" gives the prefix "C:\G\Data\" and the script "cd x &&
        // ls".
        const std::string text = given, prefix = text.substr(0, text.find('|')),
                          script = text.substr(text.find('|') + 1);
        // The hook is owned outside this block so that it is still in place when start-up runs
        // below. The lambda keeps its own copies of prefix and script, and ran is its state from
        // one request to the next.
        hook = std::make_unique<TestSupport::FileHook>(
            [prefix, script, ran = false](FileLayer*, FileRequest* request, bool*) mutable {
                if (!ran && request->operation == FileOp::Delete && request->path &&
                    File::StartsWithName(request->path, prefix.c_str())) {
                    // Set before the script runs and not cleared again, so later deletions under
                    // the prefix do not run it a second time.
                    ran = true;
                    std::fputs(("at deletion: " + TestSupport::RunLinux(script)).c_str(), stderr);
                }
                return false;
            });
    }
    bool ready = StartUpInstaller(int(pointers.size()), pointers.data());
    // A copy of the path, taken before shutdown, which is expected to remove the folder: the
    // "removed" fact further down still needs to know where it was.
    std::string unpacked = GetTemporaryDataFolder().path;
    std::string facts = FormatText("outcome: %s %d\n", OutcomeName(GetStartUpOutcome()), int(ready));
    facts += "bootstrap: " + GetBootstrapPath() + "\n";
    facts += "internal: " + Symbols.Substitute("{InternalArchive}") + "\n";
    facts += "deprecated: " + Symbols.Substitute("{SiblingArchive}") + "\n";
    facts += "destination: " + GetPresetDestination() + "\n";
    facts += FormatText("skinned: %d\n", int(IsSkinnedLook()));
    facts += "product: " + InstallerProductData.Substitute("{ProductName}") + "\n";
    facts += "page: " + PageLocalization.Substitute("{Page}") + "\n";
    facts += "unpacked: " + TestSupport::ReadBytes(unpacked + "Notes.html") + "\n";
    ShutDownInstaller();
    // Without a path this prints 0: a run that had no temporary data folder must not count as one
    // that removed it.
    facts += FormatText("removed: %d\n", int(!unpacked.empty() && !TestSupport::Exists(unpacked)));
    std::fputs(facts.c_str(), stderr);
    std::exit(0);
}

// The constructor of g_children runs before main. In a process started as the "startup" child it
// goes into StartUpChild and the process ends there, before any test is run; in the parent it does
// nothing.
struct Children {
    Children()
    {
        if (TestSupport::IsChild("startup"))
            StartUpChild();
    }
} g_children;

struct Outcome {
    DWORD exitCode;
    std::string text;  // what start-up showed, then the facts
    std::string notice;
    // The added '\n' ties the match to the end of a line, so "removed: 1" is not met by "removed:
    // 10". The start is not tied: a match may begin in the middle of a line.
    bool Has(const std::string& line) const { return text.find(line + "\n") != std::string::npos; }
};

// Runs one child to its end and sorts what it left: the message log comes first in text, then the
// child's error output line by line. That order lets the tests check what was shown by looking at
// the start of text.
Outcome StartUp(const std::vector<std::string>& arguments)
{
    // What start-up shows goes to a message log, so no dialog waits.
    const std::string log = TestSupport::TempPath() + TestSupport::UniqueName("startup_messages") + ".log";
    std::string all = "--errors=" + log + "\n";
    for (const std::string& argument : arguments)
        all += argument + "\n";
    // The child takes its arguments from the environment it inherits, so the variable is set just
    // before the start and cleared after it; otherwise a later child could pick up these
    // arguments.
    SetEnvironmentVariableA(ArgumentsVariable, all.c_str());
    TestSupport::ChildOutcome outcome = TestSupport::RunChild("startup");
    SetEnvironmentVariableA(ArgumentsVariable, nullptr);
    // The skin's notice line goes apart from what was shown; of the log,
    // the results and the button.
    Outcome result{outcome.exitCode, InstallerTest::ReadMessageLog(log), ""};
    DeleteFileA(log.c_str());
    std::istringstream lines(outcome.errorText);
    for (std::string line; std::getline(lines, line);) {
        // The child's error stream may end lines in "\r\n", and getline takes off just the '\n'. A
        // leftover '\r' would keep Has from matching a fact line.
        line = StripTrailingChar(line, '\r');
        (line.rfind("Notice: ", 0) == 0 ? result.notice : result.text) += line + "\n";
    }
    return result;
}

// The tables an internal archive carries, with a product name no other test
// uses (the single-instance search goes by it), and the smallest game's
// patch: every start-up patches the game its program lies in.
InstallerTest::Files Tables(bool localization = true, bool page = true)
{
    // The patch's own entries stay in front and the tables are appended;
    // StepsThatFailAndStepsThatGoOn relies on this when it erases the first entry.
    InstallerTest::Files files = InstallerTest::SmallestPatch();
    files.insert(files.end(), {
        {"InstallCD\\Unpack\\ProductData.xml",
         "<product_data>\nProductName Start-up Tests\n</product_data>\n"},
        {"InstallCD\\Unpack\\Notes.html", "the notes"},
    });
    if (localization)
        files.push_back({"InstallCD\\Unpack\\Localization.xml",
                         "<localization>\nUnableToStartUp Unable\nOK OK\n</localization>\n"});
    if (page)
        files.push_back({"InstallCD\\Unpack\\PageLocalization.xml", "<localization>\nPage the page\n</localization>\n"});
    return files;
}

}  // namespace

TEST(Startup, ThePathOptionNamesTheProgramWhoseArchiveIsTaken)
{
    ScratchFolder folder("StartupPath");
    ASSERT_TRUE(InstallerTest::WriteSmallestGame(folder.Path()));
    const std::string other = folder / "Other Updater.exe";
    ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(other, Tables()));
    // The destination is given without a trailing separator and is expected back with one, as
    // "D:\Games\X\". The internal archive is the program file itself, since other was written with
    // the archive in it.
    Outcome outcome = StartUp({"--path=" + other, "--destination=D:\\Games\\X"});
    EXPECT_EQ(outcome.exitCode, 0u);
    for (const std::string& line :
         {std::string("outcome: ready 1"), "bootstrap: " + folder.Path(), "internal: " + other,
          std::string("deprecated: <sibling archive is deprecated -- use internal archive>"),
          std::string("destination: D:\\Games\\X\\"), std::string("product: Start-up Tests"),
          std::string("page: the page"), std::string("unpacked: the notes"), std::string("removed: 1"),
          std::string("skinned: 0")})
        EXPECT_TRUE(outcome.Has(line)) << line << "\n" << outcome.text;
    EXPECT_EQ(outcome.notice, "Notice: no skin archive opened; the plain dialogs are used.\n");
}

// Before start-up the path option already names the program that started
// the install (this process runs no start-up of its own).
TEST(Startup, BeforeStartUpThePathOptionNamesTheProgram)
{
    // The option is process-wide, and a failed ASSERT leaves the test early; the destructor clears
    // it in both cases so that later tests see this program's own path.
    struct Restore {
        ~Restore() { SetCommandLineOption("path", ""); }
    } restore;
    const std::string programFolder = GetPathFolder(TestSupport::ProgramPath());
    EXPECT_EQ(GetBootstrapPath(), programFolder);
    for (const char* given : {"C:\\Games\\Other Updater.exe", "C:/Games/Other Updater.exe"}) {
        ASSERT_TRUE(SetCommandLineOption("path", given));
        EXPECT_EQ(GetBootstrapEXE(), given);
        EXPECT_EQ(GetBootstrapPath(), "C:\\Games\\") << given;
    }
    SetCommandLineOption("path", "");
    EXPECT_EQ(GetBootstrapPath(), programFolder);
}

TEST(Startup, ArchivesBesideTheProgramInTheirOrder)
{
    ScratchFolder folder("StartupBeside");
    ASSERT_TRUE(InstallerTest::WriteSmallestGame(folder.Path()));
    const std::string bare = folder / "Updater.exe";
    ASSERT_TRUE(TestSupport::WriteBytes(bare, "MZ" + std::string(4094, '\0')));
    InstallerTest::Files skinned = Tables();
    ASSERT_TRUE(InstallerTest::WriteArchive(folder / "skin.zvk", {{"enUS\\main_backgnd.jpg", "image"}}));
    skinned.push_back({"InstallCD\\Unpack\\SkinUpdater.zvk", TestSupport::ReadBytes(folder / "skin.zvk")});
    ASSERT_TRUE(InstallerTest::WriteArchive(folder / "emh-final.ZVK", skinned));
    Outcome outcome = StartUp({"--path=" + bare, "--destination=D:\\Games\\X\\"});
    EXPECT_TRUE(outcome.Has("internal: " + folder / "emh-final.ZVK")) << outcome.text;
    EXPECT_TRUE(outcome.Has("destination: D:\\Games\\X\\")) << "a trailing separator stays alone";
    EXPECT_TRUE(outcome.Has("skinned: 1")) << outcome.text;
    EXPECT_EQ(outcome.notice, "");

    // emh-final.ZVK still lies in the folder, so this run shows that emh-patch.ZVK is preferred
    // when both are there.
    ASSERT_TRUE(InstallerTest::WriteArchive(folder / "emh-patch.ZVK", Tables()));
    outcome = StartUp({"--path=" + bare});
    EXPECT_TRUE(outcome.Has("internal: " + folder / "emh-patch.ZVK")) << outcome.text;
    EXPECT_TRUE(outcome.Has("destination: " + folder.Path())) << "without the option, the game's folder";
}

TEST(Startup, StepsThatFailAndStepsThatGoOn)
{
    ScratchFolder folder("StartupSteps");
    ASSERT_TRUE(InstallerTest::WriteSmallestGame(folder.Path()));
    const std::string program = folder / "Updater.exe";
    struct Case {
        const char* name;
        InstallerTest::Files files;
        std::vector<std::string> options;
        DWORD exitCode;
        std::string shown;  // the start of what start-up showed
        bool withoutGame = false;
    };
    InstallerTest::Files badProduct = Tables();
    for (auto& [name, bytes] : badProduct) {
        if (name == "InstallCD\\Unpack\\ProductData.xml")
            bytes = "<product_data>\nProductName x\n</wrong>\n";
    }
    InstallerTest::Files noCommandFile = Tables();
    // The first entry comes from SmallestPatch. The archive keeps its tables, so the failure
    // expected here is that of the patch and not of a table.
    noCommandFile.erase(noCommandFile.begin());
    // Tables one byte past the text a table may hold, on disk and in the
    // archive.
    const std::string pastBound(SymbolTableBlockParser::MaxTextSize + 1, 'v');
    const std::string bigLocalization = folder / "Big Localization.xml";
    const std::string bigProduct = folder / "Big ProductData.xml";
    ASSERT_TRUE(TestSupport::WriteBytes(bigLocalization, "<localization>A " + pastBound + "</localization>"));
    ASSERT_TRUE(TestSupport::WriteBytes(bigProduct, "<product_data>A " + pastBound + "</product_data>"));
    InstallerTest::Files bigPage = Tables(true, false);
    bigPage.push_back({"InstallCD\\Unpack\\PageLocalization.xml", "<localization>A " + pastBound + "</localization>"});
    const std::string tooLarge = "\" is larger than 4194304 bytes. <ContactTechSupport> (SymbolTableParser::CharacterData)\n";
    // Missing page texts let start-up go on, while page texts that are there but too large stop
    // it; a missing localization stops it as well. The expected texts show names such as
    // <ContactTechSupport> in angle brackets, since the tables made here define no text for them.
    const Case cases[] = {
        {"no localization", Tables(false), {}, 2,
         "  ERROR: The file \"Localization.xml\" could not be loaded.\nCLICKED: OK\n"},
        {"no page texts", Tables(true, false), {}, 0, ""},
        {"a malformed product table", badProduct, {}, 2, "MESSAGE: <ErrorReadingProductData.xml>\n  ERROR: Expat: mismatched tag"},
        {"a localization past its bound", Tables(), {"--externallocalizationxml=" + bigLocalization}, 2,
         "  ERROR: The file \"Localization.xml\" could not be loaded.\nCLICKED: OK\n"},
        {"a product table past its bound", Tables(), {"--externalproductdataxml=" + bigProduct}, 2,
         "MESSAGE: <ErrorReadingProductData.xml>\n  ERROR: The symbol table in \"" + bigProduct + tooLarge},
        {"page texts past their bound", bigPage, {}, 2,
         "  ERROR: The symbol table in \"InstallCD\\Unpack\\PageLocalization.xml" + tooLarge},
        {"no launcher link asked", Tables(), {"--hiddenProcessing=0"}, 0, ""},
        // A link that is not made fails start-up, and nothing is shown.
        {"a launcher link where nothing listens", Tables(),
         {"--hiddenProcessing=1", "--hiddenPort=" + std::to_string(TestSupport::PeerPort("closed"))}, 2, ""},
        {"a launcher that refuses the hello", Tables(),
         {"--hiddenProcessing=1", "--hiddenPort=" + std::to_string(TestSupport::PeerPort("refusing-hello"))}, 2, ""},
        // Every run is a game patch.
        {"no installed game", Tables(), {}, 2, "  ERROR: <FileEmh.exeNotFound> <ContactTechSupport>\n", true},
        {"no patch command file", noCommandFile, {}, 2, "  ERROR: <Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(program, c.files));
        // Start-up patches the game, so the game is written anew for each case that needs one;
        // that also brings Emh.exe back after the case that deletes it.
        if (c.withoutGame)
            DeleteFileA((folder / "Emh.exe").c_str());
        else
            ASSERT_TRUE(InstallerTest::WriteSmallestGame(folder.Path()));
        std::vector<std::string> arguments = {"--path=" + program};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        Outcome outcome = StartUp(arguments);
        EXPECT_TRUE(outcome.Has(c.exitCode == 0 ? "outcome: ready 1" : "outcome: failed 0")) << outcome.text;
        // rfind with position 0 can match at the very start alone, which makes it a test for a
        // prefix. An empty shown passes it whatever the text is, hence the next check.
        EXPECT_EQ(outcome.text.rfind(c.shown, 0), 0u) << outcome.text;
        if (c.shown.empty()) {
            EXPECT_EQ(outcome.text.rfind("outcome: ", 0), 0u) << "nothing shown:\n" << outcome.text;
        }
    }
}

// The folder the program starts from may be anyone's (a downloads folder):
// the expansion data of a locale found incomplete there goes item by item,
// anchored to that folder, and nothing a link there leads to is touched.
TEST(Startup, IncompleteExpansionDataGoesAndNothingALinkLeadsTo)
{
    ScratchFolder folder("StartupExpansion");
    ScratchFolder outside("StartupExpansionOutside");
    const std::string program = folder / "Updater.exe";
    ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(program, Tables()));
    const std::string game = TestSupport::Quoted(folder.Path()), away = TestSupport::Quoted(outside.Path());
    // The data of both locales, of which ruRU lacks its expansion archive;
    // outside, a folder of the same names.
    const std::string make = "cd " + game + " && rm -rf Data aside && mkdir -p Data/ruRU/Sub Data/esMX && " +
                             "echo x >Data/expansion.ZVK && echo r >Data/ruRU/locale-ruRU.ZVK && echo s " +
                             ">Data/ruRU/Sub/a.txt && echo e >Data/esMX/expansion-locale-esMX.ZVK && cd " + away +
                             " && rm -rf ./* && mkdir -p Sub ruRU/Sub && for f in expansion.ZVK locale-ruRU.ZVK " +
                             "a.txt Sub/a.txt ruRU/locale-ruRU.ZVK ruRU/Sub/a.txt; do echo v >$f; done && echo ok";
    const std::string warned = "WARNING: <ruRUExpansionCorrupted>\n";
    const std::string notWhole = "WARNING: \"" + folder / "Data\\ruRU" + "\" was not deleted whole: ";
    // plant changes the folder before the child starts, atDeletion while start-up is already
    // deleting. An empty left means that what stays in Data is not compared for that case.
    struct Case {
        const char* name;
        std::string plant;  // run in the game's folder once the data is made
        std::vector<std::string> options;
        std::string atDeletion;  // run at the first deletion in Data
        std::string shown;       // the start of what start-up showed
        std::string left;        // what Data holds after start-up
    };
    // With both locales incomplete, the ruRU warning is expected first and the esMX one after it,
    // each with its own button. With the planted link, the files and Sub go but the link stays,
    // and so does ruRU, which still holds it: left lists those two entries for that locale.
    const Case cases[] = {
        {"ruRU incomplete", "", {}, "", warned + "CLICKED: OK\n",
         "Data/esMX Data/esMX/expansion-locale-esMX.ZVK Data/expansion.ZVK "},
        {"both incomplete", "rm Data/esMX/expansion-locale-esMX.ZVK", {}, "",
         warned + "CLICKED: OK\nWARNING: <esMXExpansionCorrupted>\nCLICKED: OK\n", "Data/expansion.ZVK "},
        {"a link planted in it", "ln -s " + away + " Data/ruRU/link", {}, "",
         warned + notWhole + "\"" + folder / "Data\\ruRU\\link" + "\" is a link, or changed while it was deleted, and stays.",
         "Data/esMX Data/esMX/expansion-locale-esMX.ZVK Data/expansion.ZVK Data/ruRU Data/ruRU/link "},
        {"a subfolder swapped for a link while it goes", "", {},
         "cd " + game + " && mv Data/ruRU/Sub aside && ln -s " + away + " Data/ruRU/Sub && echo swapped",
         warned + notWhole, ""},
        {"the data folder a link to an outside one", "mv Data aside && ln -s " + away + " Data", {}, "", warned + notWhole + "the way to \"" + folder / "Data\\ruRU" +
         "\" leads through a link, which is never followed.", ""},
        {"a run that changes nothing", "", {"--nondestructive=1"}, "",
         "WARNING: The expansion data in \"" + folder / "Data\\ruRU" +
             "\" is incomplete. It was not deleted: this run changes nothing.\nCLICKED: OK\n",
         "Data/esMX Data/esMX/expansion-locale-esMX.ZVK Data/expansion.ZVK Data/ruRU Data/ruRU/Sub "
         "Data/ruRU/Sub/a.txt Data/ruRU/locale-ruRU.ZVK "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(InstallerTest::WriteSmallestGame(folder.Path()));
        // make begins by deleting Data and aside, so what the case before planted or moved is
        // gone; rm takes away a link itself, not what it leads to. The steps are chained with &&
        // and "ok" is printed last, so a failed cd or mkdir shows here.
        ASSERT_EQ(TestSupport::RunLinux(make), "ok\n");
        if (!c.plant.empty())
            TestSupport::RunLinux("cd " + game + " && " + c.plant);
        // The prefix ends in a separator, after "Data", so the deletion that sets off the script
        // lies inside that folder; one elsewhere, such as in the temporary data folder, does not.
        if (!c.atDeletion.empty())
            SetEnvironmentVariableA("VARDMOOR_STARTUP_AT_DELETION", (folder / "Data\\|" + c.atDeletion).c_str());
        std::vector<std::string> arguments = {"--path=" + program};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        Outcome outcome = StartUp(arguments);
        // Cleared straight after the run, or the next case would start its child with this case's
        // script.
        SetEnvironmentVariableA("VARDMOOR_STARTUP_AT_DELETION", nullptr);
        EXPECT_EQ(outcome.text.rfind(c.shown, 0), 0u) << outcome.text;
        // Without this check the case could pass although the swap had not taken place.
        if (!c.atDeletion.empty()) {
            EXPECT_TRUE(outcome.Has("at deletion: swapped")) << outcome.text;
        }
        // Six files were made outside, each holding "v"; with the line breaks taken out they read
        // "vvvvvv". A deleted file would shorten the text and a changed one would alter it.
        EXPECT_EQ(TestSupport::RunLinux("cd " + away + " && find . -type f | sort | xargs cat | tr -d '\\n'"),
                  "vvvvvv");
        if (!c.left.empty()) {
            EXPECT_EQ(TestSupport::RunLinux("cd " + game + " && find Data -mindepth 1 | sort | tr '\\n' ' '"), c.left);
        }
    }
}

TEST(Startup, WithoutATemporaryFolderNothingIsExtractedAnywhere)
{
    ScratchFolder folder("StartupNoTemporaryFolder");
    const std::string program = folder / "Updater.exe";
    ASSERT_TRUE(InstallerTest::WriteProgramWithArchive(program, Tables()));
    TestSupport::RunLinux("touch " + TestSupport::Quoted(folder / "stamp"));
    SetEnvironmentVariableA("VARDMOOR_STARTUP_NO_TEMPORARY_FOLDER", "1");
    Outcome outcome = StartUp({"--path=" + program});
    SetEnvironmentVariableA("VARDMOOR_STARTUP_NO_TEMPORARY_FOLDER", nullptr);
    EXPECT_EQ(outcome.text.rfind("MESSAGE: <CouldntCreateFolder<temporary data>>\n  ERROR: ", 0), 0u) << outcome.text;
    EXPECT_TRUE(outcome.Has("outcome: failed 0"));
    // Start-up works in "C:\": nothing of the archive landed there.
    EXPECT_EQ(TestSupport::RunLinux("find " + TestSupport::Quoted("C:\\") + " -maxdepth 2 -newer " +
                                    TestSupport::Quoted(folder / "stamp") + " -name 'Notes.html'"),
              "");
}

TEST(Startup, TheProgramToStartAtShutdownStartsWithTheDesktopsRights)
{
    ScratchFolder folder("LaunchUnelevated");
    const std::string script = folder / "launched.cmd";
    ASSERT_TRUE(TestSupport::WriteBytes(script, "@echo started>\"" + folder / "marker.txt" + "\"\r\n"));
    ASSERT_TRUE(LaunchUnelevated(script));
    // A true result from LaunchUnelevated says that the program was started, not that it has
    // finished, so the marker is waited for instead of being checked at once.
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return TestSupport::Exists(folder / "marker.txt"); }, 20000));
    EXPECT_FALSE(LaunchUnelevated(folder / "missing.exe"));
}
