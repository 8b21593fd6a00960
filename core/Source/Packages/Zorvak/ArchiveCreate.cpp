// Creating, deleting and copying files: the changes an archive takes
// between its preparation and its write-back (ArchiveWrite.cpp).
//
// Every write chain ends in an entry unit just beneath the archive-file unit.
// It receives the sums and the stored size as the chain completes, and when
// the chain is released before all of its declared bytes arrived it takes
// the entry out again: an entry without its data would otherwise be written
// back and read as a broken file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ArchiveFileUnitLocal.h"
#include "Packages/Zorvak/Sector/SectorUnits.h"
#include "Packages/Zorvak/ZorvakLocal.h"
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {

using namespace Zorvak;

constexpr uint32_t CopyPiece = 131072;
constexpr uint32_t StackPiece = 4096;
// The file stack's open flags of a new loose file: read, write, share
// reading, and truncate (replace) or create new.
constexpr uint32_t LooseReplace = 0x407;
constexpr uint32_t LooseCreateNew = 0xC07;
constexpr uint32_t HashWarningCount = 1048576;

void Line(const char* text) { Debug::WriteStderr(text); }

bool IsSpecialName(const char* name)
{
    return String::EqualNoCase(name, NameListName) || String::EqualNoCase(name, AttributesName)
           || String::EqualNoCase(name, SignatureName);
}

IOZorvakUnit* AsZorvakUnit(IOUnit* unit)
{
    return unit && unit->GetIdentifier() == IOZorvakUnit::Identifier ? static_cast<IOZorvakUnit*>(unit) : nullptr;
}

// A file inside an archive (not a loose file served as one).
IOZVKFileUnit* AsArchiveFile(IOUnit* unit) { return dynamic_cast<IOZVKFileUnit*>(AsZorvakUnit(unit)); }

bool IsReal(ArchiveHandle archive)
{
    bool real = false;
    TFileIsRealArchive(archive, &real);
    return real;
}

// The slot stops probes no longer when the next one would stop them anyway.
void MarkSlotRemoved(ArchiveRecord* record, uint32_t slot)
{
    std::vector<HashEntry>& entries = record->hashEntries;
    uint32_t next = slot + 1 == entries.size() ? 0 : slot + 1;
    HashEntry removed = entries[slot];
    removed.blockIndex = entries[next].blockIndex == FreeSlot ? FreeSlot : DeletedSlot;
    SetHashSlot(record, slot, removed);
}

// The set's spelling of the entry's name: the same letters in another case
// or with other separators name the same file.
void RemoveName(ArchiveRecord* record, const char* name, uint32_t checkA, uint32_t checkB)
{
    auto same = [&](const std::string& candidate) {
        return HashFileName(HashPurpose::CheckA, candidate.c_str()) == checkA
               && HashFileName(HashPurpose::CheckB, candidate.c_str()) == checkB;
    };
    auto it = record->names.find(name);
    if (it != record->names.end() && same(it->first)) {
        record->names.erase(it);
        return;
    }
    for (it = record->names.begin(); it != record->names.end(); ++it) {
        if (same(it->first)) {
            record->names.erase(it);
            return;
        }
    }
}

// Takes out the entry of a block, when a slot still names it (a later
// replacement may have taken it out already).
void RemoveBlockEntry(ArchiveRecord* record, uint32_t blockIndex, const char* name)
{
    LockHolder hold(record->lock);
    const std::vector<HashEntry>& entries = record->hashEntries;
    for (uint32_t slot = 0; slot < entries.size(); ++slot) {
        if (entries[slot].blockIndex == blockIndex) {
            RemoveFileEntry(int32_t(slot), name, record);
            return;
        }
    }
    if (blockIndex < record->blocks.size())
        record->blocks[blockIndex].flags &= ~BlockFlags::Exists;
}

int32_t FindFreeSlot(ArchiveRecord* record, const char* name)
{
    const std::vector<HashEntry>& entries = record->hashEntries;
    uint32_t count = uint32_t(entries.size());
    if (count == 0)
        return -1;
    uint32_t slot = HomeSlot(name, count);
    for (uint32_t i = 0; i < count; ++i, slot = slot + 1 == count ? 0 : slot + 1)
        if (entries[slot].blockIndex == FreeSlot || entries[slot].blockIndex == DeletedSlot)
            return int32_t(slot);
    return -1;
}

// ---- The entry unit ----------------------------------------------------------------------

class IOEntryWriteUnit final : public IOUnitWithIdentifier<IOUnitCode("zvkE")> {
public:
    // Always a block of its own: its Close releases the chain beneath it,
    // whose container block may be freed by that release.
    static IOEntryWriteUnit* Create(IOUnit* inner, ArchiveRecord* record, uint32_t blockIndex, uint32_t fileSize,
                                    bool compressed, const char* name)
    {
        if (!inner)
            return nullptr;
        return Construct<IOEntryWriteUnit>(nullptr, inner, record, blockIndex, fileSize, compressed, name);
    }

    IOEntryWriteUnit(IOUnit* inner, ArchiveRecord* record, uint32_t blockIndex, uint32_t fileSize, bool compressed,
                     const char* name)
        : IOUnitWithIdentifier(inner),
          record_(record),
          blockIndex_(blockIndex),
          fileSize_(fileSize),
          compressed_(compressed),
          complete_(fileSize == 0)
    {
        String::Copy(name_, name, sizeof name_);
    }

    bool Write(const void* buffer, uint64_t position, uint32_t length) override
    {
        if (!inner_ || !inner_->Write(buffer, position, length))
            return false;
        // A plain file is complete once its last byte went down; a
        // compressed one when the sector unit reports its stored size.
        writtenEnd_ = std::max(writtenEnd_, position + length);
        if (!compressed_ && writtenEnd_ >= fileSize_)
            complete_ = true;
        return true;
    }

    bool Close() override
    {
        // The units beneath finish first: the last cached block goes down and
        // the sector unit reports.
        IOUnit* inner = inner_;
        inner_ = nullptr;
        bool ok = IOUnit::Release(inner);
        if (complete_)
            return ok;
        if (compressed_)
            Atomic::Decrement(&record_->unfinishedWrites);
        RemoveBlockEntry(record_, blockIndex_, name_);
        return false;
    }

    ArchiveFileRecord* Record() { return blockIndex_ < record_->blocks.size() ? &record_->blocks[blockIndex_] : nullptr; }

    static void StoredSize(void* value, uint32_t storedSize)
    {
        auto* unit = static_cast<IOEntryWriteUnit*>(value);
        ArchiveRecord* record = unit->record_;
        if (ArchiveFileRecord* block = unit->Record())
            block->storedSize = storedSize;
        // A cleared cache stays cleared: its recomputation counts this block.
        if (record->dataEnd != DataEndUnknown)
            record->dataEnd += storedSize;
        if (!unit->complete_) {
            unit->complete_ = true;
            Atomic::Decrement(&record->unfinishedWrites);
        }
    }

    static bool StoreCRC(void* value, uint32_t crc)
    {
        if (ArchiveFileRecord* block = static_cast<IOEntryWriteUnit*>(value)->Record())
            block->crc32 = crc;
        return true;
    }

    static bool StoreMD5(void* value, const uint8_t* digest)
    {
        if (ArchiveFileRecord* block = static_cast<IOEntryWriteUnit*>(value)->Record())
            memcpy(block->md5, digest, sizeof block->md5);
        return true;
    }

private:
    ArchiveRecord* record_;  // kept alive by the archive-file unit above
    uint32_t blockIndex_;
    uint32_t fileSize_;
    bool compressed_;
    bool complete_;
    uint64_t writtenEnd_ = 0;
    char name_[TFileMaxPath];
};

// The write chain of a new entry, inside out; null when a unit could not
// be made (every unit made is released again).
IOZorvakUnit* BuildWriteChain(ArchiveRecord* record, const char* name, uint32_t blockIndex, uint64_t dataEnd,
                              uint32_t fileSize, uint32_t blockFlags, bool compressed)
{
    IOUnitContainer container{IORangeUnit::GetStorageSize(), IOZorvakSectorWriteUnit::GetStorageSize(),
                              IOMD5ChecksumUnit::GetStorageSize(), IOCRCChecksumUnit::GetStorageSize(),
                              IOAlignUnit::GetStorageSize()};
    IOMD5ChecksumUnit::Callback md5 = (record->checksumFlags & TFileChecksumFlags::MD5) ? IOEntryWriteUnit::StoreMD5
                                                                                         : nullptr;
    IOCRCChecksumUnit::Callback crc = (record->checksumFlags & TFileChecksumFlags::CRC32)
                                          ? IOEntryWriteUnit::StoreCRC
                                          : nullptr;
    const CompressionPair* pairs = record->compression.data();
    uint32_t pairCount = uint32_t(record->compression.size());
    IOZorvakSectorWriteUnit* sector = nullptr;
    IOChecksumUnit* md5Unit = nullptr;
    IOChecksumUnit* crcUnit = nullptr;

    IOUnit::AddRef(record->unit);
    IOUnit* unit = record->unit;
    if (compressed && (blockFlags & BlockFlags::SingleUnit)) {
        unit = IORangeUnit::Create(&container, dataEnd, dataEnd + fileSize, unit);
        unit = IOZorvakSectorWriteUnit::CreateSingle(pairs, pairCount, unit, &container, fileSize, &sector,
                                                     IOEntryWriteUnit::StoredSize);
        unit = IOMD5ChecksumUnit::Create(&container, unit, md5, fileSize, &md5Unit);
        unit = IOCRCChecksumUnit::Create(&container, unit, crc, fileSize, &crcUnit);
        unit = IOAlignUnit::Create(&container, 0, fileSize, 1, true, true, 16, false, unit);
    } else if (compressed) {
        unit = IORangeUnit::Create(&container, dataEnd, dataEnd + 0xFFFFFFFFull, unit);
        unit = IOZorvakSectorWriteUnit::Create(&container, record->sectorSize, fileSize, pairs, pairCount, &sector,
                                               unit, IOEntryWriteUnit::StoredSize);
        unit = IOMD5ChecksumUnit::Create(&container, unit, md5, fileSize, &md5Unit);
        unit = IOCRCChecksumUnit::Create(&container, unit, crc, fileSize, &crcUnit);
        // In order and whole sectors: cached blocks go down before a run does.
        // A write that ends the file takes its last sector with it, so a
        // file written in one call is compressed, summed and stored in one.
        unit = IOAlignUnit::Create(&container, 0, record->sectorSize, 2, true, true, 16, false, unit);
        if (unit)
            static_cast<IOAlignUnit*>(unit)->SetDataEnd(fileSize);
    } else {
        unit = IORangeUnit::Create(&container, dataEnd, dataEnd + fileSize, unit);
        unit = IOMD5ChecksumUnit::Create(&container, unit, md5, fileSize, &md5Unit);
        unit = IOCRCChecksumUnit::Create(&container, unit, crc, fileSize, &crcUnit);
    }
    if (compressed && !sector) {
        IOUnit::Release(unit);
        return nullptr;
    }
    IOEntryWriteUnit* entry = IOEntryWriteUnit::Create(unit, record, blockIndex, fileSize, compressed, name);
    if (!entry)
        return nullptr;
    if (sector)
        sector->SetUserValue(entry);
    if (md5Unit)
        md5Unit->SetUserValue(entry);
    if (crcUnit)
        crcUnit->SetUserValue(entry);
    IOZorvakUnit* file = IOWriteOnlyZVKFileUnit::Create(nullptr, entry, record, name, blockIndex);
    if (file && compressed)
        Atomic::Increment(&record->unfinishedWrites);
    return file;
}

// The folder archive's file, or a loose file of create flag 0x02, at a path
// made absolute under the base path when it is relative.
bool CreateLooseAt(uint32_t flags, const char* path, const char* name, ArchiveRecord* record, IOUnit** file)
{
    char resolved[TFileMaxPath];
    if (File::GetRootLength(path) == 0) {
        if (!ResolveBasePath(path, resolved)) {
            TFileSetLastError(TFILE_ERROR_FILE_INVALID);
            return false;
        }
        path = resolved;
    }
    return CreateLooseFile(flags, path, name, record, file);
}

}  // namespace

// ---- Removing entries ---------------------------------------------------------------------------

bool RemoveFileEntry(int32_t hashIndex, const char* name, ArchiveRecord* record)
{
    if (!name)
        name = "";
    if (hashIndex < 0)
        hashIndex = FindHashEntry(record, name, true, nullptr);
    std::vector<HashEntry>& entries = record->hashEntries;
    if (hashIndex < 0 || size_t(hashIndex) >= entries.size() || !IsLiveEntry(entries[size_t(hashIndex)]))
        return false;
    HashEntry& entry = entries[size_t(hashIndex)];
    RemoveName(record, name, entry.checkA, entry.checkB);
    if (entry.blockIndex < record->blocks.size())
        record->blocks[entry.blockIndex].flags &= ~BlockFlags::Exists;
    MarkSlotRemoved(record, uint32_t(hashIndex));
    record->dataEnd = DataEndUnknown;
    return true;
}

// ---- Creating ---------------------------------------------------------------------------------------

bool CreateLooseFile(uint32_t flags, const char* path, const char* name, ArchiveRecord* record, IOUnit** file)
{
    *file = nullptr;
    char folder[TFileMaxPath];
    String::Copy(folder, path, sizeof folder);
    if (char* separator = String::FindLastSeparator(folder, sizeof folder)) {
        *separator = 0;
        if (folder[0] && File::GetFileKind(folder) != FileKind::Directory)
            File::MakeDirectory(folder, true);  // a failure shows in the open below
    }
    IOUnitContainer container{IOFileUnit::GetStorageSize(), IODiskFileUnit::GetStorageSize()};
    IOUnit* unit = IOFileUnit::Create(&container, path,
                                      (flags & TFileCreateFlags::Replace) ? LooseReplace : LooseCreateNew);
    IOZorvakUnit* disk = IODiskFileUnit::Create(&container, unit, record, name, path);
    if (!disk) {
        TFileSetLastError(TFILE_ERROR_FILE_INVALID);
        return false;
    }
    *file = disk;
    return true;
}

namespace {

// The name as the archive stores it, with '\\' for '/': false (error 161)
// when it is empty or too long to hold.
bool StoredName(const char* name, char (&stored)[TFileMaxPath])
{
    size_t length = strlen(name);
    if (length == 0 || length >= sizeof stored) {
        TFileSetLastError(TFILE_ERROR_BAD_PATHNAME);
        return false;
    }
    for (size_t i = 0; i <= length; ++i)
        stored[i] = name[i] == '/' ? '\\' : name[i];
    return true;
}

// Flags the write path refuses (error 87): enciphering, which it never
// does, and a compressed single unit the reader would refuse to decode.
bool WritableFlags(uint32_t fileSize, uint32_t flags)
{
    bool compressed = fileSize > 0 && (flags & TFileCreateFlags::Compression);
    if ((flags & BlockFlags::Enciphered)
        || (compressed && (flags & TFileCreateFlags::SingleUnit) && fileSize > MaxSingleUnitSize)) {
        TFileSetLastError(TFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// The new file's block and hash slot in the record, whose lock the caller
// holds, at the archive's data end (*dataEnd); an entry of the same name
// goes first with Replace. False as TFileCreateFile says, nothing changed.
bool MakeEntry(ArchiveRecord* record, const char* stored, uint32_t fileSize, uint32_t flags, int32_t* slotMade,
               uint32_t* blockIndex, uint64_t* dataEnd)
{
    if (!BeginArchiveChanges(record)) {
        ReportArchiveError(TFILE_ERROR_OPERATION_FAILED, "TFileCreateFile - TFILE_ERROR_OPERATION_FAILED");
        return false;
    }
    // A compressed file still being written has no stored size yet, so the
    // data end does not know where its data stop. And the reader takes no
    // more blocks than MaxBlockCount, the two special files included.
    if (record->unfinishedWrites > 0 || record->blocks.size() + 2 >= MaxBlockCount) {
        ReportArchiveError(TFILE_ERROR_OPERATION_FAILED, "TFileCreateFile - TFILE_ERROR_OPERATION_FAILED");
        return false;
    }

    if (flags & TFileCreateFlags::Replace) {
        while (RemoveFileEntry(FindHashEntry(record, stored, true, nullptr), stored, record)) {
        }
    } else if (FindHashEntry(record, stored, false, nullptr) >= 0) {
        return false;
    }

    *dataEnd = GetDataEnd(record);
    if (record->header.format == 0) {
        uint32_t perTable = record->sectorSize / 4;
        uint64_t estimate = *dataEnd + 49ull * record->blocks.size() + 16ull * record->hashEntries.size()
                            + (perTable ? fileSize / perTable : 0) + 8 + 262ull * record->names.size() + fileSize
                            + 65536;
        if (estimate >= 0x100000000ull)
            return false;
    }

    ArchiveFileRecord block{};
    block.dataPosition = *dataEnd;
    block.fileSize = fileSize;
    block.flags = flags | BlockFlags::Exists;
    if ((flags & TFileCreateFlags::Compressed) && !(flags & TFileCreateFlags::SingleUnit))
        block.flags |= BlockFlags::SectorChecksums;
    *blockIndex = uint32_t(record->blocks.size());

    int32_t slot = FindFreeSlot(record, stored);
    if (slot < 0) {
        uint32_t count = uint32_t(record->hashEntries.size());
        uint32_t grown = std::max<uint32_t>(count * 2, NewArchiveHashCount);
        if (grown >= HashWarningCount)
            Line("TFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
        if (grown <= MaxHashCount && RebuildHashTable(record, grown))
            slot = FindFreeSlot(record, stored);
        if (slot < 0) {
            Line("TFileCreateFile: unable to insert an entry into the hash table!\n");
            return false;
        }
    }
    SetHashSlot(record, uint32_t(slot),
                HashEntry{HashFileName(HashPurpose::CheckA, stored), HashFileName(HashPurpose::CheckB, stored),
                          record->currentLocale, record->currentPlatform, 0, *blockIndex});
    record->blocks.push_back(block);
    record->header.blockCount = uint32_t(record->blocks.size());
    *slotMade = slot;
    return true;
}

// MakeEntry undone, before anything was written for it.
void DropEntry(ArchiveRecord* record, int32_t slot)
{
    MarkSlotRemoved(record, uint32_t(slot));
    record->blocks.pop_back();
    record->header.blockCount = uint32_t(record->blocks.size());
}

}  // namespace

bool TFileCreateFile(ArchiveHandle archive, const char* name, uint32_t fileSize, uint32_t flags, IOUnit** file)
{
    IOUnit* ignored;
    if (!file)
        file = &ignored;
    *file = nullptr;
    if (!name)
        name = "";
    if (strpbrk(name, "\r\n"))
        return false;
    ArchiveLock hold(archive, true);
    if (flags & TFileCreateFlags::LooseFile)
        return CreateLooseAt(flags, name, name, hold.Get(), file);
    if (!hold)
        return false;

    char joined[TFileMaxPath];
    if (hold->IsView()) {
        if (!String::JoinPath(joined, sizeof joined, hold->GetPrefix(), name)) {
            TFileSetLastError(TFILE_ERROR_BAD_PATHNAME);
            return false;
        }
        name = joined;
        // The view's reference keeps its parent only as long as the view
        // lives; this one keeps it for the move.
        ArchiveRecord* parent = hold->parent;
        AddArchiveReference(parent);
        bool moved = hold.Reset(parent);
        ReleaseArchive(parent);
        if (!moved)
            return false;
    } else if (!hold->unit) {
        if (LeavesFolder(name) || !String::JoinPath(joined, sizeof joined, hold->GetPrefix(), name)) {
            TFileSetLastError(TFILE_ERROR_FILE_INVALID);
            return false;
        }
        return CreateLooseAt(flags, joined, name, hold.Get(), file);
    }
    ArchiveRecord* record = hold.Get();

    // A cut name would name another file; an empty one could not be listed.
    char stored[TFileMaxPath];
    if (!StoredName(name, stored) || !WritableFlags(fileSize, flags))
        return false;
    bool compressed = fileSize > 0 && (flags & TFileCreateFlags::Compression);
    int32_t slot = -1;
    uint32_t blockIndex = 0;
    uint64_t dataEnd = 0;
    if (!MakeEntry(record, stored, fileSize, flags, &slot, &blockIndex, &dataEnd))
        return false;

    IOZorvakUnit* unit = BuildWriteChain(record, stored, blockIndex, dataEnd, fileSize,
                                         record->blocks[blockIndex].flags, compressed);
    if (!unit) {
        DropEntry(record, slot);
        ReportArchiveError(TFILE_ERROR_FILE_INVALID, "TFileCreateFile - TFILE_ERROR_FILE_INVALID");
        return false;
    }
    if (!compressed) {
        record->blocks[blockIndex].storedSize = fileSize;
        record->dataEnd = dataEnd + fileSize;
    }
    // The special names are never listed in "(namelist)".
    record->names[stored] = !IsSpecialName(stored);
    *file = unit;
    return true;
}

// ---- Stored forms ---------------------------------------------------------------------------

int TFileAddStoredForm(ArchiveHandle archive, const char* name, TFileStoredForm* form)
{
    if (!name)
        name = "";
    if (!form || form->partsLeft != 0 || strpbrk(name, "\r\n"))
        return TFileAddResult::NotMade;
    // Held through the write: the archive's unit serves its readers too.
    ArchiveLock hold(archive, true);
    if (!hold || hold->IsView() || !hold->unit || hold.Get() != form->archive) {
        TFileSetLastError(TFILE_ERROR_INVALID_PARAMETER);
        return TFileAddResult::NotMade;
    }
    ArchiveRecord* record = hold.Get();
    char stored[TFileMaxPath];
    int32_t slot = -1;
    uint32_t blockIndex = 0;
    uint64_t dataEnd = 0;
    if (!StoredName(name, stored) || !WritableFlags(form->fileSize, form->flags)
        || !MakeEntry(record, stored, form->fileSize, form->flags, &slot, &blockIndex, &dataEnd))
        return TFileAddResult::NotMade;
    record->names[stored] = !IsSpecialName(stored);
    const uint8_t* bytes = form->compressed ? form->area : form->data;
    // A form whose compression failed is a write that failed: the entry
    // goes again, as a chain released before its bytes were all written.
    if (!form->made || !record->unit->Write(bytes, dataEnd, form->storedSize)) {
        RemoveBlockEntry(record, blockIndex, stored);
        return TFileAddResult::NotWritten;
    }
    ArchiveFileRecord& block = record->blocks[blockIndex];
    block.storedSize = form->storedSize;
    if (record->checksumFlags & TFileChecksumFlags::CRC32)
        block.crc32 = form->crc;
    if (record->checksumFlags & TFileChecksumFlags::MD5)
        memcpy(block.md5, form->md5, sizeof block.md5);
    if (!form->compressed)
        record->dataEnd = dataEnd + form->fileSize;
    else if (record->dataEnd != DataEndUnknown)
        record->dataEnd += form->storedSize;
    return TFileAddResult::Added;
}

// ---- Times, deletions, delete markers -------------------------------------------------------------

bool TFileSetFileTime(IOUnit* file, uint64_t fileTime)
{
    IOZVKFileUnit* unit = AsArchiveFile(file);
    if (!unit || !IsReal(unit->GetArchive()))
        return false;
    ArchiveRecord* record = unit->GetArchive();
    if (!BeginArchiveChanges(record))
        return false;
    LockHolder hold(record->lock);
    if (unit->GetBlockIndex() >= record->blocks.size())
        return false;
    record->blocks[unit->GetBlockIndex()].fileTime = fileTime;
    return true;
}

int TFileDeleteFile(ArchiveHandle archive, const char* name, uint32_t flags)
{
    if ((!archive && !(flags & TFileLocateFlags::NoArchives)) || (flags & TFileLocateFlags::LooseFilePart)) {
        TFileSetLastError(TFILE_ERROR_INVALID_PARAMETER);
        return TFileDeleteResult::Failed;
    }
    if (!name)
        name = "";
    ArchiveRecord* record = nullptr;
    int32_t hashIndex = -1;
    char path[TFileMaxPath];
    int located = LocateFile(archive, name, flags, nullptr, &record, nullptr, &hashIndex, path);
    int result = TFileDeleteResult::Failed;
    uint32_t error = TFILE_ERROR_OPERATION_FAILED;
    switch (located) {
    case TFileLocateResult::ArchiveFile: {
        LockHolder hold(record->lock);
        if (BeginArchiveChanges(record)) {
            // The preparation itself takes out the special files.
            bool stillLive = size_t(hashIndex) < record->hashEntries.size()
                             && IsLiveEntry(record->hashEntries[size_t(hashIndex)]);
            if (!stillLive || RemoveFileEntry(hashIndex, name, record))
                result = TFileDeleteResult::ArchiveEntry;
        }
        break;
    }
    case TFileLocateResult::FolderFile:
        if (File::Delete(path))
            result = TFileDeleteResult::LooseFile;
        break;
    case TFileLocateResult::LooseFile:
        if (File::Delete(path))
            result = TFileDeleteResult::LooseFile;
        break;
    default:
        error = TFILE_ERROR_FILE_NOT_FOUND;
        break;
    }
    ReleaseArchiveIfAny(record);
    if (result == TFileDeleteResult::Failed)
        TFileSetLastError(error);
    return result;
}

bool TFileCreateDeleteMarker(ArchiveHandle archive, const char* name)
{
    if (!IsReal(archive))
        return false;
    IOUnit* file = nullptr;
    if (!TFileCreateFile(archive, name, 0, 0, &file))
        return false;
    IOZorvakUnit* unit = AsZorvakUnit(file);
    bool marked;
    {
        LockHolder hold(unit->GetArchive()->lock);
        marked = unit->MarkDeleteMarker();
    }
    bool released = IOUnit::Release(file);
    return marked && released;
}

// ---- Copying ------------------------------------------------------------------------------------------

namespace {

void CopyFailure(const char* line, uint32_t code, const char* message)
{
    Line(line);
    ReportArchiveError(code, "%s", message);
}

// Takes out a copy's partly written entry or loose file, keeping the error
// that made the copy fail.
void RemoveCopy(ArchiveRecord* record, uint32_t blockIndex, bool archiveEntry, ArchiveHandle destination,
                const char* name, uint32_t flags)
{
    uint32_t error = TFileGetLastError();
    if (archiveEntry)
        RemoveBlockEntry(record, blockIndex, name);
    else
        TFileDeleteFile(destination, name,
                        (flags & TFileCreateFlags::LooseFile)
                            ? TFileLocateFlags::LooseAtName | TFileLocateFlags::NoArchives
                            : 0);
    TFileSetLastError(error);
}

// Moving stored bytes as they are keeps them readable only where the
// destination reads them the same way.
bool CanCopyFast(IOZorvakUnit* source, ArchiveHandle destination)
{
    IOZVKFileUnit* file = dynamic_cast<IOZVKFileUnit*>(source);
    if (!file || !IsReal(file->GetArchive()) || !IsReal(destination) || file->IsEnciphered())
        return false;
    uint32_t flags = file->GetFlags();
    if (IsPlain(flags) || IsSingleUnit(flags))
        return true;
    ArchiveLock hold(destination, false);
    if (!hold)
        return false;
    const ArchiveRecord* target = hold->IsView() ? hold->parent : hold.Get();
    return target->sectorSize == file->GetArchive()->sectorSize;
}

}  // namespace

bool TFileCopyFile(IOUnit* source, ArchiveHandle destination, const char* name, uint32_t flags)
{
    IOZorvakUnit* file = AsZorvakUnit(source);
    if (!file) {
        TFileSetLastError(TFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!(flags & TFileCreateFlags::LooseFile) && CanCopyFast(file, destination))
        return InternalCopyFileFast(file, destination, name, flags);
    return InternalCopyFileSlow(file, destination, name, flags);
}

bool InternalCopyFileFast(IOZorvakUnit* source, ArchiveHandle destination, const char* name, uint32_t flags)
{
    // The destination stays registered for the whole copy, whatever the
    // caller does with its handle meanwhile.
    ArchiveLock keep(destination, false);
    IOUnit* owner = source->GetOwnerIOUnit();
    if (!owner) {
        CopyFailure("InternalCopyFileFast: sourceFile->GetOwnerIOUnit() returned NULL\n", TFILE_ERROR_NOT_ARCHIVE,
                    "InternalCopyFileFast - TFILE_ERROR_NOT_ARCHIVE");
        return false;
    }
    uint64_t stored = 0;
    if (!source->GetFileCompressedSize(&stored) || stored > 0xFFFFFFFFull) {
        CopyFailure("InternalCopyFileFast: sourceFile->GetFileCompressedSize() failed\n", TFILE_ERROR_INVALID_HANDLE,
                    "InternalCopyFileFast - TFILE_ERROR_INVALID_HANDLE");
        return false;
    }
    uint64_t start = source->GetDataPosition();
    IOUnit::AddRef(owner);
    IOUnit* range = IORangeUnit::Create(nullptr, start, start + stored, owner);
    if (!range) {
        Debug::FormatToCallback(Debug::WriteStderr, "InternalCopyFileFast: IORangeUnit::Create(%lld, %lld) failed\n",
                                (long long)start, (long long)(start + stored));
        ReportArchiveError(TFILE_ERROR_BAD_COPY_RANGE, "InternalCopyFileFast - TFILE_ERROR_BAD_COPY_RANGE");
        return false;
    }
    uint32_t savedFlags = 0;
    if (!TFileGetChecksumFlags(destination, &savedFlags)) {
        CopyFailure("InternalCopyFileFast: TFileGetChecksumFlags() failed\n", TFILE_ERROR_NOT_ARCHIVE,
                    "InternalCopyFileFast - TFILE_ERROR_NOT_ARCHIVE");
        IOUnit::Release(range);
        return false;
    }
    // The sums come from the source's record, not from the stored bytes.
    if (!TFileSetChecksumFlags(destination, 0)) {
        CopyFailure("InternalCopyFileFast: TFileSetChecksumFlags() failed\n", TFILE_ERROR_NOT_ARCHIVE,
                    "InternalCopyFileFast - TFILE_ERROR_NOT_ARCHIVE");
        IOUnit::Release(range);
        return false;
    }

    bool ok = true;
    IOUnit* target = nullptr;
    // A plain entry of the stored size: no compression bit, not a single unit.
    uint32_t plainFlags = flags & ~(TFileCreateFlags::Compression | TFileCreateFlags::SingleUnit);
    if (!TFileCreateFile(destination, name, uint32_t(stored), plainFlags, &target)) {
        CopyFailure("InternalCopyFileFast: TFileCreateFile() failed\n", TFILE_ERROR_CANNOT_CREATE_COPY_FILE,
                    "InternalCopyFileFast - TFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        TFileSetChecksumFlags(destination, savedFlags);
        IOUnit::Release(range);
        return false;
    }
    IOZVKFileUnit* created = AsArchiveFile(target);
    ArchiveRecord* record = created->GetArchive();
    uint32_t blockIndex = created->GetBlockIndex();
    {
        uint64_t fileSize = 0;
        source->GetSize(&fileSize);
        LockHolder hold(record->lock);
        ArchiveFileRecord& block = record->blocks[blockIndex];
        block.fileSize = uint32_t(fileSize);
        block.crc32 = source->GetCRC();
        memcpy(block.md5, source->GetMD5(), sizeof block.md5);
        block.fileTime = source->GetFileTime();
        block.flags = source->GetFlags();
        block.status = source->GetStatus();
    }

    std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(stored, CopyPiece)));
    for (uint64_t offset = 0; ok && offset < stored;) {
        uint32_t piece = uint32_t(std::min<uint64_t>(CopyPiece, stored - offset));
        if (!range->Read(buffer.data(), offset, piece, nullptr)) {
            CopyFailure("InternalCopyFileFast: Read() failed\n", TFILE_ERROR_COPY_READ_FAILED,
                        "InternalCopyFileFast - TFILE_ERROR_COPY_READ_FAILED");
            ok = false;
        } else if (!target->Write(buffer.data(), offset, piece)) {
            CopyFailure("InternalCopyFileFast: Write() failed\n", TFILE_ERROR_COPY_WRITE_FAILED,
                        "InternalCopyFileFast - TFILE_ERROR_COPY_WRITE_FAILED");
            ok = false;
        }
        offset += piece;
    }
    // Released exactly once on every path: its reference would otherwise
    // keep the archive from ever being written back.
    bool released = IOUnit::Release(target);
    if (ok && !released) {
        CopyFailure("InternalCopyFileFast: Release() failed\n", TFILE_ERROR_COPY_CLOSE_FAILED,
                    "InternalCopyFileFast - TFILE_ERROR_COPY_CLOSE_FAILED");
        ok = false;
    }
    if (!ok)
        RemoveCopy(record, blockIndex, true, destination, name, flags);
    TFileSetChecksumFlags(destination, savedFlags);
    IOUnit::Release(range);
    return ok;
}

bool InternalCopyFileSlow(IOZorvakUnit* source, ArchiveHandle destination, const char* name, uint32_t flags)
{
    ArchiveLock keep(destination, false);
    uint64_t size = 0;
    if (!source->GetSize(&size))
        return false;
    if (size > 0xFFFFFFFFull) {
        CopyFailure("InternalCopyFileSlow: source file is too large\n", TFILE_ERROR_FILE_INVALID,
                    "InternalCopyFileSlow - TFILE_ERROR_FILE_INVALID");
        return false;
    }
    IOUnit* target = nullptr;
    if (!TFileCreateFile(destination, name, uint32_t(size), flags, &target)) {
        CopyFailure("InternalCopyFileSlow: TFileCreateFile() failed\n", TFILE_ERROR_CANNOT_CREATE_COPY_FILE,
                    "InternalCopyFileSlow - TFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        return false;
    }
    if (!TFileSetFileTime(target, source->GetFileTime()))
        Line("InternalCopyFileSlow: TFileSetFileTime() failed\n");
    IOZVKFileUnit* created = AsArchiveFile(target);
    ArchiveRecord* record = created ? created->GetArchive() : nullptr;
    uint32_t blockIndex = created ? created->GetBlockIndex() : 0;

    bool ok = true;
    uint8_t small[StackPiece];
    uint32_t pieceSize = uint32_t(std::min<uint64_t>(size, CopyPiece));
    std::vector<uint8_t> large(pieceSize > StackPiece ? pieceSize : 0);
    uint8_t* buffer = pieceSize > StackPiece ? large.data() : small;
    for (uint64_t offset = 0; ok && offset < size;) {
        uint32_t piece = uint32_t(std::min<uint64_t>(pieceSize, size - offset));
        if (!source->Read(buffer, offset, piece, nullptr)) {
            CopyFailure("InternalCopyFileSlow: Read() failed\n", TFILE_ERROR_COPY_READ_FAILED,
                        "InternalCopyFileSlow - TFILE_ERROR_COPY_READ_FAILED");
            ok = false;
        } else if (!target->Write(buffer, offset, piece)) {
            CopyFailure("InternalCopyFileSlow: Write() failed\n", TFILE_ERROR_COPY_WRITE_FAILED,
                        "InternalCopyFileSlow - TFILE_ERROR_COPY_WRITE_FAILED");
            ok = false;
        }
        offset += piece;
    }
    bool released = IOUnit::Release(target);
    if (ok && !released) {
        CopyFailure("InternalCopyFileSlow: Release() failed\n", TFILE_ERROR_COPY_CLOSE_FAILED,
                    "InternalCopyFileSlow - TFILE_ERROR_COPY_CLOSE_FAILED");
        ok = false;
    }
    if (!ok)
        RemoveCopy(record, blockIndex, created != nullptr, destination, name, flags);
    return ok;
}

}  // namespace Vardmoor
