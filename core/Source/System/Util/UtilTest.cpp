/*
 * Exercises small resource helpers at their edges: buffers that grow, shrink and move between
 * inline and heap storage, a list threaded through links inside its elements, and guards that run
 * or release something when a scope ends. The steps in a test build on each other, so an
 * expectation depends on the state left by the lines before it. The list tests share an element
 * type and two walkers that read the chain in opposite directions, so a link wrong on either side
 * shows. The guard tests share a call counter, which a test must zero before it counts.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "System/File/File.h"
#include "Vardmoor/Util/ByteBuffer.h"
#include "Vardmoor/Util/InlineBuffer.h"
#include "Vardmoor/Util/List.h"
#include "Vardmoor/Util/ScopedCall.h"

using namespace Vardmoor;

// One buffer goes through growth, an equal size, shrinking, growth again and zero. The two leading
// bytes must survive 4 to 2 to 6; what the four added bytes hold is left unchecked.
TEST(ByteBuffer, Resize) {
    ByteBuffer buffer;
    EXPECT_EQ(buffer.Data(), nullptr);
    buffer.Resize(4);
    std::memcpy(buffer.Data(), "abcd", 4);
    uint8_t* block = buffer.Data();
    buffer.Resize(4);
    EXPECT_EQ(buffer.Data(), block);  // the same size keeps the block
    buffer.Resize(2);
    EXPECT_EQ(std::memcmp(buffer.Data(), "ab", 2), 0);
    buffer.Resize(6);
    EXPECT_EQ(buffer.Size(), 6u);
    EXPECT_EQ(std::memcmp(buffer.Data(), "ab", 2), 0);
    // Size zero gives up the block: Data() is null again, as in a buffer just constructed.
    buffer.Resize(0);
    EXPECT_EQ(buffer.Data(), nullptr);
    EXPECT_EQ(buffer.Size(), 0u);

    ByteBuffer sized(10);
    EXPECT_EQ(sized.Size(), 10u);
    EXPECT_NE(sized.Data(), nullptr);
    sized.Release();
    EXPECT_EQ(sized.Data(), nullptr);
}

// Eight elements fit inline, so 8 and 9 are the two sides of the limit. Both crossings must carry
// the contents along: 100 to 107 go to the heap at 9, and 100 to 102 come back at 3.
TEST(InlineBuffer, IntArrayMovesToTheHeapAndBack) {
    InlineIntArray array;
    array.Resize(8);
    EXPECT_TRUE(array.IsInline());
    for (int i = 0; i < 8; ++i) array[i] = 100 + i;
    array.Resize(9);
    EXPECT_FALSE(array.IsInline());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(array[i], 100 + i);
    array[8] = 108;
    // An equal count keeps the heap block, while 9 to 20 must give a new address, so a pointer
    // from Data() can't be kept across a Resize.
    int32_t* heap = array.Data();
    array.Resize(9);
    EXPECT_EQ(array.Data(), heap);
    array.Resize(20);
    EXPECT_NE(array.Data(), heap);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(array[i], 100 + i);
    array.Resize(3);
    EXPECT_TRUE(array.IsInline());
    EXPECT_EQ(array.Count(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(array[i], 100 + i);
    // Back on the heap first, so that Free has a block to give up on its way to the empty inline
    // state.
    array.Resize(12);
    array.Free();
    EXPECT_TRUE(array.IsInline());
    EXPECT_EQ(array.Count(), 0u);
}

TEST(InlineBuffer, ByteBufferInlineLimit) {
    InlineByteBuffer buffer;
    buffer.Resize(16384);
    EXPECT_TRUE(buffer.IsInline());
    // Marks the last inline byte, to show that the copy to the heap reaches the very end.
    buffer[16383] = 0x7E;
    buffer.Resize(16385);
    EXPECT_FALSE(buffer.IsInline());
    EXPECT_EQ(buffer[16383], 0x7E);
}

TEST(InlineBufferDeathTest, ImpossibleCountIsFatal) {
    // 2^30 elements of 4 bytes are 2^32 bytes: a 32-bit product would wrap
    // to 0 and hand back a block far too small.
    EXPECT_DEATH(
        {
            InlineIntArray array;
            array.Resize(0x40000000u);
        },
        "malloc cannot allocate a block this big");
}

namespace {

// The link sits behind the value, at an offset other than zero, so a list that took a link's
// address for its element's would fail these tests.
struct Node {
    int value;
    ListLink link;
    explicit Node(int v) : value(v) {}
};

std::vector<int> Values(const List& list) {
    std::vector<int> values;
    for (Node* n = list.FirstAs<Node>(); n != nullptr; n = list.NextAs(n)) values.push_back(n->value);
    return values;
}

// Values walked backwards through the previous links, to the head.
std::vector<int> ValuesBackwards(const List& list) {
    // Each value goes in at the front, so the result reads from head to tail and compares directly
    // with that of Values.
    std::vector<int> values;
    Node* last = static_cast<Node*>(list.Last());
    for (ListLink* l = last != nullptr ? &last->link : nullptr; l != nullptr && l->IsLinked();
         l = l->PreviousLink()) {
        Node* n = reinterpret_cast<Node*>(reinterpret_cast<char*>(l) - offsetof(Node, link));
        // Ends the walk when the list doesn't map the node back to this link, or once 11 values
        // are collected, so a broken or circular chain fails the comparison instead of hanging the
        // test.
        if (list.LinkOf(n) != l || values.size() > 10) break;
        values.insert(values.begin(), n->value);
        // Stops before the head's own previous link is followed.
        if (list.First() == n) break;
    }
    return values;
}

}  // namespace

// Without a reference element, After puts the new one first and Before puts it last; with one,
// they place it next to that element. So b alone, d at the end, c after b and a before b give 1 2
// 3 4.
TEST(List, LinkBeforeAfterMoveAndUnlink) {
    List list(offsetof(Node, link));
    Node a(1), b(2), c(3), d(4);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.First(), nullptr);
    List::Link(nullptr, &list, &b, List::After);   // first
    List::Link(nullptr, &list, &d, List::Before);  // last
    List::Link(&b, &list, &c, List::After);
    List::Link(&b, &list, &a, List::Before);
    EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(ValuesBackwards(list), (std::vector<int>{1, 2, 3, 4}));

    // Linking a linked element moves it.
    List::Link(&d, &list, &a, List::After);
    EXPECT_EQ(Values(list), (std::vector<int>{2, 3, 4, 1}));
    EXPECT_EQ(ValuesBackwards(list), (std::vector<int>{2, 3, 4, 1}));

    // Unlinking needs no list: the offset comes from the neighbour.
    c.link.Unlink();
    EXPECT_FALSE(c.link.IsLinked());
    c.link.Unlink();  // not linked: nothing
    EXPECT_EQ(Values(list), (std::vector<int>{2, 4, 1}));
    // The order is 2 4 1 here, so this takes the tail and then the head, and 4 must be left as
    // both first and last.
    a.link.Unlink();  // the last one
    b.link.Unlink();  // the first one
    EXPECT_EQ(Values(list), (std::vector<int>{4}));
    EXPECT_EQ(list.Last(), &d);
    d.link.Unlink();
    EXPECT_TRUE(list.IsEmpty());
}

// Elements leave a list by their own destruction or by Clear, which destroys none of them. The
// nodes are declared after the list, so they are destroyed, and unlinked, while it still exists.
TEST(List, ClearAndElementLifetime) {
    List list(offsetof(Node, link));
    Node a(1), b(2);
    {
        // Linked between a and b, so its destruction has to join its two neighbours.
        Node gone(9);
        List::Link(nullptr, &list, &a, List::Before);
        List::Link(nullptr, &list, &gone, List::Before);
        List::Link(nullptr, &list, &b, List::Before);
    }  // a destroyed element leaves its list
    EXPECT_EQ(Values(list), (std::vector<int>{1, 2}));
    List::Clear(&list);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_FALSE(a.link.IsLinked());
    EXPECT_FALSE(b.link.IsLinked());
}

namespace {
int g_calls = 0;
void Count(void* argument) {
    ++g_calls;
    ++*static_cast<int*>(argument);
}
// Counts before it throws, so a test can see that the call was made although the exception never
// reached it.
void Throw(void*) {
    ++g_calls;
    throw std::runtime_error("close failed");
}
}  // namespace

TEST(ScopedCall, RunsOnceUnlessReleased) {
    int closed = 0;
    g_calls = 0;
    {
        ScopedCall guard(&Count, &closed);
    }
    EXPECT_EQ(closed, 1);
    {
        ScopedCall guard;
        ScopedCall::Bind(&guard, &Count, &closed);
        // The first Run makes the call and spends the guard; the second Run and the end of the
        // scope add nothing, so closed goes from 1 to 2.
        ScopedCall::Run(&guard);
        ScopedCall::Run(&guard);
    }
    EXPECT_EQ(closed, 2);
    {
        ScopedCall guard(&Count, &closed);
        guard.Release();
    }
    EXPECT_EQ(closed, 2);
    {
        ScopedCall unarmed;
    }
    EXPECT_EQ(g_calls, 2);
}

// The inner guard's exception must not leave its scope, so the line after it still runs. The
// logic_error then unwinds past the first guard, whose call brings g_calls to 2 and closed to 1.
TEST(ScopedCall, ThrowingCallEndsTheScopeQuietly) {
    int closed = 0;
    g_calls = 0;
    bool reachedEnd = false;
    try {
        ScopedCall first(&Count, &closed);
        {
            ScopedCall throwing(&Throw, nullptr);
        }
        reachedEnd = true;
        throw std::logic_error("the scope's own error");
    } catch (const std::logic_error& error) {
        // The scope's exception survives the guards.
        EXPECT_STREQ(error.what(), "the scope's own error");
    }
    EXPECT_TRUE(reachedEnd);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(g_calls, 2);
}

// GetHandleInformation fails on a handle that isn't open, which is how closing is observed. The
// first owner gets a duplicate, so the event's own handle is still there for the Detach part.
TEST(ScopedHandle, ClosesValidHandles) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    HANDLE duplicate;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &duplicate, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    {
        ScopedHandle owner(duplicate);
        EXPECT_EQ(owner.Get(), duplicate);
    }
    DWORD flags;
    EXPECT_FALSE(GetHandleInformation(duplicate, &flags));  // closed
    {
        ScopedHandle owner(event);
        EXPECT_EQ(owner.Detach(), event);
    }
    EXPECT_TRUE(GetHandleInformation(event, &flags));  // given up, still open
    CloseValidHandle(INVALID_HANDLE_VALUE);            // nothing to close
    {
        ScopedHandle none(INVALID_HANDLE_VALUE);
    }
    CloseValidHandle(event);
    EXPECT_FALSE(GetHandleInformation(event, &flags));
    // Only the variable changes here; the handle it names was closed above.
    HANDLE handle = event;
    InvalidateHandle(&handle);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
}

namespace {
DWORD WINAPI TakeAndLeave(void* argument) {
    Lock* lock = static_cast<Lock*>(argument);
    lock->Enter();
    lock->Leave();
    return 7;
}
}  // namespace

// A second thread makes the check, because on a lock that its owner may enter again the test's own
// thread would get in either way. A lock still held would show as a wait without end.
TEST(ScopedLock, LeavesTheSection) {
    Lock lock;
    lock.Initialize();
    {
        ScopedLock hold(lock);
    }
    // Another thread can take it now.
    HANDLE thread = CreateThread(nullptr, 0, &TakeAndLeave, &lock, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 7u);
    CloseHandle(thread);
    lock.Destroy();
}

TEST(ScopedCall, BindCloseFileClosesTheFile) {
    wchar_t folder[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
    std::wstring wide = std::wstring(folder) + L"vardmoor_scoped_close.tmp";
    std::string path(wide.begin(), wide.end());  // the temp folder of the test prefix is ASCII
    FileHandle* file = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), FileOpen::Read | FileOpen::Write | FileOpen::Create, &file));
    {
        ScopedCall guard;
        ScopedCall::BindCloseFile(&guard, file);
        // Opened without sharing: nobody else can open it yet.
        HANDLE other = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(other, INVALID_HANDLE_VALUE);
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    }
    // Deleting would fail while the unshared handle was open, so success shows that the guard
    // closed the file.
    EXPECT_TRUE(DeleteFileW(wide.c_str())) << GetLastError();
}
