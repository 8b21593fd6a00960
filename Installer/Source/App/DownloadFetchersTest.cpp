// The fetchers against lighttpd and the misbehaving server of TestPeers.py.
#include "App/DownloadFetchers.h"

#include <windows.h>

#include <psapi.h>

#include <gtest/gtest.h>

#include <string>

#include "App/AppTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;

namespace {

// A file that is never there before its fetch.
std::string Fresh(TestSupport::ScratchFolder& folder, const char* name)
{
    std::string path = folder / name;
    DeleteFileW(TestSupport::Wide(path).c_str());
    return path;
}

// The most memory the process has touched. Wine's peak commit can fall, so
// the peak working set (the host's high-water mark) is what grows with a text.
SIZE_T PeakMemory()
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PeakWorkingSetSize;
}

// Until the requests that outlived their waits have let their fetchers go.
bool AllFetchersFreed()
{
    return TestSupport::WaitUntil([] { return Krell::Fetcher::CountLive() == 0; });
}

}  // namespace

// The waits here are long: what counts is the status, never the time.
TEST(DownloadFetchers, WhatCountsAsAResult)
{
    ASSERT_TRUE(TestSupport::WriteBytes(AppTest::WwwPath("key.txt"), "the key\r\n"));
    TestSupport::ScratchFolder folder("Fetchers");
    struct Case {
        const char* name;
        std::string url;
        bool file;  // a file fetch (at most 1 MiB), else a text fetch
        bool fetched;
        std::string text;  // the text, or what the file holds
        int fileMade;      // 1 made, 0 not, -1 either (as its first piece came in time or not)
        uint32_t deadline = 60000;  // of a file fetch
    };
    const Case cases[] = {
        {"200", AppTest::ServedURL("key.txt"), false, true, "the key\r\n", false},
        {"200 into a file", AppTest::ServedURL("key.txt"), true, true, "the key\r\n", true},
        {"a 204 with a body", AppTest::PeerURL("/nocontent"), false, true, "", false},
        {"404", AppTest::ServedURL("missing.txt"), false, false, "", false},
        {"404 into a file: no file", AppTest::ServedURL("missing.txt"), true, false, "", false},
        {"a body shorter than its length", AppTest::PeerURL("/short"), false, false, "", false},
        {"an endless body", AppTest::PeerURL("/endless"), false, false, "", false},
        {"an endless body into a file stops at its limit", AppTest::PeerURL("/endless"), true, false, "", true},
        {"a drip past the deadline", AppTest::PeerURL("/drip"), true, false, "", -1, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "stale";
        bool fetched = false;
        std::string path = Fresh(folder, "fetched.bin");
        SIZE_T peak = PeakMemory();
        if (c.file)
            fetched = FetchURLFile(c.url, path, {1 << 20, c.deadline});
        else
            fetched = FetchURLText(c.url, 30000, &text);
        EXPECT_EQ(fetched, c.fetched);
        if (c.file) {
            if (c.fileMade >= 0) {
                EXPECT_EQ(TestSupport::Exists(path), c.fileMade == 1);
            }
            if (c.fetched) {
                EXPECT_EQ(TestSupport::ReadBytes(path), c.text);
            }
        } else {
            EXPECT_EQ(text, c.text);
        }
        // Refused at 64 KiB, not grown until memory runs out.
        if (std::string(c.name) == "an endless body") {
            EXPECT_LT(PeakMemory(), peak + (SIZE_T(16) << 20));
        }
    }

    // The endless body into a file again: refused at the byte limit (not
    // stopped by the deadline), with no more than the limit written.
    const std::string endless = Fresh(folder, "endless.bin");
    constexpr uint64_t Limit = 1 << 20;
    auto* file = new Krell::FileFetcher(AppTest::PeerURL("/endless"), endless, 300000, Limit, 120000);
    EXPECT_EQ(file->Fetch(120000), URL::DownloadRefused);
    const uint64_t written = file->GetWritten();
    file->Release();
    EXPECT_GT(written, 0u);
    EXPECT_LE(written, Limit);
    EXPECT_EQ(TestSupport::LinuxFileSize(endless), (long long)written);

    // A host that does not resolve ends the request itself, long before the
    // caller's wait.
    auto* fetcher = new Krell::TextFetcher("http://vardmoor.invalid/key.txt", 5000);
    int status = fetcher->Fetch(120000);
    fetcher->Release();
    EXPECT_NE(status, Krell::FetchResult::WaitEnded);
    EXPECT_NE(status, URL::DownloadSuccess);
    EXPECT_TRUE(AllFetchersFreed());
}

// An answer that comes after the caller stopped waiting reaches a fetcher
// that the request still holds; the caller gets nothing. Run under Wine's
// heap checks as test_App_heap too.
TEST(DownloadFetchers, LateAnswerAfterTheWaitGivesNothing)
{
    for (int run = 0; run < 50; ++run) {
        std::string text = "stale";
        EXPECT_FALSE(FetchURLText(AppTest::PeerURL("/stall/0.6"), 300, &text)) << run;
        EXPECT_EQ(text, "") << run;
    }
    EXPECT_TRUE(AllFetchersFreed());
}

TEST(DownloadFetchers, LateAnswerAtTheRealWait)
{
    std::string text = "stale";
    EXPECT_FALSE(FetchURLText(AppTest::PeerURL("/stall/6"), 5000, &text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(AllFetchersFreed());
}
