// Files in archives: finding a name across the open archives, opening it as
// a unit chain, reading it, loading it whole, and the archive's name list.
//
// Lookups walk the open-archive map under the map lock, and table and name
// list loads take the map lock too, so they never need an archive lock
// (archive locks come before the map lock).
#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <windows.h>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ArchiveFileUnitLocal.h"
#include "Packages/Zorvak/Sector/SectorUnits.h"
#include "Packages/Zorvak/ZorvakLocal.h"
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/File/Streaming/Streaming.h"
#include "System/Log/Log.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "Vardmoor/Util/ScopedCall.h"

namespace Vardmoor {

namespace {

using namespace Zorvak;

// The log style that is never written: the profiling logs go there.
constexpr int ProfilingLogStyle = 3;
// TFileLoadFile's first block for a compressed file: what the stored bytes
// can plausibly give, so that a plain size the data cannot back is never
// allocated whole; the block then doubles as bytes arrive.
constexpr uint32_t LoadGrain = 0x10000;
constexpr uint32_t LoadFirstBlock = 0x100000;
// Name-list lines are read in pieces of this size; a name this long ends the list.
constexpr uint32_t NameListPiece = 4096;
constexpr size_t NameListMaxName = 1024;

// A reference for a walk over the map, refused for a record whose last
// reference is already going (its release waits for the map lock).
bool TakeReferenceIfAlive(ArchiveRecord* record)
{
    for (long seen = record->references; seen > 0;) {
        long previous = InterlockedCompareExchange(&record->references, seen + 1, seen);
        if (previous == seen)
            return true;
        seen = previous;
    }
    return false;
}

// Drops a reference unless it is the last one: a release that destroys a
// record must not run while the map is being walked.
bool DropReferenceUnlessLast(ArchiveRecord* record)
{
    for (long seen = record->references; seen > 1;) {
        long previous = InterlockedCompareExchange(&record->references, seen - 1, seen);
        if (previous == seen)
            return true;
        seen = previous;
    }
    return false;
}

// A loose file at the path, resolved under the base path when it is relative.
bool FindLooseFile(const char* name, char* path)
{
    if (File::GetRootLength(name) > 0)
        String::Copy(path, name, TFileMaxPath);
    else if (!ResolveBasePath(name, path))
        return false;
    if (File::IsRegularFile(path))
        return true;
    path[0] = 0;
    return false;
}

bool CompareCRC(void* userValue, uint32_t crc)
{
    return crc == static_cast<IOZorvakUnit*>(userValue)->GetCRC();
}

// Whether the stored bytes of a compressed single unit can decode to its
// plain size at all. A single unit is decoded whole into one block of that
// size, so a size no stored byte can give is refused before anything is
// sized by it. The method byte is read (and deciphered) from the data.
bool SingleUnitCanHold(ArchiveRecord* archive, const ArchiveFileRecord& file, const char* name)
{
    if (file.storedSize >= file.fileSize)
        return true;  // stored as it is (or refused by the sector unit)
    uint64_t bound = 0;
    uint8_t method = uint8_t(file.flags >> 8);
    if (method == 0x01) {
        bound = System_TComp::MaxExplodedLength(file.storedSize);
    } else if (method == 0x02 && file.storedSize > 0) {
        uint8_t head[4] = {};
        uint32_t length = std::min<uint32_t>(file.storedSize, sizeof head);
        if (!archive->unit->Read(head, file.dataPosition, length, nullptr))
            return false;
        if (IsEnciphered(file.flags))
            DecipherBlock(head, length, FileKey(name, uint32_t(file.dataPosition - archive->headerPosition),
                                                file.fileSize, file.flags));
        bound = System_TComp::MaxPlainLength(head[0], file.storedSize);
    }
    return file.fileSize <= bound;
}

// The read chain of an archive file, or null with the error to report.
IOUnit* OpenArchiveFile(ArchiveRecord* archive, const char* name, uint32_t blockIndex, uint32_t* error)
{
    *error = TFILE_ERROR_FILE_INVALID;
    if (blockIndex >= archive->blocks.size())
        return nullptr;
    const ArchiveFileRecord file = archive->blocks[blockIndex];
    if (!(file.flags & BlockFlags::Exists))
        return nullptr;
    bool plain = IsPlain(file.flags);
    if (plain && file.storedSize != file.fileSize)
        return nullptr;
    uint64_t unitSize = 0;
    if (!archive->unit->GetSize(&unitSize)) {
        *error = TFILE_ERROR_OPERATION_FAILED;
        return nullptr;
    }
    // Data that the unit cannot hold are refused before anything sizes a
    // buffer by them (a single unit's block is its whole file).
    bool stored = !IsSectored(file.flags);
    if (stored && !RangeWithin(file.dataPosition, file.storedSize, unitSize))
        return nullptr;
    if (IsSingleUnit(file.flags)
        && (file.fileSize > MaxSingleUnitSize || !SingleUnitCanHold(archive, file, name)))
        return nullptr;
    *error = TFILE_ERROR_OPERATION_FAILED;

    IOUnitContainer container{IORangeUnit::GetStorageSize(),      IOZorvakSectorReadUnit::GetStorageSize(),
                              IOCRCChecksumUnit::GetStorageSize(), IOAlignUnit::GetStorageSize(),
                              IOLockUnit::GetStorageSize(),        IOReadOnlyZVKFileUnit::GetStorageSize()};
    IOUnit::AddRef(archive->unit);
    IOUnit* unit = archive->unit;
    IOChecksumUnit* checksum = nullptr;
    IOCRCChecksumUnit::Callback compare = file.crc32 ? CompareCRC : nullptr;
    if (plain || file.fileSize == 0) {
        // An empty file has no stored form to decode, whatever its flags say.
        uint64_t length = file.fileSize == 0 ? 0 : file.storedSize;
        unit = IORangeUnit::Create(&container, file.dataPosition, file.dataPosition + length, unit);
        unit = IOCRCChecksumUnit::Create(&container, unit, compare, file.fileSize, &checksum);
    } else {
        uint32_t key = 0;
        if (IsEnciphered(file.flags))
            key = FileKey(name, uint32_t(file.dataPosition - archive->headerPosition), file.fileSize, file.flags);
        unit = IORangeUnit::Create(&container, file.dataPosition, file.dataPosition + file.storedSize, unit);
        if (!IsSectored(file.flags)) {
            unit = IOZorvakSectorReadUnit::CreateSingle(&container, unit, file.fileSize, file.storedSize, file.flags,
                                                        key, archive->repairState, blockIndex);
            unit = IOCRCChecksumUnit::Create(&container, unit, compare, file.fileSize, &checksum);
            unit = IOAlignUnit::Create(&container, 0, file.fileSize, 1, false, false, 1, true, unit);
        } else {
            unit = IOZorvakSectorReadUnit::Create(&container, archive->sectorSize, unit, file.fileSize,
                                                  file.storedSize, file.flags, key, archive->repairState,
                                                  blockIndex);
            // Sector checksums already guard every byte.
            if (file.flags & BlockFlags::SectorChecksums)
                compare = nullptr;
            unit = IOCRCChecksumUnit::Create(&container, unit, compare, file.fileSize, &checksum);
            unit = IOAlignUnit::Create(&container, 0, archive->sectorSize, 1, true, true, 1, true, unit);
        }
    }
    unit = IOLockUnit::Create(&container, unit);
    IOZorvakUnit* result = IOReadOnlyZVKFileUnit::Create(&container, unit, archive, name, blockIndex);
    if (result && checksum)
        checksum->SetUserValue(result);
    return result;
}

IOUnit* OpenLooseFile(ArchiveRecord* folderArchive, const char* name, const char* path, uint32_t flags)
{
    IOUnitContainer container{IOFileUnit::GetStorageSize(), IODiskFileUnit::GetStorageSize()};
    IOUnit* file = IOFileUnit::Create(&container, path,
                                      (flags & TFileLocateFlags::LooseReadWrite) ? FileOpenForReadWrite : FileOpenForRead);
    return IODiskFileUnit::Create(&container, file, folderArchive, name, path);
}

IOZorvakUnitInternal* AsFileUnit(IOUnit* unit)
{
    if (!unit || unit->GetIdentifier() != IOZorvakUnit::Identifier)
        return nullptr;
    return static_cast<IOZorvakUnitInternal*>(static_cast<IOZorvakUnit*>(unit));
}

// TFileReadFile on a known file unit; *done receives the bytes read.
bool ReadAtRunningPosition(IOZorvakUnitInternal* unit, void* buffer, uint32_t count, uint32_t* done)
{
    uint32_t got = 0;
    bool ok = unit->Read(buffer, unit->position, count, &got);
    if (!ok) {
        // Once more with the flag that lets a streamed file that is complete
        // be read past the file stack.
        uint8_t* retry = Thread::GetReadRetryFlag();
        *retry = 1;
        got = 0;
        ok = unit->Read(buffer, unit->position, count, &got);
        *retry = 0;
    }
    if (!ok || got > count)
        got = 0;
    unit->position += got;
    if (got < count)
        TFileSetLastError(TFILE_ERROR_HANDLE_EOF);
    if (!ok) {
        char message[1024];
        ArchiveRecord* archive = unit->GetArchive();
        if (archive && archive->unit) {
            // A streamed archive's bytes live in its ".part" file: name that.
            char name[TFileMaxPath];
            String::Copy(name, archive->name, sizeof name);
            Streaming::GetPartPath(name);
            String::Format(message, sizeof message, "TFileReadFile - %s - %s", unit->GetPath(), name);
        }
        else
            String::Format(message, sizeof message, "TFileReadFile - %s", unit->GetPath());
        Debug::SetError(message, 0, ArchiveErrorValue);
    }
    *done = got;
    return ok;
}

}  // namespace

// ---- Lookups ---------------------------------------------------------------------------

namespace {

// The index's order: check values, then the slot.
struct ByCheck {
    const std::vector<HashEntry>& entries;
    bool operator()(uint32_t a, uint32_t b) const { return Key(a) < Key(b); }
    std::tuple<uint32_t, uint32_t, uint32_t> Key(uint32_t slot) const
    {
        return {entries[slot].checkA, entries[slot].checkB, slot};
    }
};

}  // namespace

namespace {

// The walk from the home slot: an exact locale and platform match ends it;
// with fallback the last neutral or current candidate before the first free
// slot (or the full circle) is the answer otherwise.
int32_t ProbeHashTable(const std::vector<HashEntry>& entries, uint32_t home, uint32_t checkA, uint32_t checkB,
                       uint16_t locale, uint8_t platform, bool fallback)
{
    uint32_t count = uint32_t(entries.size());
    int32_t remembered = -1;
    for (uint32_t i = 0, slot = home; i < count; ++i, slot = slot + 1 == count ? 0 : slot + 1) {
        const HashEntry& entry = entries[slot];
        if (entry.blockIndex == FreeSlot)
            break;
        if (!IsLiveEntry(entry) || entry.checkA != checkA || entry.checkB != checkB)
            continue;
        if (entry.locale == locale && entry.platform == platform)
            return int32_t(slot);
        if (fallback && (entry.locale == 0 || entry.locale == locale) && (entry.platform == 0 || entry.platform == platform))
            remembered = int32_t(slot);
    }
    return remembered;
}

}  // namespace

void HashIndex::Clear()
{
    active_ = false;
    std::vector<uint32_t>().swap(live_);
    std::vector<uint32_t>().swap(free_);
}

void HashIndex::Build(const std::vector<HashEntry>& entries)
{
    Clear();
    uint32_t count = uint32_t(entries.size());
    // The longest run of slots without a free one, around the end too.
    uint32_t longest = 0, run = 0, leading = 0;
    bool seenFree = false;
    for (uint32_t slot = 0; slot < count; ++slot) {
        if (entries[slot].blockIndex == FreeSlot) {
            if (!seenFree)
                leading = run;
            seenFree = true;
            run = 0;
        } else {
            longest = std::max(longest, ++run);
        }
    }
    longest = seenFree ? std::max(longest, run + leading) : count;
    if (longest < LongRun)
        return;
    active_ = true;
    // Room for every slot either way: a slot that changes never moves the
    // lists to a new block under a lookup.
    live_.reserve(count);
    free_.reserve(count);
    for (uint32_t slot = 0; slot < count; ++slot) {
        if (IsLiveEntry(entries[slot]))
            live_.push_back(slot);
        else if (entries[slot].blockIndex == FreeSlot)
            free_.push_back(slot);
    }
    std::sort(live_.begin(), live_.end(), ByCheck{entries});
}

void HashIndex::Remove(const std::vector<HashEntry>& entries, uint32_t slot)
{
    if (!active_)
        return;
    if (IsLiveEntry(entries[slot])) {
        auto it = std::lower_bound(live_.begin(), live_.end(), slot, ByCheck{entries});
        if (it != live_.end() && *it == slot)
            live_.erase(it);
    } else if (entries[slot].blockIndex == FreeSlot) {
        auto it = std::lower_bound(free_.begin(), free_.end(), slot);
        if (it != free_.end() && *it == slot)
            free_.erase(it);
    }
}

void HashIndex::Add(const std::vector<HashEntry>& entries, uint32_t slot)
{
    if (!active_)
        return;
    if (IsLiveEntry(entries[slot]))
        live_.insert(std::lower_bound(live_.begin(), live_.end(), slot, ByCheck{entries}), slot);
    else if (entries[slot].blockIndex == FreeSlot)
        free_.insert(std::lower_bound(free_.begin(), free_.end(), slot), slot);
}

int32_t HashIndex::Find(const std::vector<HashEntry>& entries, uint32_t home, uint32_t checkA, uint32_t checkB,
                        uint16_t locale, uint8_t platform, bool fallback) const
{
    uint32_t count = uint32_t(entries.size());
    // The probe ends at the first free slot from home on, around the end.
    uint32_t reach = count;
    if (!free_.empty()) {
        auto next = std::lower_bound(free_.begin(), free_.end(), home);
        uint32_t stop = next != free_.end() ? *next : free_.front();
        reach = (stop + count - home) % count;
    }
    auto lower = std::lower_bound(live_.begin(), live_.end(), std::make_tuple(checkA, checkB, 0u),
                                  [&](uint32_t a, const auto& k) { return ByCheck{entries}.Key(a) < k; });
    auto upper = lower;
    while (upper != live_.end() && entries[*upper].checkA == checkA && entries[*upper].checkB == checkB)
        ++upper;
    // The candidates in probe order: the slots from home on, then those before it.
    auto wrap = std::lower_bound(lower, upper, home);
    int32_t remembered = -1;
    for (int part = 0; part < 2; ++part) {
        auto from = part == 0 ? wrap : lower;
        auto to = part == 0 ? upper : wrap;
        for (auto it = from; it != to; ++it) {
            uint32_t slot = *it;
            if ((slot + count - home) % count >= reach)
                return remembered;
            const HashEntry& entry = entries[slot];
            if (entry.locale == locale && entry.platform == platform)
                return int32_t(slot);
            if (fallback && (entry.locale == 0 || entry.locale == locale) && (entry.platform == 0 || entry.platform == platform))
                remembered = int32_t(slot);
        }
    }
    return remembered;
}

void SetHashSlot(ArchiveRecord* record, uint32_t slot, const HashEntry& entry)
{
    record->hashIndex.Remove(record->hashEntries, slot);
    record->hashEntries[slot] = entry;
    record->hashIndex.Add(record->hashEntries, slot);
}

int32_t FindHashEntry(ArchiveRecord* record, const char* name, bool fallback, bool* deleteMarker)
{
    if (deleteMarker)
        *deleteMarker = false;
    LoadArchiveTables(record);
    const std::vector<HashEntry>& entries = record->hashEntries;
    uint32_t count = uint32_t(entries.size());
    if (count == 0)
        return -1;
    NameHashes hashes = HashNameForLookup(name);
    uint32_t home = hashes.home & (count - 1);
    if (entries[home].blockIndex == FreeSlot)
        return -1;
    uint32_t checkA = hashes.checkA;
    uint32_t checkB = hashes.checkB;
    int32_t found = record->hashIndex.Active()
                        ? record->hashIndex.Find(entries, home, checkA, checkB, record->currentLocale,
                                                 record->currentPlatform, fallback)
                        : ProbeHashTable(entries, home, checkA, checkB, record->currentLocale,
                                         record->currentPlatform, fallback);
    if (found >= 0 && deleteMarker) {
        // A block index past the table names no block, so no marker either.
        uint32_t block = entries[size_t(found)].blockIndex;
        *deleteMarker = block < record->blocks.size() && (record->blocks[block].flags & BlockFlags::DeleteMarker);
    }
    return found;
}

bool LeavesFolder(const char* name)
{
    if (name[0] == '/' || name[0] == '\\' || strchr(name, ':'))
        return true;
    for (const char* part = name; *part;) {
        const char* end = part;
        while (*end && *end != '/' && *end != '\\')
            ++end;
        // Windows drops a part's trailing dots and spaces, so "...", ".. "
        // and their kin can come to mean "..".
        size_t dots = 0;
        const char* c = part;
        for (; c < end && (*c == '.' || *c == ' '); ++c)
            dots += *c == '.' ? 1 : 0;
        if (c == end && dots >= 2)
            return true;
        part = *end ? end + 1 : end;
    }
    return false;
}

int LocateInArchive(const char* name, LocateState* state, ArchiveRecord* record, uint32_t flags)
{
    if (!(flags & TFileLocateFlags::ClosedArchives) && record->openCount <= 0)
        return TFileLocateResult::NotFound;
    if (!record->unit && LeavesFolder(name))
        return TFileLocateResult::NotFound;
    // The format bounds no name: without a prefix the name is looked up as
    // given. A prefixed one must fit whole, since a cut name would name
    // another file.
    const char* prefixed = name;
    char joined[TFileMaxPath];
    if (const char* prefix = record->GetPrefix(); *prefix) {
        size_t prefixLength = strlen(prefix);
        size_t nameLength = strlen(name);
        if (prefixLength + nameLength >= sizeof joined)
            return TFileLocateResult::NotFound;
        memcpy(joined, prefix, prefixLength);
        memcpy(joined + prefixLength, name, nameLength + 1);
        prefixed = joined;
    }
    if (record->unit) {
        ArchiveRecord* archive = record->IsView() ? record->parent : record;
        if (record->IsView() && (flags & TFileLocateFlags::LooseAtName) && FindLooseFile(prefixed, state->path))
            return TFileLocateResult::LooseFile;
        bool marker = false;
        int32_t hash = FindHashEntry(archive, prefixed, true, &marker);
        if (marker)
            return TFileLocateResult::DeleteMarker;
        if (hash < 0)
            return TFileLocateResult::NotFound;
        state->record = archive;
        state->hashIndex = hash;
        return TFileLocateResult::ArchiveFile;
    }
    if (FindLooseFile(prefixed, state->path)) {
        state->record = record;
        return TFileLocateResult::FolderFile;
    }
    return TFileLocateResult::NotFound;
}

int LocateFile(ArchiveHandle archive, const char* name, uint32_t flags, ArchiveHandle* found,
               ArchiveRecord** record, uint32_t* blockIndex, int32_t* hashIndex, char* path)
{
    if (found)
        *found = nullptr;
    if (record)
        *record = nullptr;
    if (blockIndex)
        *blockIndex = 0;
    if (hashIndex)
        *hashIndex = -1;
    if (path)
        path[0] = 0;
    if (!name)
        name = "";
    // The loose-file checks run outside the map lock, so with them a given
    // archive is held by a reference. Without them, the map lock taken once
    // serves the handle's check and the search, and keeps the record.
    bool looseFirst = (flags & (TFileLocateFlags::LooseFilePart | TFileLocateFlags::LooseAtName)) != 0;
    ArchiveLock given(looseFirst ? archive : nullptr, false);
    if (archive && looseFirst && !given)
        return TFileLocateResult::NotFound;

    LocateState state;  // the path is only ever read after a result that sets it
    state.record = nullptr;
    state.hashIndex = -1;
    state.path[0] = 0;
    int result = TFileLocateResult::NotFound;
    if ((flags & TFileLocateFlags::LooseFilePart) && FindLooseFile(String::GetFilePart(name), state.path))
        result = TFileLocateResult::LooseFile;
    else if ((flags & TFileLocateFlags::LooseAtName) && FindLooseFile(name, state.path))
        result = TFileLocateResult::LooseFile;

    ArchiveHandle answered = nullptr;
    ArchiveRecord* walkHeld = nullptr;     // the walk's reference on the archive that answered
    std::vector<ArchiveRecord*> deferred;  // walk references whose release would have been the last
    bool search = result == TFileLocateResult::NotFound && !(flags & TFileLocateFlags::NoArchives);
    if (search || (archive && !looseFirst)) {
        ArchiveGlobals* g = GetArchiveGlobals();
        LockHolder hold(g->mapLock);
        if (archive && !looseFirst && !GetArchivePtr(archive, false))
            return TFileLocateResult::NotFound;
        if (search && archive) {
            result = LocateInArchive(name, &state, archive, flags);
            answered = archive;
        } else if (search) {
            for (ArchiveRecord* candidate : g->map) {
                if (!TakeReferenceIfAlive(candidate))
                    continue;  // on its way out
                result = LocateInArchive(name, &state, candidate, flags);
                if (result != TFileLocateResult::NotFound) {
                    answered = walkHeld = candidate;
                    break;
                }
                if (!DropReferenceUnlessLast(candidate))
                    deferred.push_back(candidate);
            }
        }
        if (result == TFileLocateResult::ArchiveFile || result == TFileLocateResult::FolderFile) {
            // The walk's reference (or the caller's) keeps the answering
            // archive, and a view keeps its parent: this one is the caller's.
            if (record) {
                AddArchiveReference(state.record);
                *record = state.record;
            }
            if (found)
                *found = answered;
        }
        if (result == TFileLocateResult::ArchiveFile) {
            if (hashIndex)
                *hashIndex = state.hashIndex;
            if (blockIndex)
                *blockIndex = state.record->hashEntries[size_t(state.hashIndex)].blockIndex;
        }
    }
    ReleaseArchiveIfAny(walkHeld);
    for (ArchiveRecord* held : deferred)
        ReleaseArchive(held);
    if (path && (result == TFileLocateResult::FolderFile || result == TFileLocateResult::LooseFile))
        String::Copy(path, state.path, TFileMaxPath);
    return result;
}

int TFileLocateFile(ArchiveHandle archive, const char* name, uint32_t flags, ArchiveHandle* found)
{
    int result = LocateFile(archive, name, flags, found, nullptr, nullptr, nullptr, nullptr);
    return result == TFileLocateResult::DeleteMarker ? TFileLocateResult::NotFound : result;
}

bool TFileIsDeleteMarker(const char* name, ArchiveHandle archive)
{
    ArchiveRecord* record = nullptr;
    int result = LocateFile(archive, name, 0, nullptr, &record, nullptr, nullptr, nullptr);
    ReleaseArchiveIfAny(record);
    return result == TFileLocateResult::DeleteMarker;
}

// ---- Opening and reading --------------------------------------------------------------

int TFileOpenFileEx(ArchiveHandle archive, const char* name, uint32_t flags, IOUnit** file)
{
    IOUnit* ignored;
    if (!file)
        file = &ignored;
    *file = nullptr;
    if (!name)
        name = "";
    ArchiveRecord* record = nullptr;
    uint32_t blockIndex = 0;
    char path[TFileMaxPath];
    int located = LocateFile(archive, name, flags, nullptr, &record, &blockIndex, nullptr, path);
    Log::Write(ProfilingLogStyle, "Logs/Profiling_File_TFileOpenFileEx.log", "%s\n", name);
    uint32_t error = TFILE_ERROR_OPERATION_FAILED;
    IOUnit* unit = nullptr;
    if (located == TFileLocateResult::ArchiveFile)
        unit = OpenArchiveFile(record, name, blockIndex, &error);
    else if (located == TFileLocateResult::FolderFile || located == TFileLocateResult::LooseFile)
        unit = OpenLooseFile(located == TFileLocateResult::FolderFile ? record : nullptr, name, path, flags);
    else
        error = TFILE_ERROR_FILE_NOT_FOUND;
    // The unit holds its own reference on the archive.
    bool released = ReleaseArchiveIfAny(record);
    if (!unit || !released) {
        IOUnit::Release(unit);
        TFileSetLastError(error);
        return 0;
    }
    *file = unit;
    return located == TFileLocateResult::ArchiveFile ? 1 : 2;
}

bool TFileReadFile(IOUnit* file, void* buffer, uint32_t count)
{
    IOZorvakUnitInternal* unit = AsFileUnit(file);
    if (!unit || (!buffer && count)) {
        TFileSetLastError(TFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    uint32_t done = 0;
    return ReadAtRunningPosition(unit, buffer, count, &done);
}

bool ReadFileWhole(IOUnit* file, uint32_t size, uint8_t** block)
{
    *block = nullptr;
    IOZorvakUnitInternal* unit = AsFileUnit(file);
    if (!unit)
        return false;
    // Plain and loose files were checked against their unit's size, and a
    // single unit against what its stored bytes can give: they are read in
    // one request (a single unit decodes whole, so a smaller one would go
    // through a cache block of the whole file). For a sectored file the
    // stored bytes that the unit really holds decide the first block.
    uint64_t first = size;
    if (IsSectored(unit->GetFlags())) {
        uint64_t stored = 0, unitSize = 0;
        unit->GetFileCompressedSize(&stored);
        IOUnit* owner = unit->GetOwnerIOUnit();
        if (!owner || !owner->GetSize(&unitSize))
            unitSize = 0;
        first = std::max<uint64_t>(LoadFirstBlock, std::min(stored, unitSize) * 4);
        first = (first + LoadGrain - 1) / LoadGrain * LoadGrain;
    }
    uint32_t capacity = uint32_t(std::min<uint64_t>(size, first));
    auto* data = static_cast<uint8_t*>(Memory::Allocate(std::max(capacity, 1u), 0, __FILE__, __LINE__, "TFileLoadFile"));
    uint32_t done = 0;
    while (done < size) {
        if (done == capacity) {
            capacity = capacity > size / 2 ? size : capacity * 2;
            data = static_cast<uint8_t*>(Memory::Reallocate(data, capacity, 0, __FILE__, __LINE__, "TFileLoadFile"));
        }
        uint32_t got = 0;
        if (!ReadAtRunningPosition(unit, data + done, capacity - done, &got) || got == 0) {
            Memory::Free(data, 0, __FILE__, __LINE__, "TFileLoadFile");
            return false;
        }
        done += got;
    }
    *block = data;
    return true;
}

bool TFileLoadFile(const char* name, ArchiveHandle archive, uint8_t** buffer, uint32_t* size)
{
    uint8_t* ignored;
    if (!buffer)
        buffer = &ignored;
    *buffer = nullptr;
    if (size)
        *size = 0;
    IOUnit* file = nullptr;
    if (!TFileOpenFileEx(archive, name, 0, &file))
        return false;
    uint64_t fileSize = 0;
    uint8_t* data = nullptr;
    // Only a whole file is handed out: a short read leaves nothing.
    bool ok = file->GetSize(&fileSize) && fileSize <= 0xFFFFFFFFu && ReadFileWhole(file, uint32_t(fileSize), &data);
    TFileCloseFile(file);
    if (!ok)
        return false;
    *buffer = data;
    if (size)
        *size = uint32_t(fileSize);
    return true;
}

bool TFileUnloadFile(void* buffer)
{
    if (buffer)
        Memory::Free(buffer, 0, __FILE__, __LINE__, "TFileLoadFile");
    return true;
}

void ScopedCall::BindUnloadFile(ScopedCall* guard, void* buffer)
{
    Bind(guard, [](void* argument) { TFileUnloadFile(argument); }, buffer);
}

bool TFileCloseFile(IOUnit* file) { return IOUnit::Release(file); }

// ---- Name list ----------------------------------------------------------------------------

namespace {

struct NameCheck {
    uint32_t checkA;
    uint32_t checkB;
    bool used;
    bool operator<(const NameCheck& other) const
    {
        return checkA != other.checkA ? checkA < other.checkA : checkB < other.checkB;
    }
};

// Marks every live entry of the name; false when it has none.
bool MarkName(std::vector<NameCheck>& checks, const char* name)
{
    NameCheck key{HashFileName(HashPurpose::CheckA, name), HashFileName(HashPurpose::CheckB, name), false};
    auto range = std::equal_range(checks.begin(), checks.end(), key);
    for (auto it = range.first; it != range.second; ++it)
        it->used = true;
    return range.first != range.second;
}

void AddListedName(ArchiveRecord* record, std::vector<NameCheck>& checks, const std::string& name)
{
    if (name.empty())
        return;
    if (MarkName(checks, name.c_str()))
        record->names.emplace(name, true);
    else
        Debug::FormatToCallback(Debug::WriteStderr, "Name list references unknown file \"%s\"!\n", name.c_str());
}

void ReadNameListFile(ArchiveRecord* record, std::vector<NameCheck>& checks)
{
    IOUnit* file = nullptr;
    if (TFileOpenFileEx(record, NameListName, TFileLocateFlags::ClosedArchives, &file)
        != TFileLocateResult::ArchiveFile) {
        TFileCloseFile(file);
        return;
    }
    IOZorvakUnitInternal* unit = AsFileUnit(file);
    char piece[NameListPiece];
    std::string name;
    for (;;) {
        uint32_t got = 0;
        if (!ReadAtRunningPosition(unit, piece, sizeof piece, &got) || got == 0)
            break;
        for (uint32_t i = 0; i < got; ++i) {
            char c = piece[i];
            // A NUL ends a line too: a name is C text everywhere after this.
            if (c == '\r' || c == '\n' || c == 0) {
                AddListedName(record, checks, name);
                name.clear();
                continue;
            }
            name.push_back(c);
            if (name.size() >= NameListMaxName) {
                TFileCloseFile(file);
                return;
            }
        }
    }
    AddListedName(record, checks, name);
    TFileCloseFile(file);
}

}  // namespace

bool LoadNameList(ArchiveRecord* record)
{
    LockHolder hold(*GetArchiveMapLock());
    if (record->nameListUseCount++ > 0)
        return record->nameListComplete;
    LoadArchiveTables(record);
    std::vector<NameCheck> checks;
    for (const HashEntry& entry : record->hashEntries)
        if (IsLiveEntry(entry))
            checks.push_back(NameCheck{entry.checkA, entry.checkB, false});
    std::sort(checks.begin(), checks.end());
    for (const char* special : {NameListName, AttributesName, SignatureName})
        if (MarkName(checks, special))
            record->names.emplace(special, false);
    ReadNameListFile(record, checks);
    bool complete = std::all_of(checks.begin(), checks.end(), [](const NameCheck& c) { return c.used; });
    if (!complete)
        Debug::FormatToCallback(Debug::WriteStderr, "Archive \"%s\" has an incomplete name list!\n", record->name);
    record->nameListComplete = complete;
    return complete;
}

void UnloadNameList(ArchiveRecord* record)
{
    LockHolder hold(*GetArchiveMapLock());
    if (--record->nameListUseCount <= 0) {
        record->nameListUseCount = 0;
        record->names.clear();
        record->nameListComplete = false;
    }
}

}  // namespace Vardmoor
