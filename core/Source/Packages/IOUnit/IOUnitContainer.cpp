// The unit base, reference counting, the placement container and the
// factories of every unit kind.
#include <algorithm>

#include "Packages/IOUnit/IOUnitLocal.h"
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"
#include "System/Thread/Thread.h"

namespace Vardmoor {

namespace {
// Error-chain value of the archive library's messages.
constexpr uint32_t ArchiveErrorClass = 4;

// Both objects are initialised at compile time, so they can be used before any dynamic initialiser
// has run. The flag tells whether the pool is built.
constinit ThreadPool::Pool g_workerPool{};
constinit OnceFlag g_workerPoolOnce{};

void BuildWorkerPool(void*) { ThreadPool::Initialize(&g_workerPool); }

// Rounds up to a multiple of 4, so 61 becomes 64. Above 0xFFFFFFFC, adding 3 would wrap and give
// 0, hence the check.
uint32_t RoundUp4(uint32_t size)
{
    if (size > 0xFFFFFFFCu)
        Debug::FatalError("IOUnitContainer: impossible size\n");
    return (size + 3) & ~3u;
}

// The factory rules both checksum kinds share; make builds the unit.
template <class Make>
IOUnit* CreateChecksum(IOUnit* inner, bool hasCallback, IOChecksumUnit** unit, Make make)
{
    // Both early returns come before make runs, and neither writes *unit, so a caller that reads
    // its pointer afterwards must have set it beforehand.
    if (!inner)
        return nullptr;
    if (!hasCallback)
        return inner;
    IOChecksumUnit* made = make();
    if (unit)
        *unit = made;
    return made;
}
}  // namespace

namespace IOUnitLocal {
void RangeError(const char* text)
{
    Debug::SetErrorCode(ErrorCode::Range);
    Debug::SetError(text, ErrorCode::Range, ArchiveErrorClass);
}
}  // namespace IOUnitLocal

// ---- Base -------------------------------------------------------------------

bool IOUnit::Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count)
{
    // With no inner unit the forwarded call is a failure and not a null access. The other
    // forwarders keep the same rule.
    return inner_ && inner_->Read(buffer, position, length, count);
}

bool IOUnit::Write(const void* buffer, uint64_t position, uint32_t length)
{
    return inner_ && inner_->Write(buffer, position, length);
}

bool IOUnit::Flush() { return inner_ && inner_->Flush(); }
bool IOUnit::GetSize(uint64_t* size) { return inner_ && inner_->GetSize(size); }
bool IOUnit::SetSize(uint64_t size) { return inner_ && inner_->SetSize(size); }
FileHandle* IOUnit::GetFile() { return inner_ ? inner_->GetFile() : nullptr; }
// Does not forward, unlike the operations above: Release calls Close on each unit it lets go, and
// forwarding would close inner units twice or close one that others still hold.
bool IOUnit::Close() { return true; }

void IOUnit::AddRef(IOUnit* unit)
{
    if (unit)
        Atomic::Increment(&unit->references_);
}

// Works in two passes over the chain. With counts of 1, 1 and 2 from the outside in, the first two
// units are closed and then destroyed, while the third drops to 1 and stays open.
bool IOUnit::Release(IOUnit* unit)
{
    // Close everything released first: a Close may still need the units
    // inside it (a cache writes back through them).
    bool result = true;
    // Marks where the second pass must stop; it stays null when the whole chain goes.
    IOUnit* kept = nullptr;
    for (IOUnit* u = unit; u; u = u->inner_) {
        // An inner unit's count drops only after the outer unit's Close has returned, so the outer
        // unit still holds its reference while it closes.
        if (Atomic::Decrement(&u->references_) > 0) {
            kept = u;
            break;
        }
        // A failed Close is remembered but does not stop the walk; otherwise the units further in
        // would keep their references.
        if (!u->Close())
            result = false;
    }
    // Outer units first, so the innermost unit of a container block, which
    // owns the block, goes last.
    for (IOUnit* u = unit; u && u != kept;) {
        // The inner pointer, the flag and the storage address are read now because the destructor
        // ends the object's life.
        IOUnit* inner = u->inner_;
        bool owned = u->owned_ != 0;
        // Gives the start of the complete object, which is the address Place returned. It needs
        // the live object's type, so it cannot wait until after the destructor.
        void* storage = dynamic_cast<void*>(u);
        // Units are built with placement new, so the destructor is called by hand, and the memory
        // is freed only by a unit that owns its block.
        u->~IOUnit();
        if (owned)
            Memory::Free(storage, 0, "IOUnitContainer", 58, "IOUnit");
        u = inner;
    }
    return result;
}

ThreadPool::Pool* IOUnit::GetWorkerPool()
{
    // The first call builds the pool, and so does the first call after DestroyWorkerPool has reset
    // the flag.
    RunOnce(g_workerPoolOnce, BuildWorkerPool, nullptr);
    return &g_workerPool;
}

void IOUnit::DestroyWorkerPool()
{
    // The pool was never built, or is already destroyed, so a repeated call does nothing.
    if (!g_workerPoolOnce.ready.load())
        return;
    // Callers must be finished with the pool, since nothing here holds off a concurrent
    // GetWorkerPool. Both fields of the flag are then put back to 0 so that the pool can be built
    // again.
    ThreadPool::Destroy(&g_workerPool);
    g_workerPoolOnce.ready.store(0);
    g_workerPoolOnce.counter = 0;
}

// ---- Container ------------------------------------------------------------------

IOUnitContainer::IOUnitContainer(std::initializer_list<uint32_t> sizes)
{
    uint32_t total = 0;
    for (uint32_t size : sizes) {
        if (size == 0)
            break;
        // Compares with the room left, so that total + size cannot wrap before RoundUp4 sees it.
        if (size > 0xFFFFFFFCu - total)
            Debug::FatalError("IOUnitContainer: impossible size\n");
        // Rounding after each size keeps the total a multiple of 4 and matches the steps Place
        // takes: sizes 61 and 40 give 64, then 104.
        total = RoundUp4(total + size);
    }
    next_ = static_cast<uint8_t*>(Memory::Allocate(total, MemoryFlags::ZeroFill, "IOUnitContainer", 49, "IOUnitContainer"));
    owned_ = 1;
    end_ = next_ + total;
}

IOUnitContainer::~IOUnitContainer()
{
    // Still owned: no unit took the block (nothing moved next_ either).
    if (owned_)
        Memory::Free(next_, 0, "IOUnitContainer", 58, "IOUnitContainer");
}

void* IOUnitContainer::Place(IOUnitContainer* container, uint32_t size, uint8_t* owned)
{
    if (!container) {
        *owned = 1;
        return Memory::Allocate(size, MemoryFlags::ZeroFill, "IOUnitContainer", 68, "IOUnit");
    }
    // The block's length fits in 32 bits, so the cast of the remaining room below loses nothing.
    uint32_t rounded = RoundUp4(size);
    if (rounded > uint32_t(container->end_ - container->next_))
        Debug::FatalError("IOUnitContainer: more units placed than reserved\n");
    // For the first unit placed this is the start of the block, the address that must later be
    // handed to Memory::Free.
    void* storage = container->next_;
    container->next_ += rounded;
    *owned = container->owned_;
    // Only the first unit gets the flag, so the block is freed once. From then on the container's
    // destructor frees nothing, and the container may go before its units do.
    container->owned_ = 0;
    return storage;
}

// ---- Factories -------------------------------------------------------------------

IOUnit* IOFileUnit::Create(IOUnitContainer* container, const char* path, uint32_t flags)
{
    FileHandle* file = nullptr;
    if (!File::Open(path, flags, &file))
        return nullptr;
    return CreateForOpenFile(container, file);
}

IOUnit* IOFileUnit::CreateForOpenFile(IOUnitContainer* container, FileHandle* file)
{
    if (!file)
        return nullptr;
    // Buffered files need neither the size nor the sector mask, so these are asked only for the
    // unbuffered unit.
    if (!(file->openFlags & FileOpen::Unbuffered))
        return Construct<IOCoreFileUnit>(container, file);
    FileInfo info;
    // The size is signed, and a negative one would turn into a huge length in the cast below. The
    // handle already belongs to this factory, so it is closed on failure.
    if (!File::GetOpenFileInfo(file, &info) || info.size < 0) {
        File::Close(file);
        return nullptr;
    }
    uint32_t mask = IOUnitLocal::AlignmentMask(IOUnitLocal::GetBytesPerSector(file->path));
    return Construct<IOCoreAlignedFileUnit>(container, file, mask, uint64_t(info.size));
}

uint32_t IOFileUnit::GetStorageSize()
{
    // The open flags decide which unit is built, so a container must have room for the larger one.
    return uint32_t(std::max(sizeof(IOCoreFileUnit), sizeof(IOCoreAlignedFileUnit)));
}

IOUnit* IOAlignUnit::Create(IOUnitContainer* container, uint64_t origin, uint32_t blockSize, uint32_t entryCount,
                            bool wholeRun, bool exactSize, uint32_t bufferAlignment, bool keepCache, IOUnit* inner)
{
    if (!inner)
        return nullptr;
    uint64_t size = 0;
    // The caller gave up its reference on the call, so a failure has to release the inner unit
    // here or the chain would leak.
    if (!inner->GetSize(&size)) {
        Release(inner);
        return nullptr;
    }
    // A block size, entry count or alignment of 0 is raised to 1; larger values pass unchanged.
    return Construct<IOAlignUnitInternal>(container, inner, origin, size, std::max(blockSize, 1u),
                                          std::max(entryCount, 1u), wholeRun, exactSize,
                                          std::max(bufferAlignment, 1u), keepCache);
}

IOUnit* IOAlignUnit::Create(IOUnitContainer* container, uint64_t origin, uint32_t blockSize, uint32_t entryCount,
                            bool wholeRun, bool exactSize, uint32_t bufferAlignment, IOUnit* inner)
{
    return Create(container, origin, blockSize, entryCount, wholeRun, exactSize, bufferAlignment, true, inner);
}

uint32_t IOAlignUnit::GetStorageSize() { return sizeof(IOAlignUnitInternal); }

IOUnit* IORangeUnit::Create(IOUnitContainer* container, uint64_t start, uint64_t end, IOUnit* inner)
{
    if (!inner)
        return nullptr;
    // Equal start and end are accepted and give an empty window of size 0.
    if (end < start) {
        Release(inner);
        return nullptr;
    }
    return Construct<IORangeUnitInternal>(container, inner, start, end);
}

uint32_t IORangeUnit::GetStorageSize() { return sizeof(IORangeUnitInternal); }

IOUnit* IOMemoryUnit::Create(IOUnitContainer* container) { return Construct<IOMemoryUnitInternal>(container); }

uint32_t IOMemoryUnit::GetStorageSize() { return sizeof(IOMemoryUnitInternal); }

IOUnit* IOLockUnit::Create(IOUnitContainer* container, IOUnit* inner)
{
    if (!inner)
        return nullptr;
    return Construct<IOOwnedLockUnitInternal>(container, inner);
}

uint32_t IOLockUnit::GetStorageSize() { return sizeof(IOOwnedLockUnitInternal); }

IOUnit* IOVerifyUnit::Create(uint64_t origin, uint32_t blockSize, IOUnit* inner)
{
    if (!inner)
        return nullptr;
    uint64_t size = 0;
    if (!inner->GetSize(&size)) {
        Release(inner);
        return nullptr;
    }
    // The null container gives the unit its own block, so it must not be counted among a
    // container's sizes.
    return Construct<IOVerifyUnitInternal>(nullptr, inner, origin, std::max(blockSize, 1u), size);
}

IOUnit* IOCRCChecksumUnit::Create(IOUnitContainer* container, IOUnit* inner, Callback callback, uint64_t total,
                                  IOChecksumUnit** unit)
{
    // Capturing by reference is fine because CreateChecksum runs the lambda before it returns.
    return CreateChecksum(inner, callback != nullptr, unit,
                          [&] { return Construct<IOCRCChecksumUnit>(container, inner, callback, total); });
}

uint32_t IOCRCChecksumUnit::GetStorageSize() { return sizeof(IOCRCChecksumUnit); }

IOUnit* IOMD5ChecksumUnit::Create(IOUnitContainer* container, IOUnit* inner, Callback callback, uint64_t total,
                                  IOChecksumUnit** unit)
{
    return CreateChecksum(inner, callback != nullptr, unit,
                          [&] { return Construct<IOMD5ChecksumUnit>(container, inner, callback, total); });
}

uint32_t IOMD5ChecksumUnit::GetStorageSize() { return sizeof(IOMD5ChecksumUnit); }

IOUnit* IOARC4Unit::Create(IOUnitContainer* container, const ARC4State& state, uint32_t capacity, IOUnit* inner)
{
    if (!inner)
        return nullptr;
    return Construct<IOARC4Unit>(container, inner, state, capacity);
}

// The work buffer is held by pointer, so the capacity does not change the room to reserve in a
// container.
uint32_t IOARC4Unit::GetStorageSize() { return sizeof(IOARC4Unit); }

}  // namespace Vardmoor
