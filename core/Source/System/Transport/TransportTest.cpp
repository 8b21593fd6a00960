/*
 * Checks that the transport module is registered and that its shutdown runs an installed handler a
 * single time.
 */
#include "System/Transport/Transport.h"

#include <gtest/gtest.h>

#include "System/Module/Using.h"

using namespace Vardmoor;

namespace {
int g_runs = 0;
void Handler() { ++g_runs; }
}  // namespace

TEST(Transport, RegisteredWithItsShutdownHook) {
    ModuleRecord* record = Using::FindModule("Vardmoor::File::Transport");
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "Vardmoor::File::Transport");
    EXPECT_GE(record->uses, 1);
    EXPECT_EQ(record->dependencyCount, 0);
    EXPECT_EQ(record->shutdown, &Transport::Shutdown);
}

TEST(Transport, ShutdownRunsTheInstalledHandlerOnce) {
    Transport::Shutdown();  // nothing installed: nothing to do
    Transport::SetShutdownHandler(&Handler);
    Transport::Shutdown();
    // Shutdown clears the handler before calling it, so this second call finds none and g_runs
    // stays 1.
    Transport::Shutdown();
    EXPECT_EQ(g_runs, 1);
}
