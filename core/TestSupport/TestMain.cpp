// The main of every test program.
//
// gtest gives each thread that first uses its per-thread state (a
// SCOPED_TRACE, a failed assertion) a thread of its own that watches it end.
// When that happens in the last test, the watcher may still be starting as
// the process ends, so a test program waits for its threads to start before
// it ends (see Thread::WaitForStartingThreads).
#include <gtest/gtest.h>

#include "System/Thread/Thread.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    Vardmoor::Thread::WaitForStartingThreads(10000);
    return result;
}
