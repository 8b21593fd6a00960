/*
 * Builds small archives in memory and signs them in place for tests. BuildArchive lays out the
 * bytes, then derives the header position and the archive end that both signing methods work from.
 * A weak signature fills an entry that already exists, because its digest needs that entry's
 * position and size, while a strong signature goes behind the archive end.
 */
#include "Packages/Zorvak/ArchiveSignatureTestSupport.h"

#include <cstring>

#include "System/Hash/Hash.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor::SignatureTest {

using namespace Zorvak;

Bytes ReadSignatureData(const std::string& name) { return TestSupport::ReadDataVector("signature\\" + name); }

// ---- Archives ----------------------------------------------------------------------------

void TestArchive::SetBlock(uint32_t index, const BlockEntry& entry)
{
    uint8_t* table = &bytes[layout.blockTable];
    uint32_t size = layout.blockCount * BlockEntrySize;
    // Each enciphered word depends on the plain words before it: the whole
    // table is deciphered and enciphered again.
    DecipherBlock(table, size, BlockTableKey);
    WriteBlockEntry(entry, table + index * BlockEntrySize);
    EncipherBlock(table, size, BlockTableKey);
}

void TestArchive::SignWeak(uint32_t index, const RsaKey& key)
{
    uint64_t q = DataPosition(index);
    uint64_t d = ReadBlockEntryAt(index).fileSize;
    uint8_t md5[16];
    WeakDigest(bytes, headerPosition, archiveEnd, q, d, md5);
    Bytes signature = SignWeakDigest(key, md5);
    // The digest has been taken by now, so these bytes may change. With a 64-byte signature, zeros
    // fill q to q + 7 and the signature q + 8 to q + 71.
    memset(&bytes[q], 0, 8);
    memcpy(&bytes[q + 8], signature.data(), signature.size());
}

void TestArchive::SignStrong(const RsaKey& key, const char* text)
{
    // Drops an earlier tail, so signing twice leaves one strong block.
    bytes.resize(archiveEnd);
    Bytes tail = SignatureTest::SignStrong(key, &bytes[headerPosition], archiveEnd - headerPosition, text);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
}

BlockEntry TestArchive::ReadBlockEntryAt(uint32_t index) const
{
    // Works on a copy, so the table in bytes stays enciphered.
    Bytes table(bytes.begin() + layout.blockTable, bytes.begin() + layout.blockTable + layout.blockCount * BlockEntrySize);
    DecipherBlock(table.data(), uint32_t(table.size()), BlockTableKey);
    return ReadBlockEntry(&table[index * BlockEntrySize]);
}

TestArchive BuildArchive(const std::vector<ZvkTest::Entry>& entries, const Bytes& lead)
{
    TestArchive archive;
    ZvkTest::Options options;
    options.lead = lead;
    archive.bytes = ZvkTest::BuildArchive(entries, options, &archive.layout);
    archive.headerPosition = archive.layout.headerPosition;
    ArchiveHeader header = ReadArchiveHeader(&archive.bytes[archive.headerPosition]);
    archive.archiveEnd = ComputeArchiveEnd(header, archive.headerPosition, archive.bytes.size());
    return archive;
}

}  // namespace Vardmoor::SignatureTest
