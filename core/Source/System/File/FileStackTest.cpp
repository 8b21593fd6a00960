// The stack itself: bootstrap, the null layer, the pass-down and slot-shift
// rules, pushing, the streaming layer's identity and guarded Read, the
// throttle layer and the shutdown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"
#include "System/Module/Using.h"
#include "System/String/String.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;

namespace {

// Calls the slot of the given layer directly, without the checks of FileLocal::Dispatch, so the
// caller must pass a valid code and a layer whose slot is filled; an empty slot would be a call
// through a null pointer.
bool RequestOn(FileLayer* layer, uint32_t code, FileRequest* request)
{
    // PassDown picks the slot of the next layer from request->operation, so the code has to stand
    // in the request as well as choose the slot here.
    request->operation = code;
    return layer->operations[FileOp::Slot(code)](layer, request);
}

TEST(FileStack, FirstRequestBuildsWin32OverNull)
{
    // The checks run in a child process, whose exit code is all that comes back: 0 if each one
    // held, 1 otherwise.
    EXPECT_EXIT(
        {
            // In a fresh process the first request of any kind builds the stack.
            char windows[MAX_PATH];
            GetWindowsDirectoryA(windows, MAX_PATH);
            bool ok = File::GetFileKind(windows) == FileKind::Directory;
            FileLayer* top = FileStack::Top();
            ok = ok && top && top->identity == &Filestack_Win32 && top->next &&
                 top->next->identity == &Filestack_Null && !top->next->next;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Reads back the registration that FileStack.cpp makes for "Vardmoor::File": its shutdown function
// and its single dependency, the allocator.
TEST(FileStack, ModuleShutsTheStackDownAfterMemory)
{
    ModuleRecord* file = Using::FindModule("Vardmoor::File");
    EXPECT_EQ(file->shutdown, &FileStack::Shutdown);
    EXPECT_GE(file->uses, 5);  // its own use and four more holders
    ASSERT_EQ(file->dependencyCount, 1);
    EXPECT_EQ(file->dependencies->index, Using::FindModule("Vardmoor::Memory")->index);
}

TEST(FileStack, NullPathKindMakesNoRequest)
{
    TestSupport::FileHook hook;
    // The null path is answered as Missing before a request is made, so the hook has nothing to
    // record.
    EXPECT_EQ(File::GetFileKind(nullptr), FileKind::Missing);
    EXPECT_TRUE(hook.seen.empty());
}

TEST(FileStack, NullLayerFailsWithoutCodeAndShutsDown)
{
    // A copy, because the description is const and an operation takes a layer it may write to.
    FileLayer null = Filestack_Null;
    // Codes are multiples of 4, one per slot. The loop stops short of Shutdown, the one slot of
    // the null layer that answers true.
    for (uint32_t code = FileOp::SetWorkingDirectory; code < FileOp::Shutdown; code += 4) {
        // An arbitrary code set beforehand: if it is still there afterwards, the failing slot did
        // not touch the error code.
        Debug::SetErrorCode(77);
        FileRequest request = {};
        EXPECT_FALSE(RequestOn(&null, code, &request)) << code;
        EXPECT_EQ(Debug::GetErrorCode(), 77u) << code;
    }
    FileRequest request = {};
    EXPECT_TRUE(RequestOn(&null, FileOp::Shutdown, &request));
}

TEST(FileStack, RequestThatReachesTheNullLayerFails)
{
    // A Win32 layer whose GetFileKind passes down: the null layer answers.
    FileLayer null = Filestack_Null;
    FileLayer win32 = Filestack_Win32;
    // Without this link PassDown would fail by itself and the null layer would never be asked.
    win32.next = &null;
    win32.operations[FileOp::Slot(FileOp::GetFileKind)] = FileStack::PassDown;
    Debug::SetErrorCode(0);
    FileRequest request = {};
    request.path = "C:\\";
    request.info = &request.infoRecord;
    EXPECT_FALSE(RequestOn(&win32, FileOp::GetFileKind, &request));
    // Still the 0 set above: neither PassDown nor the null layer reports a reason for the failure.
    EXPECT_EQ(Debug::GetErrorCode(), 0u);
}

// Layers that log their name, to see the order a request runs through them.
std::vector<char> g_trail;
// Logs before passing down, so the trail shows the layers from the top to the bottom.
bool OpA(FileLayer* layer, FileRequest* request)
{
    g_trail.push_back('a');
    return FileStack::PassDown(layer, request);
}
bool OpB(FileLayer* layer, FileRequest* request)
{
    g_trail.push_back('b');
    return FileStack::PassDown(layer, request);
}
// Ends the chain with success and does not pass down, since PassDown fails where there is no next
// layer.
bool OpBottom(FileLayer*, FileRequest*)
{
    g_trail.push_back('z');
    return true;
}

// An empty slot is filled by moving the operations below it up one layer, not by copying the
// nearest one. With a copy, top and middle would both hold OpB, and a request would log "bbz"
// instead of "bz".
TEST(FileStack, EmptySlotShiftsTheChainUpOneLayer)
{
    constexpr int Slot = FileOp::Slot(FileOp::Flush);
    FileLayer bottom = {};
    bottom.operations[Slot] = OpBottom;
    FileLayer middle = {};
    middle.next = &bottom;
    middle.operations[Slot] = OpB;
    FileLayer top = {};
    top.next = &middle;
    top.operations[Slot] = nullptr;
    top.operations[0] = OpA;  // a filled slot is left as it is

    // For the Flush slot, top takes OpB from middle, middle takes OpBottom from bottom, and
    // bottom, with nothing beneath it, is left null.
    FileStack::FillMissingOps(&top);
    EXPECT_EQ(top.operations[Slot], &OpB);
    EXPECT_EQ(middle.operations[Slot], &OpBottom);
    EXPECT_EQ(bottom.operations[Slot], nullptr);
    EXPECT_EQ(top.operations[0], &OpA);

    // Every operation of the chain still runs once, in stack order.
    g_trail.clear();
    FileRequest request = {};
    // The request ends in middle, which now holds OpBottom, so the emptied slot of bottom is not
    // reached.
    EXPECT_TRUE(RequestOn(&top, FileOp::Flush, &request));
    EXPECT_EQ(std::string(g_trail.begin(), g_trail.end()), "bz");
}

TEST(FileStack, PassDownAtTheBottomFails)
{
    FileLayer alone = Filestack_Null;
    FileRequest request = {};
    request.operation = FileOp::Flush;
    // The layer has no next, so PassDown returns false before it looks at the request; a null
    // layer gives the same answer.
    EXPECT_FALSE(FileStack::PassDown(&alone, &request));
    EXPECT_FALSE(FileStack::PassDown(nullptr, &request));
}

// A stand-in for the streaming layer: every slot passes down, its Read
// slot is the guarded one.
#define VM_P FileStack::PassDown
// The identity is the address of this object. Pushing copies the bytes, so the copy still points
// here, and that is how FindStreamingLayer knows it. The slots are filled by position: GuardedRead
// must stay at the index that FileOp::Slot gives for Read.
const FileLayer StubStreaming = {
    &StubStreaming, nullptr,
    {VM_P, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P,
     VM_P, FileStack::GuardedRead, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P, VM_P}};
#undef VM_P

TEST(FileStack, StreamingLayerIsFoundByIdentityAndGuardsRead)
{
    FileStack::SetStreamingDescription(&StubStreaming);
    // Pushed only if it is not there yet, so repeating the test in one process adds no second
    // copy. The layer stays on the stack for the tests that follow.
    if (!FileStack::FindStreamingLayer()) {
        FileStack::PushLayer(&StubStreaming);
    }
    FileLayer* streaming = FileStack::FindStreamingLayer();
    ASSERT_NE(streaming, nullptr);
    EXPECT_EQ(streaming->identity, &StubStreaming);
    EXPECT_NE(streaming, &StubStreaming);  // a copy, not the description

    TestSupport::ScratchFolder folder("streaming");
    TestSupport::WriteBytes(folder / "f.bin", "0123456789");
    FileHandle* file = nullptr;
    ASSERT_TRUE(File::Open((folder / "f.bin").c_str(), 0x1005, &file));

    char buffer[4] = {};
    FileRequest request = {};
    request.file = file;
    request.buffer = buffer;
    request.count = 4;
    // Position 0: a live link means the record belongs to the layer above.
    uint32_t live = 1;
    file->upperLink = &live;
    // GuardedRead looks at the value behind the link, and non-zero refuses the read. The file
    // position must not move either: the next read still starts at "0123".
    EXPECT_FALSE(RequestOn(streaming, FileOp::Read, &request));
    uint32_t idle = 0;
    file->upperLink = &idle;
    request.count = 4;
    // The link is set but its value is zero, so the read passes down and moves the position from 0
    // to 4.
    EXPECT_TRUE(RequestOn(streaming, FileOp::Read, &request));
    EXPECT_EQ(std::string(buffer, 4), "0123");
    file->upperLink = nullptr;
    request.count = 4;
    // No link at all also passes down, and the read goes on at position 4.
    EXPECT_TRUE(RequestOn(streaming, FileOp::Read, &request));
    EXPECT_EQ(std::string(buffer, 4), "4567");
    File::Close(file);
}

// FindStreamingLayer does not build the stack, so its first answer is null on an unbuilt stack
// too. The layer pushed next carries the identity of the null layer and is not mistaken for the
// streaming one. A child process is used because a pushed layer cannot be taken off singly.
TEST(FileStack, StreamingLayerIsNullUntilPushed)
{
    EXPECT_EXIT(
        {
            static const FileLayer other = Filestack_Null;
            FileStack::SetStreamingDescription(&StubStreaming);
            bool ok = FileStack::FindStreamingLayer() == nullptr;
            FileStack::PushLayer(&other);
            ok = ok && FileStack::FindStreamingLayer() == nullptr;
            FileStack::PushLayer(&StubStreaming);
            ok = ok && FileStack::FindStreamingLayer() == FileStack::Top();
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Shutdown leaves the top null, not back at the bootstrap layer, so later requests fail without a
// new build and without setting an error code. The first GetFileKind matters: it builds the stack,
// so that Shutdown has layers to free. This has to happen in a child process, as the other tests
// could not get their stack back.
TEST(FileStack, ShutdownLeavesEveryEntryPointFailing)
{
    EXPECT_EXIT(
        {
            char windows[MAX_PATH];
            GetWindowsDirectoryA(windows, MAX_PATH);
            bool ok = File::GetFileKind(windows) == FileKind::Directory;
            FileStack::Shutdown();
            Debug::SetErrorCode(0);
            FileHandle* file = nullptr;
            ok = ok && !File::Open(windows, 0x1005, &file) && !file;
            const FileInfo* info = File::GetCachedFileInfo(file);
            ok = ok && info && info->size == -1 && info->kind == 0 && info->attributes == 0 && !info->name;
            // Not rebuilt by a later request.
            ok = ok && File::GetFileKind(windows) == FileKind::Missing && !FileStack::Top();
            ok = ok && Debug::GetErrorCode() == 0;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Searches by identity because earlier tests may have pushed layers on top, so Top() need not be
// the Win32 layer. Null if the stack is shut down or holds no such layer.
FileLayer* Win32LayerOfStack()
{
    for (FileLayer* layer = FileStack::Top(); layer; layer = layer->next)
        if (layer->identity == &Filestack_Win32)
            return layer;
    return nullptr;
}

TEST(FileStack, ExplicitLayerCallsWithARecordOfTheCaller)
{
    TestSupport::ScratchFolder folder("layer");
    std::string path = folder / "l.bin";
    TestSupport::WriteBytes(path, "layered");
    FileLayer* win32 = Win32LayerOfStack();
    ASSERT_NE(win32, nullptr);
    EXPECT_EQ(File::LayerGetFileKind(win32, path.c_str()), FileKind::Regular);
    EXPECT_EQ(File::LayerGetFileKind(win32, (path + "x").c_str()), FileKind::Missing);
    FileInfo info = {};
    EXPECT_TRUE(File::LayerGetFileInfo(win32, path.c_str(), &info));
    EXPECT_EQ(info.size, 7);

    // An upper layer's record: from the allocator, its path set, a link of its own.
    auto* record = static_cast<FileHandle*>(VM_ALLOC_ZERO(sizeof(FileHandle), "record"));
    // The path is an allocation of its own that the record merely points to. LayerClose frees the
    // record but not the path, which stays with the caller.
    char* ownPath = String::DuplicateDefault(path.c_str());
    record->path = ownPath;
    uint32_t chunks = 0;
    record->upperLink = &chunks;
    // Given a record, the open fills it in and returns that same pointer instead of making a new
    // one.
    ASSERT_EQ(File::LayerOpen(win32, path.c_str(), record, 0x1005), record);
    EXPECT_EQ(record->path, ownPath);
    EXPECT_EQ(record->upperLink, &chunks);  // never written by the Win32 layer
    EXPECT_EQ(record->info.size, 7);
    char buffer[8] = {};
    uint32_t count = 3;
    // Three bytes from offset 4 of "layered" are "red".
    EXPECT_TRUE(File::LayerReadAt(win32, record, buffer, &count, 4));
    EXPECT_EQ(std::string(buffer, count), "red");
    EXPECT_TRUE(File::LayerReadAtByValue(win32, record, buffer, 2, 0));
    count = 5;
    EXPECT_FALSE(File::LayerReadAt(win32, record, nullptr, &count, 0));
    EXPECT_EQ(count, 5u);  // not cleared, unlike File::ReadAt
    EXPECT_TRUE(File::LayerClose(win32, record));  // frees the record
    Memory::Free(ownPath, 0, __FILE__, __LINE__, "");

    // A failed open leaves the caller's record untouched.
    FileHandle untouched = {};
    untouched.path = ownPath;
    EXPECT_EQ(File::LayerOpen(win32, (path + "x").c_str(), &untouched, 0x1005), nullptr);
    EXPECT_EQ(untouched.handle, nullptr);

    // Without a layer, each call gives its own failure value: null, false or Missing.
    EXPECT_EQ(File::LayerOpen(nullptr, path.c_str(), nullptr, 0x1005), nullptr);
    EXPECT_FALSE(File::LayerClose(nullptr, nullptr));
    EXPECT_EQ(File::LayerGetFileKind(nullptr, path.c_str()), FileKind::Missing);
    EXPECT_FALSE(File::LayerGetFileInfo(nullptr, path.c_str(), &info));
    EXPECT_FALSE(File::LayerReadAtByValue(nullptr, nullptr, buffer, 1, 0));
}

TEST(FileStack, EntryPointResultsOnlyOnSuccess)
{
    TestSupport::ScratchFolder folder("results");
    std::string path = folder / "r.bin";
    TestSupport::WriteBytes(path, "0123");
    FileHandle* file = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), 0x1003, &file));
    char buffer[8];
    uint32_t count = 8;
    // Eight bytes are asked for and the file has four: a short read still succeeds, and the count
    // tells how much arrived.
    EXPECT_TRUE(File::ReadAt(file, buffer, &count, 0));
    EXPECT_EQ(count, 4u);
    EXPECT_FALSE(File::ReadAtExact(file, buffer, 8, 0));  // short, though the read succeeded
    EXPECT_TRUE(File::ReadAtExact(file, buffer, 4, 0));
    int64_t position = 99;
    // A record with an invalid handle makes the calls below fail, to show what each leaves in its
    // output.
    FileHandle dead = {};
    dead.handle = INVALID_HANDLE_VALUE;
    EXPECT_FALSE(File::GetPosition(&dead, &position));
    EXPECT_EQ(position, 99);
    count = 8;
    // A failed ReadAt clears the count, while the failed WriteAt below leaves the caller's 2 as it
    // was.
    EXPECT_FALSE(File::ReadAt(&dead, buffer, &count, 0));
    EXPECT_EQ(count, 0u);
    count = 2;
    EXPECT_FALSE(File::WriteAt(&dead, "ab", &count, 0));
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(File::Close(file));
}

// ---- Throttle ------------------------------------------------------------------

int64_t g_clock = 0;
int64_t g_serveTime = 0;       // how long the layer beneath takes per read
std::vector<uint32_t> g_sleeps;
int64_t FakeNow() { return g_clock; }
// Moves the fake clock on as a real sleep would. The clock counts nanoseconds, and the cast comes
// before the multiplication because 10,000 ms are 10,000,000,000 ns, more than 32 bits hold.
void FakeSleep(uint32_t milliseconds)
{
    g_sleeps.push_back(milliseconds);
    g_clock += int64_t(milliseconds) * 1000000;
}
// Takes g_serveTime on the fake clock and touches neither file nor buffer, so requests can leave
// both null.
bool InstantRead(FileLayer*, FileRequest*)
{
    g_clock += g_serveTime;
    return true;  // the count asked for is the count done
}

// Puts a copy of the throttle layer over a layer that serves just the two read slots. Clock,
// latency and balance are kept by FileStack, not by the copy, so they are reset before and after
// each test.
struct ThrottleFixture : testing::Test {
    FileLayer below = {};
    FileLayer throttle = Filestack_Throttle;
    void SetUp() override
    {
        below.operations[FileOp::Slot(FileOp::ReadAt)] = InstantRead;
        below.operations[FileOp::Slot(FileOp::Read)] = InstantRead;
        throttle.next = &below;
        g_clock = 0;
        g_serveTime = 0;
        g_sleeps.clear();
        FileStack::SetThrottleClock(FakeNow, FakeSleep);
        FileStack::SetThrottleLatency(0);
        FileStack::ResetThrottleBalance();
    }
    void TearDown() override
    {
        FileStack::SetThrottleClock(nullptr, nullptr);
        FileStack::SetThrottleLatency(0);
        FileStack::ResetThrottleBalance();
    }
    bool Read(uint32_t code, uint32_t bytes)
    {
        FileRequest request = {};
        request.count = bytes;
        return RequestOn(&throttle, code, &request);
    }
    uint64_t Slept() const
    {
        uint64_t total = 0;
        for (uint32_t s : g_sleeps)
            total += s;
        return total;
    }
};

TEST_F(ThrottleFixture, FastMediumTakesNominalTime)
{
    // 568,880 bytes at 56,888 bytes per second: ten seconds, whatever the
    // chunk size, within the 10 ms that may stay owed.
    for (uint32_t chunk : {568880u, 56888u, 4096u}) {
        // The balance and the recorded sleeps of the previous chunk size would otherwise count in
        // this round.
        SetUp();
        // The last chunk is cut to what is left: 4096-byte chunks need 139 reads, the last of 3632
        // bytes.
        for (uint32_t done = 0; done < 568880; done += chunk)
            EXPECT_TRUE(Read(FileOp::ReadAt, std::min(chunk, 568880 - done)));
        int64_t owed = FileStack::GetThrottleBalance();
        EXPECT_GE(owed, 0) << chunk;
        EXPECT_LE(owed, 10000000) << chunk;
        // Sleeps are whole milliseconds, but 4096 bytes cost about 72.001 ms, so the fractions
        // must be carried in the balance. Time slept plus time owed, in nanoseconds, has to make
        // up the ten seconds.
        EXPECT_NEAR(double(Slept()) + double(owed) / 1e6, 10000.0, 1.0) << chunk;
    }
}

TEST_F(ThrottleFixture, SlowReadsBuildCreditOfAtMostOneSecond)
{
    g_serveTime = 3000000000;  // 56,888 bytes in 3 s: two seconds slower than nominal
    EXPECT_TRUE(Read(FileOp::Read, 56888));
    // A negative balance is credit. The read was two seconds late, but only one second,
    // 1,000,000,000 ns, is kept.
    EXPECT_EQ(FileStack::GetThrottleBalance(), -1000000000);
    EXPECT_TRUE(g_sleeps.empty());
    g_serveTime = 0;
    // This read takes no time on the clock and costs one second, which brings the balance from -1
    // s to 0: nothing to sleep. The read after it owes a full second, hence the single sleep of
    // 1000 ms.
    EXPECT_TRUE(Read(FileOp::ReadAt, 56888));  // uses up the credit
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_TRUE(Read(FileOp::ReadAt, 56888));  // now it sleeps again
    EXPECT_EQ(g_sleeps, std::vector<uint32_t>{1000});
}

TEST_F(ThrottleFixture, LatencyIsSleptOnEveryRead)
{
    FileStack::SetThrottleLatency(7);
    // 100 bytes cost under 2 ms at the nominal rate, so a read of one second leaves only the
    // latency to sleep.
    g_serveTime = 1000000000;  // slow enough that nothing is owed
    EXPECT_TRUE(Read(FileOp::ReadAt, 100));
    EXPECT_TRUE(Read(FileOp::Read, 100));
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{7, 7}));
}

TEST_F(ThrottleFixture, OtherSlotsPassDownAndShutdownStops)
{
    FileLayer bare = Filestack_Throttle;
    FileRequest request = {};
    EXPECT_FALSE(RequestOn(&bare, FileOp::ReadAt, &request));  // nothing beneath
    EXPECT_FALSE(RequestOn(&bare, FileOp::Flush, &request));
    // Succeeds with nothing beneath, where a plain PassDown would return false.
    EXPECT_TRUE(RequestOn(&bare, FileOp::Shutdown, &request));
}

// The file is real but the clock is fake and moves only in FakeSleep, so the read seems to take no
// time and 56,888 bytes owe exactly 1000 ms. The inner block ends before std::exit because that
// call does not destroy locals, and the scratch folder would not be cleaned up.
TEST(FileStack, ThrottlePushedOnTheStackTimesRealReads)
{
    EXPECT_EXIT(
        {
            bool ok;
            {
                TestSupport::ScratchFolder folder("throttle");
                std::string path = folder / "t.bin";
                TestSupport::WriteBytes(path, std::string(56888, 'x'));
                g_clock = 0;
                FileStack::SetThrottleClock(FakeNow, FakeSleep);
                FileStack::PushLayer(&Filestack_Throttle);
                FileHandle* file = nullptr;
                std::string buffer(56888, '\0');
                ok = File::Open(path.c_str(), 0x1005, &file) && File::ReadAtExact(file, &buffer[0], 56888, 0) &&
                     buffer == std::string(56888, 'x');
                File::Close(file);
            }
            std::exit(ok && g_sleeps == std::vector<uint32_t>{1000} ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
