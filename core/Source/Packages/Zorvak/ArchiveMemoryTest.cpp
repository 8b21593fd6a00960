// What reading archives costs in memory, measured by the process itself
// (GetProcessMemoryInfo) in a child run per case: archives of a few KiB
// that claim the largest sizes and tables the bounds allow cost about what
// was read, and a real single unit of the largest size loads in about one
// copy of itself.
#include <gtest/gtest.h>

#include <windows.h>

#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ArchiveBuilderTestSupport.h"
#include "Packages/Zorvak/ZorvakLocal.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace {

using namespace ZvkTest;

constexpr uint64_t MiB = 1 << 20;

uint64_t WorkingSet(bool peak)
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return peak ? counters.PeakWorkingSetSize : counters.WorkingSetSize;
}

// The child: opens the archive the parent named, does what it was asked,
// and reports whether that succeeded and how far the peak working set rose
// above the working set it started from.
struct MemoryChild {
    MemoryChild()
    {
        if (!TestSupport::IsChild("archive-memory"))
            return;
        const char* path = std::getenv("VARDMOOR_MEMORY_ARCHIVE");
        const char* name = std::getenv("VARDMOOR_MEMORY_NAME");
        const char* action = std::getenv("VARDMOOR_MEMORY_ACTION");
        uint64_t before = WorkingSet(false);
        bool ok = false;
        ArchiveHandle archive = nullptr;
        if (path && name && action && TFileOpenArchive(path, 1000, 0, &archive)) {
            if (std::string(action) == "tables") {
                bool readable = true;
                ok = TFileAreArchiveTablesReadable(archive, &readable) && readable;
            } else {
                uint8_t* data = nullptr;
                uint32_t size = 0;
                ok = TFileLoadFile(name, archive, &data, &size);
                TFileUnloadFile(data);
            }
            TFileCloseArchive(archive);
        }
        uint64_t peak = WorkingSet(true);
        std::fprintf(stderr, "%d %llu\n", ok ? 1 : 0, (unsigned long long)(peak > before ? peak - before : 0));
        std::fflush(stderr);
        ExitProcess(0);
    }
} g_memoryChild;

struct Outcome {
    bool ok = false;
    uint64_t growth = ~0ull;
};

Outcome RunMeasured(const std::string& path, const char* name, const char* action)
{
    SetEnvironmentVariableA("VARDMOOR_MEMORY_ARCHIVE", path.c_str());
    SetEnvironmentVariableA("VARDMOOR_MEMORY_NAME", name);
    SetEnvironmentVariableA("VARDMOOR_MEMORY_ACTION", action);
    TestSupport::ChildOutcome child = TestSupport::RunChild("archive-memory");
    Outcome outcome;
    int ok = 0;
    unsigned long long growth = 0;
    // The report is the last line; the library may write its own before it.
    size_t last = child.errorText.find_last_of('\n', child.errorText.size() >= 2 ? child.errorText.size() - 2 : 0);
    std::string line = last == std::string::npos ? child.errorText : child.errorText.substr(last + 1);
    if (child.started && std::sscanf(line.c_str(), "%d %llu", &ok, &growth) == 2) {
        outcome.ok = ok != 0;
        outcome.growth = growth;
    } else {
        ADD_FAILURE() << "the child reported: " << child.errorText;
    }
    return outcome;
}

// A single unit that claims the largest plain size, with a stored form of
// a method byte and noise.
Entry Claiming(const char* name, uint8_t method, uint32_t plainSize, uint32_t storedSize = 512)
{
    Entry entry{name, {}, Storage::SingleUnit, method};
    entry.stored = Random(storedSize, method + 1);
    if (method != 0)
        entry.stored[0] = method;
    entry.plainSize = plainSize;
    return entry;
}

class ArchiveMemory : public ArchiveTest {
protected:
    TestSupport::ScratchFolder scratch_{"ArchiveMemory"};
};

TEST_F(ArchiveMemory, ClaimedSizesCostOnlyWhatWasRead)
{
    const uint32_t largest = MaxSingleUnitSize;
    Entry sectored{"Sectored.bin", {}, Storage::Sectored, CompressionMethod::Zlib};
    sectored.stored = Random(2048, 9);
    sectored.plainSize = 0xFFFFFFFFu;
    struct Case {
        const char* what;
        Entry entry;
    } cases[] = {
        {"zlib", Claiming("Zlib.bin", CompressionMethod::Zlib, largest)},
        {"zlib, then sparse", Claiming("SparseZlib.bin", CompressionMethod::SparseZlib, largest)},
        {"PKWARE DCL without a method byte", Claiming("Implode.bin", 0, largest)},
        {"Huffman, then ADPCM", Claiming("Adpcm.bin", CompressionMethod::HuffmanAdpcmStereo, largest)},
        // No stored size bounds these two: the block of the claimed size is
        // had, but never filled.
        {"bzip2", Claiming("Bzip2.bin", CompressionMethod::Bzip2, largest)},
        {"LZMA", Claiming("Lzma.bin", CompressionMethod::LZMA, largest)},
        {"sectored, 4 GiB", sectored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = BuildArchive({c.entry, {"Small.txt", Text(100, 1)}});
        ASSERT_LT(bytes.size(), 8192u) << "a few KiB";
        std::string path = scratch_ / "claims.zvk";
        ASSERT_TRUE(TestSupport::WriteBytes(path, bytes));
        Outcome outcome = RunMeasured(path, c.entry.name.c_str(), "load");
        EXPECT_FALSE(outcome.ok);
        EXPECT_LT(outcome.growth, 16 * MiB);
        EXPECT_TRUE(RunMeasured(path, "Small.txt", "load").ok) << "the rest of the archive still reads";
    }
}

TEST_F(ArchiveMemory, TablesCostNoMoreThanTheArchiveHoldsAndAFixedBudget)
{
    // A block table of the largest count the bounds allow, which the file
    // really holds (64 MiB, as holes): its records would take 224 MiB.
    Layout layout;
    Bytes bytes = BuildArchive({{"Small.txt", Text(100, 1)}}, {}, &layout);
    Zorvak::ArchiveHeader header = Zorvak::ReadArchiveHeader(bytes.data());
    header.blockCount = MaxBlockCount;
    Zorvak::WriteArchiveHeader(header, bytes.data());
    std::string path = scratch_ / "tables.zvk";
    ASSERT_TRUE(TestSupport::WriteBytes(path, bytes));
    uint64_t end = layout.blockTable + uint64_t(MaxBlockCount) * Zorvak::BlockEntrySize + 4096;
    TestSupport::RunLinux("truncate -s " + std::to_string(end) + " " + TestSupport::Quoted(path));
    ASSERT_EQ(TestSupport::LinuxFileSize(path), (long long)end);
    Outcome outcome = RunMeasured(path, "", "tables");
    EXPECT_FALSE(outcome.ok) << "refused like an unreadable table";
    EXPECT_LT(outcome.growth, 16 * MiB);

    // The same count in an archive whose tables are real is read.
    bytes = BuildArchive({{"Small.txt", Text(100, 1)}});
    ASSERT_TRUE(TestSupport::WriteBytes(path, bytes));
    EXPECT_TRUE(RunMeasured(path, "", "tables").ok);
}

TEST_F(ArchiveMemory, TheLargestSingleUnitLoadsInAboutOneCopy)
{
    // 256 MiB of text and its zlib stream, made by python3.
    const uint32_t size = MaxSingleUnitSize;
    std::string script = "cd " + TestSupport::Quoted(scratch_.Path()) + " && python3 - <<'PY'\n"
R"(import random, zlib
random.seed(7)
words = [b"archive ", b"sector ", b"block ", b"table ", b"the ", b"of ", b"data\r\n", b"install ",
         b"folder ", b"checksum ", b"patch ", b"a ", b"Emberhold ", b"stream "]
chunk = b"".join(random.choice(words) for _ in range(200000))[:1 << 20]
plain = b"".join(bytes([i]) + chunk[1:] for i in range(256))
stored = zlib.compress(plain, 6)
open("big.stored", "wb").write(b"\x02" + stored)
print(len(plain), zlib.crc32(plain))
PY)";
    std::string printed = TestSupport::RunLinux(script);
    unsigned long long plainSize = 0, crc = 0;
    ASSERT_EQ(std::sscanf(printed.c_str(), "%llu %llu", &plainSize, &crc), 2) << printed;
    ASSERT_EQ(plainSize, size);
    Entry big{"Big.txt", {}, Storage::SingleUnit, CompressionMethod::Zlib};
    big.stored = TestSupport::ReadByteVector(scratch_ / "big.stored");
    ASSERT_GT(big.stored.size(), 1u);
    big.plainSize = size;
    big.plainCrc = uint32_t(crc);
    std::string path = scratch_ / "big.zvk";
    ASSERT_TRUE(TestSupport::WriteBytes(path, BuildArchive({big})));
    big.stored.clear();
    big.stored.shrink_to_fit();

    // The CRC-32 of "(attributes)" is compared, so a load is a whole,
    // right file.
    Outcome outcome = RunMeasured(path, "Big.txt", "load");
    EXPECT_TRUE(outcome.ok);
    EXPECT_GT(outcome.growth, size * 9ull / 10) << "the file itself";
    EXPECT_LT(outcome.growth, size * 6ull / 5) << "and little beside it";
}

}  // namespace
}  // namespace Vardmoor
