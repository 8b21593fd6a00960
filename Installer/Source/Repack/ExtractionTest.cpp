/*
 * Runs the extraction functions against small archives built in scratch folders and compares the
 * resulting files, messages and severities. File listings are taken with Linux commands, so an
 * unexpected extra file fails a test as well as a missing one. The case without a temporary data
 * folder runs in a child process, started by the last test and caught by a static object before
 * the test runner begins. The tests share one process, and with it the record of extracted
 * prefixes, so those using the installer-data archive need prefixes of their own.
 */
#include "Repack/Extraction.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "App/InstallerUtilities.h"
#include "App/Startup.h"
#include "App/SupportFiles.h"
#include "App/TemporaryData.h"
#include "InstallerStrings.h"
#include "Repack/OggVorbis.h"
#include "Repack/RepackBuffer.h"
#include "Repack/ZVKFile.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using InstallerTest::MakeArchive;
using InstallerTest::ScopedTable;
using TestSupport::FileHook;
using TestSupport::Quoted;
using TestSupport::RunLinux;
using TestSupport::ScratchFolder;

namespace {

// What the messages hold without a translation: the key, for the test to find.
struct Texts {
    ScopedTable texts{InstallerLocalization,
                      {{"CouldntCreateFile%s", "Could not create %s."}, {"ContactTechSupport", "(support)"}}};
};

// A child without a temporary data folder: the folder is never extracted
// into the working directory (start-up works in "C:\").
void NoTemporaryFolderChild()
{
    // An empty answer stands for a machine that offers no temporary folder, which drives
    // ExtractInstallerData into its early error.
    SetTemporaryFolderQuery([] { return std::string(); });
    ScratchFolder scratch("ExtractionChild");
    ArchiveHandle archive = MakeArchive(scratch / "a.zvk", {{"InstallCD\\Unpack\\Planted.txt", "x"}});
    // If the empty folder were used after all, the destination would be the relative name
    // "Planted.txt". With the scratch folder as working directory it would land where the check
    // below looks.
    File::SetWorkingDirectory(scratch.Path().c_str());
    InstallResult result = ExtractInstallerData("InstallCD\\Unpack\\", false);
    // Three things must hold together: an error, raised by the folder check rather than something
    // else, and no file written.
    bool ok = result.severity == InstallResult::ERROR &&
              result.message.find("<temporary data>") != std::string::npos &&
              !TestSupport::Exists(scratch / "Planted.txt");
    TFileCloseArchive(archive);
    // The parent shows this text when the exit code is not 0, so a failure carries the message
    // that was really returned.
    std::fputs(ok ? "ok\n" : (result.message + "\n").c_str(), stderr);
    std::exit(ok ? 0 : 1);
}

struct Children {
    Children()
    {
        // The constructor of g_children runs before main. In the child, NoTemporaryFolderChild
        // ends the process with std::exit, so no test runs there; in a normal run nothing happens.
        if (TestSupport::IsChild("extraction-no-temporary-folder"))
            NoTemporaryFolderChild();
    }
} g_children;

}  // namespace

TEST(Extraction, AFolderWithItsSubFoldersAndOggAsWave)
{
    Texts texts;
    ScratchFolder scratch("ExtractFolder");
    ArchiveHandle archive = MakeArchive(scratch / "a.zvk", {{"InstallCD\\Unpack\\Notes.html", "notes"},
                                                            {"InstallCD\\Unpack\\German\\EULA.html", "agb"},
                                                            {"InstallCD\\Unpack\\Audio\\a.logg", "not ogg"},
                                                            {"InstallCD\\Other\\Skip.txt", "skip"}});
    ASSERT_NE(archive, nullptr);
    // The folder does not exist yet: extraction has to make it along with its sub-folders. The
    // trailing separator is needed because names are appended directly.
    const std::string out = scratch.Path() + "out\\";
    InstallResult result = ExtractZVKFolder(archive, "InstallCD\\Unpack\\", out);
    EXPECT_EQ(result.severity, InstallResult::SUCCESS) << result.message;
    // The listing is complete, so it also proves that "Other\Skip.txt", which lies outside the
    // prefix, was left alone.
    EXPECT_EQ(RunLinux("cd " + Quoted(out) + " && find . -type f | sort"),
              "./Audio/a.logg\n./German/EULA.html\n./Notes.html\n");
    // The extension "logg" merely ends in "ogg"; the whole extension must match before a file is
    // decoded.
    EXPECT_EQ(TestSupport::ReadBytes(out + "Audio\\a.logg"), "not ogg") << "copied unchanged";

    // An Ogg file (oggenc's, from the folder's test data) lands as the
    // decoder's WAVE image under "wav", and no OGG file; bytes that are not
    // Ogg give the decoder's error, leaving the WAVE file empty.
    ASSERT_TRUE(TestSupport::HaveTestData());
    const std::string sound = TestSupport::ReadData("mono22050.ogg");
    ASSERT_FALSE(sound.empty());
    ASSERT_TRUE(InstallerTest::WriteArchive(
        scratch / "ogg.zvk", {{"Sound\\X.OGG", sound}, {"Sound\\Bad.ogg", TestSupport::ReadData("garbage.ogg")}}));
    ArchiveHandle ogg = nullptr;
    ASSERT_TRUE(TFileOpenArchive((scratch / "ogg.zvk").c_str(), 1000, 0, &ogg));
    // The capital extension checks that the comparison ignores case, while the output still gets a
    // lower-case "wav".
    result = ExtractZVKFile(ogg, "Sound\\X.OGG", out + "Sound\\X.OGG");
    EXPECT_EQ(result.severity, InstallResult::SUCCESS) << result.message;
    auto decoded = std::make_unique<RepackBuffer>();
    // The expected bytes come from calling the decoder directly, so this compares what extraction
    // writes with the decoder's output and does not judge the decoding itself.
    ASSERT_EQ(InstallerDecompressOgg(reinterpret_cast<const uint8_t*>(sound.data()), uint32_t(sound.size()), *decoded)
                  .severity,
              InstallResult::SUCCESS);
    EXPECT_EQ(TestSupport::ReadBytes(out + "Sound\\X.wav"),
              std::string(reinterpret_cast<const char*>(decoded->data), decoded->length));
    EXPECT_EQ(TestSupport::ReadBytes(out + "Sound\\X.wav").substr(0, 4), "RIFF");
    EXPECT_FALSE(TestSupport::Exists(out + "Sound\\X.OGG"));
    result = ExtractZVKFile(ogg, "Sound\\Bad.ogg", out + "Sound\\Bad.ogg");
    EXPECT_EQ(result.severity, InstallResult::ERROR);
    // The decoder's own message has to come through the merged result unchanged enough to name the
    // failing call.
    EXPECT_NE(result.message.find("ov_open_callbacks"), std::string::npos) << result.message;
    EXPECT_TRUE(TestSupport::Exists(out + "Sound\\Bad.wav"));
    EXPECT_EQ(TestSupport::ReadBytes(out + "Sound\\Bad.wav"), "");
    // A WAVE path that would not fit is refused before anything is made.
    std::string deep = out + std::string(254 - out.size(), 'd') + "\\Y.ogg";  // 260 characters
    // The folder part is filled up to 254 characters and "\Y.ogg" adds 6, giving 260. "wav" is as
    // long as "ogg", so the output is also 260 and just reaches the limit; 259 would pass.
    result = ExtractZVKFile(ogg, "Sound\\X.OGG", deep);
    EXPECT_EQ(result.severity, InstallResult::ERROR);
    EXPECT_EQ(result.message, "Could not create Sound\\X.OGG. (support) (ExtractZVKFile)");
    // The length check comes before the folder is made, so not even the long folder may exist.
    EXPECT_FALSE(TestSupport::Exists(GetPathFolder(deep)));

    // An empty folder extracts nothing and succeeds; a missing file is the
    // reader's error.
    EXPECT_EQ(ExtractZVKFolder(archive, "InstallCD\\Nothing\\", out).severity, InstallResult::SUCCESS);
    EXPECT_EQ(ExtractZVKFile(archive, "InstallCD\\Missing.txt", out + "Missing.txt").severity, InstallResult::ERROR);
    TFileCloseArchive(ogg);
    TFileCloseArchive(archive);
}

// A file is read whole before it is written: one past the bound is refused
// naming it, and nothing of it is made.
TEST(Extraction, AFilePastItsBoundIsRefusedAndNothingIsWritten)
{
    Texts texts;
    ScratchFolder scratch("ExtractBound");
    // One byte over the bound: 67108865 bytes against the 67108864 named in the message.
    ArchiveHandle archive = MakeArchive(
        scratch / "a.zvk", {{"InstallCD\\Unpack\\Big.bin", std::string(MaxWholeArchivedFileBytes + 1, 'b')}});
    ASSERT_NE(archive, nullptr);
    const std::string out = scratch.Path() + "out\\";
    InstallResult result = ExtractZVKFolder(archive, "InstallCD\\Unpack\\", out);
    EXPECT_EQ(result.severity, InstallResult::ERROR);
    EXPECT_EQ(result.message,
              "The file \"InstallCD\\Unpack\\Big.bin\" is larger than 67108864 bytes. (support) (ReadZVKFileIntoBuffer)");
    // Not even the destination folder is made, because ExtractZVKFile creates it after a
    // successful read.
    EXPECT_FALSE(TestSupport::Exists(out));
    TFileCloseArchive(archive);
}

TEST(Extraction, NamesThatLeaveTheFolderWriteNothing)
{
    Texts texts;
    ScratchFolder scratch("ExtractEscape");
    // Two levels below the scratch folder, so that "..\evil.txt" would land in "inner" and
    // "..\..\evil.txt" in the scratch folder itself, both inside the listing taken below.
    const std::string out = scratch.Path() + "inner\\out\\";
    TestSupport::MakeFolders(out);
    struct Case {
        const char* name;  // below "InstallCD\Unpack\"
    };
    // These cover parent steps at the start and after a sub-folder, a drive, a leading separator
    // that doubles the one ending the folder, a ':' within a name, and a '.' part written with a
    // forward slash. The last would stay inside the folder but is refused by the same rule.
    const Case cases[] = {{"..\\evil.txt"}, {"..\\..\\evil.txt"}, {"C:\\x"}, {"\\top.txt"}, {"sub\\..\\..\\evil.txt"},
                          {"a:b.txt"}, {"./dot.txt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string entry = std::string("InstallCD\\Unpack\\") + c.name;
        // The same archive path is written anew for each case, so the handle is closed before the
        // next round.
        ArchiveHandle archive = MakeArchive(scratch / "evil.zvk", {{entry, "evil"}});
        ASSERT_NE(archive, nullptr);
        InstallResult result = ExtractZVKFolder(archive, "InstallCD\\Unpack\\", out);
        EXPECT_EQ(result.severity, InstallResult::ERROR);
        // The message shows backslashes whatever the entry used: "./dot.txt" appears as
        // ".\dot.txt" after the prefix.
        EXPECT_EQ(result.message, "Could not create " + ToBackslashes(entry) + ". (support) (ExtractZVKFile)");
        TFileCloseArchive(archive);
        // Apart from the archive, just the two folders made beforehand may remain, so a stray file
        // or a new "sub" folder would show up.
        EXPECT_EQ(RunLinux("cd " + Quoted(scratch.Path()) + " && find . -mindepth 1 | grep -v '^./evil.zvk$' | sort"),
                  "./inner\n./inner/out\n");
    }
    // Looks in the drive's root as well, where "C:\x" or "\top.txt" would end up if taken as
    // absolute. grep counts whole-line matches, so 0 means none of the names is there.
    EXPECT_EQ(RunLinux("ls " + Quoted("C:\\") + " | grep -c -x -e x -e top.txt -e evil.txt"), "0\n");
}

TEST(Extraction, TheInstallerDataArchiveBesideTheProgramIsTakenWithoutADiscSearch)
{
    const std::string name = TestSupport::UniqueName("InstallerData") + ".zvk";
    const std::string beside = GetBootstrapPath() + name;
    ASSERT_TRUE(InstallerTest::WriteArchive(beside, {{"InstallCD\\EULA\\EULA.html", "agree"}}));
    // An empty label matches every drive: a search would open the name on
    // each of them.
    ScopedTable product(InstallerProductData, {{"Win32_InstallerData", "Disc One::" + name}});
    FileHook hook;
    ZVKArchive archive;
    InstallResult opened = OpenInstallerDataArchive(archive);
    EXPECT_EQ(opened.severity, InstallResult::SUCCESS) << opened.message;
    int32_t priority = 0;
    EXPECT_TRUE(TFileGetArchivePriority(archive.GetHandle(), &priority));
    EXPECT_EQ(priority, 2000);
    // A search would ask for the name directly under a drive's root, as in "D:\" plus the name.
    // The path beside the program has a folder in between and does not match.
    for (const TestSupport::SeenRequest& request : hook.seen)
        EXPECT_EQ(ToBackslashes(request.path).find(":\\" + name), std::string::npos) << request.path;
    archive.Close();

    // Extracted once per run: the second call opens nothing.
    ASSERT_FALSE(GetTemporaryDataFolder().path.empty());
    // The archive opened above did not go through ExtractInstallerData, so the prefix is not
    // recorded yet and this call really extracts.
    InstallResult extracted = ExtractInstallerData("InstallCD\\EULA\\", true);
    EXPECT_EQ(extracted.severity, InstallResult::SUCCESS) << extracted.message;
    EXPECT_EQ(TestSupport::ReadBytes(GetTemporaryDataFolder().path + "EULA.html"), "agree");
    // With the archive gone, the second call can succeed only through the record; otherwise it
    // would go on to the disc search. The empty list of seen requests confirms that no file was
    // touched.
    DeleteFileW(TestSupport::Wide(beside).c_str());
    FileHook again;
    EXPECT_EQ(ExtractInstallerData("InstallCD\\EULA\\", true).severity, InstallResult::SUCCESS);
    EXPECT_TRUE(again.seen.empty());
}

TEST(Extraction, NoDiscMeansCancelAndNothingRecorded)
{
    // Nothing lies beside the program and no drive has this label, so the search and the disc
    // request both come back empty. The later calls use "InstallCD\Notes\", which no other test
    // here records; a recorded prefix would return success at once.
    ScopedTable product(InstallerProductData, {{"Win32_InstallerData", "Disc Two:NO_SUCH_LABEL:Data\\data.zvk"}});
    ZVKArchive archive;
    InstallResult opened = OpenInstallerDataArchive(archive);
    EXPECT_EQ(opened.severity, InstallResult::CANCEL);
    EXPECT_EQ(opened.message, "");
    // The cancel returns before the archive object is given a path to open.
    EXPECT_FALSE(archive.IsOpen());
    // Nothing recorded: a second call asks again.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(ExtractInstallerData("InstallCD\\Notes\\", true).severity, InstallResult::CANCEL);
}

TEST(Extraction, WithoutTheSymbolTheInternalArchiveAndWithoutAFolderNothing)
{
    ScratchFolder scratch("InternalData");
    ArchiveHandle internal = MakeArchive(scratch / "internal.zvk", {{"InstallCD\\Notes\\Notes.html", "n"}});
    ASSERT_NE(internal, nullptr);
    // This scope sets no Win32_InstallerData, so its value has to come out empty and the path is
    // taken from InternalArchive. The archive's name below shows which branch ran.
    ScopedTable symbols(Symbols, {{"InternalArchive", scratch / "internal.zvk"}});
    ZVKArchive archive;
    EXPECT_EQ(OpenInstallerDataArchive(archive).severity, InstallResult::SUCCESS);
    EXPECT_EQ(archive.GetName(), scratch / "internal.zvk");
    archive.Close();
    TFileCloseArchive(internal);

    // A separate process keeps the replaced folder query and the changed working directory away
    // from the other tests, one of which needs a real temporary data folder.
    TestSupport::ChildOutcome outcome = TestSupport::RunChild("extraction-no-temporary-folder");
    ASSERT_TRUE(outcome.started);
    EXPECT_EQ(outcome.exitCode, 0u) << outcome.errorText;
}
