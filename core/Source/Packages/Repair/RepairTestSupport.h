// What the repair tests share: a copy of the test program in a scratch
// folder that runs them (its repair log and cache are its own), the peers
// TestData.sh started (lighttpd over
// www/ with its access log, the misbehaving repair server), repair trees
// written there by RepairTree.py, a repair cache of the test's own, the
// repair log from a mark on, and archives built by hand with the MD5s
// repair needs, written to disk, opened and damaged.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Packages/Repair/RepairLocal.h"
#include "Packages/Zorvak/ArchiveBuilderTestSupport.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace RepairTest {

using Bytes = std::vector<uint8_t>;

// "127.0.0.1:PORT" of lighttpd.
std::string LighttpdServer();
// "127.0.0.1:PORT/MODE/HEX" of the repair peer (RepairPeers.py names the modes).
std::string PeerServer(const char* mode, const std::string& hex);
// Turns repair on for archives opened from now on (the text is kept).
void UseServer(const std::string& name);
// Repair off: archives opened from now on get no state.
void StopRepair();

// 32 lower-case hex digits of the bytes' MD5.
std::string HexMD5(const Bytes& bytes);
// Serves the plain bytes from lighttpd: RepairTree.py writes their data file
// (B-byte blocks, or plain for 0) and index entry under www/. forgeAt >= 0
// changes that plain byte first (the digests then match the forged bytes).
// Returns the hex digits of the MD5.
std::string ServeFile(const Bytes& plain, uint32_t blockSize, int64_t forgeAt = -1);

// A repair cache in a scratch folder of its own, used by the states of the
// archives opened while it lives.
class ScratchCache {
public:
    explicit ScratchCache(const char* name);
    ~ScratchCache();
    ScratchCache(const ScratchCache&) = delete;
    ScratchCache& operator=(const ScratchCache&) = delete;
    RepairCache& Cache() { return *cache_; }
    // A new cache over the same folder: what the next run would find.
    void NextRun();
    std::string HeadPath() const { return folder_ / "Data\\Repair.head"; }
    std::string DataPath() const { return folder_ / "Data\\Repair.data"; }
    const std::string& Folder() const { return folder_.Path(); }

private:
    TestSupport::ScratchFolder folder_;
    RepairCache* cache_;
};

// The repair log's lines written since the mark, without their time of day
// (Lines: without the header blocks either).
class LogMark {
public:
    LogMark();
    std::string Since() const;
    std::vector<std::string> Lines() const;
    bool Has(const std::string& line) const;
    size_t Count(const std::string& prefix) const;

private:
    size_t size_;
};

// The access log's requests since the mark ("GET /path HTTP/1.1 bytes=a-b").
// The mark is a request of its own; Since waits for lighttpd to write out
// the lines up to a second one.
class AccessMark {
public:
    AccessMark();
    std::vector<std::string> Since() const;

private:
    std::string start_;
};

// A hand-built archive with MD5s, written to a scratch file and opened
// (with the repair state of the moment).
struct TestArchive {
    TestSupport::ScratchFolder folder;
    std::vector<ZvkTest::Entry> entries;
    ZvkTest::Layout layout;
    Bytes good;
    Bytes bytes;  // damaged as asked
    ArchiveHandle handle = nullptr;

    // With the MD5 of every file in "(attributes)" unless told otherwise.
    TestArchive(const char* name, std::vector<ZvkTest::Entry> list, bool md5 = true);
    ~TestArchive();
    // Offset-table entry i of a sectored entry that is not enciphered.
    uint32_t SectorOffset(size_t entry, uint32_t i) const;
    // Flips a byte in the middle of sector i's stored bytes.
    void DamageSector(size_t entry, uint32_t i);
    // Flips the byte at that offset of the entry's stored data.
    void DamageStored(size_t entry, uint32_t offset);
    // Sets offset-table entry i of a sectored entry.
    void SetSectorOffset(size_t entry, uint32_t i, uint32_t value);
    // Writes the bytes and opens them; false when the open failed.
    bool Open();
    void Close();
    std::string Path() const { return folder / "test.zvk"; }
    ArchiveRepairState* State() const;
    uint32_t BlockIndex(size_t entry) const { return uint32_t(entry); }
    // The whole file through the archive API.
    bool Read(size_t entry, Bytes* out) const;
};

// A file of text words, distinct for every seed.
Bytes Text(uint32_t length, uint32_t seed);
Bytes Random(uint32_t length, uint32_t seed);
// A seed no other test program run has used (the server's tree outlives runs).
uint32_t FreshSeed();

}  // namespace RepairTest
}  // namespace Vardmoor
