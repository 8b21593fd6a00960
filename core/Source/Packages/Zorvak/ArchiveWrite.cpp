// Changing an archive and writing it back; creating new archives.
//
// Crash safety rests on the header magic: it is erased (and flushed) before
// the first change reaches the unit, and written again only after every
// table has been written and flushed. An archive interrupted anywhere in
// between, or whose tables could not be written, never reads as valid.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ZorvakLocal.h"
#include "System/Debug/Debug.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {

using namespace Zorvak;

constexpr uint32_t Dropped = 0xFFFFFFFF;
// Sector sizes a reader can take back: 512 << 0 .. 512 << MaxSectorShift.
constexpr uint32_t MaxSectorSize = BaseSectorSize << MaxSectorShift;

void Line(const char* text) { Debug::WriteStderr(text); }

// Block indexes move down over the blocks without the exists flag; every
// hash entry follows its block, and an entry whose block went (or never was
// in the table) becomes a deleted slot rather than keep a stale index.
void CompactBlocks(ArchiveRecord* record)
{
    std::vector<ArchiveFileRecord>& blocks = record->blocks;
    std::vector<uint32_t> moved(blocks.size(), Dropped);
    size_t kept = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (!(blocks[i].flags & BlockFlags::Exists))
            continue;
        moved[i] = uint32_t(kept);
        blocks[kept++] = blocks[i];
    }
    blocks.resize(kept);
    for (HashEntry& entry : record->hashEntries) {
        if (!IsLiveEntry(entry))
            continue;
        uint32_t index = entry.blockIndex < moved.size() ? moved[entry.blockIndex] : Dropped;
        entry.blockIndex = index == Dropped ? DeletedSlot : index;
    }
    record->hashIndex.Build(record->hashEntries);
    record->header.blockCount = uint32_t(kept);
}

bool WriteNameList(ArchiveRecord* record)
{
    std::string text;
    for (const auto& [name, listed] : record->names)
        if (listed)
            text += name + "\r\n";
    IOUnit* file = nullptr;
    if (!TFileCreateFile(record, NameListName, uint32_t(text.size()), TFileCreateFlags::Compressed, &file)) {
        Line("*** WriteArchiveChanges: creating name list failed\n");
        return false;
    }
    bool ok = true;
    if (!text.empty() && !file->Write(text.data(), 0, uint32_t(text.size()))) {
        Line("*** WriteArchiveChanges: writing name list failed\n");
        ok = false;
    }
    if (!IOUnit::Release(file)) {
        Line("*** WriteArchiveChanges: closing name list failed\n");
        ok = false;
    }
    return ok;
}

// m + 1 entries of each kind: the blocks as they are now, then the
// attributes file's own block (all zero), which its creation adds.
bool WriteAttributes(ArchiveRecord* record)
{
    std::vector<ArchiveFileRecord> entries(record->blocks);
    entries.push_back(ArchiveFileRecord{});
    uint32_t count = uint32_t(entries.size());
    uint64_t size = ArchiveAttributesSize(AttributeFlags::Known, count);
    std::vector<uint8_t> data(size_t(size), 0);
    WriteArchiveAttributes(AttributeFlags::Known, entries.data(), count, data.data());

    IOUnit* file = nullptr;
    if (!TFileCreateFile(record, AttributesName, uint32_t(size), TFileCreateFlags::Compressed, &file)) {
        Line("*** WriteArchiveChanges: creating attributes file failed\n");
        return false;
    }
    struct Piece {
        uint32_t length;
        const char* failure;
    } pieces[] = {
        {AttributesHeaderSize, "*** WriteArchiveChanges: writing attributes file header failed\n"},
        {4 * count, "*** WriteArchiveChanges: writing attributes file CRC block failed\n"},
        {8 * count, "*** WriteArchiveChanges: writing attributes file time block failed\n"},
        {16 * count, "*** WriteArchiveChanges: writing attributes file MD5 block failed\n"},
    };
    bool ok = true;
    uint32_t at = 0;
    for (const Piece& piece : pieces) {
        if (!TFileWriteFile(file, data.data() + at, piece.length)) {
            Line(piece.failure);
            ok = false;
            break;
        }
        at += piece.length;
    }
    if (!IOUnit::Release(file)) {
        Line("*** WriteArchiveChanges: closing attributes file failed\n");
        ok = false;
    }
    return ok;
}

bool WriteHashTable(ArchiveRecord* record, uint64_t position)
{
    const std::vector<HashEntry>& entries = record->hashEntries;
    std::vector<uint8_t> raw(entries.size() * HashEntrySize);
    for (size_t i = 0; i < entries.size(); ++i) {
        HashEntry entry = entries[i];
        entry.reserved = 0;
        WriteHashEntry(entry, &raw[i * HashEntrySize]);
    }
    EncipherBlock(raw.data(), uint32_t(raw.size()), HashTableKey);
    return raw.empty() || record->unit->Write(raw.data(), position, uint32_t(raw.size()));
}

// *wide tells whether some data offset reaches 2^32 (the extended table's
// reason to exist).
bool WriteBlockTable(ArchiveRecord* record, uint64_t position, bool* wide)
{
    const std::vector<ArchiveFileRecord>& blocks = record->blocks;
    std::vector<uint8_t> raw(blocks.size() * BlockEntrySize);
    *wide = false;
    for (size_t i = 0; i < blocks.size(); ++i) {
        uint64_t offset = blocks[i].dataPosition - record->headerPosition;
        *wide |= offset >> 32 != 0;
        WriteBlockEntry(BlockEntry{uint32_t(offset), blocks[i].storedSize, blocks[i].fileSize, blocks[i].flags},
                        &raw[i * BlockEntrySize]);
    }
    EncipherBlock(raw.data(), uint32_t(raw.size()), BlockTableKey);
    return raw.empty() || record->unit->Write(raw.data(), position, uint32_t(raw.size()));
}

bool WriteExtendedTable(ArchiveRecord* record, uint64_t position)
{
    const std::vector<ArchiveFileRecord>& blocks = record->blocks;
    std::vector<uint8_t> raw(blocks.size() * ExtendedEntrySize);
    for (size_t i = 0; i < blocks.size(); ++i)
        WriteLE16(&raw[i * ExtendedEntrySize], uint16_t((blocks[i].dataPosition - record->headerPosition) >> 32));
    return raw.empty() || record->unit->Write(raw.data(), position, uint32_t(raw.size()));
}

// The holder BeginArchiveChanges (or the creation) took; the caller holds
// the map lock, as the name list's own functions take it.
void DropNameListHolder(ArchiveRecord* record)
{
    if (--record->nameListUseCount <= 0) {
        record->nameListUseCount = 0;
        record->names.clear();
        record->nameListComplete = false;
    } else {
        Line("*** WriteArchiveChanges: name list was Acquired more than Released\n");
    }
}

}  // namespace

// ---- Data end ----------------------------------------------------------------------------

uint64_t GetDataEnd(ArchiveRecord* record)
{
    if (record->dataEnd != DataEndUnknown)
        return record->dataEnd;
    uint64_t end = record->headerPosition + HeaderSizeFormat1;
    for (const ArchiveFileRecord& block : record->blocks)
        if (block.flags & BlockFlags::Exists)
            end = std::max(end, block.dataPosition + block.storedSize);
    record->dataEnd = end;
    return end;
}

// ---- Preparing for changes -------------------------------------------------------------------

bool BeginArchiveChanges(ArchiveRecord* record)
{
    if (!record)
        return false;
    if (!record->unit || record->closeCallback)
        return true;
    LockHolder hold(record->lock);
    if (record->closeCallback)
        return true;
    // The magic goes first, and reaches the disk before anything else can:
    // new data may overwrite the old tables, which the old header names.
    // An archive that cannot take this write (opened read-only) stays as it
    // is, tables and name list included.
    static constexpr uint8_t Zero[4] = {};
    if (!record->unit->Write(Zero, record->headerPosition, sizeof Zero) || !record->unit->Flush())
        return false;
    record->dataEnd = DataEndUnknown;
    LoadNameList(record);
    for (const char* special : {NameListName, SignatureName, AttributesName})
        while (RemoveFileEntry(-1, special, record)) {
        }
    record->closeCallback = WriteArchiveChanges;
    return true;
}

// ---- Write-back -------------------------------------------------------------------------------

bool WriteArchiveChanges(ArchiveRecord* record)
{
    bool result = true;
    // The special files get CRC-32s and no MD5s, and neutral entries.
    record->currentLocale = 0;
    record->currentPlatform = 0;
    record->checksumFlags = TFileChecksumFlags::CRC32;

    CompactBlocks(record);
    if (!WriteNameList(record))
        result = false;
    if (!WriteAttributes(record))
        result = false;

    // A table that cannot be rebuilt (incomplete name list) stays as it is.
    RebuildHashTable(record, HashTableSizeFor(uint32_t(record->blocks.size())));

    ArchiveHeader& header = record->header;
    // Formats above 1 are read like format 1, and that is what is written.
    bool format0 = header.format == 0;
    uint64_t hashPosition = GetDataEnd(record);
    uint64_t hashBytes = uint64_t(record->hashEntries.size()) * HashEntrySize;
    uint64_t blockPosition = hashPosition + hashBytes;
    uint64_t blockBytes = uint64_t(record->blocks.size()) * BlockEntrySize;
    uint64_t end = blockPosition + blockBytes;
    // A format 0 header holds 32-bit offsets only; its tables must end below 2^32.
    bool tablesWritten = !(format0 && end - record->headerPosition > 0xFFFFFFFFull);
    if (!tablesWritten || !WriteHashTable(record, hashPosition)) {
        Line("*** WriteArchiveChanges: writing hash table failed\n");
        tablesWritten = false;
    }
    bool wide = false;
    if (!WriteBlockTable(record, blockPosition, &wide)) {
        Line("*** WriteArchiveChanges: writing block table failed\n");
        tablesWritten = false;
    }
    uint64_t extendedPosition = 0;
    if (!format0 && wide) {
        extendedPosition = end;
        end += uint64_t(record->blocks.size()) * ExtendedEntrySize;
        if (!WriteExtendedTable(record, extendedPosition)) {
            Line("*** WriteArchiveChanges: writing extended block table failed\n");
            tablesWritten = false;
        }
    }
    record->archiveEnd = end;

    // The header only over tables that were written and have reached the
    // disk: otherwise the erased magic stays, and the archive reads as no
    // archive rather than as a wrong one.
    if (tablesWritten && !record->unit->Flush()) {
        Line("*** WriteArchiveChanges: flushing archive failed\n");
        tablesWritten = false;
    }
    if (tablesWritten) {
        uint64_t hashOffset = hashPosition - record->headerPosition;
        uint64_t blockOffset = blockPosition - record->headerPosition;
        header.magic = ArchiveMagic;
        header.format = format0 ? 0 : 1;
        header.headerSize = format0 ? HeaderSizeFormat0 : HeaderSizeFormat1;
        header.archiveSize = uint32_t(end - record->headerPosition);
        header.sectorShift = SectorShiftFor(record->sectorSize);
        header.hashTableOffsetLow = uint32_t(hashOffset);
        header.blockTableOffsetLow = uint32_t(blockOffset);
        header.hashCount = uint32_t(record->hashEntries.size());
        header.blockCount = uint32_t(record->blocks.size());
        header.extendedBlockTableOffset = extendedPosition ? extendedPosition - record->headerPosition : 0;
        header.hashTableOffsetHigh = format0 ? 0 : uint16_t(hashOffset >> 32);
        header.blockTableOffsetHigh = format0 ? 0 : uint16_t(blockOffset >> 32);
        uint8_t bytes[HeaderReadSize];
        uint32_t length = WriteArchiveHeader(header, bytes);
        if (!record->unit->Write(bytes, record->headerPosition, length)) {
            Line("*** WriteArchiveChanges: writing archive header failed\n");
            result = false;
        }
    } else {
        result = false;
    }

    if (!record->unit->SetSize(end) || !record->unit->Flush()) {
        Line("*** WriteArchiveChanges: flushing archive failed\n");
        result = false;
    }
    DropNameListHolder(record);
    return result;
}

// ---- Hash table ---------------------------------------------------------------------------------

bool RebuildHashTable(ArchiveRecord* record, uint32_t hashCount)
{
    if (hashCount == 0 || (hashCount & (hashCount - 1)) != 0)
        return false;
    if (!LoadNameList(record)) {
        UnloadNameList(record);
        return false;
    }
    struct Named {
        uint32_t checkA;
        uint32_t checkB;
        const std::string* name;
        bool operator<(const Named& other) const
        {
            return checkA != other.checkA ? checkA < other.checkA : checkB < other.checkB;
        }
    };
    std::vector<Named> named;
    named.reserve(record->names.size());
    for (const auto& item : record->names)
        named.push_back(Named{HashFileName(HashPurpose::CheckA, item.first.c_str()),
                              HashFileName(HashPurpose::CheckB, item.first.c_str()), &item.first});
    std::sort(named.begin(), named.end());
    // The holder of BeginArchiveChanges keeps the set, and these names, alive.
    UnloadNameList(record);

    HashEntry free;
    memset(&free, 0xFF, sizeof free);
    std::vector<HashEntry> table(hashCount, free);
    for (const HashEntry& entry : record->hashEntries) {
        if (!IsLiveEntry(entry))
            continue;
        auto it = std::lower_bound(named.begin(), named.end(), Named{entry.checkA, entry.checkB, nullptr});
        if (it == named.end() || it->checkA != entry.checkA || it->checkB != entry.checkB)
            return false;
        uint32_t slot = HomeSlot(it->name->c_str(), hashCount);
        uint32_t visited = 0;
        while (table[slot].blockIndex != FreeSlot && table[slot].blockIndex != DeletedSlot) {
            if (++visited == hashCount)
                return false;
            slot = (slot + 1) & (hashCount - 1);
        }
        table[slot] = entry;
    }
    record->hashEntries.swap(table);
    record->hashIndex.Build(record->hashEntries);
    record->header.hashCount = hashCount;
    return true;
}

// ---- New archives -----------------------------------------------------------------------------------

bool TFileCreateArchive(IOUnit* unit, const char* name, int32_t priority, uint32_t userDataSize,
                        ArchiveHandle* archive, uint32_t sectorSize)
{
    ArchiveHandle ignored;
    if (!archive)
        archive = &ignored;
    *archive = nullptr;
    // Only a power of two survives the sector shift of the header; the
    // header offset of the user-data header is a 32-bit field.
    uint64_t headerPosition = userDataSize ? (uint64_t(userDataSize) + 523) / 512 * 512 : 0;
    if (!unit || sectorSize < BaseSectorSize || sectorSize > MaxSectorSize || (sectorSize & (sectorSize - 1)) != 0
        || headerPosition > 0xFFFFFFFFull) {
        TFileSetLastError(TFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    IOUnit::AddRef(unit);
    ArchiveRecord* record = ArchiveRecord::Create(priority, TFileOpenFlags::ReadWrite, name ? name : "");
    record->unit = unit;
    record->header.format = 1;
    record->header.headerSize = HeaderSizeFormat1;
    record->header.sectorShift = SectorShiftFor(sectorSize);
    record->sectorSize = sectorSize;
    record->headerPosition = headerPosition;
    record->archiveEnd = headerPosition + HeaderSizeFormat1;
    if (userDataSize) {
        record->userDataPosition = UserDataHeaderSize;
        record->userDataSize = userDataSize;
        uint8_t bytes[UserDataHeaderSize];
        WriteUserDataHeader(UserDataHeader{UserDataMagic, userDataSize, uint32_t(headerPosition)}, bytes);
        if (!unit->Write(bytes, 0, sizeof bytes)) {
            // Never registered and no callback yet: nothing is written back.
            ArchiveRecord::Destroy(record);
            return false;
        }
    }
    ResetArchiveTables(record, NewArchiveHashCount);
    record->nameListComplete = true;
    record->nameListUseCount = 1;  // held until the write-back
    record->dataEnd = DataEndUnknown;
    record->closeCallback = WriteArchiveChanges;
    RegisterArchive(record);
    *archive = record;
    return true;
}

}  // namespace Vardmoor
