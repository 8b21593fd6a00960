/*
 * These tests run real downloads against local test servers and compare what the callback was told
 * with what each server is set up to answer. A Recorder plays the callback: it answers the
 * questions from fields set beforehand, logs each call with its thread, and sets an event in
 * OnComplete. Fetch joins the two sides by starting the download and blocking on that event, so a
 * test reads the recorded fields only after the last callback. The final tests need no server:
 * they pass header texts to ContentRangeAnswers and hand-made completions to StatusCallback.
 */
#include "System/Net/URL.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "System/Hash/Hash.h"
#include "System/Lock/Lock.h"
#include "System/Net/NetTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::URL;

namespace {

// Answers as it is set up and records every call: the calls' names with
// the thread they came on, the headers, the body.
class Recorder : public DownloadCallback {
public:
    // Set up before DownloadURL.
    bool wantsBody = true;
    uint32_t timeout = 10000;
    DownloadRange range = {-1, -1};
    // Only the pointer is kept, so the text must live at least until DownloadURL has returned.
    const char* since = nullptr;
    DownloadCookie cookie = {nullptr, nullptr};
    // OnData counts a piece before it compares, so 0 matches no piece and means no refusal.
    int refuseAtPiece = 0;  // OnData returns false on this piece (1 = first)
    // 0 turns the stop off. Otherwise the answer stays true from that piece on.
    int stopAtPiece = 0;    // ShouldStop returns true after this piece

    // Recorded.
    std::vector<std::string> calls;
    // Runs parallel to calls: threads[i] is the thread that made calls[i].
    std::vector<DWORD> threads;
    std::string body;
    int pieces = 0;
    // Starts at a value no test expects, so a check of the code fails if OnStatusCode never came.
    uint32_t statusCode = 12345;
    int64_t contentLength = -1;
    std::string lastModified;
    // Atomic because OnReceivingResponse runs on a WinINet notification, not on the request's own
    // thread.
    std::atomic<int> receiving{0};
    std::atomic<int> completions{0};
    // A plain field, like body and statusCode: it is written before OnComplete sets the event and
    // read after Wait has seen it, which orders the two threads.
    DownloadStatus status = DownloadFailed;

    // Manual-reset, so the event stays set after the first Wait and a later one returns at once.
    Recorder() : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { InitializeCriticalSection(&lock_); }
    ~Recorder() override
    {
        CloseHandle(done_);
        DeleteCriticalSection(&lock_);
    }
    // At most 60 s.
    bool Wait() { return WaitForSingleObject(done_, 60000) == WAIT_OBJECT_0; }
    // Reads calls without the lock, so use it only once Wait has succeeded and no more callbacks
    // can add to the list.
    bool Called(const char* name)
    {
        for (const std::string& call : calls)
            if (call == name) return true;
        return false;
    }
    // The index of the first call of that name, or -1.
    int Index(const char* name)
    {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i] == name) return (int)i;
        return -1;
    }

    // In these overrides the comma operator logs the call first and then yields the value on its
    // right as the answer.
    const char* GetIfModifiedSince() override { return Note("GetIfModifiedSince"), since; }
    bool WantsBody() override { return Note("WantsBody"), wantsBody; }
    void OnLastModified(const char* text) override { Note("OnLastModified"), lastModified = text; }
    void OnContentLength(int64_t length) override { Note("OnContentLength"), contentLength = length; }
    void OnReceivingResponse() override { Note("OnReceivingResponse"), ++receiving; }
    void OnStatusCode(uint32_t code) override { Note("OnStatusCode"), statusCode = code; }
    uint32_t GetTimeout() override { return Note("GetTimeout"), timeout; }
    void GetRange(DownloadRange* out) override { Note("GetRange"), *out = range; }
    bool ShouldStop() override { return Note("ShouldStop"), stopAtPiece && pieces >= stopAtPiece; }
    const char* GetPostData() override { return Note("GetPostData"), nullptr; }
    void GetCookie(DownloadCookie* out) override { Note("GetCookie"), *out = cookie; }
    // The piece is counted and stored before it is judged, so a refused piece still shows in
    // pieces and body. With refuseAtPiece 1 the first call leaves pieces at 1 and returns false.
    bool OnData(const void* data, uint32_t length) override
    {
        Note("OnData");
        ++pieces;
        body.append(static_cast<const char*>(data), length);
        return pieces != refuseAtPiece;
    }
    void OnComplete(DownloadStatus final) override
    {
        Note("OnComplete");
        status = final;
        ++completions;
        // Must stay the last step: once the event is set, the waiting test may read the fields and
        // delete the recorder.
        SetEvent(done_);
    }

private:
    // Calls can come from the caller's thread, a notification and the request's thread. Both
    // vectors grow under one lock, so their indexes keep matching.
    void Note(const char* name)
    {
        EnterCriticalSection(&lock_);
        calls.push_back(name);
        threads.push_back(GetCurrentThreadId());
        LeaveCriticalSection(&lock_);
    }
    HANDLE done_;
    CRITICAL_SECTION lock_;
};

// Downloads into the recorder and waits for OnComplete. A recorder that
// never completes is left alive on purpose: the download may still use it.
bool Fetch(const std::string& url, Recorder* recorder)
{
    // After a false no OnComplete follows, so waiting would only use up the 60 seconds.
    if (!DownloadURL(url.c_str(), recorder)) {
        ADD_FAILURE() << "DownloadURL refused " << url;
        return false;
    }
    if (!recorder->Wait()) {
        ADD_FAILURE() << "no OnComplete for " << url;
        return false;
    }
    return true;
}

// Gives 32 lower-case hex digits, the form the stored digest is compared in.
std::string MD5Hex(const std::string& bytes)
{
    uint8_t digest[16];
    MD5::Hash(bytes.data(), (uint32_t)bytes.size(), digest);
    char text[33];
    // Each call writes two digits and a terminator, hence the size 3. The next pair overwrites
    // that terminator, and the last one lands in text[32]. A byte of 10 becomes "0a".
    for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// The lines of an echoed request head.
std::vector<std::string> Lines(const std::string& head)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // Cuts at each CRLF and leaves out any text after the last one. "a\r\nb\r\n\r\n" gives "a",
    // "b" and an empty line: start moves from 0 to 3, 6 and 8, where no further CRLF is found.
    for (size_t end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2) lines.push_back(head.substr(start, end - start));
    return lines;
}

// Compares whole lines, so a header run together with its neighbour does not count as present.
bool HasLine(const std::vector<std::string>& lines, const std::string& line)
{
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

// One download started on a thread of its own.
struct Job {
    Recorder recorder;
    std::string url;
    // Written by the job's thread and read only after that thread has been waited for.
    bool started = false;
};

DWORD WINAPI StartJob(void* argument)
{
    auto* job = static_cast<Job*>(argument);
    // Asking for the session here lets several threads reach its first opening together when no
    // earlier test has opened it.
    job->started = GetSession() != nullptr && DownloadURL(job->url.c_str(), &job->recorder);
    return 0;
}

}  // namespace

TEST(URLTest, LighttpdDeliversAMultiMegabyteBodyWholeInOrder)
{
    Recorder* r = new Recorder;
    ASSERT_TRUE(Fetch(NetTest::Base("lighttpd") + "/big.bin", r));
    EXPECT_EQ(r->status, DownloadSuccess);
    EXPECT_EQ(r->statusCode, 200u);
    // 5 << 20 is 5242880 bytes, twenty times PieceSize, so the body cannot arrive in a single read
    // and the order of the pieces matters.
    EXPECT_EQ(r->contentLength, 5 << 20);
    EXPECT_EQ(r->body.size(), 5u << 20);
    // The digest covers content and order, which the size alone would not. The stored text may end
    // in a line break, so that is trimmed first.
    EXPECT_EQ(MD5Hex(r->body), TestSupport::TrimLineEnds(TestSupport::ReadData("big.md5")));
    EXPECT_FALSE(r->lastModified.empty());
    EXPECT_EQ(r->receiving.load(), 1);
    EXPECT_EQ(r->completions.load(), 1);

    // The questions on the caller's thread, in order; the answer's calls on
    // another thread; OnComplete last.
    std::vector<std::string> asked(r->calls.begin(), r->calls.begin() + 7);
    // The list is exact in order and count, with GetPostData asked twice. A question added to or
    // moved within DownloadURL has to be changed here and in the 7 used below.
    EXPECT_EQ(asked, (std::vector<std::string>{"GetTimeout", "GetPostData", "WantsBody", "GetPostData",
                                               "GetIfModifiedSince", "GetRange", "GetCookie"}));
    for (size_t i = 0; i < r->calls.size(); ++i) {
        if (i < 7)
            EXPECT_EQ(r->threads[i], GetCurrentThreadId()) << r->calls[i];
        else
            EXPECT_NE(r->threads[i], GetCurrentThreadId()) << r->calls[i];
    }
    // The three comparisons chain: status code, then Last-Modified, then Content-Length, then the
    // first body piece. OnReceivingResponse is left out, as it comes from a notification.
    EXPECT_LT(r->Index("OnStatusCode"), r->Index("OnLastModified"));
    EXPECT_LT(r->Index("OnLastModified"), r->Index("OnContentLength"));
    EXPECT_LT(r->Index("OnContentLength"), r->Index("OnData"));
    EXPECT_EQ(r->calls.back(), "OnComplete");
    delete r;
}

TEST(URLTest, RangeGivesTheBytesDdGives)
{
    Recorder* r = new Recorder;
    // Both ends are included, so this asks for 100 bytes, from offset 100 to offset 199.
    r->range = {100, 199};
    ASSERT_TRUE(Fetch(NetTest::Base("lighttpd") + "/big.bin", r));
    EXPECT_EQ(r->status, DownloadSuccess);
    EXPECT_EQ(r->statusCode, 206u);
    EXPECT_EQ(r->body, TestSupport::ReadData("range.bin"));
    delete r;
}

TEST(URLTest, HeadRequestReportsTheHeadersWithoutABody)
{
    Recorder* r = new Recorder;
    // Selects HEAD. The length must still be reported, although no OnData follows.
    r->wantsBody = false;
    ASSERT_TRUE(Fetch(NetTest::Base("lighttpd") + "/big.bin", r));
    EXPECT_EQ(r->status, DownloadSuccess);
    EXPECT_EQ(r->statusCode, 200u);
    EXPECT_EQ(r->contentLength, 5 << 20);
    EXPECT_FALSE(r->lastModified.empty());
    EXPECT_FALSE(r->Called("OnData"));

    // Not modified since then: 4, and no body.
    std::string stamp = r->lastModified;
    // The stamp was copied out above because lastModified goes away with this recorder.
    delete r;
    r = new Recorder;
    // wantsBody is back at its default of true here, so this is a GET and the missing body is due
    // to the 304 answer, not to a HEAD request.
    r->since = stamp.c_str();
    ASSERT_TRUE(Fetch(NetTest::Base("lighttpd") + "/big.bin", r));
    EXPECT_EQ(r->status, DownloadNotModified);
    EXPECT_EQ(r->statusCode, 304u);
    EXPECT_FALSE(r->Called("OnData"));
    EXPECT_FALSE(r->Called("OnContentLength"));
    delete r;
}

TEST(URLTest, StatusCodesMapToTheirDownloadStatus)
{
    struct Case {
        const char* peer;
        const char* path;
        uint32_t code;
        DownloadStatus status;
        // One flag serves two checks: whether OnData came and whether OnContentLength came. The
        // 204 row expects neither and still counts as a success.
        bool body;
    } cases[] = {
        {"lighttpd", "/small.txt", 200, DownloadSuccess, true},
        {"lighttpd", "/missing.txt", 404, DownloadNotFound, false},
        {"lighttpd", "/secret.bin", 403, DownloadForbidden, false},
        {"http", "/status/400", 400, DownloadBadRequest, false},
        {"http", "/status/500", 500, DownloadFailed, false},
        {"http", "/status/418", 418, DownloadFailed, false},
        {"http", "/status/204", 204, DownloadSuccess, false},
    };
    for (const Case& c : cases) {
        Recorder* r = new Recorder;
        ASSERT_TRUE(Fetch(NetTest::Base(c.peer) + c.path, r));
        EXPECT_EQ(r->statusCode, c.code) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->Called("OnData"), c.body) << c.path;
        // Headers are reported for 2xx answers only.
        EXPECT_EQ(r->Called("OnContentLength"), c.body) << c.path;
        if (c.body) {
            EXPECT_EQ(r->body, "small text\n");
        }
        delete r;
    }
}

TEST(URLTest, BodiesThatStallOrStopShortEndAsTimedOutOrFailed)
{
    struct Case {
        const char* path;
        // A body read may take twice this value, so 1000 allows 2000 ms of silence before the
        // request ends as timed out.
        uint32_t timeout;
        DownloadStatus status;
        // Counts what OnData received even when the request fails: a body cut at 100 of 1000 bytes
        // hands over those 100 before the failing status.
        size_t bodySize;
    } cases[] = {
        {"/stall/5", 1000, DownloadTimedOut, 0},      // silent for more than twice the time-out
        {"/stall/0.5", 2000, DownloadSuccess, 100},   // a pause within it: the body goes on
        {"/short", 10000, DownloadFailed, 100},       // closed at 100 of 1000 bytes
        {"/huge", 10000, DownloadFailed, 100},        // closed at 100 of 5000000000 bytes
        {"/trickle", 10000, DownloadSuccess, 60000},  // many pending reads
    };
    for (const Case& c : cases) {
        Recorder* r = new Recorder;
        r->timeout = c.timeout;
        ASSERT_TRUE(Fetch(NetTest::Base("http") + c.path, r));
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->body.size(), c.bodySize) << c.path;
        delete r;
    }
    // A length beyond 32 bits reaches the callback whole.
    Recorder* r = new Recorder;
    ASSERT_TRUE(Fetch(NetTest::Base("http") + "/huge", r));
    // Cut to 32 bits, this length would read 705032704.
    EXPECT_EQ(r->contentLength, 5000000000LL);
    delete r;

    r = new Recorder;
    ASSERT_TRUE(Fetch(NetTest::Base("http") + "/trickle", r));
    std::string expected;
    // Ten runs of 6000 equal letters, A to J, make the 60000 bytes. A lost, doubled or swapped
    // piece changes the text, not just its size.
    for (int i = 0; i < 10; ++i) expected += std::string(6000, (char)('A' + i));
    EXPECT_EQ(r->body, expected);
    EXPECT_TRUE(r->Called("GetTimeout"));
    delete r;
}

TEST(URLTest, RefusedDataAndStopRequestsEndTheBody)
{
    struct Case {
        // Both count pieces from 1, and 0 switches that ending off.
        int refuseAt, stopAt;
        DownloadStatus status;
        int pieces;
    } cases[] = {
        {1, 0, DownloadRefused, 1},
        {1, 1, DownloadStopped, 1},  // the stop after the same piece wins
        {0, 2, DownloadStopped, 2},
    };
    for (const Case& c : cases) {
        Recorder* r = new Recorder;
        r->refuseAtPiece = c.refuseAt;
        r->stopAtPiece = c.stopAt;
        ASSERT_TRUE(Fetch(NetTest::Base("lighttpd") + "/big.bin", r));
        // In the row {1, 1} OnData returns false for piece 1, and ShouldStop, asked after it,
        // returns true since 1 >= 1. The expected DownloadStopped shows that a refusal does not
        // skip that question and that its answer replaces the refusal.
        EXPECT_EQ(r->status, c.status) << c.refuseAt << " " << c.stopAt;
        // The exact count proves that no further piece is delivered after the ending, although the
        // body is long enough for at least twenty.
        EXPECT_EQ(r->pieces, c.pieces) << c.refuseAt << " " << c.stopAt;
        EXPECT_EQ(r->completions.load(), 1);
        delete r;
    }
}

// Each extra header must arrive as a line of its own.
TEST(URLTest, RequestHeadersArriveAsTheirOwnLines)
{
    Recorder* r = new Recorder;
    r->range = {100, 199};
    r->since = "Sat, 01 Jan 2000 00:00:00 GMT";
    r->cookie = {"flavour", "oat"};
    // The body of this answer is the request head as the server received it, so the checks see
    // what was really sent.
    ASSERT_TRUE(Fetch(NetTest::Base("http") + "/first/echo", r));
    ASSERT_EQ(r->status, DownloadSuccess);
    std::vector<std::string> lines = Lines(r->body);
    // Must be an ASSERT: lines[0] below needs at least one element.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "GET /first/echo HTTP/1.1");
    EXPECT_TRUE(HasLine(lines, "Range: bytes=100-199")) << r->body;
    EXPECT_TRUE(HasLine(lines, "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT")) << r->body;
    EXPECT_TRUE(HasLine(lines, "User-Agent: Vardmoor Web Client")) << r->body;
    EXPECT_TRUE(HasLine(lines, "Cookie: flavour=oat")) << r->body;
    delete r;

    // A cookie without a value is not set; no range, no date.
    r = new Recorder;
    r->cookie = {"other", nullptr};
    // No cookie line at all is accepted below, so the cookie sent with /first/echo must not turn
    // up on this path either.
    ASSERT_TRUE(Fetch(NetTest::Base("http") + "/second/echo", r));
    lines = Lines(r->body);
    for (const std::string& line : lines) {
        // A find result of 0 means the line starts with that name. The word further inside a line,
        // or absent, passes.
        EXPECT_NE(line.find("Cookie"), 0u) << line;
        EXPECT_NE(line.find("Range"), 0u) << line;
        EXPECT_NE(line.find("If-Modified-Since"), 0u) << line;
    }
    delete r;
}

TEST(URLTest, HostsThatCannotBeReachedEndWithTheirStatus)
{
    // A label of 64 characters fails in the resolver itself, so no query
    // leaves the machine.
    std::string unresolvable = "http://" + std::string(64, 'a') + ".invalid/x";
    struct Case {
        std::string url;
        DownloadStatus status;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(NetTest::Port("closed")) + "/x", DownloadCannotConnect},
        {unresolvable, DownloadHostNotResolved},
        // No certificate is ever waived: a self-signed server is refused.
        {"https://127.0.0.1:" + std::to_string(NetTest::Port("https")) + "/status/200", DownloadFailed},
    };
    for (const Case& c : cases) {
        Recorder* r = new Recorder;
        // DownloadURL still returns true for these hosts: the connection is tried later, so the
        // failure arrives through OnComplete and not as a refusal.
        ASSERT_TRUE(Fetch(c.url, r));
        EXPECT_EQ(r->status, c.status) << c.url;
        EXPECT_FALSE(r->Called("OnData")) << c.url;
        EXPECT_EQ(r->completions.load(), 1);
        delete r;
    }
}

TEST(URLTest, RequestsThatCannotStartAreRefusedWithoutACompletion)
{
    std::string base = NetTest::Base("http");
    // 1100 characters also go into the host and path cases below, beyond the 1023 that DownloadURL
    // accepts for either.
    std::string longSince(1100, 'x');
    struct Case {
        std::string url;
        const char* since;
    } cases[] = {
        {"not a url", nullptr},
        {"ftp://127.0.0.1/file", nullptr},
        {"http://" + std::string(1100, 'h') + "/x", nullptr},
        {base + "/" + std::string(1100, 'p'), nullptr},
        {base + "/echo", longSince.c_str()},  // a header that does not fit
    };
    for (const Case& c : cases) {
        // Can live on the stack, unlike the recorders of the other tests: a request that was not
        // started makes no later calls.
        Recorder r;
        r.since = c.since;
        EXPECT_FALSE(DownloadURL(c.url.c_str(), &r)) << c.url.substr(0, 40);
        // rfind with position 0 tests for a prefix. Calls named Get... and WantsBody are the
        // questions, so any On... call fails here.
        for (const std::string& call : r.calls)
            EXPECT_TRUE(call.rfind("Get", 0) == 0 || call == "WantsBody") << call;
        EXPECT_EQ(r.completions.load(), 0);
    }
    EXPECT_FALSE(DownloadURL(nullptr, nullptr));
}

TEST(URLTest, ConcurrentRequestsShareTheSession)
{
    constexpr int Count = 8;
    Job jobs[Count];
    HANDLE threads[Count];
    for (Job& job : jobs) job.url = NetTest::Base("lighttpd") + "/small.txt";
    for (int i = 0; i < Count; ++i)
        threads[i] = CreateThread(nullptr, 0, StartJob, &jobs[i], 0, nullptr);
    // These threads end when DownloadURL returns, not when the downloads do, so each recorder is
    // waited for separately below.
    ASSERT_EQ(WaitForMultipleObjects(Count, threads, TRUE, 60000), WAIT_OBJECT_0);
    for (HANDLE thread : threads) CloseHandle(thread);
    for (Job& job : jobs) {
        ASSERT_TRUE(job.started);
        ASSERT_TRUE(job.recorder.Wait());
        EXPECT_EQ(job.recorder.status, DownloadSuccess);
        EXPECT_EQ(job.recorder.body, "small text\n");
    }
    // Both calls must give the same handle, as the session is opened once and then shared.
    EXPECT_EQ(GetSession(), GetSession());
}

TEST(URLTest, ContentRangeMustNameTheBytesAskedFor)
{
    // With 100-199 asked, a last byte of 149 is accepted only when the total is 150, since 149 is
    // then the resource's last byte. With a total of 5000 that byte would be 4999, and with "*"
    // the end is unknown, so both are rejected. The twenty-digit last byte does not fit in 64 bits
    // and must fail instead of wrapping round.
    struct Case {
        const char* header;
        bool answers;
    } cases[] = {
        {"bytes 100-199/5000", true},
        {"bytes 100-199/*", true},
        {"bytes 100-149/150", true},    // cut at the resource's end
        {"bytes 100-149/5000", false},  // cut anywhere else
        {"bytes 100-149/*", false},
        {"bytes 101-200/5000", false},
        {"bytes 100-200/5000", false},
        {"bytes 100-99/5000", false},
        {"bytes */5000", false},
        {"items 100-199/5000", false},
        {"bytes 100-199/5000 x", false},
        {"bytes 100-199", false},
        {"bytes 100-99999999999999999999/5000", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ContentRangeAnswers(c.header, {100, 199}), c.answers) << c.header;
}

// Completions are told apart by what the request waits for and by the
// context they come with. Wine never reports a send's completion after its
// TRUE return, so these drive the notification seam directly.
TEST(URLTest, CompletionsThatDoNotMatchThePendingOperationAreIgnored)
{
    // Plays WinINet's part: reports a successful REQUEST_COMPLETE with the chosen context in the
    // form StatusCallback receives it.
    auto complete = [](Request& request, CompletionContext* from) {
        INTERNET_ASYNC_RESULT result = {TRUE, 0};
        StatusCallback(nullptr, (DWORD_PTR)from, INTERNET_STATUS_REQUEST_COMPLETE, &result, sizeof result);
    };
    // Polls without waiting. A poll that finds the signal also uses it up, so the next step starts
    // with the event unsignalled.
    auto signalled = [](Request& request) { return Event::TimedWait(0, &request.readCompleted); };
    // The steps of a case run on one Request, so what an earlier completion changed, such as an
    // owed send or a reported read context, still holds for the next.
    struct Step {
        Waiting waiting;   // what is pending when the completion comes
        bool owed;         // the send had returned TRUE
        bool fromRead;     // the completion carries the read context
        // Expected twice over: the read event is signalled and waiting falls back to
        // WaitingForNothing.
        bool endsRead;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"a late send completion between reads", {{WaitingForNothing, true, false, false}}},
        {"a late send completion while the first read waits, then the read's",
         {{WaitingForRead, true, false, false}, {WaitingForRead, false, true, true}}},
        {"a late send completion, then the read's where reads come on the request's context",
         {{WaitingForRead, true, false, false}, {WaitingForRead, false, false, true}}},
        {"once reads report their context, the request's is never a read's",
         {{WaitingForRead, false, true, true}, {WaitingForRead, false, false, false}}},
        {"a second completion of the same read", {{WaitingForRead, false, true, true}, {WaitingForNothing, false, true, false}}},
        {"a read context while nothing waits", {{WaitingForNothing, false, true, false}}},
    };
    // In the third case both completions carry the request's context. The first is charged to the
    // owed send and leaves the read pending. The second finds nothing owed and no read context
    // reported so far, so it ends the read. In the fourth case a read context was seen first, and
    // the same kind of completion is ignored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto held = std::make_unique<Request>();  // too large for the stack
        Request& request = *held;
        Event::Create(&request.readCompleted);
        // Sets up by hand a request whose answer is being read and whose reader counts as started.
        // Nothing is sent and no handle is opened.
        request.stage.store(2);
        request.readerStarted.store(1);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            request.waiting.store(step.waiting);
            // The flag is only ever set here. Clearing it is left to StatusCallback and checked
            // after the last step.
            if (step.owed)
                request.sendCompletionOwed.store(1);
            complete(request, step.fromRead ? &request.readContext : &request.handleContext);
            EXPECT_EQ(signalled(request), step.endsRead);
            // An ignored completion must leave waiting as it was, or the real completion that
            // follows would no longer match and the reader would go on waiting.
            EXPECT_EQ(request.waiting.load(), step.endsRead ? WaitingForNothing : step.waiting);
        }
        EXPECT_EQ(request.sendCompletionOwed.load(), 0) << "an owed completion is taken once";
        Event::Close(&request.readCompleted);
    }

    // The send's own completion tells the reader and records its error; the
    // read context never completes a send.
    auto held = std::make_unique<Request>();
    Request& request = *held;
    Event::Create(&request.readCompleted);
    Event::Create(&request.sendCompleted);
    // Stage 1 with a send pending, the state in which the two completions below arrive.
    request.stage.store(1);
    request.readerStarted.store(1);
    request.waiting.store(WaitingForSend);
    // This completion reports success, but with the wrong context for a send, so the send must
    // stay pending.
    complete(request, &request.readContext);
    EXPECT_EQ(request.waiting.load(), WaitingForSend);
    INTERNET_ASYNC_RESULT failed = {FALSE, ERROR_INTERNET_CANNOT_CONNECT};
    StatusCallback(nullptr, (DWORD_PTR)&request.handleContext, INTERNET_STATUS_REQUEST_COMPLETE, &failed, sizeof failed);
    EXPECT_EQ(request.waiting.load(), WaitingForNothing);
    EXPECT_EQ(request.error, DWORD(ERROR_INTERNET_CANNOT_CONNECT));
    // Only sendCompleted may be signalled. A signal on readCompleted would make the first body
    // read look finished before it began.
    EXPECT_FALSE(signalled(request));
    EXPECT_TRUE(Event::TimedWait(0, &request.sendCompleted));
    Event::Close(&request.readCompleted);
    Event::Close(&request.sendCompleted);
}
