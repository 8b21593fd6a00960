#include "System/Memory/Memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Vardmoor;

namespace {
bool AllBytes(const void* block, size_t from, size_t to, uint8_t value)
{
    const auto* p = static_cast<const uint8_t*>(block);
    for (size_t i = from; i < to; ++i)
        if (p[i] != value)
            return false;
    return true;
}
}  // namespace

TEST(Memory, ZeroByteBlocksAreDistinctAndSized)
{
    void* a = Memory::Allocate(0, 0, __FILE__, __LINE__, "a");
    void* b = Memory::Allocate(0, 0, __FILE__, __LINE__, "b");
    EXPECT_NE(a, b);
    EXPECT_EQ(Memory::GetSize(a), 0u);
    Memory::Free(a, 0, __FILE__, __LINE__, "");
    Memory::Free(b, 0, __FILE__, __LINE__, "");
    Memory::Free(nullptr, 0, __FILE__, __LINE__, "");
}

TEST(Memory, FillFlags)
{
    struct Case {
        uint32_t flags;
        uint8_t expected;
    } cases[] = {{MemoryFlags::ZeroFill, 0x00},
                 {MemoryFlags::DebugFill, 0xDD},
                 {MemoryFlags::ZeroFill | MemoryFlags::DebugFill, 0x00}};
    for (const Case& c : cases) {
        // Dirty the heap first so a zero fill is not an accident.
        void* dirty = Memory::SimpleAllocate(64);
        std::memset(dirty, 0x5A, 64);
        Memory::SimpleFree(dirty);
        void* block = Memory::Allocate(64, c.flags, __FILE__, __LINE__, "fill");
        EXPECT_TRUE(AllBytes(block, 0, 64, c.expected)) << "flags " << c.flags;
        Memory::SimpleFree(block);
    }
}

TEST(Memory, ReallocateKeepsContentsAndFillsGrowth)
{
    auto* block = static_cast<uint8_t*>(Memory::Allocate(10, 0, __FILE__, __LINE__, "r"));
    for (int i = 0; i < 10; ++i)
        block[i] = uint8_t(i + 1);
    block = static_cast<uint8_t*>(Memory::Reallocate(block, 20, MemoryFlags::ZeroFill, __FILE__, __LINE__, "r"));
    EXPECT_EQ(Memory::GetSize(block), 20u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(block[i], i + 1);
    EXPECT_TRUE(AllBytes(block, 10, 20, 0x00));
    // Shrinking fills nothing.
    block = static_cast<uint8_t*>(Memory::Reallocate(block, 5, MemoryFlags::DebugFill, __FILE__, __LINE__, "r"));
    EXPECT_EQ(Memory::GetSize(block), 5u);
    EXPECT_EQ(block[4], 5);
    Memory::SimpleFree(block);

    void* fresh = Memory::Reallocate(nullptr, 16, MemoryFlags::DebugFill, __FILE__, __LINE__, "r");
    EXPECT_TRUE(AllBytes(fresh, 0, 16, 0xDD));
    Memory::SimpleFree(fresh);
}

namespace {
uint8_t g_seen[32];
bool g_looked;

// Sits beneath the fill layer and copies what reaches it.
bool SpyFree(MemoryLayer* layer, MemoryRequest* request)
{
    std::memcpy(g_seen, request->pointer, sizeof g_seen);
    g_looked = true;
    return MemoryStack::PassDown(layer, request);
}
}  // namespace

TEST(Memory, DebugFreeOverwritesTheBlockBeforeTheHeapGetsIt)
{
    auto* block = static_cast<uint8_t*>(Memory::SimpleAllocate(32));
    std::memset(block, 0x11, 32);
    // A private chain: a copy of the live fill layer, the spy, then the live
    // size-header layer, so the block is really released.
    MemoryLayer* fill = MemoryStack::Top()->next;
    MemoryLayer spy = {nullptr, fill->next, {nullptr, nullptr, SpyFree, nullptr, nullptr}};
    MemoryLayer fillCopy = *fill;
    fillCopy.next = &spy;
    MemoryRequest request{MemoryOperation::Free, 0, block, MemoryFlags::DebugFill, __FILE__, __LINE__, "", -1};
    EXPECT_TRUE(fillCopy.handlers[int(MemoryOperation::Free)](&fillCopy, &request));
    ASSERT_TRUE(g_looked);
    EXPECT_TRUE(AllBytes(g_seen, 0, sizeof g_seen, 0xBB));
}

TEST(Memory, GlobalOperatorsRouteThroughTheStack)
{
    auto* text = new std::string(200, 'x');
    // The string's buffer carries the size header the stack writes.
    EXPECT_GE(Memory::GetSize(text->data()), 200u);
    delete text;
    int* array = new int[7];
    EXPECT_EQ(Memory::GetSize(array), 7 * sizeof(int));
    delete[] array;
}

TEST(Memory, TheTryFormsFailSoftlyWhereTheBlockCannotBeHad)
{
    // 2 GiB never fits beside the program in a 32-bit address space; near
    // 4 GiB the size header would overflow.
    for (uint32_t size : {0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu})
        EXPECT_EQ(Memory::TryAllocate(size, 0, __FILE__, __LINE__, "huge"), nullptr) << size;
    auto* block = static_cast<uint8_t*>(Memory::TryAllocate(8, MemoryFlags::ZeroFill, __FILE__, __LINE__, "t"));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(AllBytes(block, 0, 8, 0x00));
    block[0] = 7;
    EXPECT_EQ(Memory::TryReallocate(block, 0x80000000u, 0, __FILE__, __LINE__, "t"), nullptr);
    EXPECT_EQ(Memory::GetSize(block), 8u);
    EXPECT_EQ(block[0], 7);
    block = static_cast<uint8_t*>(Memory::TryReallocate(block, 16, MemoryFlags::ZeroFill, __FILE__, __LINE__, "t"));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Memory::GetSize(block), 16u);
    EXPECT_EQ(block[0], 7);
    EXPECT_TRUE(AllBytes(block, 8, 16, 0x00));
    Memory::SimpleFree(block);
}

// A block past what the address space holds, or past max_size(): false and
// the container as it was; one that fits grows it as resize does.
TEST(Memory, TryResizeFailsSoftlyAndKeepsTheContainer)
{
    std::vector<uint8_t> bytes = {1, 2, 3};
    std::string text = "abc";
    for (size_t size : {size_t{0x78000000}, size_t{0x80000000}, size_t{0xFFFFFFFF}}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(Memory::TryResize(bytes, size));
        EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_FALSE(Memory::TryResize(text, size));
        EXPECT_EQ(text, "abc");
    }
    ASSERT_TRUE(Memory::TryResize(bytes, 100000));
    EXPECT_EQ(bytes[2], 3);
    EXPECT_TRUE(AllBytes(bytes.data(), 3, bytes.size(), 0x00));
    ASSERT_TRUE(Memory::TryResize(text, 1));
    EXPECT_EQ(text, "a");
}

// The fallible form is this thread's, for that one call: afterwards, and
// on another thread meanwhile, a failed allocation still ends the process.
TEST(MemoryDeath, OnlyTryResizeItselfFailsSoftly)
{
    EXPECT_EXIT(
        {
            std::vector<uint8_t> bytes;
            if (!Memory::TryResize(bytes, 0x78000000))
                bytes.resize(0x78000000);
            std::printf("%d", bytes[1]);
        },
        ::testing::ExitedWithCode(3), "allocation failed");
    EXPECT_EXIT(
        {
            Memory::FallibleNewScope scope;
            std::thread other([] {
                std::vector<uint8_t> big(0x78000000);
                std::printf("%d", big[1]);
            });
            other.join();
        },
        ::testing::ExitedWithCode(3), "allocation failed");
}

TEST(MemoryDeath, FatalFailuresWriteTheirMessageAndAbort)
{
    EXPECT_EXIT(
        {
            Memory::ShutdownStack();
            Memory::Free(reinterpret_cast<void*>(16), 0, __FILE__, __LINE__, "");  // silent
            Memory::Allocate(1, 0, __FILE__, __LINE__, "late");
        },
        ::testing::ExitedWithCode(3), "allocation failed");
    EXPECT_EXIT(Memory::Allocate(0xFFFFFFFCu, 0, __FILE__, __LINE__, "huge"), ::testing::ExitedWithCode(3),
                "malloc cannot allocate a block this big");
}
