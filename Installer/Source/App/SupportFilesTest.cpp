/*
 * Checks which folders a support file is looked for in, and in what order. A hook on the file
 * stack records the paths asked about, so the tests can show that the drive root was not consulted
 * as well as that nothing was found there. The temporary data folder is made once per process, so
 * the case without one runs in a child, which reports through its exit code and error output.
 */
#include "App/SupportFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "App/InstallerUtilities.h"
#include "App/Startup.h"
#include "App/TemporaryData.h"
#include "InstallerStrings.h"
#include "System/File/File.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/SystemServices.h"

using namespace Vardmoor;
using TestSupport::FileHook;
using TestSupport::Quoted;
using TestSupport::RunLinux;

namespace {

// Every path the file stack was asked about, in one text.
std::string PathsAsked(const FileHook& hook)
{
    std::string all;
    for (const TestSupport::SeenRequest& request : hook.seen)
        all += request.path + "\n";
    return all;
}

// True when every request named a path in one of the folders.
bool OnlyUnder(const FileHook& hook, const std::vector<std::string>& folders)
{
    for (const TestSupport::SeenRequest& request : hook.seen) {
        bool under = false;
        // An empty folder is skipped, since every path begins with the empty text and would count
        // as being under it. Requests are put into backslash form first, to compare with folders
        // in that form.
        for (const std::string& folder : folders)
            under = under || (!folder.empty() && ToBackslashes(request.path).rfind(folder, 0) == 0);
        if (!under)
            return false;
    }
    return true;
}

// Files planted at the root of drive C, where a name without a folder would
// be looked up (start-up works in "C:\").
struct PlantedInDriveC {
    PlantedInDriveC()
    {
        RunLinux("cd " + Quoted("C:\\") + " && echo planted >InstallerFileList.xml && mkdir -p InstallLogTemplate "
                 "&& echo planted >InstallLogTemplate/head.html");
        File::SetWorkingDirectory("C:\\");
    }
    ~PlantedInDriveC()
    {
        RunLinux("cd " + Quoted("C:\\") + " && rm -rf InstallerFileList.xml InstallLogTemplate");
    }
};

// A child without a temporary data folder: only the program's folder is
// looked in, and nothing of drive C.
void NoTemporaryFolderChild()
{
    // Set before the first GetTemporaryDataFolder call, whose result is kept for the whole
    // process.
    SetTemporaryFolderQuery([] { return std::string(); });
    PlantedInDriveC planted;
    FileHook hook;
    // hook.seen must hold something: OnlyUnder is true for an empty record, so a hook that saw
    // nothing would otherwise pass.
    bool ok = LocateSupportFile("InstallerFileList.xml").empty() &&
              LocateSupportFile("InstallLogTemplate/head.html").empty() && GetTemporaryDataFolder().path.empty() &&
              !hook.seen.empty() && OnlyUnder(hook, {GetProgramFolder()});
    std::fputs(ok ? "ok\n" : ("asked:\n" + PathsAsked(hook)).c_str(), stderr);
    std::exit(ok ? 0 : 1);
}

// g_children is built before main, so in the child the process ends in NoTemporaryFolderChild's
// std::exit and no test runs there.
struct Children {
    Children()
    {
        if (TestSupport::IsChild("support-no-temporary-folder"))
            NoTemporaryFolderChild();
    }
} g_children;

}  // namespace

TEST(SupportFiles, TheProgramsFolderWinsAndTheLanguageFolderFirst)
{
    const std::string name = "Notes-" + TestSupport::UniqueName("support") + ".html";
    const std::string language = GetUserLanguageName();
    const std::string program = GetProgramFolder(), unpacked = GetTemporaryDataFolder().path;
    ASSERT_FALSE(unpacked.empty());
    const std::string places[4] = {program + language + "\\" + name, program + name, unpacked + language + "\\" + name,
                                   unpacked + name};
    // Each file holds its own path, and the array is in the order expected of the lookup. The loop
    // below deletes the winner each time, so the next place has to be found, four in turn.
    for (const std::string& place : places) {
        TestSupport::MakeFolders(GetPathFolder(place));
        ASSERT_TRUE(TestSupport::WriteBytes(place, place));
    }
    // Each found while it exists, then the next once it is gone.
    for (const std::string& place : places) {
        EXPECT_EQ(LocateSupportFile(name), place);
        DeleteFileW(TestSupport::Wide(place).c_str());
    }
    EXPECT_EQ(LocateSupportFile(name), "") << "found nowhere: no bare name";
    EXPECT_EQ(LocateSupportFile("Sub/" + name), "");
    TestSupport::MakeFolders(unpacked + "Sub");
    ASSERT_TRUE(TestSupport::WriteBytes(unpacked + "Sub\\" + name, "x"));
    EXPECT_EQ(LocateSupportFile("Sub/" + name), unpacked + "Sub\\" + name) << "in backslash form";
}

TEST(SupportFiles, NothingPlantedInDriveCIsEverAskedFor)
{
    PlantedInDriveC planted;
    // Asked for before the hook is put in, so that requests made while creating the folder are not
    // recorded with those of the lookups.
    GetTemporaryDataFolder();
    FileHook hook;
    EXPECT_EQ(LocateSupportFile("InstallerFileList.xml"), "");
    EXPECT_EQ(LocateSupportFile("InstallLogTemplate/head.html"), "");
    EXPECT_TRUE(OnlyUnder(hook, {GetProgramFolder(), GetTemporaryDataFolder().path})) << PathsAsked(hook);
}

TEST(SupportFiles, WithoutATemporaryFolderOnlyTheProgramsFolderIsAsked)
{
    TestSupport::ChildOutcome outcome = TestSupport::RunChild("support-no-temporary-folder");
    ASSERT_TRUE(outcome.started);
    EXPECT_EQ(outcome.exitCode, 0u) << outcome.errorText;
}

TEST(SupportFiles, UnpackEntriesPreferTheLanguageFolder)
{
    TestSupport::ScratchFolder scratch("UnpackEntries");
    const std::string language = GetUserLanguageName();
    // EULA.html lies in the language folder alone and Notes.html in the plain one alone, so the
    // two lookups below take one branch of GetUnpackEntryPath each.
    ArchiveHandle archive = InstallerTest::MakeArchive(
        scratch / "a.zvk", {{"InstallCD\\Unpack\\" + language + "\\EULA.html", "x"}, {"InstallCD\\Unpack\\Notes.html", "y"}});
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(GetUnpackEntryPath(archive, "EULA.html"), "InstallCD\\Unpack\\" + language + "\\EULA.html");
    EXPECT_EQ(GetUnpackEntryPath(archive, "Notes.html"), "InstallCD\\Unpack\\Notes.html");
    TFileCloseArchive(archive);
}
