/*
 * Runs the converters on real files and archives in a scratch folder and compares what reaches a
 * recording target: the outputs opened, the size of each write, the bytes, and the severity and
 * message of the result. An input comes from the disk below sourcePath when the stack handed in is
 * empty, and otherwise from the archives on that stack, so pushing an archive changes where a
 * later call reads. The archive stacks, the retry clock, the install log and the shared repack
 * buffers are global, and the fixture empties the stacks and resets the clock after each test.
 * Retry tests replace the clock, so that sixty seconds pass in a few dozen calls.
 */
#include "Repack/Converter.h"

#include <gtest/gtest.h>

#include "App/InstallLog.h"
#include "App/InstallerState.h"
#include "App/InstallerUtilities.h"
#include "System/String/String.h"
#include "InstallerStrings.h"
#include "Repack/Repack.h"
#include "Repack/RepackTestSupport.h"
#include "TestSupport/InstallerTestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::RepackTest;
using InstallerTest::MakeArchive;

namespace {

// The seed is a by-value copy that the loop advances, so a call leaves no generator state behind
// for the next one.
std::string Pattern(size_t n, uint32_t seed = 7)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(TestSupport::XorShift(&seed));
    return s;
}

Bytes AsBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// A copy of one disk file (empty stacks) into the target.
InstallResult CopyFromDisk(RecordingTarget& target, const std::string& name, uint32_t size, bool approximate = false)
{
    // Reads from the disk only while channel 0 has no entries. Once a test has pushed an archive
    // there, the same call would look the name up in that archive instead. The second input and
    // its stack are ignored by this converter.
    PassthroughConverter copy;
    const ChannelStack& none = g_installerState.GetArchiveStack(0);
    return copy.Repack(target, name, none, "", none, name, "", size, approximate);
}

class Converters : public ::testing::Test {
protected:
    void SetUp() override { g_installerState.sourcePath = run_.Path(); }
    void TearDown() override
    {
        // PopArchive takes no channel, so the loop runs until both are empty. It tests the stacks
        // and not the handles, because null and lost entries have to go too.
        while (!g_installerState.GetArchiveStack(0).empty() || !g_installerState.GetArchiveStack(1).empty())
            g_installerState.PopArchive();
        // A test clock left in place would decide how often the conversions of the next test
        // retry.
        SetRepackRetryClock(nullptr);
    }
    // As a member it exists before SetUp asks for its path, and it is destroyed after TearDown has
    // popped the archives lying in it.
    ScopedRun run_{"converters"};
};

// Shared by both clocks below. A test that depends on the value sets it first, since it keeps what
// an earlier test left.
uint64_t g_seconds = 0;
// Time moves only when the clock is read: starting at 0, the calls return 2, 4, 6. The final value
// therefore also tells how many readings were made.
uint64_t StepClock()
{
    return g_seconds += 2;
}
// No time ever passes between two readings, which leaves the cap on attempts as the limit that
// ends a retry loop.
uint64_t StillClock()
{
    return g_seconds;
}

}  // namespace

// Covers the choice of chunk length in PassthroughConverter: 0x80000 bytes when the target takes
// chunks and the input has at least 0x400000, otherwise the whole input in one write.
TEST_F(Converters, APlainCopyGoesInChunksOnlyFrom4MBAndOnlyWhereTheTargetTakesThem)
{
    struct Case {
        uint32_t size;
        bool chunks;
        std::vector<uint32_t> writes;
    };
    // 0x400000 / 0x80000 gives exactly eight writes. One byte less stays below the threshold and
    // goes whole; five bytes more add a ninth write of 5. The 10000000 bytes are past the
    // threshold, but that target refuses chunks. An empty input never enters the write loop, yet
    // its output is still opened and closed.
    std::vector<Case> cases = {
        {0x400000, true, std::vector<uint32_t>(8, 0x80000)},
        {0x400000 - 1, true, {0x400000 - 1}},
        {0x400000 + 5, true, {0x80000, 0x80000, 0x80000, 0x80000, 0x80000, 0x80000, 0x80000, 0x80000, 5}},
        {10000000, false, {10000000}},
        {0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Varied bytes make a chunk that was repeated, or read at the wrong offset, show up in the
        // comparison of contents below; constant bytes would hide it.
        std::string bytes = Pattern(c.size);
        ASSERT_TRUE(TestSupport::WriteBytes(run_ / "in.bin", bytes));
        RecordingTarget target(c.chunks);
        InstallResult r = CopyFromDisk(target, "in.bin", c.size);
        EXPECT_EQ(r.severity, InstallResult::SUCCESS) << r.message;
        // An assertion that ends the test, because the lines after it index the first output.
        ASSERT_EQ(target.outputs.size(), 1u);
        EXPECT_EQ(target.outputs[0].writes, c.writes);
        EXPECT_EQ(target.outputs[0].length, c.size);
        EXPECT_EQ(target.outputs[0].sourceName, "in.bin");
        EXPECT_TRUE(target.outputs[0].closed);
        EXPECT_TRUE(target.outputs[0].bytes == AsBytes(bytes));
    }
}

// The size check comes after the copy and only adds a warning to a result that is still no worse
// than a message, so the output is complete in either case. The approximate flag turns the check
// off.
TEST_F(Converters, ADeclaredSizeThatDiffersWarnsUnlessItIsAGuide)
{
    ASSERT_TRUE(TestSupport::WriteBytes(run_ / "ten.bin", "0123456789"));
    struct Case {
        uint32_t declared;
        bool approximate;
        const char* warning;  // null: none
    } cases[] = {
        {10, false, nullptr},
        {11, false, "File size of \"ten.bin\" (10 bytes) doesn't match installer file list size (11 bytes). "
                    "(PassthroughConverter::Repack)"},
        {11, true, nullptr},
        {0xFFFFFFFFu, false, "(10 bytes) doesn't match installer file list size (4294967295 bytes)."},
    };
    for (const Case& c : cases) {
        RecordingTarget target;
        InstallResult r = CopyFromDisk(target, "ten.bin", c.declared, c.approximate);
        // The expected severity follows from whether a text is given. The largest declared size
        // must appear as 4294967295, which a signed format would print as -1.
        EXPECT_EQ(r.severity, c.warning ? InstallResult::WARNING : InstallResult::SUCCESS) << c.declared;
        if (c.warning) {
            EXPECT_NE(r.message.find(c.warning), std::string::npos) << r.message;
        }
    }
    // With no bytes the loop that divides by the total is not entered. The declared 0 equals the
    // real 0, so there is no warning even though the size is not marked approximate.
    ASSERT_TRUE(TestSupport::WriteBytes(run_ / "empty.bin", ""));
    RecordingTarget target;
    EXPECT_EQ(CopyFromDisk(target, "empty.bin", 0).severity, InstallResult::SUCCESS);
    EXPECT_TRUE(target.outputs.at(0).writes.empty());
    EXPECT_TRUE(target.outputs.at(0).closed);
}

// 4294967296 is the first length that does not fit 32 bits, and cut to 32 bits it becomes 0. As
// the declared size passed here is 0 too, a copy without the check would report success with an
// empty output.
TEST_F(Converters, InputsOf4GiBAreRefusedBeforeAnOutputOpens)
{
    // Sparse: no disk space is used.
    TestSupport::RunLinux("truncate -s 4G " + TestSupport::Quoted(run_ / "huge.bin"));
    // If the file system did not produce the full length, the refusals below would not be tested
    // at all.
    ASSERT_EQ(TestSupport::LinuxFileSize(run_ / "huge.bin"), 4294967296ll);
    RecordingTarget target;
    InstallResult copy = CopyFromDisk(target, "huge.bin", 0);
    EXPECT_EQ(copy.severity, InstallResult::ERROR);
    // The path is inserted in the middle of the message key, so the search uses the part behind
    // it. The method tag tells which caller the shared check was made for.
    EXPECT_NE(copy.message.find("IsOver4GB"), std::string::npos) << copy.message;
    EXPECT_NE(copy.message.find("(PassthroughConverter::Repack)"), std::string::npos) << copy.message;
    EXPECT_TRUE(target.outputs.empty());
    auto buffer = NewBuffer();
    InstallResult load = Converter::Load("huge.bin", g_installerState.GetArchiveStack(0), *buffer, nullptr);
    EXPECT_NE(load.message.find("IsOver4GB"), std::string::npos) << load.message;
    EXPECT_NE(load.message.find("(Converter::Load)"), std::string::npos) << load.message;
    // The size is refused before the buffer is sized for the input, so a fresh buffer stays empty.
    EXPECT_EQ(buffer->length, 0u);
}

// A block an input's length decides that the process cannot have fails the
// conversion with an ERROR naming the input, and a conversion gives its
// heap blocks back when it ends.
TEST_F(Converters, BlocksThatCannotBeHadFailTheConversionNamingTheInput)
{
    // 5 << 20 is 5242880 bytes, the number expected in the message, and lies above the 0x400000
    // from which chunks are possible.
    const uint32_t size = 5u << 20;
    ASSERT_TRUE(TestSupport::WriteBytes(run_ / "big.dat", Pattern(size)));
    ASSERT_TRUE(TestSupport::WriteBytes(run_ / "bad.ogg", Pattern(600)));
    const ChannelStack& none = g_installerState.GetArchiveStack(0);
    // The target must refuse chunks: with them the copy would need a block of just 0x80000 bytes
    // and would succeed under the ceiling.
    RecordingTarget whole(false);
    auto buffer = NewBuffer();
    {
        // One byte less than the input, so the block for the whole input is refused while smaller
        // ones can still be had. It applies until the end of this scope; the same copy is repeated
        // after it and has to succeed.
        AllocationWatch ceiling(size - 1);
        InstallResult load = Converter::Load("big.dat", none, *buffer, nullptr);
        EXPECT_EQ(load.severity, InstallResult::ERROR);
        EXPECT_NE(load.message.find("There is not enough memory for 5242880 bytes of"), std::string::npos)
            << load.message;
        EXPECT_NE(load.message.find("big.dat\"."), std::string::npos) << load.message;
        EXPECT_NE(load.message.find("(Converter::Load)"), std::string::npos) << load.message;
        InstallResult copy = CopyFromDisk(whole, "big.dat", size);
        EXPECT_NE(copy.message.find("big.dat\"."), std::string::npos) << copy.message;
        EXPECT_NE(copy.message.find("(PassthroughConverter::Repack)"), std::string::npos) << copy.message;
        // The block is obtained before the target is opened, so a failure here leaves no started
        // output behind.
        EXPECT_TRUE(whole.outputs.empty());
    }
    EXPECT_EQ(CopyFromDisk(whole, "big.dat", size).severity, InstallResult::SUCCESS);
    ASSERT_EQ(whole.outputs.size(), 1u);
    EXPECT_EQ(whole.outputs[0].writes, std::vector<uint32_t>{size});
    // The converter releases heap blocks on every way out, through the destructor of a local. A
    // buffer that still held the 5 MB would not be inline.
    EXPECT_TRUE(RepackBufferA.IsInline());
    // The decoder's refusal names the input it had.
    OggConverter ogg;
    InstallResult decoded = ogg.Repack(whole, "bad.ogg", none, "", none, "bad.wav", "", 0, true);
    EXPECT_EQ(decoded.severity, InstallResult::ERROR);
    EXPECT_NE(decoded.message.find("bad.ogg"), std::string::npos) << decoded.message;
    EXPECT_NE(decoded.message.find("Couldn't decompress Ogg data: ov_open_callbacks="), std::string::npos)
        << decoded.message;
}

TEST_F(Converters, ArchiveInputsAreLookedUpFromTheTopOfTheirStack)
{
    // The prefix is joined to the name before the lookup: "a.txt" is sought as "Data\a.txt" in the
    // archives.
    g_installerState.basePath = "Data\\";
    ArchiveHandle low = MakeArchive(run_ / "low.zvk", {{"Data\\a.txt", "low a"}, {"Data\\b.txt", "low b"}}, 1000);
    ArchiveHandle high = MakeArchive(run_ / "high.zvk", {{"Data\\a.txt", "high a"}}, 1001);
    ASSERT_TRUE(low && high);
    // Push order decides the lookup, which goes from the last entry to the first: high, then the
    // null entry, which is skipped, then low.
    g_installerState.PushArchive(0, low);
    g_installerState.PushArchive(0, nullptr);  // an optional archive that did not open
    g_installerState.PushArchive(0, high);
    const ChannelStack& stack = g_installerState.GetArchiveStack(0);
    auto buffer = NewBuffer();
    uint32_t crc = 0;
    EXPECT_EQ(Converter::Load("a.txt", stack, *buffer, &crc).severity, InstallResult::SUCCESS);
    EXPECT_EQ(Contents(*buffer), AsBytes("high a"));
    // The upper archive fails on this name first; the success of the lower one replaces that
    // failure in the result.
    EXPECT_EQ(Converter::Load("b.txt", stack, *buffer, &crc).severity, InstallResult::SUCCESS);
    EXPECT_EQ(Contents(*buffer), AsBytes("low b"));
    // The variable held the CRC of "high a" from the load before, so this also shows that it was
    // set again by the archive that supplied the data.
    EXPECT_EQ(crc, Hash::CRC32("low b", 5, 0));
    // Missing everywhere: the lowest archive's failure, and the disk is not
    // tried although the file lies there.
    TestSupport::MakeFolders(run_ / "Data");
    ASSERT_TRUE(TestSupport::WriteBytes(run_ / "Data\\c.txt", "disk"));
    InstallResult missing = Converter::Load("c.txt", stack, *buffer, nullptr);
    EXPECT_EQ(missing.severity, InstallResult::ERROR);
    // Each archive tried overwrites the result, so the one at the bottom, tried last, has its
    // failure returned.
    EXPECT_NE(missing.message.find("low.zvk"), std::string::npos) << missing.message;
}

// A stack holding a null entry is not empty, so the disk is not used. No archive is tried either,
// and the error prepared before the loop, which names "<any>" in place of an archive, is what
// comes back.
TEST_F(Converters, AStackOfOnlyEmptyEntriesHasNothingToOpen)
{
    g_installerState.PushArchive(1, nullptr);
    auto buffer = NewBuffer();
    InstallResult r = Converter::Load("a.txt", g_installerState.GetArchiveStack(1), *buffer, nullptr);
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    EXPECT_NE(r.message.find("<any>"), std::string::npos) << r.message;
}

// A source on the disk below the destination is read through the checked
// open: its folder or the file itself traded for a link to one outside with
// the source's name fails the conversion before a byte there is read.
TEST_F(Converters, ADiskSourceReachedThroughALinkIsNeverRead)
{
    // The file outside has the same name, so following a link would find it and succeed. Only the
    // check on the link can make these cases fail.
    TestSupport::ScratchFolder outside{"converters_outside"};
    ASSERT_TRUE(TestSupport::WriteBytes(outside / "game.dat", "outside"));
    struct Case {
        const char* name;
        const char* folder;  // Data\ here: a folder, or a link to outside
        const char* file;    // Data\game.dat: a file, or a link to outside's
        bool read;
    } cases[] = {
        {"plain", "real", "real", true},
        {"folder a link", "link", nullptr, false},
        {"file a link", "real", "link", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case built; -f accepts that nothing is there in the first one.
        // Given a link, rm removes the link itself and not the folder it points to.
        TestSupport::RunLinux("rm -rf " + TestSupport::Quoted(run_ / "Data"));
        if (std::string(c.folder) == "link") {
            ASSERT_TRUE(TestSupport::MakeLinuxLink(outside.Path(), run_ / "Data"));
        } else {
            TestSupport::MakeFolders(run_ / "Data");
            // The file field is null when the folder is a link, so it may be read only in this
            // branch: a std::string must not be built from null.
            if (std::string(c.file) == "link")
                ASSERT_TRUE(TestSupport::MakeLinuxLink(outside / "game.dat", run_ / "Data\\game.dat"));
            else
                ASSERT_TRUE(TestSupport::WriteBytes(run_ / "Data\\game.dat", "inside"));
        }
        auto buffer = NewBuffer();
        InstallResult load = Converter::Load("Data\\game.dat", g_installerState.GetArchiveStack(0), *buffer, nullptr);
        RecordingTarget target;
        // 6 is the length of "inside", so the plain case gets no size warning and can expect
        // SUCCESS.
        InstallResult copy = CopyFromDisk(target, "Data\\game.dat", 6);
        if (c.read) {
            EXPECT_EQ(load.severity, InstallResult::SUCCESS) << load.message;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer->data), buffer->length), "inside");
            EXPECT_EQ(copy.severity, InstallResult::SUCCESS) << copy.message;
            continue;
        }
        // Load and the copy open their input through the same function, so both carry its tag and
        // not one of their own.
        for (const InstallResult& r : {load, copy}) {
            EXPECT_EQ(r.severity, InstallResult::ERROR);
            EXPECT_NE(r.message.find("\"" + (run_ / "Data\\game.dat") + "\" is reached through a link"),
                      std::string::npos)
                << r.message;
            EXPECT_NE(r.message.find("(OpenConverterInput/link)"), std::string::npos) << r.message;
        }
        EXPECT_EQ(buffer->length, 0u);
        EXPECT_TRUE(target.outputs.empty());
    }
    TestSupport::RunLinux("rm -rf " + TestSupport::Quoted(run_ / "Data"));
}

TEST_F(Converters, WhatEachConverterRefuses)
{
    RecordingTarget target;
    const ChannelStack& none = g_installerState.GetArchiveStack(0);
    // A patch that needs a source cannot be a copy patch: not retried, nothing written.
    Bytes patch = DataBytes("small_edits.ptc2");
    ASSERT_TRUE(TestSupport::WriteBytes(run_ / "p.ptc", patch));
    CopyPatchConverter copyPatch;
    InstallResult r = copyPatch.Repack(target, "p.ptc", none, "", none, "out.txt", "", 10, false);
    EXPECT_EQ(r.message,
              "The source data for a patch file could not be located. (Patch: \"p.ptc\". Output: \"out.txt\".) "
              "(CopyPatchConverter::Repack)");
    // The attempt sets stop, which the loop tests before it calls ShouldRetry again, so no retry
    // is logged.
    EXPECT_EQ(CountLogLines("Retrying"), 0);
    // Only the archive target has archives.
    ZorvakCopyConverter zvkcopy;
    DeleteMarkerConverter marker;
    EXPECT_EQ(marker.Repack(target, "", none, "", none, "x", "", 0, false).message,
              "Current target is not an ZVK archive. (RepackTarget::GetZVKArchive)");
    g_installerState.PushArchive(0, MakeArchive(run_ / "a.zvk", {{"x", "1"}}));
    // The input is opened before the target is asked, so "x" has to exist in the archive for the
    // refusal to come from the target.
    EXPECT_EQ(zvkcopy.Repack(target, "x", g_installerState.GetArchiveStack(0), "", none, "x", "", 1, false).message,
              "Current target is not an ZVK archive. (RepackTarget::DoZVKCopy)");
    // An empty stack: nothing to copy from.
    g_installerState.basePath = "Base\\";
    // A stack of its own, because channel 0 now has an archive. For other converters an empty
    // stack means the disk; this one reports an error before it opens anything.
    ChannelStack empty;
    std::string nothing = zvkcopy.Repack(target, "y", empty, "", empty, "y", "", 1, false).message;
    EXPECT_NE(nothing.find("Base\\y"), std::string::npos) << nothing;
    EXPECT_NE(nothing.find("<any>"), std::string::npos) << nothing;
    EXPECT_NE(nothing.find("(ZorvakCopyConverter::Repack)"), std::string::npos) << nothing;
    // Shows that none of the refusals above opened an output, so the single one counted below
    // belongs to the empty file.
    EXPECT_TRUE(target.outputs.empty());
    // The empty file: opened with no source name, never written, closed.
    EmptyFileConverter emptyFile;
    EXPECT_EQ(emptyFile.Repack(target, "", none, "", none, "e.txt", "o/p", 0, false).severity, InstallResult::SUCCESS);
    ASSERT_EQ(target.outputs.size(), 1u);
    EXPECT_EQ(target.outputs[0].name, "e.txt");
    EXPECT_EQ(target.outputs[0].sourceName, "");
    EXPECT_EQ(target.outputs[0].options, "o/p");
    EXPECT_TRUE(target.outputs[0].writes.empty());
    EXPECT_TRUE(target.outputs[0].closed);
}

TEST_F(Converters, PatchesFromArchivesAndFromTheDisk)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    Bytes old = DataBytes("byte_edits.old"), fresh = DataBytes("byte_edits.new");
    auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    ASSERT_TRUE(TestSupport::WriteBytes(run_ / "game.dat", old));
    // The patch from channel 1, the source from the disk (channel 0 empty).
    g_installerState.PushArchive(1, MakeArchive(run_ / "patch.zvk",
                                                {{"game.dat.ptc", text(DataBytes("byte_edits.ptc4"))},
                                                 {"ogg.ptc", text(DataBytes("ogg.ptc"))},
                                                 {"stored.ptc", text(DataBytes("stored.ptc"))}}));
    const ChannelStack& disk = g_installerState.GetArchiveStack(0);
    const ChannelStack& patches = g_installerState.GetArchiveStack(1);
    // One target takes all five conversions, and its outputs are checked by position: patched from
    // the disk, patched from the archive, stored, Ogg patch, plain Ogg.
    RecordingTarget target;
    PatchConverter patch;
    // Input 0 is the source and input 1 the patch, each with its own stack, so the two can come
    // from different places. A source from the disk has no stored CRC and passes 0, which leaves
    // the applier to compute it.
    InstallResult r = patch.Repack(target, "game.dat", disk, "game.dat.ptc", patches, "game.dat", "", 0, true);
    EXPECT_EQ(r.severity, InstallResult::SUCCESS) << r.message;
    ASSERT_EQ(target.outputs.size(), 1u);
    EXPECT_TRUE(target.outputs[0].bytes == fresh);
    EXPECT_EQ(target.outputs[0].sourceName, "game.dat");
    // The source from an archive: its stored CRC is the one compared.
    g_installerState.PushArchive(0, MakeArchive(run_ / "game.zvk", {{"game.dat", text(old)}}));
    EXPECT_EQ(patch.Repack(target, "game.dat", disk, "game.dat.ptc", patches, "g2", "", 0, true).severity,
              InstallResult::SUCCESS);
    // The number of outputs is not asserted from here on, so at() is used: it throws on a missing
    // output where an index would read past the end.
    EXPECT_TRUE(target.outputs.at(1).bytes == fresh);
    // Copy patches that need no source: stored and Ogg.
    CopyPatchConverter copy;
    EXPECT_EQ(copy.Repack(target, "stored.ptc", patches, "", disk, "s", "", 0, true).severity, InstallResult::SUCCESS);
    EXPECT_TRUE(target.outputs.at(2).bytes == DataBytes("small_edits.new"));
    EXPECT_EQ(copy.Repack(target, "ogg.ptc", patches, "", disk, "w", "", 0, true).severity, InstallResult::SUCCESS);
    EXPECT_EQ(std::string(target.outputs.at(3).bytes.begin(), target.outputs.at(3).bytes.begin() + 4), "RIFF");
    OggConverter ogg;
    ASSERT_TRUE(TestSupport::WriteBytes(run_ / "tone.ogg", DataBytes("stereo44100.ogg")));
    // Channel 0 holds game.zvk by now, so a separate empty stack is needed to have tone.ogg read
    // from the disk.
    ChannelStack empty;
    EXPECT_EQ(ogg.Repack(target, "tone.ogg", empty, "", empty, "tone.wav", "", 0, true).severity,
              InstallResult::SUCCESS);
    // Compares lengths only: this covers how much was decoded, not the sample values.
    EXPECT_EQ(target.outputs.at(4).bytes.size(), DataBytes("stereo44100.ref.wav").size());
}

TEST_F(Converters, AttemptsRunUntil49OrUntil60SecondsAfterTheSecond)
{
    for (uint64_t step : {0, 2}) {
        g_seconds = 1000;
        SetRepackRetryClock(step ? StepClock : StillClock);
        // The log is shared by both rounds; without clearing it the second round would count the
        // first one's line as well.
        g_installLog.Clear();
        RepackRetry retry;
        int attempts = 0;
        InstallResult failed = InstallResult::MakeError("read failed");
        while (ShouldRetry(retry, failed))
            ++attempts;
        // A clock standing still: the cap; two seconds a call: attempts 3 to
        // 32 start within 60 s of the second.
        EXPECT_EQ(attempts, step ? 32 : 49);
        // The error is logged for the first failure only, however many attempts follow.
        EXPECT_EQ(CountLogLines("Error encountered. Retrying: read failed"), 1);
    }
}

TEST_F(Converters, ReadsThatFailAreRetriedOnceTheArchivesAreReopened)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    Bytes ogg = DataBytes("short.ogg");
    std::string archivePath = run_ / "data.zvk";
    ArchiveHandle archive = MakeArchive(archivePath, {{"a.ogg", std::string(ogg.begin(), ogg.end())}});
    ASSERT_NE(archive, nullptr);
    g_installerState.PushArchive(0, archive);
    SetRepackRetryClock(StillClock);
    // Every read of the archive fails until it is opened again.
    bool reopened = false;
    int failed = 0, opens = 0;
    // The hook works on the locals above by reference, so it is declared after them and destroyed
    // before them. Returning false lets a request go on as usual; returning true answers it with
    // the value put in result.
    TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool* result) {
        // Installed after the archive was made, so its first opening is not counted, only those
        // made by the retry.
        if (request->operation == FileOp::Open && String::EqualNoCase(request->path, archivePath.c_str())) {
            reopened = true;
            ++opens;
        }
        // The file pointer is tested before its path is read. Reads of other files, and reads
        // after the reopening, pass through.
        if (request->operation != FileOp::ReadAt || reopened || !request->file ||
            !String::EqualNoCase(request->file->path, archivePath.c_str()))
            return false;
        ++failed;
        *result = false;
        return true;
    });
    RecordingTarget target;
    OggConverter converter;
    InstallResult r =
        converter.Repack(target, "a.ogg", g_installerState.GetArchiveStack(0), "", {}, "a.wav", "", 0, true);
    EXPECT_EQ(r.severity, InstallResult::SUCCESS) << r.message;
    // Without this the test could succeed although no read ever failed.
    EXPECT_GT(failed, 0);
    EXPECT_EQ(CountLogLines("Error encountered. Retrying: "), 1);
    ASSERT_EQ(target.outputs.size(), 1u);
    EXPECT_EQ(std::string(target.outputs[0].bytes.begin(), target.outputs[0].bytes.begin() + 4), "RIFF");
    // Reopened in its place twice: through the cache, then plainly.
    EXPECT_EQ(opens, 2);
    // The handle is taken from the stack again, because reopening replaced the one that was
    // pushed.
    ArchiveHandle now = g_installerState.GetArchiveStack(0).back().archive;
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(GetArchiveName(now), archivePath);
    int32_t priority = 0;
    TFileGetArchivePriority(now, &priority);
    // The reopened archive must keep the priority it had before.
    EXPECT_EQ(priority, 1000);
}

TEST_F(Converters, ASourceMissingFromEveryArchiveIsRetriedFor60Seconds)
{
    g_seconds = 0;
    SetRepackRetryClock(StepClock);
    g_installerState.PushArchive(0, MakeArchive(run_ / "low.zvk", {{"other", "x"}}, 1000));
    g_installerState.PushArchive(0, MakeArchive(run_ / "high.zvk", {{"other", "y"}}, 1001));
    ASSERT_TRUE(TestSupport::HaveTestData());
    Bytes ptc = DataBytes("byte_edits.ptc4");
    // The patch itself loads on each attempt; it is the source, missing from both archives of
    // channel 0, that fails.
    g_installerState.PushArchive(1, MakeArchive(run_ / "patch.zvk", {{"p", std::string(ptc.begin(), ptc.end())}}));
    RecordingTarget target;
    PatchConverter patch;
    InstallResult r = patch.Repack(target, "src", g_installerState.GetArchiveStack(0), "p",
                                   g_installerState.GetArchiveStack(1), "out", "", 0, true);
    // The failure of the lowest archive.
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    EXPECT_NE(r.message.find("low.zvk"), std::string::npos) << r.message;
    EXPECT_EQ(CountLogLines("Error encountered. Retrying: "), 1);
    // 2 s a call: the 32nd attempt is the last to start within 60 s; the
    // clock was read once more to refuse the 33rd.
    EXPECT_EQ(g_seconds, 64u);
    // The patch converter hands its buffer to the target only after a successful attempt, so a
    // failed conversion opens no output.
    EXPECT_TRUE(target.outputs.empty());
}

TEST_F(Converters, AnArchiveThatVanishedIsLostAndNeverMadeAgain)
{
    std::string older = run_ / "older.zvk", newer = run_ / "newer.zvk";
    g_installerState.PushArchive(0, MakeArchive(older, {{"a.txt", "old a"}}, 1000));
    g_installerState.PushArchive(0, MakeArchive(newer, {{"a.txt", "new a"}}, 1001));
    // Index 1 is the top of the stack. If the archive had not opened at all, deleting it would
    // prove nothing.
    ASSERT_TRUE(g_installerState.GetArchiveStack(0)[1].archive);
    // The newer archive goes away while it is open (Wine lets the Linux side delete it).
    TestSupport::RunLinux("rm " + TestSupport::Quoted(newer));
    EXPECT_FALSE(ReopenChannelArchives(0x40));
    EXPECT_FALSE(TestSupport::Exists(newer));
    const ArchiveStackEntry& lost = g_installerState.GetArchiveStack(0)[1];
    EXPECT_TRUE(lost.lost);
    // A null handle alone would be skipped like an optional archive, and the lookup would go on to
    // "old a". The lost flag is tested first and stops it.
    EXPECT_EQ(lost.archive, nullptr);
    // The lookup meets the lost entry first: it fails with its error rather
    // than reading the older version of the name.
    auto buffer = NewBuffer();
    InstallResult r = Converter::Load("a.txt", g_installerState.GetArchiveStack(0), *buffer, nullptr);
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    EXPECT_NE(r.message.find("newer.zvk"), std::string::npos) << r.message;
    // The lookup returns the error stored in the entry when it was lost, so the tag is that of the
    // reopening and not of the lookup.
    EXPECT_NE(r.message.find("(ReopenChannelArchives)"), std::string::npos) << r.message;
    // The entry already marked as lost does not make a later reopening fail, and its file is still
    // not created.
    EXPECT_TRUE(ReopenChannelArchives(0));
    EXPECT_FALSE(TestSupport::Exists(newer));
}
