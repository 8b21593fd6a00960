// Asynchronous HTTP and HTTPS download over WinINet. DownloadURL sends one
// request and a caller-supplied URL::DownloadCallback is asked for the
// request's details and told the answer: status code, Last-Modified and
// Content-Length, each body piece, and one final status.
//
// Threads: the questions about the request are asked on the caller's thread
// inside DownloadURL; OnReceivingResponse runs on a WinINet notification;
// the status code, headers and body go out on a thread started for the
// request (outside the thread library), and OnComplete follows there once
// the answer is over, before the handles are closed (on the notification of
// the connection handle's closing when that thread cannot start). None of
// them after DownloadURL runs on the caller's thread, and OnComplete may
// come before the caller waits.
//
// What a server sends is outside input. Every request has a deadline from a
// minimum rate, so a server that drips its answer (head or body) ends it as
// timed out instead of holding the caller for ever: twice the time-out plus
// the time the bytes take at MinimumRate (the range asked for, else the
// announced length, else what has arrived). A 206 answer to a ranged
// request must carry a Content-Range of the bytes asked for (cut short only
// at the resource's end), or the request fails with no body delivered.
#pragma once
#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdint>

#include "System/Lock/Lock.h"

namespace Vardmoor {
namespace URL {

// First and last byte; both -1: the whole resource (no Range header).
struct DownloadRange {
    int64_t first;
    int64_t last;
};

// UTF-8 texts; a null or empty name: no cookie.
struct DownloadCookie {
    const char* name;
    const char* value;
};

enum DownloadStatus : int32_t {
    DownloadSuccess = 0,           // a 2xx answer delivered to its end (or not wanted)
    DownloadFailed = 1,            // any other WinINet error or status code, or a body cut short
    DownloadTimedOut = 2,          // WinINet 12002, or a body read not done within twice the time-out
    DownloadNotFound = 3,          // 404
    DownloadNotModified = 4,       // 304
    DownloadRefused = 5,           // OnData returned false
    DownloadForbidden = 6,         // 403
    DownloadHostNotResolved = 7,   // WinINet 12007
    DownloadCannotConnect = 8,     // WinINet 12029
    DownloadStopped = 9,           // ShouldStop returned true
    DownloadBadRequest = 10,       // 400
};

// The abstract base of every download callback. It must stay alive until
// OnComplete has returned; the download never releases it.
class DownloadCallback {
public:
    virtual ~DownloadCallback();
    // Text for an If-Modified-Since header, or null.
    virtual const char* GetIfModifiedSince();
    // True: "GET"; false: "HEAD".
    virtual bool WantsBody();
    // The Last-Modified header of a 2xx answer.
    virtual void OnLastModified(const char* text);
    // The Content-Length of a 2xx answer.
    virtual void OnContentLength(int64_t length);
    // The answer starts arriving (once).
    virtual void OnReceivingResponse();
    // The HTTP status code, 0 when it cannot be read.
    virtual void OnStatusCode(uint32_t code);
    // Connect and receive time-out in milliseconds; body reads may take
    // twice this. 60000.
    virtual uint32_t GetTimeout();
    // Both -1 by default.
    virtual void GetRange(DownloadRange* range);
    // Asked after each body piece; true ends the request with status 9.
    virtual bool ShouldStop();
    // A query the download never asks; false.
    virtual bool QueryFlag();
    // A request body; non-null selects "POST".
    virtual const char* GetPostData();
    // The POST body's content type, or null (text/html).
    virtual const char* GetContentType();
    // Name and value null by default.
    virtual void GetCookie(DownloadCookie* cookie);
    // One piece of the body; false refuses it and ends with status 5.
    virtual bool OnData(const void* data, uint32_t length) = 0;
    // The final status, exactly once per request DownloadURL started.
    virtual void OnComplete(DownloadStatus status) = 0;
};

// Bytes per second a request must average once its allowance (twice the
// time-out) is spent.
constexpr uint32_t MinimumRate = 16384;
// Body pieces: each read costs a round of notifications, so large ones.
constexpr uint32_t PieceSize = 0x40000;

struct Request;

// What WinINet hands back with a notification. The handles carry the
// request's own context; every body read carries the read context, so a
// completion tells which operation it ends wherever WinINet reports the
// per-call context.
struct CompletionContext {
    enum Kind : uint8_t { Handles, Read } kind;
    Request* request;
};

// The operation whose REQUEST_COMPLETE the request waits for. A completion
// that does not match what is pending (a late one of the send after it
// returned TRUE, a second one) is ignored.
enum Waiting : uint8_t { WaitingForNothing = 0, WaitingForSend = 1, WaitingForRead = 2 };

// The state of one request, from DownloadURL until OnComplete has returned.
struct Request {
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    // Auto-reset, unnamed, initially unsignalled.
    HANDLE connectionCreated = nullptr;
    HANDLE requestCreated = nullptr;
    HANDLE readCompleted = nullptr;
    HANDLE responseReceived = nullptr;
    HANDLE sendCompleted = nullptr;
    std::atomic<int> stage{0};  // 0 connecting, 1 opening and sending, 2 answer being read
    std::atomic<uint8_t> waiting{WaitingForNothing};
    // The send returned TRUE: WinINet may still report its completion.
    std::atomic<uint8_t> sendCompletionOwed{0};
    // A read's completion came with the read context: from then on one
    // with the request's context cannot be a read's.
    std::atomic<uint8_t> readContextsReported{0};
    CompletionContext handleContext{CompletionContext::Handles, this};
    CompletionContext readContext{CompletionContext::Read, this};
    std::atomic<uint8_t> finished{0};
    std::atomic<uint8_t> responseStarted{0};
    DWORD error = 0;            // WinINet error of the send's completion
    DownloadStatus result = DownloadSuccess;
    DownloadCallback* callback = nullptr;

    // DownloadURL's and the completion's: the state outlives whichever of
    // them ends last.
    volatile long references = 2;
    std::atomic<uint8_t> readerStarted{0};
    bool isGet = false;
    DWORD readError = 0;        // WinINet error of the last pending read
    // OnComplete was called: a request past its deadline completes at once,
    // while WinINet may still hold it until the server stops sending. The
    // lock keeps WinINet's own notices off the callback from then on.
    std::atomic<uint8_t> completed{0};
    Lock callbackLock;
    // The range asked for (both -1: none) and when DownloadURL began.
    DownloadRange range = {-1, -1};
    uint64_t startTick = 0;
    INTERNET_BUFFERSA buffers = {};
    // PieceSize bytes, kept from request to request: fresh pages cost more
    // to fill than the copy itself.
    char* data = nullptr;
};

// The tick by which the request must be done, with `delivered` body bytes in
// and `announced` the Content-Length (-1: none).
uint64_t Deadline(const Request* request, uint32_t timeout, int64_t announced, int64_t delivered);
// Whether a Content-Range header answers the range asked for: "bytes
// FIRST-LAST/TOTAL" with the first byte asked, and the last one asked or
// the resource's last byte before it.
bool ContentRangeAnswers(const char* header, const DownloadRange& asked);

// The process-wide session, opened once: user agent "Vardmoor Web Client",
// the system's proxy settings, asynchronous, with StatusCallback. Null when
// it cannot be opened or the callback cannot be installed.
HINTERNET GetSession();
// Opens the connection to the host (the request as context) and sets its
// connect and receive time-outs to the callback's GetTimeout. False when
// WinINet refuses.
bool Connect(uint16_t port, Request* request, const char* host);
// The context is a CompletionContext of a request, or null.
void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information, DWORD length);
DWORD WINAPI RequestThread(LPVOID request);

}  // namespace URL

// Starts the request for an http or https URL. True when it was sent or is
// being sent: OnComplete follows exactly once, later, on another thread.
// False when it was not started (a URL that cannot be split, host or path
// over 1023 characters, an other scheme, WinINet refusing, a header that
// does not fit): the callback has then only been asked questions.
bool DownloadURL(const char* url, URL::DownloadCallback* callback);

}  // namespace Vardmoor
