// Patches whose inputs are hostile, run by the program itself: each is
// refused at start-up with its message and exit code 2, before anything is
// written to the game; at the bounds they pass and install.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "PatchGen/PatchGenTestSupport.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"

using namespace Vardmoor;
using InstallerTest::Files;
using TestSupport::ScratchFolder;

namespace {

// Runs the real updater on a fresh small game for each case, with one file of a small patch
// replaced by a bad or borderline input. The table gives the input and the expected message, and
// an empty message means that the run must install. A refused run is checked by its exit code, its
// exact message and by comparing the game's files and registry before and after; a passing run is
// checked by what it wrote to the game. Passing cases need a signed patch and are skipped where
// signing is not possible.
std::string Updater()
{
    // std::getenv gives null for a variable that is not set, which a std::string cannot be made
    // from. The empty text takes its place and stops the test at its first assertion.
    const char* program = std::getenv("VARDMOOR_UPDATER");
    return program ? program : "";
}

// The number makes every line different: a count of 2 and the prefix "t" give "t0" and "t1", each
// with its line ending.
std::string Lines(size_t count, const char* prefix)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += prefix + std::to_string(i) + "\r\n";
    return text;
}

// Lists the hash and the name of each file, so a changed, added, removed or renamed file alters
// the text. The patch archive is left out because it is written after the first digest, and the
// logs because the run itself writes one. Sorting keeps the order of the folder listing from
// mattering.
std::string GameDigest(const std::string& game)
{
    return TestSupport::RunLinux("cd " + TestSupport::Quoted(game) +
                                 " && find . -type f ! -name 'emh-final.ZVK' ! -name '*.log' | sort | xargs sha256sum");
}

}  // namespace

TEST(HostilePatch, RefusedAtStartUpWithTheGameUnchanged)
{
    ASSERT_FALSE(Updater().empty());
    // The passing runs install for real, so the patch is signed as the
    // maker signs it; without the build's private key only refusals run.
    const bool signable = InstallerTest::CanSignPatches();
    ScratchFolder inputs("HostileInputs");
    // Kept outside the game folder, which is made anew for each case and whose files are hashed.
    const std::string external = inputs / "patch.cmd";
    // 262144, the number the message for an overlong list names.
    const size_t records = size_t{1} << 18;
    // 67108864, the number in the size messages. It fits 32 bits, and so does the one byte more of
    // the refused cases.
    const uint32_t bytes = 64u << 20;
    const std::string head = "TargetVersion 2.0.0.0\r\n";
    // A file of the size given: its first line, then one long unknown line.
    auto sized = [](const std::string& first, size_t size) {
        // The two bytes taken off are the closing line ending. After the 23 bytes of head, a file
        // at the bound gets 67108839 letters and comes out at exactly 67108864 bytes. The first
        // line must be at least two bytes shorter than the size, or the subtraction wraps.
        return first + std::string(size - first.size() - 2, 'x') + "\r\n";
    };
    // A case that names no file has no function to make one either, so the function may be called
    // only after the name was tested.
    struct Case {
        const char* name;
        std::string file;                    // the patch's file replaced or added; "" for none
        std::function<std::string()> bytes;  // made when the case runs
        std::string arguments;               // more of the command line
        std::string message;                 // "" when the run installs
    };
    // Wraps a ready text so that short cases fit the same field as the large ones. It takes a
    // std::string, so a text built with its length keeps the NULs inside it.
    const auto text = [](std::string t) { return [t] { return t; }; };
    const Case cases[] = {
        {"a target above the game", "patch.lst", text("..\\x;x.ptc;base\r\n"), "",
         "Invalid path \"..\\x\" in patch.lst, line 1. <ContactTechSupport> (ReadPatchListFiles)"},
        {"a rooted target", "patch.lst", text("D:C:\\x;base\r\n"), "",
         "Invalid path \"C:\\x\" in patch.lst, line 1. <ContactTechSupport> (ReadPatchListFiles)"},
        {"a target from the drive's root", "hdfiles.lst", text("\\x;base\r\n"), "",
         "Invalid path \"\\x\" in hdfiles.lst, line 1. <ContactTechSupport> (ReadPatchListFiles)"},
        {"a stream name", "delete.lst", text("a:b\r\n"), "",
         "Invalid path \"a:b\" in delete.lst, line 1. <ContactTechSupport> (ReadDeleteList)"},
        {"a target of 300 characters", "patch.lst", text(std::string(300, 'y') + ";x.ptc;base\r\n"), "",
         "Invalid path \"" + std::string(300, 'y') + "\" in patch.lst, line 1. <ContactTechSupport> (ReadPatchListFiles)"},
        // Names the engine's paths refuse: a device, a part Windows cuts.
        {"a device name", "delete.lst", text("CON\r\n"), "",
         "Invalid path \"CON\" in delete.lst, line 1. <ContactTechSupport> (ReadDeleteList)"},
        {"a device name with a blank and an extension", "delete.lst", text("stale.txt\r\n\r\ncon .txt\r\n"), "",
         "Invalid path \"con .txt\" in delete.lst, line 3. <ContactTechSupport> (ReadDeleteList)"},
        {"a device name below a folder", "patch.lst", text("Gone.txt;x.ptc;base\r\nDocs\\AUX;x.ptc;base\r\n"), "",
         "Invalid path \"Docs\\AUX\" in patch.lst, line 2. <ContactTechSupport> (ReadPatchListFiles)"},
        {"a part ending in a dot", "hdfiles.lst", text("Docs.\\x;base\r\n"), "",
         "Invalid path \"Docs.\\x\" in hdfiles.lst, line 1. <ContactTechSupport> (ReadPatchListFiles)"},
        // The launcher is started from inside the game folder only.
        {"a launcher above the game", "patch.cmd", text(head + "SetLauncher ..\\..\\evil.exe\r\n"), "",
         "Invalid path \"..\\..\\evil.exe\" in patch.cmd, line 2. <ContactTechSupport> (ReadPatchCmd)"},
        {"a launcher elsewhere", "patch.cmd", text("SetLauncher C:\\windows\\system32\\cmd.exe\r\n" + head), "",
         "Invalid path \"C:\\windows\\system32\\cmd.exe\" in patch.cmd, line 1. <ContactTechSupport> (ReadPatchCmd)"},
        {"a launcher's stream name", "patch.cmd", text(head + "\r\nSetLauncher \"$(InstallPath)\\a:b\"\r\n"), "",
         "Invalid path \"a:b\" in patch.cmd, line 3. <ContactTechSupport> (ReadPatchCmd)"},
        // Bytes the script could not hold: the installer's reader would
        // refuse its own script.
        {"a NUL in a list", "patch.lst", text(std::string("Gone.txt;x\0.ptc;base\r\n", 22)), "",
         "Line 1 of patch.lst holds bytes that are not text. <ContactTechSupport> (ReadPatchListFiles)"},
        {"a control byte in a list", "delete.lst", text("stale.txt\r\nst\x01ale.txt\r\n"), "",
         "Line 2 of delete.lst holds bytes that are not text. <ContactTechSupport> (ReadDeleteList)"},
        {"a byte that is not UTF-8", "hdfiles.lst", text("Readme\xE9.txt;base\r\n"), "",
         "Line 1 of hdfiles.lst holds bytes that are not text. <ContactTechSupport> (ReadPatchListFiles)"},
        {"a patch version that is not text", "patch.cmd", text(head + "PatchVersion 2.0\x02\r\n"), "",
         "Line 2 of patch.cmd holds bytes that are not text. <ContactTechSupport> (ReadPatchCmd)"},
        // Its script line holds it whole, escaped five times over; one byte
        // more is refused where the formatter once cut the line mid-value.
        {"a patch version at its bound", "patch.cmd", text(head + "PatchVersion " + std::string(1024, '&') + "\r\n"),
         "", ""},
        {"a patch version one byte past it", "patch.cmd",
         text(head + "PatchVersion " + std::string(1025, '&') + "\r\n"), "",
         "Line 2 of patch.cmd holds a PatchVersion longer than 1024 bytes. <ContactTechSupport> (ReadPatchCmd)"},
        {"a launcher that is the game folder", "patch.cmd", text(head + "SetLauncher .\r\n"), "",
         "Invalid path \".\" in patch.cmd, line 2. <ContactTechSupport> (ReadPatchCmd)"},
        {"a binary command file", "patch.cmd", text(std::string("\x7f\x45\0\x01\xff\r\x00\x80TargetVersion", 19)), "",
         "<EmberholdExpectedVersion2.0.0.6150>"},
        {"an index past 32 bits", "patch.cmd", text(head + "EmhPatchIndex 4294967299\r\n"), "",
         "Invalid EmhPatchIndex \"0\". <ContactTechSupport>"},
        {"a version one part short", "patch.cmd",
         text("FileVersionEqualTo Emh.exe 2.0.1 255.255.255.0\r\n" + head), "",
         "Unrecognized version parameters: \"Emh.exe 2.0.1 255.255.255.0\". <ContactTechSupport>"},
        {"a list at the entries' bound", "emhtest.lst", [&] { return Lines(records, "t"); }, "", ""},
        {"a list one past it", "emhtest.lst", [&] { return Lines(records + 1, "t"); }, "",
         "The list emhtest.lst holds more than 262144 entries. <ContactTechSupport> (ReadPatchListFiles)"},
        {"a list at the size bound", "optional.lst", [&] { return sized("", bytes); }, "", ""},
        {"a list one byte past it", "optional.lst", [&] { return sized("", bytes + 1); }, "",
         "The file \"optional.lst\" is larger than 67108864 bytes. <ContactTechSupport> (ReadPatchInput)"},
        {"a command file at the size bound", "patch.cmd", [&] { return sized(head, bytes); }, "", ""},
        {"a command file one byte past it", "patch.cmd", [&] { return sized(head, bytes + 1); }, "",
         "The file \"patch.cmd\" is larger than 67108864 bytes. <ContactTechSupport> (ReadPatchInput)"},
        // The command file from disk is measured on disk.
        {"a command file from disk at the size bound", "", nullptr, "--externalpatchcmd=\"" + external + "\"", ""},
        {"a command file from disk one byte past it", "", nullptr, "--externalpatchcmd=\"" + external + "\"",
         "The file \"" + external + "\" is larger than 67108864 bytes. <ContactTechSupport> (ReadPatchInput)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An expected message is the only thing that marks a refusal, so a new case with its
        // message forgotten is run as one that must install.
        const bool passes = c.message.empty();
        if (passes && !signable)
            continue;
        // Only the cases that read from disk have arguments. They share one path, so the file is
        // written again for each, at the bound or one byte past it.
        if (!c.arguments.empty()) {
            ASSERT_TRUE(TestSupport::WriteBytes(external, sized(head, passes ? bytes : bytes + 1)));
        }
        // A new game for each case: an earlier passing run has installed its patch and would
        // change where the next one starts.
        ScratchFolder game("HostileGame");
        ASSERT_TRUE(InstallerTest::WriteSmallestGame(game.Path()));
        // The updater is started from inside the game folder, next to the patch archive. It has to
        // be copied before the digest is taken, or it would count as a change to the game.
        ASSERT_TRUE(
            CopyFileW(TestSupport::Wide(Updater()).c_str(), TestSupport::Wide(game / "Updater.exe").c_str(), FALSE));
        const std::string digest = GameDigest(game.Path());
        // Taken before the run and compared after a refusal, so that a key written too early shows
        // even when the files are untouched.
        const std::string registry = Win32Test::Reg("query \"HKLM\\Software\\Vardmoor Entertainment\" /s");
        // The case's file is added to the small patch or replaces the one of that name; the rest
        // of the patch stays valid, so the message can be put down to this one input.
        const Files patch = c.file.empty() ? InstallerTest::SmallestPatch()
                                           : PatchGenTest::PatchWith(InstallerTest::SmallestPatch(), {{c.file, c.bytes()}});
        ASSERT_TRUE(InstallerTest::WriteArchive(game / "emh-final.ZVK", PatchGenTest::PatchArchive(patch)));
        // Where signing is possible the refused cases are signed as well, so their refusal does
        // not come from a lacking signature. It follows the writing of the archive, whose contents
        // must be final by then.
        if (signable) {
            ASSERT_TRUE(InstallerTest::SignPatchArchive(game / "emh-final.ZVK"));
        }
        // The log lies in the game folder, and its ending keeps it out of the digest.
        const std::string log = game / "messages.log";
        TestSupport::ChildOutcome outcome =
            TestSupport::RunProgram(game / "Updater.exe", "--errors=\"" + log + "\" " + c.arguments);
        ASSERT_TRUE(outcome.started);
        // Read before the checks so that a failing one can print what the program showed.
        const std::string shown = InstallerTest::ReadMessageLog(log);
        if (passes) {
            // Past start-up, the patch installed: its delete marker is in.
            EXPECT_EQ(outcome.exitCode, 0u) << shown << outcome.errorText;
            ArchiveHandle patched = nullptr;
            // Exit code 0 alone would not show that anything was installed, so the game's patch
            // archive is opened and looked into.
            ASSERT_TRUE(TFileOpenArchive((game / "Data\\patch.ZVK").c_str(), 1000, 0, &patched)) << shown;
            EXPECT_TRUE(TFileIsDeleteMarker("Gone.txt", patched));
            TFileCloseArchive(patched);
            continue;
        }
        EXPECT_EQ(outcome.exitCode, 2u);
        // The whole log is compared: a second message, or another button than OK, fails the case
        // too.
        EXPECT_EQ(shown, "  ERROR: " + c.message + "\nCLICKED: OK\n");
        // A refusal must come before the first write, so the files have to match the digest taken
        // before the run.
        EXPECT_EQ(GameDigest(game.Path()), digest);
        EXPECT_EQ(Win32Test::Reg("query \"HKLM\\Software\\Vardmoor Entertainment\" /s"), registry);
    }
}
