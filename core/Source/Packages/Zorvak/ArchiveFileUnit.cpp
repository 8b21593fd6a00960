// The archive-file units and the TFile functions that act on a file unit.
#include <cstring>

#include "Packages/Zorvak/ArchiveFileUnitLocal.h"
#include "Packages/Zorvak/ZorvakLocal.h"

namespace Vardmoor {

namespace {

// GetMD5 points here when a unit has no block record or is a loose file, so its callers get 16
// readable bytes instead of a null pointer.
constinit const uint8_t ZeroMD5[16] = {};

// Names up to the inline room stay in the unit; longer ones get a block.
char* StoreText(const char* text, char* inlineRoom, uint32_t* length)
{
    // The stored length counts the terminator, and a null text is kept as "": length 1, a single
    // zero byte.
    size_t size = strlen(text ? text : "") + 1;
    *length = uint32_t(size);
    // The inline room must hold TFileMaxPath bytes. A text of TFileMaxPath - 1 characters still
    // fits with its terminator; one character more goes to the heap.
    char* target = size <= TFileMaxPath ? inlineRoom : new char[size];
    memcpy(target, text ? text : "", size);
    return target;
}

// The pointer itself tells where the text lives, so this must get the same inline room that
// StoreText was given.
void FreeText(char* text, const char* inlineRoom)
{
    if (text != inlineRoom)
        delete[] text;
}

// The identifier is compared before the downcast; null and units of another kind both come back as
// null, which the TFile functions below treat as failure.
IOZorvakUnit* AsZorvakUnit(IOUnit* unit)
{
    return unit && unit->GetIdentifier() == IOZorvakUnit::Identifier ? static_cast<IOZorvakUnit*>(unit) : nullptr;
}

}  // namespace

// ---- Shared part ----------------------------------------------------------------------

IOZorvakUnitInternal::IOZorvakUnitInternal(IOUnit* inner, ArchiveRecord* archive, const char* name)
    : IOZorvakUnit(inner), archive_(archive)
{
    name_ = StoreText(name, nameInline_, &nameLength_);
    if (archive_)
        AddArchiveReference(archive_);
}

// Only the name is freed here. The archive reference taken in the constructor is given back by
// Close, so a unit has to be closed before it is destroyed.
IOZorvakUnitInternal::~IOZorvakUnitInternal() { FreeText(name_, nameInline_); }

bool IOZorvakUnitInternal::Close()
{
    ArchiveRecord* archive = archive_;
    // Cleared before the release, so a second Close cannot drop the same reference twice, and
    // Record gives null from here on.
    archive_ = nullptr;
    return ReleaseArchiveIfAny(archive);
}

// ---- Files of an archive ------------------------------------------------------------------

IOZVKFileUnit::IOZVKFileUnit(IOUnit* inner, ArchiveRecord* archive, const char* name, uint32_t blockIndex)
    : IOZorvakUnitInternal(inner, archive, name), blockIndex_(blockIndex)
{
}

ArchiveFileRecord* IOZVKFileUnit::Record()
{
    // The library opens files only for entries it has just located and keeps
    // the table while they are open; the check guards against a table that
    // a write-back replaced all the same.
    if (!archive_ || blockIndex_ >= archive_->blocks.size())
        return nullptr;
    return &archive_->blocks[blockIndex_];
}

// Without a record the size is set to 0 as well as false being returned, and size may be null.
// GetSize differs: it needs a valid pointer and leaves it untouched on failure.
bool IOZVKFileUnit::GetFileCompressedSize(uint64_t* size)
{
    ArchiveFileRecord* record = Record();
    if (size)
        *size = record ? record->storedSize : 0;
    return record != nullptr;
}

IOUnit* IOZVKFileUnit::GetOwnerIOUnit() { return archive_ ? archive_->unit : nullptr; }

uint64_t IOZVKFileUnit::GetDataPosition()
{
    ArchiveFileRecord* record = Record();
    return record ? record->dataPosition : 0;
}

uint64_t IOZVKFileUnit::GetFileTime()
{
    ArchiveFileRecord* record = Record();
    return record ? record->fileTime : 0;
}

uint32_t IOZVKFileUnit::GetCRC()
{
    ArchiveFileRecord* record = Record();
    return record ? record->crc32 : 0;
}

// The result points into the block record itself, so it is good only while that record stays in
// place.
const uint8_t* IOZVKFileUnit::GetMD5()
{
    ArchiveFileRecord* record = Record();
    return record ? record->md5 : ZeroMD5;
}

uint8_t IOZVKFileUnit::GetStatus()
{
    ArchiveFileRecord* record = Record();
    return record ? record->status : 0;
}

uint32_t IOZVKFileUnit::GetFlags()
{
    ArchiveFileRecord* record = Record();
    return record ? record->flags : 0;
}

bool IOZVKFileUnit::MarkDeleteMarker()
{
    ArchiveFileRecord* record = Record();
    if (!record)
        return false;
    // Only the record in memory changes, and its other flags are kept.
    record->flags |= Zorvak::BlockFlags::DeleteMarker;
    return true;
}

bool IOZVKFileUnit::IsEnciphered() { return Zorvak::IsEnciphered(GetFlags()); }

bool IOZVKFileUnit::GetSize(uint64_t* size)
{
    ArchiveFileRecord* record = Record();
    if (!record)
        return false;
    *size = record->fileSize;
    return true;
}

IOZorvakUnit* IOReadOnlyZVKFileUnit::Create(IOUnitContainer* container, IOUnit* inner, ArchiveRecord* archive,
                                            const char* name, uint32_t blockIndex)
{
    // Checked before construction, so a failed call takes no archive reference.
    if (!inner)
        return nullptr;
    return Construct<IOReadOnlyZVKFileUnit>(container, inner, archive, name, blockIndex);
}

IOZorvakUnit* IOWriteOnlyZVKFileUnit::Create(IOUnitContainer*, IOUnit* inner, ArchiveRecord* archive,
                                             const char* name, uint32_t blockIndex)
{
    if (!inner)
        return nullptr;
    return Construct<IOWriteOnlyZVKFileUnit>(nullptr, inner, archive, name, blockIndex);
}

bool IOWriteOnlyZVKFileUnit::Close()
{
    // Everything beneath closes (and is freed) while the archive still has
    // this unit's reference; IOUnit::Release then finds no inner unit left.
    IOUnit* inner = inner_;
    inner_ = nullptr;
    bool result = IOUnit::Release(inner);
    // Runs even when the chain's release failed, so the archive reference is dropped either way
    // and the earlier failure is still returned.
    if (!IOZorvakUnitInternal::Close())
        result = false;
    return result;
}

// ---- Loose files -----------------------------------------------------------------------------

IODiskFileUnit::IODiskFileUnit(IOUnit* inner, ArchiveRecord* archive, const char* name, const char* path)
    : IOZorvakUnitInternal(inner, archive, name)
{
    path_ = StoreText(path, pathInline_, &pathLength_);
}

IODiskFileUnit::~IODiskFileUnit() { FreeText(path_, pathInline_); }

IOZorvakUnit* IODiskFileUnit::Create(IOUnitContainer* container, IOUnit* inner, ArchiveRecord* archive,
                                     const char* name, const char* path)
{
    if (!inner)
        return nullptr;
    return Construct<IODiskFileUnit>(container, inner, archive, name, path);
}

// A loose file has no separate stored size, so the plain size of the unit beneath is given.
bool IODiskFileUnit::GetFileCompressedSize(uint64_t* size) { return inner_ && inner_->GetSize(size); }

const uint8_t* IODiskFileUnit::GetMD5() { return ZeroMD5; }

// ---- TFile functions on a file unit -----------------------------------------------------------

bool TFileWriteFile(IOUnit* file, const void* buffer, uint32_t length)
{
    IOZorvakUnit* unit = AsZorvakUnit(file);
    if (!unit) {
        TFileSetLastError(TFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    // The running position lives in the internal class, so every unit carrying this identifier has
    // to derive from it.
    auto* internal = static_cast<IOZorvakUnitInternal*>(unit);
    if (!unit->Write(buffer, internal->position, length))
        return false;
    // Advanced only after a successful write: writes of 100 and 50 bytes go to offsets 0 and 100
    // and leave 150, while a failed one leaves the position as it was.
    internal->position += length;
    return true;
}

// Gives where the file's data lies according to its block record, not the running position of
// reads and writes; loose files give 0.
uint64_t TFileGetFilePosition(IOUnit* file)
{
    IOZorvakUnit* unit = AsZorvakUnit(file);
    return unit ? unit->GetDataPosition() : 0;
}

uint32_t TFileGetCompressedSize(IOUnit* file)
{
    IOZorvakUnit* unit = AsZorvakUnit(file);
    uint64_t size = 0;
    if (!unit || !unit->GetFileCompressedSize(&size))
        return 0xFFFFFFFF;
    return uint32_t(size);
}

// Unlike the functions above, this takes any kind of unit, as it needs only GetSize; 0xFFFFFFFF
// reports failure.
uint32_t IOUnitGetSize32(IOUnit* unit)
{
    uint64_t size = 0;
    if (!unit || !unit->GetSize(&size))
        return 0xFFFFFFFF;
    return uint32_t(size);
}

}  // namespace Vardmoor
