// Patches whose inputs are hostile, run by the program itself: each is
// refused at start-up with its message and exit code 2, before anything is
// written to the game; at the bounds they pass.
#include <gtest/gtest.h>

#include <cstdlib>

#include "PatchGen/PatchGenTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"

using namespace Vardmoor;
using InstallerTest::Files;
using TestSupport::ScratchFolder;

namespace {

std::string Updater()
{
    const char* program = std::getenv("VARDMOOR_UPDATER");
    return program ? program : "";
}

// The smallest patch with one of its files replaced or added.
Files PatchWith(const std::string& name, const std::string& bytes)
{
    return PatchGenTest::PatchWith(InstallerTest::SmallestPatch(), {{name, bytes}});
}

std::string Lines(size_t count, const char* prefix)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += prefix + std::to_string(i) + "\r\n";
    return text;
}

std::string GameDigest(const std::string& game)
{
    return TestSupport::RunLinux("cd " + TestSupport::Quoted(game) +
                                 " && find . -type f ! -name 'emh-final.ZVK' ! -name '*.log' | sort | xargs sha256sum");
}

}  // namespace

TEST(HostilePatch, RefusedAtStartUpWithTheGameUnchanged)
{
    ASSERT_FALSE(Updater().empty());
    ScratchFolder game("HostileGame");
    ASSERT_TRUE(InstallerTest::WriteSmallestGame(game.Path()));
    ASSERT_TRUE(CopyFileW(TestSupport::Wide(Updater()).c_str(), TestSupport::Wide(game / "Updater.exe").c_str(), FALSE));
    const std::string digest = GameDigest(game.Path());
    const std::string registry = Win32Test::Reg("query \"HKLM\\Software\\Vardmoor Entertainment\" /s");
    const size_t records = size_t{1} << 18;
    const uint32_t bytes = 64u << 20;
    const std::string big(bytes - 2, 'x');
    struct Case {
        const char* name;
        Files patch;
        std::string message;  // "" when start-up passes
    };
    const Case cases[] = {
        {"a target above the game", PatchWith("patch.lst", "..\\x;x.ptc;base\r\n"),
         "Invalid path \"..\\x\" in patch.lst. <ContactTechSupport> (ReadPatchListFiles)"},
        {"a rooted target", PatchWith("patch.lst", "D:C:\\x;base\r\n"),
         "Invalid path \"C:\\x\" in patch.lst. <ContactTechSupport> (ReadPatchListFiles)"},
        {"a target from the drive's root", PatchWith("hdfiles.lst", "\\x;base\r\n"),
         "Invalid path \"\\x\" in hdfiles.lst. <ContactTechSupport> (ReadPatchListFiles)"},
        {"a stream name", PatchWith("delete.lst", "a:b\r\n"),
         "Invalid path \"a:b\" in delete.lst. <ContactTechSupport> (ReadDeleteList)"},
        {"a target of 300 characters", PatchWith("patch.lst", std::string(300, 'y') + ";x.ptc;base\r\n"),
         "Invalid path \"" + std::string(300, 'y') + "\" in patch.lst. <ContactTechSupport> (ReadPatchListFiles)"},
        {"a binary command file", PatchWith("patch.cmd", std::string("\x7f\x45\0\x01\xff\r\x00\x80TargetVersion", 19)),
         "<EmberholdExpectedVersion2.0.0.6150>"},
        {"an index past 32 bits", PatchWith("patch.cmd", "TargetVersion 2.0.0.0\r\nEmhPatchIndex 4294967299\r\n"),
         "Invalid EmhPatchIndex \"0\". <ContactTechSupport>"},
        {"a version one part short",
         PatchWith("patch.cmd", "FileVersionEqualTo Emh.exe 2.0.1 255.255.255.0\r\nTargetVersion 2.0.0.0\r\n"),
         "Unrecognized version parameters: \"Emh.exe 2.0.1 255.255.255.0\". <ContactTechSupport>"},
        {"a list at the entries' bound", PatchWith("emhtest.lst", Lines(records, "t")), ""},
        {"a list one past it", PatchWith("emhtest.lst", Lines(records + 1, "t")),
         "The list emhtest.lst holds more than 262144 entries. <ContactTechSupport> (ReadPatchListFiles)"},
        {"a list at the size bound", PatchWith("optional.lst", big + "\r\n"), ""},
        {"a list one byte past it", PatchWith("optional.lst", big + "\r\n\n"),
         "The file \"optional.lst\" is larger than 67108864 bytes. <ContactTechSupport> (ReadPatchInput)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(InstallerTest::WriteArchive(game / "emh-final.ZVK", PatchGenTest::PatchArchive(c.patch)));
        const std::string log = game / "messages.log";
        DeleteFileA(log.c_str());
        TestSupport::ChildOutcome outcome = TestSupport::RunProgram(game / "Updater.exe", "--errors=\"" + log + "\"");
        ASSERT_TRUE(outcome.started);
        const std::string shown = InstallerTest::ReadMessageLog(log);
        if (c.message.empty()) {
            EXPECT_NE(outcome.exitCode, 2u) << shown << outcome.errorText;
            // The run went on to the install; what it changed is put back.
            ASSERT_TRUE(InstallerTest::WriteSmallestGame(game.Path()));
            TestSupport::RunLinux("rm -rf " + TestSupport::Quoted(game / "Data\\patch.ZVK") + " " +
                                  TestSupport::Quoted(game / "Data\\enUS\\patch-enUS.ZVK"));
            continue;
        }
        EXPECT_EQ(outcome.exitCode, 2u);
        EXPECT_EQ(shown, "  ERROR: " + c.message + "\nCLICKED: OK\n");
        EXPECT_EQ(GameDigest(game.Path()), digest);
    }
    EXPECT_EQ(Win32Test::Reg("query \"HKLM\\Software\\Vardmoor Entertainment\" /s"), registry);
}
