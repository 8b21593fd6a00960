// Opening archives, folder archives and views; reading an archive's tables.
//
// An archive is outside input until its signature is checked, and the
// tables are read before that. Every count and offset of the header is
// therefore checked against the unit's real size before it sizes a buffer
// or a read. The archive end (which compares a relative table end with an
// absolute size, as the format says) only decides whether a header is
// accepted; it never bounds a read.
#include <cstring>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ZorvakLocal.h"
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "Vardmoor/Util/ScopedCall.h"

namespace Vardmoor {

namespace {

using namespace Zorvak;

// The scan reads this much at a time and steps by the sector grain.
constexpr uint32_t ScanWindow = 4096;
constexpr uint32_t ScanStep = 512;
// Error-chain value of the streaming layer's transport errors.
constexpr uint32_t HttpErrorValue = 21;

void StandardError(const char* format, const char* name)
{
    Debug::FormatToCallback(Debug::WriteStderr, format, name);
}

// Turns '/' into '\', cuts the text to 258 characters and ends it in '\'
// (a trailing separator of either kind gives way to it). "" stays "".
void MakeFolderPrefix(const char* text, char* prefix)
{
    String::Copy(prefix, text, TFileMaxPath);
    size_t length = strlen(prefix);
    for (size_t i = 0; i < length; ++i)
        if (prefix[i] == '/')
            prefix[i] = '\\';
    if (length == 0)
        return;
    if (prefix[length - 1] == '\\')
        --length;
    if (length > TFileMaxPath - 2)
        length = TFileMaxPath - 2;
    prefix[length] = '\\';
    prefix[length + 1] = 0;
}

// A full-length read of [position, position + length) that must lie within
// the unit; lengths are already bounded by the caller.
bool ReadTable(IOUnit* unit, uint64_t unitSize, uint64_t position, uint64_t length, void* buffer)
{
    if (!RangeWithin(position, length, unitSize))
        return false;
    return length == 0 || unit->Read(buffer, position, uint32_t(length), nullptr);
}

// The table position of a relative offset, or false when it cannot lie in
// the unit (an offset near 2^64 would wrap).
bool TablePosition(const ArchiveRecord* record, uint64_t offset, uint64_t unitSize, uint64_t* position)
{
    if (offset > unitSize || record->headerPosition > unitSize - offset)
        return false;
    *position = record->headerPosition + offset;
    return true;
}

// What the tables cost in memory: the records are wider than the stored
// entries, and a hash table may get an index. The raw block and extended
// entries are read into room of their own size at most.
uint64_t TableMemory(uint32_t hashCount, uint32_t blockCount)
{
    return uint64_t(hashCount) * sizeof(HashEntry) + HashIndex::BytesFor(hashCount)
           + uint64_t(blockCount) * (sizeof(ArchiveFileRecord) + ExtendedEntrySize);
}

// Tables may cost the bytes that the unit holds, and this much beyond: a
// small file can never make them cost more than it. Real archives are far
// inside it (each file's data, name and attributes outweigh its records).
constexpr uint64_t TableMemoryBeyondUnit = 64u << 20;

bool WithinTableBudget(uint32_t hashCount, uint32_t blockCount, uint64_t unitSize)
{
    return TableMemory(hashCount, blockCount) <= unitSize + TableMemoryBeyondUnit;
}

bool LoadHashTable(ArchiveRecord* record, uint64_t unitSize)
{
    const ArchiveHeader& header = record->header;
    uint32_t count = header.hashCount;
    uint64_t position;
    if (count == 0 || count > MaxHashCount || !WithinTableBudget(count, 0, unitSize)
        || !TablePosition(record, HashTableOffset(header), unitSize, &position))
        return false;
    uint64_t bytes = uint64_t(count) * HashEntrySize;
    if (!RangeWithin(position, bytes, unitSize))
        return false;
    // Read and deciphered in the entries' own room (a record is as wide as
    // a stored entry), then turned into records one by one in place.
    static_assert(sizeof(HashEntry) == HashEntrySize);
    record->hashEntries.resize(count);
    auto* raw = reinterpret_cast<uint8_t*>(record->hashEntries.data());
    if (!ReadTable(record->unit, unitSize, position, bytes, raw))
        return false;
    DecipherBlock(raw, uint32_t(bytes), HashTableKey);
    for (uint32_t i = 0; i < count; ++i) {
        HashEntry entry = ReadHashEntry(raw + size_t(i) * HashEntrySize);
        entry.reserved = 0;
        record->hashEntries[i] = entry;
    }
    return true;
}

bool LoadBlockTable(ArchiveRecord* record, uint64_t unitSize)
{
    const ArchiveHeader& header = record->header;
    uint32_t count = header.blockCount;
    uint64_t position;
    if (count > MaxBlockCount || !WithinTableBudget(header.hashCount, count, unitSize)
        || !TablePosition(record, BlockTableOffset(header), unitSize, &position))
        return false;
    uint64_t bytes = uint64_t(count) * BlockEntrySize;
    if (!RangeWithin(position, bytes, unitSize))
        return false;
    // The raw entries are read into the start of the record array and
    // expanded from the last to the first, so each is read before a wider
    // record overwrites it.
    static_assert(sizeof(ArchiveFileRecord) >= BlockEntrySize);
    record->blocks.assign(count, ArchiveFileRecord{});
    auto* raw = reinterpret_cast<uint8_t*>(record->blocks.data());
    if (!ReadTable(record->unit, unitSize, position, bytes, raw))
        return false;
    DecipherBlock(raw, uint32_t(bytes), BlockTableKey);
    for (uint32_t i = count; i-- > 0;) {
        BlockEntry entry = ReadBlockEntry(raw + size_t(i) * BlockEntrySize);
        ArchiveFileRecord expanded{};
        expanded.dataPosition = record->headerPosition + entry.dataOffsetLow;
        expanded.storedSize = entry.storedSize;
        expanded.fileSize = entry.fileSize;
        expanded.flags = entry.flags;
        record->blocks[i] = expanded;
    }
    return true;
}

bool LoadExtendedTable(ArchiveRecord* record, uint64_t unitSize)
{
    uint32_t count = uint32_t(record->blocks.size());
    uint64_t position;
    if (!TablePosition(record, record->header.extendedBlockTableOffset, unitSize, &position))
        return false;
    uint64_t bytes = uint64_t(count) * ExtendedEntrySize;
    if (!RangeWithin(position, bytes, unitSize))
        return false;
    std::vector<uint8_t> raw(static_cast<size_t>(bytes));
    if (!ReadTable(record->unit, unitSize, position, bytes, raw.data()))
        return false;
    for (uint32_t i = 0; i < count; ++i)
        record->blocks[i].dataPosition += uint64_t(ReadLE16(&raw[size_t(i) * ExtendedEntrySize])) << 32;
    return true;
}

}  // namespace

// ---- Opening ---------------------------------------------------------------------------

namespace {

bool OpenFolderArchive(const char* path, int32_t priority, uint32_t flags, ArchiveHandle* archive)
{
    ArchiveRecord* record = ArchiveRecord::Create(priority, flags, "");
    char prefix[TFileMaxPath];
    MakeFolderPrefix(path, prefix);
    record->SetPrefix(prefix);
    RegisterArchive(record);
    *archive = record;
    return true;
}

}  // namespace

bool TFileOpenArchive(const char* path, int32_t priority, uint32_t flags, ArchiveHandle* archive)
{
    ArchiveHandle ignored;
    if (!archive)
        archive = &ignored;
    *archive = nullptr;
    if (!path)
        path = "";
    char resolved[TFileMaxPath];
    uint32_t kind = File::GetFileKind(path);
    if (kind == FileKind::Missing && File::GetRootLength(path) == 0 && ResolveBasePath(path, resolved)) {
        path = resolved;
        kind = File::GetFileKind(path);
    }
    if (kind == FileKind::Regular) {
        IOUnit* unit = IOFileUnit::Create(nullptr, path, (flags & TFileOpenFlags::ReadWrite) ? FileOpenForReadWrite
                                                                                         : FileOpenForRead);
        if (unit) {
            bool result = TFileOpenArchiveOnIOUnit(unit, path, priority, flags, archive);
            IOUnit::Release(unit);
            return result;
        }
    } else if (kind == FileKind::Directory) {
        return OpenFolderArchive(path, priority, flags, archive);
    }
    ReportArchiveError(TFILE_ERROR_FILE_NOT_FOUND, "TFileOpenArchive - TFILE_ERROR_FILE_NOT_FOUND - %s", path);
    return false;
}

bool TFileOpenArchiveOnIOUnit(IOUnit* unit, const char* name, int32_t priority, uint32_t flags,
                              ArchiveHandle* archive)
{
    ArchiveHandle ignored;
    if (!archive)
        archive = &ignored;
    *archive = nullptr;
    if (!unit) {
        TFileSetLastError(TFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    IOUnit::AddRef(unit);
    ArchiveRecord* record = ArchiveRecord::Create(priority, flags, name ? name : "");
    record->unit = unit;
    record->repairState = CreateRepairState(record);
    return ScanArchiveHeader(record, flags, archive);
}

bool ScanArchiveHeader(ArchiveRecord* record, uint32_t flags, ArchiveHandle* archive)
{
    *archive = nullptr;
    uint64_t unitSize = 0;
    if (!record->unit->GetSize(&unitSize)) {
        CloseArchiveRecord(record);
        return false;
    }
    uint8_t window[ScanWindow];
    uint64_t windowStart = 0;
    uint32_t windowLength = 0;  // nothing held yet
    bool httpError = false;
    bool accepted = false;
    // Any four bytes of a program's own image can read as a user-data
    // header, with an offset that carries the scan past the archive
    // appended to it: when the scan from where it landed reaches the end,
    // it goes on after that header as after anything else.
    bool jumped = false;
    uint64_t resume = 0;
    for (uint64_t p = record->headerPosition;;) {
        // Every candidate needs its 44 bytes below the end of the unit, also
        // after a jump or in a short last window.
        if (p >= unitSize || unitSize - p <= HeaderReadSize) {
            if (!jumped || (flags & TFileOpenFlags::HeaderAtStart))
                break;
            jumped = false;
            record->userDataPosition = 0;
            record->userDataSize = 0;
            p = resume;
            continue;
        }
        if (p < windowStart || p - windowStart + HeaderReadSize > windowLength) {
            uint32_t count = 0;
            windowLength = 0;
            if (!record->unit->Read(window, p, ScanWindow, &count)) {
                httpError = Debug::ChainHasValue(Debug::GetErrorChain(), HttpErrorValue);
                break;
            }
            if (count < HeaderReadSize)
                break;
            windowStart = p;
            windowLength = count;
        }
        const uint8_t* bytes = window + (p - windowStart);
        uint32_t magic = ReadLE32(bytes);
        if (magic == ArchiveMagic) {
            ArchiveHeader header = ReadArchiveHeader(bytes);
            uint64_t end = 0;
            if (AcceptArchiveHeader(header, p, unitSize, &end)) {
                record->header = header;
                record->headerPosition = p;
                record->archiveEnd = end;
                accepted = true;
                break;
            }
        } else if (magic == UserDataMagic) {
            UserDataHeader userData = ReadUserDataHeader(bytes);
            // An offset of 0 would keep the scan here for ever: such a
            // header counts as anything else.
            if (userData.headerOffset != 0) {
                if (!jumped)
                    resume = p + ScanStep;
                jumped = true;
                record->userDataPosition = p + UserDataHeaderSize;
                record->userDataSize = userData.userDataSize;
                p += userData.headerOffset;
                continue;
            }
        }
        if (flags & TFileOpenFlags::HeaderAtStart)
            break;
        p += ScanStep;
    }
    if (!accepted) {
        ReportArchiveError(TFILE_ERROR_NOT_ARCHIVE,
                           httpError ? "OpenArchive - HTTP error - %s" : "OpenArchive - TFILE_ERROR_NOT_ARCHIVE - %s",
                           record->name);
        CloseArchiveRecord(record);
        return false;
    }
    record->sectorSize = SectorSizeOf(record->header);
    record->checksumFlags = TFileChecksumFlags::CRC32;
    record->compression.assign(1, CompressionPair{CompressionMethod::Zlib, 0});
    RegisterArchive(record);
    *archive = record;
    return true;
}

bool TFileOpenArchiveView(ArchiveHandle archive, const char* subFolder, int32_t priority, ArchiveHandle* view)
{
    ArchiveHandle ignored;
    if (!view)
        view = &ignored;
    *view = nullptr;
    ArchiveLock hold(archive, false);
    if (!hold)
        return false;
    ArchiveRecord* record = hold.Get();
    // A folder archive's view is the folder under it, never one beside it.
    if (!record->unit && LeavesFolder(subFolder ? subFolder : "")) {
        ReportArchiveError(TFILE_ERROR_FILE_NOT_FOUND, "TFileOpenArchiveView - TFILE_ERROR_FILE_NOT_FOUND - %s",
                           subFolder);
        return false;
    }
    char joined[TFileMaxPath];
    if (record->IsView() || !record->unit) {
        if (!String::JoinPath(joined, sizeof joined, record->GetPrefix(), subFolder)) {
            TFileSetLastError(TFILE_ERROR_BAD_PATHNAME);
            return false;
        }
        // A view looks into its parent only, so views never stack.
        if (record->IsView())
            return TFileOpenArchiveView(record->parent, joined, priority, view);
        return TFileOpenArchive(joined, priority, record->openFlags, view);
    }
    ArchiveRecord* created = ArchiveRecord::Create(priority, record->openFlags, record->name);
    char prefix[TFileMaxPath];
    MakeFolderPrefix(subFolder, prefix);
    created->SetPrefix(prefix);
    IOUnit::AddRef(record->unit);
    created->unit = record->unit;
    AddArchiveReference(record);
    created->parent = record;
    RegisterArchive(created);
    *view = created;
    return true;
}

// ---- Tables -----------------------------------------------------------------------------

void ResetArchiveTables(ArchiveRecord* record, uint32_t hashCount)
{
    record->blocks.clear();
    HashEntry free;
    memset(&free, 0xFF, sizeof free);
    record->hashEntries.assign(hashCount, free);
    record->hashIndex.Clear();
    record->header.hashCount = hashCount;
    record->header.blockCount = 0;
    record->tablesLoaded = true;
}

void LoadArchiveTables(ArchiveRecord* record)
{
    // Loaded tables stay until the record goes: every lookup after the
    // first returns here without the lock.
    if (record->tablesLoaded.load(std::memory_order_acquire))
        return;
    // Lookups load under the map lock, and so does everyone else: a load
    // never needs an archive lock, and two loads never meet.
    LockHolder hold(*GetArchiveMapLock());
    // A filled hash array also ends the recursion through ReadArchiveAttributes,
    // whose lookup of "(attributes)" comes back here.
    if (record->tablesLoaded || !record->hashEntries.empty() || !record->unit)
        return;
    AddArchiveReference(record);
    uint64_t unitSize = 0;
    bool sized = record->unit->GetSize(&unitSize);
    const char* failure = nullptr;
    if (!sized || !LoadHashTable(record, unitSize))
        failure = "Unable to read archive hash table: \"%s\"\n";
    else if (!LoadBlockTable(record, unitSize))
        failure = "Unable to read archive block table: \"%s\"\n";
    else if (record->header.extendedBlockTableOffset != 0 && !LoadExtendedTable(record, unitSize))
        failure = "Unable to read extended block table: \"%s\"\n";
    if (failure) {
        StandardError(failure, record->name);
        // Before the reset marks the tables loaded: a lookup that sees them
        // loaded without the lock sees this too.
        record->tablesUnreadable = true;
        ResetArchiveTables(record, 1);
    } else {
        record->hashIndex.Build(record->hashEntries);
        if (!ReadArchiveAttributes(record, record->blocks.data(), uint32_t(record->blocks.size())))
            StandardError("Unable to read extra attributes: \"%s\"\n", record->name);
        record->tablesLoaded.store(true, std::memory_order_release);
    }
    ReleaseArchive(record);
}

bool ReadArchiveAttributes(ArchiveRecord* record, ArchiveFileRecord* blocks, uint32_t blockCount)
{
    IOUnit* file = nullptr;
    if (TFileOpenFileEx(record, AttributesName, TFileLocateFlags::ClosedArchives, &file)
        != TFileLocateResult::ArchiveFile) {
        TFileCloseFile(file);
        return false;
    }
    uint64_t size = 0;
    uint8_t* data = nullptr;
    bool ok = file->GetSize(&size) && size >= AttributesHeaderSize
              && size <= uint64_t(512) * blockCount + AttributesHeaderSize && ReadFileWhole(file, uint32_t(size), &data);
    TFileCloseFile(file);
    if (!ok)
        return false;
    ScopedCall unload;
    ScopedCall::BindUnloadFile(&unload, data);
    return ParseArchiveAttributes(data, uint32_t(size), blocks, blockCount);
}

}  // namespace Vardmoor
