// create_folder, delete and create_shortcut through whole installs: the
// conflict manager plans them in ConflictCheck, the commit makes them real,
// and the shortcut's content is written after it (read back with lnkinfo).
#include <gtest/gtest.h>

#include <string>

#include "App/InstallerState.h"
#include "Conditions.h"
#include "ConflictManager.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"

using namespace Vardmoor;
using InstallerTest::InstallRun;
using InstallerTest::MakeOperation;
using InstallerTest::ScopedTable;
using TestSupport::Exists;
using TestSupport::IsFolder;
using TestSupport::ScratchFolder;

namespace {

// Each test gets its own scratch folder and text tables, while the installer state and the
// conditions are globals. SetUp therefore starts from a reset state and TearDown leaves one behind
// for the next test.
class FileChanges : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_installerState.Reset();
        // FileListParser::EndInstall looks at this condition: while it holds, a closing install
        // tag also adds the operations that write Uninstall.xml, ahead of the one that finishes
        // the install.
        Conditions.SetSystemCondition("Win32", true);
        TestSupport::MakeFolders(folder_ / "Dest");
        g_installerState.destination = dest_;
    }
    void TearDown() override { g_installerState.Reset(); }
    // The script's body inside <install><target location="user">.
    InstallRun Install(const std::string& body)
    {
        // The body goes into the script as it stands, so it must be well-formed XML by itself,
        // with its special characters already escaped.
        std::string path = folder_ / "script.xml";
        std::string script = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<install><target location=\"user\">" + body +
                             "</target></install>\n";
        EXPECT_TRUE(TestSupport::WriteBytes(path, script));
        std::string quoted = TestSupport::Quoted(path);
        // Two independent XML readers check the script first, so that a typing slip in a test
        // shows as such and not as a failed install. xmlwf reports a malformed document on its
        // standard output, so comparing the whole output with "ok" catches that as well.
        EXPECT_EQ(TestSupport::RunLinux("xmllint --noout " + quoted + " && xmlwf " + quoted + " && echo ok"), "ok\n");
        // Set before each run and not only in SetUp, so that a second install in the same test
        // starts from the same folder whatever the first one left here.
        g_installerState.destination = dest_;
        return InstallerTest::RunInstallScript(path);
    }

    // Must stay above dest_, whose initializer uses it: members are initialized in the order of
    // their declaration.
    ScratchFolder folder_{"FileChanges"};
    // The closing backslash lets the tests append a relative path directly.
    std::string dest_ = folder_ / "Dest\\";
    // With "!" for ContactTechSupport, a message written as "... {ContactTechSupport} (X::Y)" is
    // expected below as "... ! (X::Y)".
    ScopedTable text_{InstallerLocalization,
                      {{"ContactTechSupport", "!"},
                       {"ErrorDeletingFolder%s", "Cannot delete the folder %s."},
                       {"CouldntCreateShortcut%s", "No shortcut %s."},
                       {"File%sNotFound", "No file %s."},
                       {"CreatedShortcut%s", "Shortcut %s made."}}};
    ScopedTable product_{InstallerProductData, {{"ProductName", "Emberhold"}}};
    // Kind holds a word that is a valid delete type. If "{Kind}" were substituted there, it would
    // be accepted, so its refusal proves that the keyword is taken literally.
    ScopedTable symbols_{Symbols, {{"Kind", "folder"}}};
};

}  // namespace

TEST_F(FileChanges, CreateFolderMakesTheFolderAtTheCommit)
{
    // Neither Maps nor Expansion exists yet, so the first element also has to bring its parent
    // folder into being.
    InstallRun run = Install(R"(<create_folder path="Maps\Expansion" uninstall="recursive" option_message="Keep maps?"/>
<create_folder path="Saves" conflict="replace"/>)");
    ASSERT_TRUE(run.complete) << run.Texts();
    EXPECT_TRUE(IsFolder(dest_ + "Maps\\Expansion"));
    EXPECT_TRUE(IsFolder(dest_ + "Saves"));

    // The message would be put to the user about a recursive removal, so together with "defer" it
    // is refused. Each value is valid alone, which is why this shows only in Validate.
    auto wrong = MakeOperation("CreateFolder", {"path", "x", "uninstall", "defer", "option_message", "m"});
    EXPECT_EQ(wrong->Validate().message,
              "You can only assign a message (such as \"m\") to a recursively uninstalled folder. ! "
              "(UninstallInfo::ValidateForFolder)");
    // An unknown keyword already fails while the attributes are read, so the error is in the
    // result of making the operation and Validate is not needed.
    EXPECT_EQ(MakeOperation("CreateFolder", {"conflict", "clobber"}).result.severity, InstallResult::ERROR);
}

TEST_F(FileChanges, DeleteRemovesFilesFoldersAndTreesAfterTheCommit)
{
    // Three shapes of folder: Full holds a file and must survive a plain folder delete, Tree needs
    // the recursive kind, and Empty can go either way.
    for (const char* sub : {"Full", "Tree\\a", "Empty"})
        TestSupport::MakeFolders(dest_ + sub);
    for (const char* file : {"old.txt", "warned.txt", "Full\\keep.txt", "Tree\\a\\b.txt"})
        ASSERT_TRUE(TestSupport::WriteBytes(dest_ + file, "x")) << file;

    InstallRun run = Install(R"(<delete path="old.txt"/>
<delete path="warned.txt" warning="Your settings go."/>
<delete path="missing.txt" optional="1"/>
<delete path="Full" type="folder" optional="1"/>
<delete path="Empty" type="folder"/>
<delete path="Tree" type="recursive_folder"/>
<delete path="NoTree" type="recursive_folder" optional="1"/>)");
    ASSERT_TRUE(run.complete) << run.Texts();
    // Compared whole, so this also proves that the optional deletions which found nothing, or
    // found a folder with content, add no text of their own.
    EXPECT_EQ(run.Texts(), "Your settings go.\n");
    EXPECT_FALSE(Exists(dest_ + "old.txt"));
    EXPECT_FALSE(Exists(dest_ + "warned.txt"));
    EXPECT_TRUE(Exists(dest_ + "Full\\keep.txt"));  // not empty, and optional
    EXPECT_FALSE(Exists(dest_ + "Empty"));
    EXPECT_FALSE(Exists(dest_ + "Tree"));

    // Not optional: the folder that is not empty stops the install.
    InstallRun full = Install(R"(<delete path="Full" type="folder"/>)");
    EXPECT_FALSE(full.complete);
    // The message names ConflictCheck: the folder is refused while the run is still being planned,
    // so the file in it is left alone.
    EXPECT_NE(full.Texts().find("Cannot delete the folder " + dest_ + "Full. ! (DeleteFile::ConflictCheck/not empty)"),
              std::string::npos)
        << full.Texts();
    EXPECT_TRUE(Exists(dest_ + "Full\\keep.txt"));
}

TEST_F(FileChanges, DeleteAttributes)
{
    // A folder needs no path: it is the base folder itself.
    EXPECT_EQ(MakeOperation("DeleteFile", {"type", "folder"})->Validate().severity, InstallResult::SUCCESS);
    EXPECT_EQ(MakeOperation("DeleteFile")->Validate().message, "Path not specified. ! (DeleteFile::Validate)");
    // Keywords are not substituted.
    auto symbol = MakeOperation("DeleteFile", {"path", "x", "type", "{Kind}"});
    // The type is read when the operation is made, so the error is found in that result and not in
    // Validate.
    EXPECT_EQ(symbol.result.message, "Unrecognized delete type \"{Kind}\". (DeleteFile::SetType)");
    auto made = MakeOperation("DeleteFile", {"path", "p"});
    made->ComputeCost();
    // A deletion writes no bytes, but it still carries a weight, so the two values are checked
    // apart.
    EXPECT_EQ(made->weight, 1024.0f);
    EXPECT_EQ(made->bytes, 0u);
}

// The attribute __use_source_path__ is the one that FileListParser::SynthesizeMoveOp adds to its
// deletion. A file of the same name lies in both folders, so the test can tell which of them the
// path was resolved against.
TEST_F(FileChanges, DeleteBelowTheSourceFolder)
{
    TestSupport::MakeFolders(folder_ / "Source");
    ASSERT_TRUE(TestSupport::WriteBytes(folder_ / "Source\\moved.txt", "x"));
    ASSERT_TRUE(TestSupport::WriteBytes(dest_ + "moved.txt", "x"));
    g_installerState.sourcePath = folder_ / "Source\\";
    auto deletion = MakeOperation("DeleteFile", {"path", "moved.txt", "__use_source_path__", "1"});
    // No script runs here, so the pass number and the target folder that a run would have set are
    // given by hand.
    g_installerState.pass = 1;
    g_installerState.targetPath = dest_;
    g_conflictManager.Reset();
    EXPECT_EQ(deletion->ConflictCheck().severity, InstallResult::SUCCESS);
    // Only the plan is asked, since nothing is committed: after pass 1 the source file counts as
    // gone and its namesake in the destination still as a file.
    EXPECT_EQ(g_conflictManager.GetObjectKindAfter(1, folder_ / "Source\\moved.txt"), ObjectKind::none);
    EXPECT_EQ(g_conflictManager.GetObjectKindAfter(1, dest_ + "moved.txt"), ObjectKind::file);
    // TearDown resets the installer state but not the conflict manager, so the plan is dropped
    // here.
    g_conflictManager.Reset();
}

TEST_F(FileChanges, ShortcutsToInstalledFiles)
{
    // The link needs only an existing target, not a program that could run.
    ASSERT_TRUE(TestSupport::WriteBytes(dest_ + "Emberhold.exe", "MZ"));
    // The folder of the links is made by the same install, so the shortcuts must accept a parent
    // that exists only in the plan so far. Their names are given without an extension, and ".lnk"
    // is added.
    InstallRun run = Install(R"(<create_folder path="Links"/>
<create_shortcut origin="user" path="Emberhold.exe" shortcut_name="Links\Play" tooltip="Play Emberhold"/>
<create_shortcut origin="user" path="Missing.exe" shortcut_name="Links\Gone" optional="1"/>
<create_shortcut origin="user" path="Emberhold.exe" shortcut_name="Links\Desk" is_desktop_shortcut="1"/>)");
    ASSERT_TRUE(run.complete) << run.Texts();
    // The optional shortcut's target is not there: a warning with both texts,
    // and no link.
    EXPECT_EQ(run.Texts(), "No shortcut " + dest_ + "Links\\Gone.lnk. No file Missing.exe.\n");
    EXPECT_FALSE(Exists(dest_ + "Links\\Gone.lnk"));
    std::string link = dest_ + "Links\\Play.lnk";
    ASSERT_TRUE(Exists(link));
    std::string info = Win32Test::LnkInfo(link);
    EXPECT_EQ(Win32Test::LnkField(info, "Local path"), dest_ + "Emberhold.exe") << info;
    // The script gives no working directory: it comes from the folder of the target.
    EXPECT_EQ(Win32Test::LnkField(info, "Working directory"), dest_) << info;
    EXPECT_EQ(Win32Test::LnkField(info, "Description"), "Play Emberhold") << info;
    EXPECT_TRUE(Exists(dest_ + "Links\\Desk.lnk"));

    // The user unticked the desktop shortcuts: nothing registered or written.
    g_installerState.optionBits = 0;
    // The target exists and the name is new, since the first install left Desk.lnk behind. The
    // missing link can then only come from the cleared option.
    std::string body = R"(<create_shortcut origin="user" path="Emberhold.exe" shortcut_name="Desk2" is_desktop_shortcut="1"/>)";
    std::string path = folder_ / "desk.xml";
    ASSERT_TRUE(TestSupport::WriteBytes(path, "<install><target location=\"user\">" + body + "</target></install>"));
    InstallRun off = InstallerTest::RunInstallScript(path);
    EXPECT_TRUE(off.complete) << off.Texts();
    EXPECT_FALSE(Exists(dest_ + "Desk2.lnk"));

    // Without optional a missing target stops the install.
    InstallRun missing = Install(R"(<create_shortcut origin="user" path="None.exe" shortcut_name="None"/>)");
    EXPECT_FALSE(missing.complete);
    EXPECT_NE(missing.Texts().find("No shortcut " + dest_ + "None.lnk. No file None.exe."), std::string::npos)
        << missing.Texts();

    // The default origin, the source folder, outside any source scope: the
    // cause is told, not a path that is not full.
    InstallRun unset = Install(R"(<create_shortcut path="Emberhold.exe" shortcut_name="Play3"/>)");
    EXPECT_FALSE(unset.complete);
    EXPECT_NE(unset.Texts().find("The shortcut \"Play3\" links to \"Emberhold.exe\" below the source folder (origin "
                                 "\"source\", the default), which a source or disc scope around it sets, and this run "
                                 "has none: give <create_shortcut> the origin of the folder the item lies in, or a "
                                 "full path. ! (CreateShortcut::Paths)"),
              std::string::npos)
        << unset.Texts();
    EXPECT_FALSE(Exists(dest_ + "Play3.lnk"));
}

TEST_F(FileChanges, AShortcutThatALaterPassChangesIsNotWritten)
{
    ASSERT_TRUE(TestSupport::WriteBytes(dest_ + "Emberhold.exe", "MZ"));
    // The first pass plans the link and the second deletes it. As the content of links is written
    // after the commit, writing it without looking at the later pass would bring the deleted file
    // back.
    InstallRun run = Install(R"(<create_shortcut origin="user" path="Emberhold.exe" shortcut_name="Play"/>
<pass/>
<delete path="Play.lnk"/>)");
    ASSERT_TRUE(run.complete) << run.Texts();
    EXPECT_FALSE(Exists(dest_ + "Play.lnk"));
}

TEST_F(FileChanges, ShortcutAttributes)
{
    // The slash in the attribute comes back as a backslash in the message: paths are normalized as
    // they are read.
    EXPECT_EQ(MakeOperation("CreateShortcut", {"shortcut_name", "a/b"})->Validate().message,
              "Shortcut source path for \"a\\b\" not specified. ! (CreateShortcut::Validate)");
    EXPECT_EQ(MakeOperation("CreateShortcut", {"path", "x/y.exe"})->Validate().message,
              "Shortcut path for \"x\\y.exe\" not specified. ! (CreateShortcut::Validate)");
    // Recursive removal is meant for folders, so a shortcut, being a file, refuses it.
    EXPECT_EQ(MakeOperation("CreateShortcut", {"path", "x", "shortcut_name", "n", "uninstall", "recursive"})
                  ->Validate()
                  .severity,
              InstallResult::ERROR);
    auto symbol = MakeOperation("CreateShortcut", {"origin", "{Kind}", "path", "x", "shortcut_name", "n"});
    EXPECT_EQ(symbol.result.message, "Unrecognized shortcut origin \"{Kind}\". ! (CreateShortcut::SetOrigin)");
}
