#include "System/Module/Using.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace Vardmoor;

namespace {
std::string g_order;
void ShutA() { g_order += "A"; }
void ShutB() { g_order += "B"; }
void ShutC() { g_order += "C"; }
}  // namespace

TEST(Using, UsersShutDownBeforeWhatTheyUse)
{
    g_order.clear();
    Using::Acquire("Test::A");
    Using::SetShutdown("Test::A", ShutA);
    Using::Acquire("Test::B");
    Using::SetShutdown("Test::B", ShutB);
    Using::AddDependency("Test::B", "Test::A");
    Using::AddDependency("Test::B", "Test::A");  // the second changes nothing
    EXPECT_EQ(Using::FindModule("Test::B")->dependencyCount, 1);
    EXPECT_EQ(Using::FindModule("Test::A")->uses, 2);

    Using::Release("Test::A");
    EXPECT_EQ(g_order, "");
    Using::Release("Test::B");
    EXPECT_EQ(g_order, "BA");
    EXPECT_EQ(Using::FindModule("Test::A")->shutdown, nullptr);
}

TEST(Using, OverReleasedModuleShutsDownOnce)
{
    g_order.clear();
    Using::Acquire("Test::C");
    Using::SetShutdown("Test::C", ShutC);
    Using::Release("Test::C");
    Using::Release("Test::C");
    EXPECT_EQ(g_order, "C");
}

TEST(Using, ScopedUseHoldsTheModule)
{
    g_order.clear();
    {
        Using::ScopedUse use("Test::D");
        Using::SetShutdown("Test::D", ShutA);
        EXPECT_EQ(Using::FindModule("Test::D")->uses, 1);
    }
    EXPECT_EQ(g_order, "A");
}

TEST(Using, NameHash)
{
    EXPECT_EQ(Using::HashName(""), 16777619u);
    // Lookup is by hash alone: the system's modules must hash apart.
    const char* names[] = {"Vardmoor::Memory", "Vardmoor::Debug", "Vardmoor::File",
                           "Vardmoor::File::Transport", "Vardmoor::Log", "Vardmoor::Thread",
                           "Vardmoor::ThreadLocalStorage", "Vardmoor::Using::GlobalUse",
                           "Vardmoor::Zorvak", "Conditions", "SymbolTable"};
    std::set<uint32_t> hashes;
    for (const char* name : names) {
        uint32_t h = Using::HashName(name);
        EXPECT_NE(h, 0u);
        hashes.insert(h);
    }
    EXPECT_EQ(hashes.size(), 11u);
}

TEST(Using, GlobalUseIsRegisteredOverTheFileStackAndTheAllocator)
{
    // Registered at static initialisation, with its use for the process's life.
    ModuleRecord* record = Using::FindModule("Vardmoor::Using::GlobalUse");
    EXPECT_GE(record->uses, 1);
    // An empty callback, not none: its shutdown is what lets go of the modules it holds.
    EXPECT_NE(record->shutdown, nullptr);
    std::set<int16_t> used;
    for (ModuleLink* link = record->dependencies; link; link = link->next)
        used.insert(link->index);
    EXPECT_EQ(used, (std::set<int16_t>{Using::FindModule("Vardmoor::File")->index,
                                       Using::FindModule("Vardmoor::Memory")->index}));
    EXPECT_EQ(record->dependencyCount, 2);
}

TEST(UsingDeathTest, NamesBeyondThePoolAreAnOverflowNotAPointerPastIt)
{
    // Far fewer records than the table holds, but more name bytes than the pool.
    EXPECT_DEATH(
        {
            for (char c = 'a'; c <= 'h'; ++c)
                Using::Acquire((std::string("Test::Long::") + std::string(200, c)).c_str());
        },
        "Module registry is full");
}
