// The file units: the bottom of every chain that touches the disk.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Packages/IOUnit/IOUnitLocal.h"
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {
constinit std::atomic<IOFileUnit::StreamedFileQuery> g_streamedFileQuery{nullptr};
constinit std::atomic<uint32_t> g_sectorSizeOverride{0};

// The file layer takes signed 64-bit positions, so this is the largest value that survives the
// cast to int64_t.
constexpr uint64_t MaxPosition = 0x7FFFFFFFFFFFFFFFull;
constexpr int MaxWidePath = 1024;

// The count rules shared by both file units: with a count, fewer bytes are
// fine but none is a failure; without one, anything short fails.
bool Delivered(uint32_t done, uint32_t length, uint32_t* count)
{
    if (count) {
        *count = done;
        if (done == 0 && length != 0) {
            Debug::SetErrorCode(ErrorCode::Read);
            return false;
        }
        return true;
    }
    if (done != length) {
        Debug::SetErrorCode(ErrorCode::Read);
        return false;
    }
    return true;
}

// The alignment must be a power of two, and the block needs alignment - 1 spare bytes beyond the
// wanted size. With 512, address 0x1003 becomes 0x1200.
uint8_t* AlignUp(void* block, uint32_t alignment)
{
    uintptr_t address = reinterpret_cast<uintptr_t>(block);
    return reinterpret_cast<uint8_t*>((address + alignment - 1) & ~uintptr_t(alignment - 1));
}

// The path as wide text; false when it does not fit.
bool ToWide(const char* path, wchar_t* wide)
{
    return String::ConvertUTF8ToUTF16(wide, MaxWidePath, path, -1) == 0;
}
}  // namespace

namespace IOUnitLocal {
// A power of two shares no bit with itself less one, so 4096 gives 4095. Zero, or a value such as
// 3000, falls back to units of 64 KiB.
uint32_t AlignmentMask(uint32_t bytesPerSector)
{
    if (bytesPerSector != 0 && (bytesPerSector & (bytesPerSector - 1)) == 0)
        return bytesPerSector - 1;
    return 0xFFFF;
}

void SetSectorSizeOverride(uint32_t bytesPerSector) { g_sectorSizeOverride.store(bytesPerSector); }

uint32_t GetBytesPerSector(const char* path)
{
    if (uint32_t forced = g_sectorSizeOverride.load())
        return forced;
    // The root of the path with a final separator, as the call wants it;
    // a relative path asks the current drive.
    char root[File::PathBufferSize] = {};
    uint32_t length = File::GetRootLength(path);
    // Leaves room for an added separator and the terminating zero.
    if (length >= sizeof root - 1)
        return 0;
    for (uint32_t i = 0; i < length; ++i)
        root[i] = path[i] == '/' ? '\\' : path[i];
    if (length && root[length - 1] != '\\')
        root[length] = '\\';
    wchar_t wide[MaxWidePath];
    if (length && !ToWide(root, wide))
        return 0;
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceW(length ? wide : nullptr, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters))
        return 0;
    return bytesPerSector;
}
}  // namespace IOUnitLocal

void IOFileUnit::SetStreamedFileQuery(StreamedFileQuery query) { g_streamedFileQuery.store(query); }

// ---- Buffered file unit ------------------------------------------------------------

IOCoreFileUnit::~IOCoreFileUnit()
{
    // Only a unit that was never closed still holds its file.
    if (file_)
        File::Close(file_);
}

// Reads up to length bytes and reports how many arrived. A short count at the end of the file is
// no failure here; Delivered or the calling loop judges it.
bool IOCoreFileUnit::ReadSome(void* buffer, uint64_t position, uint32_t length, uint32_t* done)
{
    *done = 0;
    if (position > MaxPosition) {
        Debug::SetErrorCode(ErrorCode::InvalidArgument);
        return false;
    }
    uint8_t* retrying = Thread::GetReadRetryFlag();
    // Loaded once, so the null test and the call see the same pointer even if another thread
    // changes the query.
    StreamedFileQuery query = g_streamedFileQuery.load();
    if (retrying && *retrying && query && file_->path && query(file_->path))
        return DirectRead(buffer, position, length, done);
    *done = length;
    return File::ReadAt(file_, buffer, done, int64_t(position));
}

// Reads past the file stack through a temporary unbuffered handle, which demands sector-aligned
// offset, size and memory. It widens the range to aligned bounds, reads that into a block of its
// own and copies out the wanted part. With an alignment of 4096, position 5000 and length 300 give
// start 4096, span 4096 and a skip of 904.
bool IOCoreFileUnit::DirectRead(void* buffer, uint64_t position, uint32_t length, uint32_t* done)
{
    using IOUnitLocal::DirectReadAlignment;
    constexpr uint64_t Mask = DirectReadAlignment - 1;
    uint64_t start = position & ~Mask;
    uint64_t span = ((position + length + Mask) & ~Mask) - start;
    // Keeps span plus the extra alignment within the 32-bit size handed to the allocator.
    if (span > 0xFFFFFFFFull - DirectReadAlignment) {
        Debug::SetErrorCode(ErrorCode::InvalidArgument);
        return false;
    }
    wchar_t wide[MaxWidePath];
    if (!ToWide(file_->path, wide)) {
        Debug::SetErrorCode(ErrorCode::InvalidArgument);
        return false;
    }
    // Write sharing too: the streaming storage may still hold the complete
    // file open for writing.
    HANDLE handle = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_NO_BUFFERING, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Debug::SetErrorCode(ErrorCode::OpenCreateClose);
        return false;
    }
    // The allocator promises no sector alignment: over-allocate and align.
    void* block = Memory::Allocate(uint32_t(span) + DirectReadAlignment, 0, "IOFileUnit", 497, "IOFileUnit");
    uint8_t* aligned = AlignUp(block, DirectReadAlignment);
    VM_ASSERT_ALIGNED(aligned, Mask);
    VM_ASSERT_ALIGNED(start, Mask);
    VM_ASSERT_ALIGNED(span, Mask);
    LARGE_INTEGER at;
    at.QuadPart = int64_t(start);
    DWORD got = 0;
    bool ok = SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) && ReadFile(handle, aligned, DWORD(span), &got, nullptr);
    if (ok) {
        // The file may end inside the span or even before the wanted position. Then got is not
        // above skip, and the unsigned subtraction must not be reached.
        uint64_t skip = position - start;
        *done = got > skip ? uint32_t(std::min<uint64_t>(length, got - skip)) : 0;
        memcpy(buffer, aligned + skip, *done);
    } else {
        Debug::SetErrorCode(ErrorCode::Read);
    }
    Memory::Free(block, 0, "IOFileUnit", 516, "IOFileUnit");
    CloseHandle(handle);
    return ok;
}

bool IOCoreFileUnit::Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count)
{
    uint32_t done = 0;
    if (!ReadSome(buffer, position, length, &done))
        return false;
    return Delivered(done, length, count);
}

bool IOCoreFileUnit::Write(const void* buffer, uint64_t position, uint32_t length)
{
    if (position > MaxPosition) {
        Debug::SetErrorCode(ErrorCode::InvalidArgument);
        return false;
    }
    uint32_t done = length;
    return File::WriteAt(file_, buffer, &done, int64_t(position)) && done == length;
}

bool IOCoreFileUnit::Flush() { return File::Flush(file_); }

bool IOCoreFileUnit::GetSize(uint64_t* size)
{
    FileInfo info;
    if (!File::GetOpenFileInfo(file_, &info) || info.size < 0)
        return false;
    *size = uint64_t(info.size);
    return true;
}

bool IOCoreFileUnit::SetSize(uint64_t size)
{
    if (size > MaxPosition) {
        Debug::SetErrorCode(ErrorCode::InvalidArgument);
        return false;
    }
    return File::SetSize(file_, int64_t(size), FileOrigin::Begin);
}

// A repeated call succeeds without effect. The handle is dropped even when closing fails, so the
// destructor does not close it a second time.
bool IOCoreFileUnit::Close()
{
    if (!file_)
        return true;
    bool ok = File::Close(file_);
    file_ = nullptr;
    return ok;
}

// ---- Unbuffered file unit ------------------------------------------------------------
// The file only ever grows in whole aligned units; the logical size says how
// much of it is data, and Close trims the file to it.

IOCoreAlignedFileUnit::IOCoreAlignedFileUnit(FileHandle* file, uint32_t alignmentMask, uint64_t logicalSize)
    : IOCoreFileUnit(file), alignmentMask_(alignmentMask), logicalSize_(logicalSize)
{
    // The extra unit lets bounce_ move up to an aligned address and still have BounceSize bytes
    // behind it. The loops below also need BounceSize to be a multiple of the unit, or the
    // position would lose its alignment after a full chunk.
    bounceBlock_ = Memory::SimpleAllocate(IOUnitLocal::BounceSize + alignmentMask + 1);
    bounce_ = AlignUp(bounceBlock_, alignmentMask + 1);
}

// Frees the block of a unit that was never closed. Trimming is done in Close alone, so such a unit
// leaves its padding in the file.
IOCoreAlignedFileUnit::~IOCoreAlignedFileUnit()
{
    if (bounceBlock_)
        Memory::SimpleFree(bounceBlock_);
}

// An aligned request goes straight to the base unit. Others pass through the bounce buffer in
// chunks, so buffer and length are free, but the position must be aligned either way.
bool IOCoreAlignedFileUnit::Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count)
{
    if (IsAligned(buffer, length)) {
        VM_ASSERT_ALIGNED(position, alignmentMask_);
        return IOCoreFileUnit::Read(buffer, position, length, count);
    }
    auto* target = static_cast<uint8_t*>(buffer);
    uint32_t copied = 0;
    while (copied < length) {
        VM_ASSERT_ALIGNED(position, alignmentMask_);
        uint32_t chunk = std::min(length - copied, IOUnitLocal::BounceSize);
        uint32_t rounded = uint32_t(RoundUp(chunk));
        uint32_t got = 0;
        if (!ReadSome(bounce_, position, rounded, &got))
            return false;
        // The rounded read may bring more than was asked for; the surplus stays in the bounce
        // buffer.
        uint32_t take = std::min(got, chunk);
        memcpy(target + copied, bounce_, take);
        copied += take;
        position += take;
        if (got < rounded)
            break;
    }
    return Delivered(copied, length, count);
}

bool IOCoreAlignedFileUnit::Write(const void* buffer, uint64_t position, uint32_t length)
{
    uint64_t end = position + length;
    if (IsAligned(buffer, length)) {
        VM_ASSERT_ALIGNED(position, alignmentMask_);
        if (!IOCoreFileUnit::Write(buffer, position, length))
            return false;
    } else {
        auto* source = static_cast<const uint8_t*>(buffer);
        uint32_t written = 0;
        while (written < length) {
            VM_ASSERT_ALIGNED(position, alignmentMask_);
            uint32_t chunk = std::min(length - written, IOUnitLocal::BounceSize);
            uint32_t rounded = uint32_t(RoundUp(chunk));
            if (rounded > chunk) {
                // The padding of the last aligned unit must not wipe data
                // that lies after this write inside it.
                uint32_t unitStart = rounded - (alignmentMask_ + 1);
                uint32_t got = 0;
                // Data lies behind the write only if it ends before the logical size. With
                // 512-byte units, 100 bytes at 512 in a longer file give unitStart 0 and reread
                // bytes 512 to 1023.
                if (position + chunk < logicalSize_
                    && !ReadSome(bounce_ + unitStart, position + unitStart, alignmentMask_ + 1, &got))
                    return false;
                memset(bounce_ + unitStart + got, 0, rounded - unitStart - got);
            }
            // Must follow the reread, which fills the start of the unit with old bytes.
            memcpy(bounce_, source + written, chunk);
            if (!IOCoreFileUnit::Write(bounce_, position, rounded))
                return false;
            written += chunk;
            position += chunk;
        }
    }
    // Raised only after the whole write succeeded; a rewrite in the middle leaves it alone.
    logicalSize_ = std::max(logicalSize_, end);
    return true;
}

bool IOCoreAlignedFileUnit::GetSize(uint64_t* size)
{
    *size = logicalSize_;
    return true;
}

// The file gets the rounded size, the unit the exact one: 700 with 512-byte units means 1024 on
// disk until Close.
bool IOCoreAlignedFileUnit::SetSize(uint64_t size)
{
    logicalSize_ = size;
    return IOCoreFileUnit::SetSize(RoundUp(size));
}

// Frees the bounce buffer, notes name, size and identity while the handle is open, closes it, then
// trims the padding through a second handle. A needed trim that cannot be done makes the result
// false.
bool IOCoreAlignedFileUnit::Close()
{
    if (bounceBlock_) {
        Memory::SimpleFree(bounceBlock_);
        bounceBlock_ = nullptr;
        bounce_ = nullptr;
    }
    if (!file_)
        return true;
    FileInfo info;
    bool ok = File::GetOpenFileInfo(file_, &info) && info.size >= 0 && info.name;
    char path[1024] = {};
    // A cut path would name another file: then the file is left untrimmed.
    if (ok && String::Length(info.name) >= sizeof path)
        ok = false;
    if (ok)
        String::Copy(path, info.name, sizeof path);
    uint64_t physical = ok ? uint64_t(info.size) : 0;
    // The unbuffered handle cannot end the file inside a sector: the cut goes
    // through one opened again by the name, which by then may lead elsewhere.
    ItemIdentity written;
    // The identity is asked for only when there is padding to cut, and before the close, since it
    // needs the open handle.
    bool cut = ok && logicalSize_ < physical && File::GetOpenItemIdentity(file_, &written);
    // Close stands first so that it runs even when an earlier step failed. The last term catches a
    // trim that was due but had no identity to compare.
    ok = IOCoreFileUnit::Close() && ok && (cut || logicalSize_ >= physical);
    if (cut && ok) {
        FileHandle* file = nullptr;
        ItemIdentity reopened;
        // MustExist keeps a name that has vanished from being created anew as an empty file.
        ok = File::Open(path, FileOpen::MustExist | FileOpen::ShareWrite | FileOpen::ShareRead | FileOpen::Write, &file);
        if (ok) {
            // The identity check must come before SetSize, which would otherwise cut whatever file
            // now has the name.
            ok = File::GetOpenItemIdentity(file, &reopened) && reopened == written &&
                 File::SetSize(file, int64_t(logicalSize_), FileOrigin::Begin);
            if (!ok)
                Debug::SetErrorCode(ErrorCode::OpenCreateClose);
            ok = File::Close(file) && ok;
        }
    }
    return ok;
}

}  // namespace Vardmoor
