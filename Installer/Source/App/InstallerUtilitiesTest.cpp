/*
 * Tests the path, disk space and registry helpers against real scratch folders and the user's
 * registry. The disk space test replaces the answer of the file system through a hook, so its
 * numbers do not depend on the machine. Tables of cases carry the path rules, and a trace names
 * the case that failed. The registry test writes under a key with a unique name and deletes its
 * values at the end.
 */
#include "App/InstallerUtilities.h"

#include <gtest/gtest.h>

#include <string>

#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/Registry.h"

using namespace Vardmoor;
using TestSupport::FileHook;
using TestSupport::ScratchFolder;

TEST(InstallerUtilities, NearestExistingFolder)
{
    ScratchFolder games("Nearest");
    const std::string root = games.Path();
    struct Case {
        std::string path;
        std::string expected;
    };
    // The scratch folder exists but nothing below it does, so the first two cases climb back to
    // it, with either separator. Given without its last separator it exists as it stands and comes
    // back uncut. The missing drive still yields its root, as the root is returned without a
    // check, while a relative path has none and gives an empty text.
    const Case cases[] = {
        {root + "New\\Sub\\file.dat", root},
        {root + "New/Sub/", root},
        {root, root},
        {StripTrailingChar(root, '\\'), StripTrailingChar(root, '\\')},
        {"C:\\NoSuchFolderHere\\x\\y", "C:\\"},
        {"Q:\\NoDrive\\x", "Q:\\"},
        {"relative\\x", ""},
        // The file stack counts "//server" one past its end.
        {"//server", "//server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(GetNearestExistingFolder(c.path), c.expected);
    }
}

// Covers both sides of the limit with 1 MiB (1048576 bytes) free: a need of exactly that passes
// and one byte more fails. The path's last two folders do not exist, so the query has to fall back
// to the scratch folder.
TEST(InstallerUtilities, DiskSpaceOfTheNearestFolder)
{
    ScratchFolder games("DiskSpace");
    InstallerTest::ScopedTable texts(InstallerLocalization,
                                     {{"%.1fMB", "%.1f MB"},
                                      {"DiskHas%sButNeeds%sToInstall%s",
                                       "The disk has %s free but needs %s to install %s."}});
    // The volume answers 1 MiB free.
    FileHook hook([](FileLayer*, FileRequest* request, bool* result) {
        // Returning false leaves the other requests to the real file system, which the search for
        // the existing folder needs.
        if (request->operation != FileOp::GetFreeSpace)
            return false;
        // The free-space request carries its answer in the offset field.
        request->offset = 1 << 20;
        return *result = true;
    });
    const std::string path = games.Path() + "New\\Emberhold";
    EXPECT_EQ(CheckDiskSpace(path, "Emberhold", "{DiskHas%sButNeeds%sToInstall%s}", 1 << 20).severity,
              InstallResult::SUCCESS);
    // The holes in the template's order: free, needed, the product.
    InstallResult short1 = CheckDiskSpace(path, "Emberhold", "{DiskHas%sButNeeds%sToInstall%s}", (3 << 20) / 2);
    EXPECT_EQ(short1.severity, InstallResult::ERROR);
    EXPECT_EQ(short1.message, "The disk has 1.0 MB free but needs 1.5 MB to install Emberhold.");
    EXPECT_EQ(CheckDiskSpace(path, "Emberhold", "{DiskHas%sButNeeds%sToInstall%s}", (1 << 20) + 1).severity,
              InstallResult::ERROR);
    EXPECT_EQ(GetFreeDiskSpace(path), 1u << 20);
    // Asserted rather than expected, because back() on an empty list is undefined.
    ASSERT_FALSE(hook.Of(FileOp::GetFreeSpace).empty());
    EXPECT_EQ(hook.Of(FileOp::GetFreeSpace).back().path, games.Path()) << "the existing folder, with its separator";
}

TEST(InstallerUtilities, PathsInFoldersCompareTheirFullForms)
{
    struct Case {
        const char* path;
        const char* folder;
        bool strict;
        bool expected;
    };
    // Covers case, a sibling folder whose name merely starts the same, ".." steps, forward
    // slashes, and the strict flag, which differs just for the folder itself. An empty folder
    // contains nothing.
    const Case cases[] = {
        {"C:\\WINDOWS\\system32", "C:\\Windows", false, true},
        {"C:\\WindowsApps", "C:\\Windows", false, false},
        {"C:\\Games\\..\\Windows\\x", "C:\\Windows", false, true},
        {"C:/Windows/x", "C:\\Windows\\", false, true},
        {"C:\\Windows", "C:\\Windows", true, false},
        {"C:\\Windows\\x", "C:\\Windows", true, true},
        {"C:\\Windows\\x", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
        EXPECT_EQ(IsPathInFolder(c.path, c.folder, c.strict), c.expected);
    }
}

TEST(InstallerUtilities, FoldersFromTheRegistry)
{
    ScratchFolder games("RegistryFolder");
    TestSupport::WriteBytes(games / "game.exe", "x");
    const std::string key = "Tests\\" + TestSupport::UniqueName("registry");
    const std::string folder = StripTrailingChar(games.Path(), '\\');
    // Stored with forward slashes and no final separator, so the expected folder comes out only if
    // the reader repairs both.
    ASSERT_TRUE(RegistrySaveString(key.c_str(), "Folder", RegistryScope::User, ReplaceChar(folder, '\\', '/').c_str()));
    ASSERT_TRUE(RegistrySaveString(key.c_str(), "File", RegistryScope::User, (games / "game.exe").c_str()));
    ASSERT_TRUE(RegistrySaveString(key.c_str(), "Missing", RegistryScope::User, (games / "gone").c_str()));
    EXPECT_EQ(ReadRegistryFolder(key, "Folder", RegistryScope::User), games.Path()) << "backslashes, the separator added";
    EXPECT_EQ(LookupRegistryFolder(key + "/Folder", RegistryScope::User), games.Path());
    EXPECT_EQ(ReadRegistryFolder(key, "File", RegistryScope::User), games / "game.exe");
    EXPECT_EQ(ReadRegistryFolder(key, "Missing", RegistryScope::User), "");
    EXPECT_EQ(ReadRegistryFolder(key, "NoValue", RegistryScope::User), "");
    // The same key and value name in the other scope must find nothing, which shows that the flags
    // choose the hive.
    EXPECT_EQ(ReadRegistryFolder(key, "Folder", RegistryScope::Machine), "") << "the machine's hive has none";
    // Removes what the test saved, since the registry outlasts the process.
    for (const char* name : {"Folder", "File", "Missing"})
        RegistryDelete(key.c_str(), name, RegistryScope::User);
}
