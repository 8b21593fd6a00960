// The open-archive registry: records, references, the handle check, the base
// path, the last-error word and the small queries of an open archive.
#include <new>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ZorvakLocal.h"
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"
#include "System/Module/Using.h"
#include "System/String/String.h"
#include "System/Time/Time.h"
#include "Vardmoor/Util/ScopedCall.h"

namespace Vardmoor {

namespace {

// Shared by every record created, whatever thread opens it, so it is only changed atomically, in
// NextArchiveSequence.
constinit volatile long g_sequence = -1;
// One word for the whole process, not one per thread. Functions here write it on failure and leave
// it alone on success, so it means something only right after a call that failed.
constinit volatile uint32_t g_lastError = 0;
// While no factory is set, records simply go without a repair state: CreateRepairState gives null
// and the destructor then has nothing to delete.
constinit RepairStateFactory g_repairStateFactory = nullptr;
constinit RepairStateDeleter g_repairStateDeleter = nullptr;

// Raw bytes rather than an ArchiveGlobals object, so no constructor runs at program start and no
// destructor at exit. BuildGlobals constructs it on first use and ShutdownArchiveLibrary destroys
// it by hand.
alignas(ArchiveGlobals) constinit unsigned char g_globalsStorage[sizeof(ArchiveGlobals)] = {};
constinit OnceFlag g_globalsOnce{};

// Only a cast: the object exists only between BuildGlobals and shutdown. Other code goes through
// GetArchiveGlobals, which builds it first.
ArchiveGlobals* Globals() { return reinterpret_cast<ArchiveGlobals*>(g_globalsStorage); }

void BuildGlobals(void*) { new (g_globalsStorage) ArchiveGlobals(); }

// Raises a count unless it has reached 0: a record whose last reference is
// going can be found in the map until its release takes the map lock, and
// must not come back to life.
bool IncrementIfAlive(volatile long* count)
{
    // The exchange returns the value it found. If seen is 2 and another thread has just made it 3,
    // nothing is written, 3 comes back and the next round tries 3 to 4. If it finds 0, the loop
    // ends and the caller gets false.
    for (long seen = *count; seen > 0;) {
        long previous = InterlockedCompareExchange(count, seen + 1, seen);
        if (previous == seen)
            return true;
        seen = previous;
    }
    return false;
}

// Keeps openCount from going below 0: a close too many gets false here, and its caller reports an
// invalid handle without touching the reference count.
bool DecrementIfPositive(volatile long* count)
{
    for (long seen = *count; seen > 0;) {
        long previous = InterlockedCompareExchange(count, seen - 1, seen);
        if (previous == seen)
            return true;
        seen = previous;
    }
    return false;
}

// The position of a registered record; end() when it is not in the map. A
// handle from outside may point anywhere, so the map is searched by address
// and nothing is read through the handle before it is found.
std::multiset<ArchiveRecord*, ArchiveOrder>::iterator FindInMap(ArchiveGlobals* g, ArchiveHandle archive)
{
    // The caller holds the map lock, both for this walk and for as long as it uses the iterator,
    // since another thread may insert or erase otherwise.
    for (auto it = g->map.begin(); it != g->map.end(); ++it)
        if (*it == archive)
            return it;
    return g->map.end();
}

void InvalidHandle(const char* function)
{
    ReportArchiveError(TFILE_ERROR_INVALID_HANDLE, "%s - TFILE_ERROR_INVALID_HANDLE", function);
}

// The buffer must hold TFileMaxPath characters. If the folder cannot be found, the base path
// becomes "" rather than keeping an older value.
void SetProgramFolder(char* basePath)
{
    if (!System::GetProgramDirectory(basePath, TFileMaxPath))
        basePath[0] = 0;
}

}  // namespace

// ---- Registry ---------------------------------------------------------------------------

ArchiveGlobals::ArchiveGlobals() : basePath{}, workerPool(nullptr)
{
    mapLock.Initialize();
    basePathLock.Initialize();
    SetProgramFolder(basePath);
    workerPool = IOUnit::GetWorkerPool();
}

// Undoes the constructor backwards: the worker pool goes first, while both locks still exist.
ArchiveGlobals::~ArchiveGlobals()
{
    IOUnit::DestroyWorkerPool();
    workerPool = nullptr;
    basePathLock.Destroy();
    mapLock.Destroy();
}

ArchiveGlobals* GetArchiveGlobals()
{
    RunOnce(g_globalsOnce, BuildGlobals, nullptr);
    return Globals();
}

Lock* GetArchiveMapLock() { return &GetArchiveGlobals()->mapLock; }
Lock* GetBasePathLock() { return &GetArchiveGlobals()->basePathLock; }
ThreadPool::Pool* GetArchiveWorkerPool() { return GetArchiveGlobals()->workerPool; }

void ShutdownArchiveLibrary()
{
    // If nothing ever called GetArchiveGlobals there is no object to destroy, and asking for it
    // here would build one just to tear it down.
    if (g_globalsOnce.ready.load()) {
        Globals()->~ArchiveGlobals();
        // Puts the once flag back to its starting state, so a later GetArchiveGlobals constructs a
        // new object in the same storage.
        g_globalsOnce.ready.store(0);
        g_globalsOnce.counter = 0;
    }
    // The units may have built the pool without the registry.
    IOUnit::DestroyWorkerPool();
}

uint32_t NextArchiveSequence() { return uint32_t(Atomic::Increment(&g_sequence)); }

void SetRepairStateFactory(RepairStateFactory factory) { g_repairStateFactory = factory; }
void SetRepairStateDeleter(RepairStateDeleter deleter) { g_repairStateDeleter = deleter; }
RepairState* CreateRepairState(ArchiveRecord* record) { return g_repairStateFactory ? g_repairStateFactory(record) : nullptr; }

// ---- Records ----------------------------------------------------------------------------

ArchiveRecord* ArchiveRecord::Create(int32_t priority, uint32_t openFlags, const char* name)
{
    // The room comes from Memory and the object is built in it by placement new, so a record must
    // end through Destroy, which runs the destructor and frees separately. A plain delete would
    // not match.
    void* storage = Memory::Allocate(sizeof(ArchiveRecord), MemoryFlags::ZeroFill, __FILE__, __LINE__, "ArchiveRecord");
    ArchiveRecord* record = new (storage) ArchiveRecord();
    record->lock.Initialize();
    record->priority = priority;
    record->sequence = NextArchiveSequence();
    record->openFlags = openFlags;
    String::Copy(record->name, name, sizeof record->name);
    record->checksumFlags = TFileChecksumFlags::CRC32;
    record->compression.push_back(CompressionPair{CompressionMethod::Zlib, 0});
    record->dataEnd = ~uint64_t(0);
    // Both counts start with the opener's share. references keeps the record in memory; openCount
    // is how many closes are still owed, and a close takes one from each. The record is not in the
    // map yet, so handle lookups refuse it until RegisterArchive.
    record->references = 1;
    record->openCount = 1;
    return record;
}

ArchiveRecord::~ArchiveRecord()
{
    // The repair state was made from a record that already had its unit, so it goes before the
    // unit is released.
    if (repairState && g_repairStateDeleter)
        g_repairStateDeleter(repairState);
    repairState = nullptr;
    IOUnit::Release(unit);
    unit = nullptr;
    SetPrefix(nullptr);
    lock.Destroy();
}

void ArchiveRecord::Destroy(ArchiveRecord* record)
{
    record->~ArchiveRecord();
    Memory::Free(record, 0, __FILE__, __LINE__, "ArchiveRecord");
}

// Null and "" both leave no prefix. The old prefix is freed before the text is read, so the text
// must not point into it.
void ArchiveRecord::SetPrefix(const char* text)
{
    if (prefix)
        Memory::Free(prefix, 0, __FILE__, __LINE__, "ArchiveRecord");
    prefix = text && *text ? String::Duplicate(text, __FILE__, __LINE__) : nullptr;
}

// ---- References -------------------------------------------------------------------------

void RegisterArchive(ArchiveRecord* record)
{
    ArchiveGlobals* g = GetArchiveGlobals();
    LockHolder hold(g->mapLock);
    // Register a record once only: a multiset would accept it twice, while ReleaseArchive erases a
    // single entry and would leave the other pointing at freed memory.
    g->map.insert(record);
}

// With addReference the caller owes a ReleaseArchive. Without it, the pointer is good only while
// the map lock or some other reference keeps the record.
ArchiveRecord* GetArchivePtr(ArchiveHandle archive, bool addReference)
{
    // A null handle is refused without setting an error, unlike an unknown one.
    if (!archive)
        return nullptr;
    ArchiveGlobals* g = GetArchiveGlobals();
    LockHolder hold(g->mapLock);
    auto it = FindInMap(g, archive);
    // A record at count 0 is on its way out: refused with or without a
    // reference, so a caller never starts on a record about to be freed.
    bool alive = it != g->map.end() && (addReference ? IncrementIfAlive(&archive->references) : archive->references > 0);
    if (!alive) {
        InvalidHandle("GetArchivePtr");
        return nullptr;
    }
    return archive;
}

// Does not check for a count of 0, so the caller must already hold a reference or otherwise know
// that the record is alive.
void AddArchiveReference(ArchiveRecord* record) { Atomic::Increment(&record->references); }

bool AddArchiveOpenReference(ArchiveRecord* record)
{
    // A record at count 0 needs this lock before it can be freed, so it cannot vanish between the
    // two increments.
    LockHolder hold(*GetArchiveMapLock());
    if (!IncrementIfAlive(&record->references))
        return false;
    Atomic::Increment(&record->openCount);
    return true;
}

// Example: an archive with one view has 2 references, the opener's and the view's. Closing the
// archive first leaves 1 and it stays in memory; closing the view then frees the view and, through
// the parent release below, the archive. The result is false only when a close callback failed, so
// true does not mean that the record was freed.
bool ReleaseArchive(ArchiveRecord* record)
{
    if (!record || Atomic::Decrement(&record->references) != 0)
        return true;
    ArchiveGlobals* g = GetArchiveGlobals();
    LockHolder hold(g->mapLock);
    // The count fell to 0 before the lock was taken, so it is read again: if another thread raised
    // it meanwhile, the record is left alone.
    if (record->references != 0) {
        Debug::FormatToCallback(Debug::WriteStderr, "Potential race condition in client code for archive \"%s\"!\n",
                                record->name);
        return true;
    }
    // No second release can start while the callback runs.
    record->references = 1;
    bool result = true;
    // The callback runs under the map lock with the record still registered. Its failure changes
    // the result only; the record is destroyed all the same.
    if (record->closeCallback && !record->closeCallback(record))
        result = false;
    // Not being found is normal: a failed open releases a record that was never registered.
    auto it = FindInMap(g, record);
    if (it != g->map.end())
        g->map.erase(it);
    // Read before Destroy frees the record. The parent's release takes the map lock again while it
    // is held here, so that lock must allow re-entry by its own thread.
    ArchiveRecord* parent = record->parent;
    ArchiveRecord::Destroy(record);
    // A view keeps its archive until the view itself goes, so nothing that
    // still holds the view can meet a freed parent.
    if (parent && !ReleaseArchive(parent))
        result = false;
    return result;
}

bool ReleaseArchiveIfAny(ArchiveRecord* record) { return record ? ReleaseArchive(record) : true; }

// Works on the record itself, without a map lookup, so ScanArchiveHeader can use it for a record
// it has not registered.
bool CloseArchiveRecord(ArchiveRecord* record)
{
    if (!DecrementIfPositive(&record->openCount)) {
        InvalidHandle("CloseArchiveRecord");
        return false;
    }
    return ReleaseArchive(record);
}

bool TFileCloseArchive(ArchiveHandle archive)
{
    ArchiveRecord* record;
    {
        LockHolder hold(*GetArchiveMapLock());
        // No reference is added, because this close uses up the one the open made. The lock held
        // around both steps keeps the record from being freed between the lookup and the count.
        record = GetArchivePtr(archive, false);
        if (!record)
            return false;
        // A handle closed once may still be registered while a file keeps
        // the archive; its reference went with the first close.
        if (!DecrementIfPositive(&record->openCount)) {
            InvalidHandle("TFileCloseArchive");
            return false;
        }
    }
    // The pointer is still good after the lock is dropped: the reference that belonged to the open
    // count just taken is given back only here.
    return ReleaseArchive(record);
}

void ScopedCall::BindCloseArchive(ScopedCall* guard, ArchiveRecord* archive)
{
    Bind(guard, [](void* argument) { TFileCloseArchive(static_cast<ArchiveHandle>(argument)); }, archive);
}

// Null gives the first archive; null comes back at the end and for an unknown handle, with no
// error set. The result carries no reference, and a loop that closes archives must fetch the next
// one before closing the current one.
ArchiveHandle TFileGetNextArchive(ArchiveHandle archive)
{
    ArchiveGlobals* g = GetArchiveGlobals();
    LockHolder hold(g->mapLock);
    auto it = g->map.begin();
    if (archive) {
        it = FindInMap(g, archive);
        if (it == g->map.end())
            return nullptr;
        ++it;
    }
    // Records whose last reference is going are no longer archives to visit.
    while (it != g->map.end() && (*it)->references <= 0)
        ++it;
    return it == g->map.end() ? nullptr : *it;
}

// ---- Locks held for a call -------------------------------------------------------------

ArchiveLock::ArchiveLock(ArchiveHandle archive, bool locked) : record_(GetArchivePtr(archive, true)), locked_(locked)
{
    // The reference is taken first, so the record cannot be freed while this thread waits for its
    // lock. With locked false the record is only kept alive, and other threads may change its
    // fields.
    if (record_ && locked_)
        record_->lock.Enter();
}

bool ArchiveLock::Unlock()
{
    ArchiveRecord* record = record_;
    if (!record)
        return true;
    // Cleared first, so a second Unlock does nothing and returns true.
    record_ = nullptr;
    // The lock is part of the record, so it must be left before the release below, which may
    // destroy the record.
    if (locked_)
        record->lock.Leave();
    return ReleaseArchive(record);
}

bool ArchiveLock::Reset(ArchiveHandle archive)
{
    // The old archive is let go before the new one is looked up, so two archive locks are never
    // held at once. If this was the last reference to the same archive, the lookup then fails.
    Unlock();
    record_ = GetArchivePtr(archive, true);
    if (record_ && locked_)
        record_->lock.Enter();
    return record_ != nullptr;
}

// ---- Queries and settings --------------------------------------------------------------

bool TFileGetArchiveName(ArchiveHandle archive, char* buffer, size_t size)
{
    if (buffer && size)
        buffer[0] = 0;
    ArchiveLock hold(archive, false);
    if (!hold)
        return false;
    String::Copy(buffer, hold->name, size);
    return true;
}

bool TFileGetArchivePriority(ArchiveHandle archive, int32_t* priority)
{
    ArchiveLock hold(archive, false);
    if (priority)
        *priority = hold ? hold->priority : 0;
    return bool(hold);
}

// The unit is handed out without a reference of its own: the caller must not release it, nor use
// it once the archive is gone. For a folder archive the call succeeds with a null unit.
bool TFileGetArchiveIOUnit(ArchiveHandle archive, IOUnit** unit)
{
    ArchiveLock hold(archive, false);
    if (unit)
        *unit = hold ? hold->unit : nullptr;
    return bool(hold);
}

// The return value speaks only for the handle; whether the tables could be read is in readable.
// The first call may read them from the unit.
bool TFileAreArchiveTablesReadable(ArchiveHandle archive, bool* readable)
{
    if (readable)
        *readable = false;
    ArchiveLock hold(archive, false);
    if (!hold)
        return false;
    // A view looks into its parent's tables, and its reference on the parent keeps that record
    // alive during this call.
    ArchiveRecord* record = hold->IsView() ? hold->parent : hold.Get();
    LoadArchiveTables(record);
    if (readable)
        *readable = !record->tablesUnreadable;
    return true;
}

// Returns true even for a bad handle, which shows as false in isReal. A view of an archive with a
// unit shares that unit and so counts as real.
bool TFileIsRealArchive(ArchiveHandle archive, bool* isReal)
{
    ArchiveLock hold(archive, false);
    if (isReal)
        *isReal = hold && hold->unit;
    return true;
}

bool TFileSetArchiveUserData(ArchiveHandle archive, void* userData)
{
    ArchiveLock hold(archive, true);
    if (!hold)
        return false;
    hold->userData = userData;
    return true;
}

void* TFileGetArchiveUserData(ArchiveHandle archive)
{
    ArchiveLock hold(archive, false);
    return hold ? hold->userData : nullptr;
}

bool TFileSetArchiveCompression(ArchiveHandle archive, uint32_t pairCount, const CompressionPair* pairs)
{
    ArchiveLock hold(archive, true);
    if (!hold)
        return false;
    // A count of 0 with null pairs is allowed and empties the list; only a count without pairs is
    // refused.
    if (pairCount && !pairs) {
        TFileSetLastError(TFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    hold->compression.assign(pairs, pairs + pairCount);
    return true;
}

bool TFileSetChecksumFlags(ArchiveHandle archive, uint32_t flags)
{
    ArchiveLock hold(archive, true);
    if (!hold)
        return false;
    hold->checksumFlags = flags;
    return true;
}

bool TFileGetChecksumFlags(ArchiveHandle archive, uint32_t* flags)
{
    ArchiveLock hold(archive, true);
    if (flags)
        *flags = hold ? hold->checksumFlags : 0;
    return bool(hold);
}

bool TFileFlushArchive(ArchiveHandle archive)
{
    ArchiveLock hold(archive, false);
    if (!hold)
        return false;
    // A folder archive has no unit and so nothing to flush, which counts as success.
    return !hold->unit || hold->unit->Flush();
}

// ---- Base path ------------------------------------------------------------------------

bool TFileSetBasePath(const char* path)
{
    ArchiveGlobals* g = GetArchiveGlobals();
    LockHolder hold(g->basePathLock);
    if (!path || !*path) {
        SetProgramFolder(g->basePath);
        return true;
    }
    size_t length = String::Length(path);
    // Room is needed for an added separator and the ending zero: a path of TFileMaxPath - 2
    // characters just fits, one more is refused and the old base path stays.
    if (length + 1 >= TFileMaxPath) {
        ReportArchiveError(TFILE_ERROR_BAD_PATHNAME, "TFileSetBasePath - TFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    // The first separator in the path decides the kind, '\' if there is none. "C:/Data\" becomes
    // "C:/Data/", and "Data" becomes "Data\".
    char separator = '\\';
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') {
            separator = *p;
            break;
        }
    }
    char* base = g->basePath;
    String::Copy(base, path, TFileMaxPath);
    if (base[length - 1] == separator)
        return true;
    // The other kind of separator at the end gives way to the path's own;
    // the length check above leaves room for it.
    if (base[length - 1] == '/' || base[length - 1] == '\\')
        --length;
    base[length] = separator;
    base[length + 1] = 0;
    return true;
}

// The buffer must hold TFileMaxPath characters and is "" on failure. Success means only that a
// path was formed, not that anything exists there.
bool ResolveBasePath(const char* name, char* buffer)
{
    ArchiveGlobals* g = GetArchiveGlobals();
    LockHolder hold(g->basePathLock);
    char joined[TFileMaxPath];
    if (!String::JoinPath(joined, sizeof joined, g->basePath, name) || !File::MakeAbsolutePath(joined, buffer)) {
        buffer[0] = 0;
        return false;
    }
    return true;
}

// Copies under the lock, as another thread may be rewriting the path in TFileSetBasePath.
void GetBasePath(char* buffer, size_t size)
{
    ArchiveGlobals* g = GetArchiveGlobals();
    LockHolder hold(g->basePathLock);
    String::Copy(buffer, g->basePath, size);
}

// ---- Errors -----------------------------------------------------------------------------

uint32_t TFileGetLastError() { return g_lastError; }
void TFileSetLastError(uint32_t code) { g_lastError = code; }

// Leaves the failure in two places: the code for TFileGetLastError, and the formatted text with
// the code in Debug's error record.
void ReportArchiveError(uint32_t code, const char* format, ...)
{
    TFileSetLastError(code);
    char message[1024];
    va_list arguments;
    va_start(arguments, format);
    String::FormatV(message, sizeof message, format, arguments);
    va_end(arguments);
    Debug::SetError(message, code, ArchiveErrorValue);
}

namespace {
// The registration below passes the number of names by hand, so it must change together with this
// list.
const char* const ZorvakUses[] = {"Vardmoor::Memory", "Vardmoor::File", "Vardmoor::ThreadLocalStorage"};
// After the modules it uses, so it is shut down before them.
ModuleRegistration g_zorvakModule __attribute__((init_priority(130)))("Vardmoor::Zorvak", ShutdownArchiveLibrary,
                                                                     ZorvakUses, 3);
}  // namespace

}  // namespace Vardmoor
