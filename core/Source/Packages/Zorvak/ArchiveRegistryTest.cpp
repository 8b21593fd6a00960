// The open-archive registry: map order, the handle check, reference counting
// (a record whose last reference is going is never handed out again; a
// handle closed once is not closed twice), views, the queries, the base
// path and the module's shutdown.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ZorvakLocal.h"
#include "System/Debug/Debug.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"
#include "Vardmoor/Util/ScopedCall.h"

namespace Vardmoor {
namespace {

// An archive as the opening code registers it: counts of 1, a unit of its
// own (none for a folder archive).
ArchiveRecord* OpenTestArchive(int32_t priority, const char* name = "test.zvk", bool withUnit = true)
{
    ArchiveRecord* record = ArchiveRecord::Create(priority, 0, name);
    if (withUnit)
        record->unit = IOMemoryUnit::Create(nullptr);
    // The unit is set before this call, so a record found through the map already has it.
    RegisterArchive(record);
    return record;
}

// Builds a view by hand from a parent that has a unit. The view gets its own place in the map by
// its own priority, but reads through the parent's unit.
ArchiveRecord* OpenTestView(ArchiveRecord* parent, int32_t priority, const char* prefix)
{
    ArchiveRecord* view = ArchiveRecord::Create(priority, parent->openFlags, parent->name);
    // A plain reference that leaves the parent's open count alone, so the parent's handle can
    // still be closed once while the view lives.
    AddArchiveReference(parent);
    view->parent = parent;
    view->unit = parent->unit;
    // A record releases its unit when it goes. Parent and view both do so with the same unit, so
    // the view needs a reference of its own.
    IOUnit::AddRef(view->unit);
    view->SetPrefix(prefix);
    RegisterArchive(view);
    return view;
}

// Compares addresses and reads nothing through the argument, so it may be asked about a record
// that is already gone. The walk skips records whose reference count is 0, so those answer false
// too.
bool IsRegistered(ArchiveHandle archive)
{
    for (ArchiveHandle a = TFileGetNextArchive(nullptr); a; a = TFileGetNextArchive(a))
        if (a == archive)
            return true;
    return false;
}

// The newest entry of the calling thread's error chain is this message.
void ExpectError(uint32_t code, const char* message)
{
    EXPECT_EQ(TFileGetLastError(), code);
    ErrorChainEntry* top = Debug::GetErrorChain();
    // Stops this helper before a null entry is read. A fatal assertion returns from the helper
    // only; the calling test goes on.
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(top->message, message);
    EXPECT_EQ(top->code, code);
    EXPECT_EQ(top->value, ArchiveErrorValue);
}

// The registry outlives a single test, so each test must close what it opened. Error state is
// cleared first, which lets a test check that a call reported nothing.
class ArchiveRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test leaves the registry empty.
        ASSERT_EQ(TFileGetNextArchive(nullptr), nullptr);
        Debug::ClearErrorChain();
        TFileSetLastError(0);
    }
    // Only reports the leftover and does not close it, so the next test's SetUp fails on it as
    // well.
    void TearDown() override { EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr) << "a test left an archive open"; }
};

// Higher priority comes first; among equals, the higher sequence number. Here b (2000) leads, c
// and a share 1000 and c was opened later, and d (-5) is last: "bcad".
TEST_F(ArchiveRegistry, MapOrderIsPriorityThenLatestFirst)
{
    ArchiveRecord* a = OpenTestArchive(1000, "a");
    ArchiveRecord* b = OpenTestArchive(2000, "b");
    ArchiveRecord* c = OpenTestArchive(1000, "c");
    ArchiveRecord* d = OpenTestArchive(-5, "d");
    // Compared with a's number, not with fixed values, because archives opened by earlier tests
    // have used up numbers.
    EXPECT_EQ(b->sequence, a->sequence + 1);
    EXPECT_EQ(c->sequence, a->sequence + 2);

    std::string order;
    for (ArchiveHandle h = TFileGetNextArchive(nullptr); h; h = TFileGetNextArchive(h))
        order += h->name;
    EXPECT_EQ(order, "bcad");
    // A handle that is not in the map ends the walk. It points to a single int, so reading a
    // record through it would run past the variable.
    int bogus = 0;
    EXPECT_EQ(TFileGetNextArchive(reinterpret_cast<ArchiveHandle>(&bogus)), nullptr);

    for (ArchiveRecord* r : {a, b, c, d})
        EXPECT_TRUE(TFileCloseArchive(r));
}

TEST_F(ArchiveRegistry, HandleCheck)
{
    // Null: refused silently.
    EXPECT_EQ(GetArchivePtr(nullptr, true), nullptr);
    EXPECT_EQ(TFileGetLastError(), 0u);
    EXPECT_EQ(Debug::GetErrorChain(), nullptr);

    // Not registered: error 6, and nothing is read through the handle.
    uint8_t garbage[sizeof(ArchiveRecord)];
    // The fill makes every counter nonzero, so a check that went by the reference count instead of
    // the map would accept this block.
    std::memset(garbage, 0xCD, sizeof garbage);
    EXPECT_EQ(GetArchivePtr(reinterpret_cast<ArchiveHandle>(garbage), true), nullptr);
    ExpectError(TFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - TFILE_ERROR_INVALID_HANDLE");

    // After the last release the handle is refused.
    ArchiveRecord* r = OpenTestArchive(1);
    EXPECT_EQ(GetArchivePtr(r, true), r);
    // One reference from opening and one from GetArchivePtr. The release below undoes the second,
    // so the close drops the last.
    EXPECT_EQ(r->references, 2);
    EXPECT_TRUE(ReleaseArchive(r));
    EXPECT_TRUE(TFileCloseArchive(r));
    // From here r may only be passed as a handle to look up; its fields must not be read. The
    // error is reset so that the code checked below comes from the name query.
    TFileSetLastError(0);
    // Starts non-empty to show that a refused query still empties the caller's buffer.
    char name[16] = "x";
    EXPECT_FALSE(TFileGetArchiveName(r, name, sizeof name));
    EXPECT_STREQ(name, "");
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_HANDLE);
    EXPECT_FALSE(TFileCloseArchive(r));
}

uint32_t ReleaseOnThread(void* record)
{
    return ReleaseArchive(static_cast<ArchiveRecord*>(record)) ? 1 : 0;
}

TEST_F(ArchiveRegistry, RecordWhoseLastReferenceIsGoingIsNeverHandedOut)
{
    // Another thread drops the last reference and waits for the map lock;
    // meanwhile the record is still in the map but must not come back.
    ArchiveRecord* r = OpenTestArchive(1, "going");
    Lock* mapLock = GetArchiveMapLock();
    // Must be held before the thread starts. The release lowers the count to 0 and then needs this
    // lock to take the record out, so the thread stays between the two steps until Leave.
    mapLock->Enter();
    ThreadRecord* thread = nullptr;
    ASSERT_TRUE(Thread::Create(ReleaseOnThread, r, &thread, "release", 0, 0));
    // The count starts at 1, so 0 means the other thread has done its decrement.
    while (r->references != 0)
        Thread::Sleep(1);

    EXPECT_EQ(GetArchivePtr(r, true), nullptr);
    ExpectError(TFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - TFILE_ERROR_INVALID_HANDLE");
    // The refused call must not have raised the count, not even for a moment that it forgot to
    // undo.
    EXPECT_EQ(r->references, 0);
    EXPECT_EQ(GetArchivePtr(r, false), nullptr);
    EXPECT_FALSE(AddArchiveOpenReference(r));
    EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr);
    TFileSetLastError(0);
    EXPECT_FALSE(TFileCloseArchive(r));
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_HANDLE);
    // Has to come before the wait: the other thread needs this lock to finish, so waiting first
    // would deadlock.
    mapLock->Leave();

    ASSERT_TRUE(Thread::Wait(thread));
    EXPECT_EQ(thread->result, 1u);
    // Only after the result has been read from the thread record.
    Thread::Release(thread);
    EXPECT_FALSE(IsRegistered(r));
}

// Two counts are at work. Opening sets both to 1 and the file raises references to 2; the first
// close lowers both, leaving openCount 0 and references 1. A second close finds no open count left
// and is refused.
TEST_F(ArchiveRegistry, SecondCloseOfAHandleKeptByAFileIsRefused)
{
    ArchiveRecord* r = OpenTestArchive(1, "kept");
    AddArchiveReference(r);  // an open file's reference

    EXPECT_TRUE(TFileCloseArchive(r));
    EXPECT_TRUE(IsRegistered(r));
    EXPECT_EQ(r->openCount, 0);
    EXPECT_EQ(r->references, 1);

    EXPECT_FALSE(TFileCloseArchive(r));
    ExpectError(TFILE_ERROR_INVALID_HANDLE, "TFileCloseArchive - TFILE_ERROR_INVALID_HANDLE");
    // The inner close function refuses too; otherwise it would take away the reference the file
    // still relies on.
    EXPECT_FALSE(CloseArchiveRecord(r));
    EXPECT_EQ(r->references, 1);  // the file's reference is untouched
    EXPECT_TRUE(IsRegistered(r));

    // The archive still answers while the file keeps it, and goes with it.
    int32_t priority = 0;
    EXPECT_TRUE(TFileGetArchivePriority(r, &priority));
    EXPECT_EQ(priority, 1);
    EXPECT_TRUE(ReleaseArchive(r));
    EXPECT_FALSE(IsRegistered(r));
}

// The callback receives only the record, so it reports to the test through these globals. The test
// zeroes the counter before use.
int g_callbackCalls;
bool g_callbackSawRegistered;
bool FailingWriteBack(ArchiveRecord* record)
{
    ++g_callbackCalls;
    // The walk skips a record whose count is 0, so true here means the callback runs before the
    // last reference is given up. It also shows that the registry can be walked from inside a
    // callback.
    g_callbackSawRegistered = IsRegistered(record);
    return false;
}

TEST_F(ArchiveRegistry, ScopedCallClosesTheArchiveWhenTheScopeEndsUnlessReleased)
{
    ArchiveRecord* kept = OpenTestArchive(1000, "kept");
    {
        ScopedCall close;
        ScopedCall::BindCloseArchive(&close, OpenTestArchive(1000, "closed"));
        ScopedCall keep;
        ScopedCall::BindCloseArchive(&keep, kept);
        // Cancels the bound call, so kept is still open after the scope and has to be closed by
        // hand below.
        keep.Release();
    }
    EXPECT_EQ(TFileGetNextArchive(nullptr), kept);
    EXPECT_EQ(TFileGetNextArchive(kept), nullptr);
    EXPECT_TRUE(TFileCloseArchive(kept));
}

TEST_F(ArchiveRegistry, LastReleaseRunsTheCloseCallbackAndFreesTheRecordEvenWhenItFails)
{
    ArchiveRecord* r = OpenTestArchive(1, "changed");
    IOUnit* unit = r->unit;
    // The unit's count goes from 1 to 2 and falls back to 1 when the record goes, which is checked
    // below although the callback failed.
    IOUnit::AddRef(unit);  // to watch the record release its own
    r->closeCallback = FailingWriteBack;
    g_callbackCalls = 0;
    AddArchiveReference(r);

    EXPECT_TRUE(TFileCloseArchive(r));  // not the last reference
    EXPECT_EQ(g_callbackCalls, 0);
    // The callback's failure comes back to whoever drops the last reference, here not the caller
    // of TFileCloseArchive. False does not mean the record is still there, so the release must not
    // be repeated.
    EXPECT_FALSE(ReleaseArchive(r));
    EXPECT_EQ(g_callbackCalls, 1);
    EXPECT_TRUE(g_callbackSawRegistered);
    EXPECT_FALSE(IsRegistered(r));
    EXPECT_EQ(unit->GetReferenceCount(), 1);
    IOUnit::Release(unit);

    ArchiveRecord* s = OpenTestArchive(1, "changed too");
    s->closeCallback = FailingWriteBack;
    // With no other reference the close itself is the last release, so it returns the failure.
    EXPECT_FALSE(TFileCloseArchive(s));
    EXPECT_EQ(g_callbackCalls, 2);
    EXPECT_FALSE(IsRegistered(s));
}

TEST_F(ArchiveRegistry, ViewKeepsItsArchiveUntilTheViewGoes)
{
    ArchiveRecord* a = OpenTestArchive(1000, "base");
    ArchiveRecord* v = OpenTestView(a, 3000, "Data\\");
    // The view has priority 3000 and its archive 1000, so the view comes first.
    EXPECT_EQ(TFileGetNextArchive(nullptr), v);
    EXPECT_STREQ(v->GetPrefix(), "Data\\");
    EXPECT_STREQ(a->GetPrefix(), "");
    IOUnit* unit = nullptr;
    EXPECT_TRUE(TFileGetArchiveIOUnit(v, &unit));
    EXPECT_EQ(unit, a->unit);

    EXPECT_TRUE(TFileCloseArchive(a));
    EXPECT_TRUE(IsRegistered(a));  // the view holds it
    // Opening and the view made 2; the close took one. Closing the view then drops the last one,
    // and both records go.
    EXPECT_EQ(a->references, 1);
    EXPECT_TRUE(TFileCloseArchive(v));
    EXPECT_FALSE(IsRegistered(v));
    EXPECT_FALSE(IsRegistered(a));

    // Closing the view first leaves the archive open.
    ArchiveRecord* b = OpenTestArchive(1, "base2");
    ArchiveRecord* w = OpenTestView(b, 1, "Sub\\");
    EXPECT_TRUE(TFileCloseArchive(w));
    EXPECT_TRUE(IsRegistered(b));
    EXPECT_EQ(b->references, 1);
    EXPECT_TRUE(TFileCloseArchive(b));
}

TEST_F(ArchiveRegistry, QueriesAndSettings)
{
    ArchiveRecord* r = OpenTestArchive(77, "C:\\Games\\data.zvk");
    ArchiveRecord* folder = OpenTestArchive(5, "", false);

    // Room for seven characters and the terminator: the name is cut to "C:\Game" and the call
    // still succeeds.
    char name[8];
    EXPECT_TRUE(TFileGetArchiveName(r, name, sizeof name));
    EXPECT_STREQ(name, "C:\\Game");
    int32_t priority = 0;
    EXPECT_TRUE(TFileGetArchivePriority(r, &priority));
    EXPECT_EQ(priority, 77);

    IOUnit* unit = nullptr;
    EXPECT_TRUE(TFileGetArchiveIOUnit(r, &unit));
    EXPECT_EQ(unit, r->unit);
    EXPECT_EQ(unit->GetReferenceCount(), 1);  // no reference added
    // A folder archive has no unit, which is a valid answer, not an error. The variable still
    // holds r's unit, so null shows that it was written.
    EXPECT_TRUE(TFileGetArchiveIOUnit(folder, &unit));
    EXPECT_EQ(unit, nullptr);
    bool real = false;
    EXPECT_TRUE(TFileIsRealArchive(r, &real));
    EXPECT_TRUE(real);
    EXPECT_TRUE(TFileIsRealArchive(folder, &real));
    EXPECT_FALSE(real);

    int cookie = 0;
    EXPECT_EQ(TFileGetArchiveUserData(r), nullptr);
    EXPECT_TRUE(TFileSetArchiveUserData(r, &cookie));
    EXPECT_EQ(TFileGetArchiveUserData(r), &cookie);

    ASSERT_EQ(r->compression.size(), 1u);  // (0x02, 0) after opening
    EXPECT_EQ(r->compression[0].method, CompressionMethod::Zlib);
    const CompressionPair pairs[] = {{CompressionMethod::LZMA, 0}, {CompressionMethod::Zlib, 1}};
    EXPECT_TRUE(TFileSetArchiveCompression(r, 2, pairs));
    ASSERT_EQ(r->compression.size(), 2u);
    EXPECT_EQ(r->compression[1].parameter, 1);
    // A count without pairs is refused and the two stored pairs stay. A count of 0 needs no pairs
    // and empties the list.
    EXPECT_FALSE(TFileSetArchiveCompression(r, 1, nullptr));
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(r->compression.size(), 2u);
    EXPECT_TRUE(TFileSetArchiveCompression(r, 0, nullptr));
    EXPECT_TRUE(r->compression.empty());

    uint32_t flags = 0;
    EXPECT_TRUE(TFileGetChecksumFlags(r, &flags));
    EXPECT_EQ(flags, TFileChecksumFlags::CRC32);  // 1 after opening
    EXPECT_TRUE(TFileSetChecksumFlags(r, TFileChecksumFlags::CRC32 | TFileChecksumFlags::MD5));
    EXPECT_TRUE(TFileGetChecksumFlags(r, &flags));
    EXPECT_EQ(flags, 5u);

    EXPECT_TRUE(TFileFlushArchive(r));
    EXPECT_TRUE(TFileFlushArchive(folder));

    EXPECT_TRUE(TFileCloseArchive(r));
    EXPECT_TRUE(TFileCloseArchive(folder));

    // A long name is cut to 259 characters.
    std::string longName(300, 'n');
    ArchiveRecord* l = OpenTestArchive(0, longName.c_str());
    EXPECT_EQ(std::strlen(l->name), 259u);
    EXPECT_TRUE(TFileCloseArchive(l));
}

TEST_F(ArchiveRegistry, InvalidHandleAnswers)
{
    ArchiveRecord* gone = OpenTestArchive(1);
    EXPECT_TRUE(TFileCloseArchive(gone));
    // Each call returns false when the function answered a dead handle as expected. "priority"
    // starts p at 9, so false means refused and p set to 0. "real" is the exception: the function
    // returns true and writes false, yet still sets the error.
    struct Case {
        const char* what;
        bool (*call)(ArchiveHandle);
    } cases[] = {
        {"name", [](ArchiveHandle h) { char b[4]; return TFileGetArchiveName(h, b, 4); }},
        {"priority", [](ArchiveHandle h) { int32_t p = 9; bool ok = TFileGetArchivePriority(h, &p); return ok || p != 0; }},
        {"unit", [](ArchiveHandle h) { IOUnit* u = nullptr; return TFileGetArchiveIOUnit(h, &u); }},
        {"real", [](ArchiveHandle h) { bool real = true; return !TFileIsRealArchive(h, &real) || real; }},
        {"set user data", [](ArchiveHandle h) { return TFileSetArchiveUserData(h, nullptr); }},
        {"get user data", [](ArchiveHandle h) { return TFileGetArchiveUserData(h) != nullptr; }},
        {"compression", [](ArchiveHandle h) { return TFileSetArchiveCompression(h, 0, nullptr); }},
        {"set checksum flags", [](ArchiveHandle h) { return TFileSetChecksumFlags(h, 1); }},
        {"get checksum flags", [](ArchiveHandle h) { uint32_t f; return TFileGetChecksumFlags(h, &f); }},
        {"flush", [](ArchiveHandle h) { return TFileFlushArchive(h); }},
        {"close", [](ArchiveHandle h) { return TFileCloseArchive(h); }},
        // Lookups check the handle whether they look for loose files first or not.
        {"locate", [](ArchiveHandle h) { return TFileLocateFile(h, "x", 0, nullptr) != 0; }},
        {"locate, loose first", [](ArchiveHandle h) { return TFileLocateFile(h, "x", 0x01, nullptr) != 0; }},
        {"locate, no archives", [](ArchiveHandle h) { return TFileLocateFile(h, "x", 0x08, nullptr) != 0; }},
    };
    for (const Case& c : cases) {
        // Reset for each case, so a code left by the one before cannot pass for this one's.
        TFileSetLastError(0);
        EXPECT_FALSE(c.call(gone)) << c.what;
        EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_HANDLE) << c.what;
    }
}

uint32_t EnterAndLeave(void* record)
{
    static_cast<ArchiveRecord*>(record)->lock.Enter();
    static_cast<ArchiveRecord*>(record)->lock.Leave();
    return 1;
}

// True once another thread could take the archive's lock (hangs otherwise).
bool LockIsFree(ArchiveRecord* record)
{
    // Uses a second thread because a lock that lets its owner enter again would look free from
    // this one.
    ThreadRecord* thread = nullptr;
    if (!Thread::Create(EnterAndLeave, record, &thread, "lock probe", 0, 0))
        return false;
    bool done = Thread::Wait(thread) && thread->result == 1;
    Thread::Release(thread);
    return done;
}

TEST_F(ArchiveRegistry, ArchiveLockMovesItsReferenceAndLock)
{
    ArchiveRecord* a = OpenTestArchive(1, "a");
    ArchiveRecord* b = OpenTestArchive(2, "b");
    {
        ArchiveLock hold(a, true);
        ASSERT_EQ(hold.Get(), a);
        EXPECT_EQ(a->references, 2);
        EXPECT_TRUE(hold.Reset(b));
        EXPECT_EQ(hold.Get(), b);
        EXPECT_EQ(a->references, 1);
        EXPECT_EQ(b->references, 2);
        // Only a is probed inside the scope. The probe waits for the lock, so asked about one that
        // hold still owns, it would never return.
        EXPECT_TRUE(LockIsFree(a));
    }
    EXPECT_EQ(b->references, 1);
    EXPECT_TRUE(LockIsFree(b));
    {
        ArchiveLock hold(b, false);
        int bogus = 0;
        // A failed Reset still lets go of the old archive: hold ends up empty and b's count is
        // back at 1.
        EXPECT_FALSE(hold.Reset(reinterpret_cast<ArchiveHandle>(&bogus)));
        EXPECT_FALSE(hold);
        EXPECT_EQ(b->references, 1);
        EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_HANDLE);
        EXPECT_TRUE(hold.Unlock());
    }
    EXPECT_TRUE(TFileCloseArchive(a));
    EXPECT_TRUE(TFileCloseArchive(b));
}

// The stored path ends in a separator that matches the one used earlier in the path: "C:/Games\"
// becomes "C:/Games/". With none to go by, a backslash is added. The longest path accepted is 258
// characters, 259 with its separator.
TEST_F(ArchiveRegistry, SetBasePath)
{
    std::string longest(258, 'a');
    struct Case {
        std::string path;
        std::string stored;
    } cases[] = {
        {"C:/Games", "C:/Games/"},
        {"C:\\Games\\", "C:\\Games\\"},
        {"C:/Games\\", "C:/Games/"},
        {"C:\\Games/", "C:\\Games\\"},
        {"Games", "Games\\"},
        {longest, longest + "\\"},
    };
    char base[TFileMaxPath];
    for (const Case& c : cases) {
        EXPECT_TRUE(TFileSetBasePath(c.path.c_str())) << c.path;
        GetBasePath(base, sizeof base);
        EXPECT_EQ(base, c.stored) << c.path;
    }

    // A known path, to show that the refused call below leaves it in place.
    TFileSetBasePath("C:/Kept");
    std::string tooLong(259, 'a');
    EXPECT_FALSE(TFileSetBasePath(tooLong.c_str()));
    ExpectError(TFILE_ERROR_BAD_PATHNAME, "TFileSetBasePath - TFILE_ERROR_BAD_PATHNAME");
    GetBasePath(base, sizeof base);
    EXPECT_STREQ(base, "C:/Kept/");

    char program[TFileMaxPath];
    ASSERT_TRUE(System::GetProgramDirectory(program, sizeof program));
    for (const char* empty : {"", static_cast<const char*>(nullptr)}) {
        // Set anew in each round, so the program directory found afterwards comes from this
        // round's empty or null path.
        TFileSetBasePath("C:/Other");
        EXPECT_TRUE(TFileSetBasePath(empty));
        GetBasePath(base, sizeof base);
        EXPECT_STREQ(base, program);
    }
}

TEST_F(ArchiveRegistry, ResolveBasePathJoinsAndMakesAbsolute)
{
    ASSERT_TRUE(TFileSetBasePath("C:\\Base"));
    char path[TFileMaxPath];
    EXPECT_TRUE(ResolveBasePath("sub\\x.txt", path));
    EXPECT_STREQ(path, "C:/Base/sub/x.txt");
    EXPECT_TRUE(ResolveBasePath("a\\..\\y.txt", path));
    EXPECT_STREQ(path, "C:/Base/y.txt");
    // The name alone would fit, but "C:\Base\" adds 8 characters and makes 263. The output is
    // emptied on failure, not left with the previous result.
    std::string tooLong(255, 'n');
    EXPECT_FALSE(ResolveBasePath(tooLong.c_str(), path));
    EXPECT_STREQ(path, "");
    // SetUp does not reset the base path, so the default is restored here for later tests.
    TFileSetBasePath(nullptr);
}

TEST_F(ArchiveRegistry, ShutdownDestroysTheRegistryAndTheNextUseBuildsItAgain)
{
    TFileSetBasePath("C:/Before");
    ShutdownArchiveLibrary();
    // Fetched after the shutdown, since the call builds new globals; a pointer taken earlier would
    // be stale.
    ArchiveGlobals* g = GetArchiveGlobals();
    EXPECT_TRUE(g->map.empty());
    EXPECT_EQ(g->workerPool, IOUnit::GetWorkerPool());
    char base[TFileMaxPath], program[TFileMaxPath];
    GetBasePath(base, sizeof base);
    System::GetProgramDirectory(program, sizeof program);
    // "C:/Before" went with the old globals, so the base path is the program directory again.
    EXPECT_STREQ(base, program);
    ArchiveRecord* r = OpenTestArchive(1);
    EXPECT_EQ(TFileGetNextArchive(nullptr), r);
    EXPECT_TRUE(TFileCloseArchive(r));
}

}  // namespace
}  // namespace Vardmoor
