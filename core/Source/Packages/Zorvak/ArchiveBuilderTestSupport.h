// Test-only assembly of ZVK archives byte by byte, for the reader's tests
// (the writer of the library is not used, so the reader is checked against
// an independent hand assembly of the format), and small helpers around
// them: opening bytes as an archive, reading a file whole. Files, scratch
// folders, the standard error stream and the data TestData.sh made come
// through TestSupport (the data TestDataRead.sh made is under "read\\").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Packages/Zorvak/ArchiveFormat.h"
#include "Packages/Zorvak/TFile.h"

namespace Vardmoor {
namespace ZvkTest {

using Bytes = std::vector<uint8_t>;

enum class Storage { Plain, SingleUnit, Sectored };

struct Entry {
    std::string name;
    Bytes data;
    Storage storage = Storage::Plain;
    // Compressed forms: a method byte of the compressed block format, or 0
    // for the implode flag (PKWARE DCL streams without a method byte).
    uint8_t method = CompressionMethod::Zlib;
    bool sectorChecksums = true;  // sectored only
    bool encipher = false;
    bool adjustKey = false;       // with encipher
    bool listed = true;           // in "(namelist)"
    bool deleteMarker = false;    // an empty entry flagged as a delete marker
    uint16_t locale = 0;
    uint32_t clearFlags = 0;      // taken out of the block flags (e.g. Exists)
    // A stored form made elsewhere (another tool, or a hostile hand), used
    // as it is; data then stays empty, and the plain size and CRC-32 are
    // what the entry claims.
    Bytes stored = {};
    uint32_t plainSize = 0;
    uint32_t plainCrc = 0;
};

struct Options {
    uint16_t format = 1;
    uint16_t sectorShift = 3;     // 4096-byte sectors
    uint32_t hashCount = 0;       // 0: what a writer would choose
    bool nameList = true;
    bool attributes = true;       // "(attributes)" with the CRC-32 of every file
    bool md5 = false;             // and its MD5
    bool extendedTable = false;   // an extended block table (all zero high bits)
    Bytes lead = {};              // bytes before the archive header (a user-data header, a program...)
};

// Where the pieces of a built archive lie, as absolute positions.
struct Layout {
    uint64_t headerPosition = 0;
    uint64_t hashTable = 0;
    uint64_t blockTable = 0;
    uint64_t extendedTable = 0;
    uint32_t hashCount = 0;
    uint32_t blockCount = 0;
    std::vector<uint64_t> dataPosition;  // per entry of the list, then the special files
    std::vector<uint32_t> storedSize;
    std::vector<uint32_t> blockFlags;
};

Bytes BuildArchive(const std::vector<Entry>& entries, const Options& options = {}, Layout* layout = nullptr);

// The 12-byte user-data header followed by the user data, padded so that
// the archive header comes at the offset it records (the first multiple of
// 512 at or after 12 + the data's size).
Bytes UserDataLead(const Bytes& userData);

// An archive over a memory unit holding the bytes (the unit's only
// reference is the archive's). Null when the open fails.
ArchiveHandle OpenBytes(const Bytes& bytes, int32_t priority = 1000, uint32_t flags = 0, const char* name = "memory.zvk");

// The whole file by TFileOpenFileEx and TFileReadFile in pieces of the given
// size; false when opening or any read fails or the size is not delivered.
bool ReadWhole(ArchiveHandle archive, const char* name, Bytes* data, uint32_t piece = 0x10000);

Bytes Text(uint32_t length, uint32_t seed);
Bytes Random(uint32_t length, uint32_t seed);

// Every test starts and ends with no archive open, an empty error chain and
// the last-error word 0.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// The newest entry of the calling thread's error chain.
std::string LastErrorMessage();

}  // namespace ZvkTest
}  // namespace Vardmoor
