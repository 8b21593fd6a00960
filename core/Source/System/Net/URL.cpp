#include "System/Net/URL.h"

#include <winsock2.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <cstring>

#include "System/Lock/Lock.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace Vardmoor {
namespace URL {

// ---- Base behaviour of the callback ----------------------------------------------

DownloadCallback::~DownloadCallback() = default;
const char* DownloadCallback::GetIfModifiedSince() { return nullptr; }
bool DownloadCallback::WantsBody() { return true; }
void DownloadCallback::OnLastModified(const char*) {}
void DownloadCallback::OnContentLength(int64_t) {}
void DownloadCallback::OnReceivingResponse() {}
void DownloadCallback::OnStatusCode(uint32_t) {}
uint32_t DownloadCallback::GetTimeout() { return 60000; }
void DownloadCallback::GetRange(DownloadRange* range) { range->first = range->last = -1; }
bool DownloadCallback::ShouldStop() { return false; }
bool DownloadCallback::QueryFlag() { return false; }
const char* DownloadCallback::GetPostData() { return nullptr; }
const char* DownloadCallback::GetContentType() { return nullptr; }
void DownloadCallback::GetCookie(DownloadCookie* cookie) { cookie->name = cookie->value = nullptr; }

namespace {

constexpr size_t TextSize = 1024;  // host, path, header pieces and headers: 1023 characters
constexpr DWORD RequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_UI;

constinit OnceFlag g_sessionOnce;
constinit std::atomic<HINTERNET> g_session{nullptr};

// Piece buffers of finished requests, for the next ones.
constexpr int KeptPieces = 4;
constinit OnceFlag g_piecesOnce;
Lock g_piecesLock;
char* g_pieces[KeptPieces] = {};

char* TakePieceBuffer()
{
    RunOnce(g_piecesOnce, [](void*) { g_piecesLock.Initialize(); }, nullptr);
    {
        LockHolder hold(g_piecesLock);
        for (char*& kept : g_pieces)
            if (kept)
                return std::exchange(kept, nullptr);
    }
    return new char[PieceSize];
}

void GiveBackPieceBuffer(char* buffer)
{
    {
        LockHolder hold(g_piecesLock);
        for (char*& kept : g_pieces)
            if (!kept) {
                kept = buffer;
                return;
            }
    }
    delete[] buffer;
}

Request* NewRequest(DownloadCallback* callback)
{
    auto* request = new Request;
    request->data = TakePieceBuffer();
    Event::Create(&request->connectionCreated);
    Event::Create(&request->requestCreated);
    Event::Create(&request->readCompleted);
    Event::Create(&request->responseReceived);
    Event::Create(&request->sendCompleted);
    request->callbackLock.Initialize();
    request->callback = callback;
    request->startTick = Time::GetTickMilliseconds();
    return request;
}

void Release(Request* request)
{
    if (Atomic::Decrement(&request->references) != 0) return;
    Event::Close(&request->connectionCreated);
    Event::Close(&request->requestCreated);
    Event::Close(&request->readCompleted);
    Event::Close(&request->responseReceived);
    Event::Close(&request->sendCompleted);
    request->callbackLock.Destroy();
    GiveBackPieceBuffer(request->data);
    delete request;
}

// OnComplete, once: from the connection's closing notice, or earlier for a
// request that timed out.
void Complete(Request* request)
{
    LockHolder hold(request->callbackLock);
    if (!request->completed.exchange(1))
        request->callback->OnComplete(request->result);
}

// For a request that will never be completed: back to stage 0, so that the
// closing notice only sets the finished flag, then wait for it.
void Abandon(Request* request)
{
    request->stage.store(0);
    if (request->request) InternetCloseHandle(request->request);
    InternetCloseHandle(request->connection);
    while (!request->finished.load()) Sleep(1);
    Release(request);
    Release(request);
}

DownloadStatus StatusOfError(DWORD error)
{
    switch (error) {
    case ERROR_INTERNET_TIMEOUT:
    case WSAETIMEDOUT:  // how Wine's WinINet reports its receive time-out
        return DownloadTimedOut;
    case ERROR_INTERNET_NAME_NOT_RESOLVED: return DownloadHostNotResolved;
    case ERROR_INTERNET_CANNOT_CONNECT: return DownloadCannotConnect;
    default: return DownloadFailed;
    }
}

DownloadStatus StatusOfCode(DWORD code)
{
    if (code >= 200 && code <= 299) return DownloadSuccess;
    switch (code) {
    case 304: return DownloadNotModified;
    case 400: return DownloadBadRequest;
    case 403: return DownloadForbidden;
    case 404: return DownloadNotFound;
    default: return DownloadFailed;
    }
}

// The whole header must be decimal digits within 64 bits.
bool ParseLength(const char* text, int64_t* length)
{
    if (*text == 0) return false;
    int64_t value = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
        int digit = *text - '0';
        if (value > (INT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *length = value;
    return true;
}

// The piece whole, or false: a cut header would say something else.
bool AppendHeader(char* headers, const char* format, ...)
{
    char piece[TextSize];
    va_list arguments;
    va_start(arguments, format);
    int written = String::FormatV(piece, sizeof(piece), format, arguments);
    va_end(arguments);
    if (written <= 0 || (size_t)written >= sizeof(piece) - 1) return false;
    size_t used = String::Length(headers);
    if (used + (size_t)written >= TextSize) return false;
    memcpy(headers + used, piece, (size_t)written + 1);
    return true;
}

void OpenSession(void*)
{
    HINTERNET session = InternetOpenA("Vardmoor Web Client", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, INTERNET_FLAG_ASYNC);
    if (session == nullptr) return;
    if (InternetSetStatusCallbackA(session, StatusCallback) == INTERNET_INVALID_STATUS_CALLBACK) {
        InternetCloseHandle(session);
        return;
    }
    g_session.store(session);
}

// Readers are kept from request to request: under Wine a new thread
// costs a few milliseconds before it runs, about what a whole request on
// the loopback takes.
constinit OnceFlag g_readersOnce;
ThreadPool::Pool g_readers;

void ReadJob(void* request) { RequestThread(request); }

// Once the send is under way: the reader waits for its completion itself,
// so that a head that never ends still meets the deadline.
void StartReading(Request* request)
{
    if (request->readerStarted.exchange(1)) return;
    request->stage.store(2);
    RunOnce(g_readersOnce, [](void*) { ThreadPool::Initialize(&g_readers); }, nullptr);
    if (ThreadPool::Run(&g_readers, request, ReadJob))
        return;
    // No reader: end the request here; the closing notice completes it.
    request->result = DownloadFailed;
    HINTERNET handle = request->request, connection = request->connection;
    InternetCloseHandle(handle);
    InternetCloseHandle(connection);
}

// Milliseconds left until the deadline, 0 once it has passed.
uint32_t Remaining(uint64_t deadline)
{
    uint64_t now = Time::GetTickMilliseconds();
    if (now >= deadline)
        return 0;
    uint64_t left = deadline - now;
    return left >= INFINITE ? INFINITE - 1 : uint32_t(left);
}

// Reads a 2xx answer's headers and body into the callback.
void ReadAnswer(Request* request)
{
    DownloadCallback* callback = request->callback;
    char text[256];
    DWORD size = sizeof(text);
    if (HttpQueryInfoA(request->request, HTTP_QUERY_LAST_MODIFIED, text, &size, nullptr)) callback->OnLastModified(text);
    int64_t length = -1;
    size = sizeof(text);
    if (HttpQueryInfoA(request->request, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr) && ParseLength(text, &length))
        callback->OnContentLength(length);
    else
        length = -1;
    if (!callback->WantsBody()) {
        request->finished.store(1);
        return;
    }

    int64_t delivered = 0;
    // Past the deadline with bytes still owed: timed out.
    auto late = [&] {
        if ((length >= 0 && delivered >= length) || Remaining(Deadline(request, callback->GetTimeout(), length, delivered)) > 0)
            return false;
        request->result = DownloadTimedOut;
        request->finished.store(1);
        return true;
    };
    while (!request->finished.load()) {
        INTERNET_BUFFERSA& buffers = request->buffers;  // in the request: a late completion writes there
        buffers = {};
        buffers.dwStructSize = sizeof(buffers);
        buffers.lpvBuffer = request->data;
        buffers.dwBufferLength = PieceSize;
        request->readError = 0;
        request->waiting.store(WaitingForRead);
        if (InternetReadFileExA(request->request, &buffers, IRF_ASYNC, (DWORD_PTR)&request->readContext)) {
            // Served at once: no completion belongs to this read. One taken
            // for it meanwhile was someone else's; its signal goes.
            if (request->waiting.exchange(WaitingForNothing) != WaitingForRead)
                Event::TimedWait(0, &request->readCompleted);
        } else {
            if (GetLastError() != ERROR_IO_PENDING) {
                request->waiting.store(WaitingForNothing);
                request->result = DownloadFailed;
                break;
            }
            // Only a pending read has a completion to wait for: a read served
            // from WinINet's own buffer gets no notice at all.
            uint32_t timeout = callback->GetTimeout();
            uint32_t wait = timeout > UINT32_MAX / 2 - 1 ? INFINITE - 1 : timeout * 2;
            wait = std::min(wait, Remaining(Deadline(request, timeout, length, delivered)));
            if (!Event::TimedWait(wait, &request->readCompleted)) {
                request->waiting.store(WaitingForNothing);
                request->result = DownloadTimedOut;
                request->finished.store(1);
                break;
            }
            if (request->readError != 0) {
                request->result = StatusOfError(request->readError) == DownloadTimedOut ? DownloadTimedOut : DownloadFailed;
                break;
            }
        }
        DWORD count = buffers.dwBufferLength;
        if (count == 0) {
            request->finished.store(1);
            break;
        }
        delivered += count;
        if (!callback->OnData(request->data, count)) {
            request->result = DownloadRefused;
            request->finished.store(1);
        }
        if (callback->ShouldStop()) {
            request->result = DownloadStopped;
            request->finished.store(1);
        }
        if (!request->finished.load() && late())
            break;
    }
    // A connection closed early also ends with a 0-byte read.
    if (request->result == DownloadSuccess && request->isGet && length >= 0 && delivered < length)
        request->result = DownloadFailed;
}

// The send's completion, by the deadline; false (the request timed out)
// when the head does not come in time.
bool WaitForSend(Request* request)
{
    uint64_t deadline = Deadline(request, request->callback->GetTimeout(), -1, 0);
    if (Event::TimedWait(Remaining(deadline), &request->sendCompleted))
        return true;
    uint8_t seen = WaitingForSend;
    if (request->waiting.compare_exchange_strong(seen, WaitingForNothing))
        return false;
    // The completion took it meanwhile: its signal is on its way.
    Event::Wait(&request->sendCompleted);
    return true;
}

bool RangeAsked(const DownloadRange& range) { return !(range.first == -1 && range.last == -1); }

// A 206 answer to a ranged request: its Content-Range must be the bytes asked for.
bool RangeAnswered(Request* request)
{
    char text[256];
    DWORD size = sizeof(text);
    return HttpQueryInfoA(request->request, HTTP_QUERY_CONTENT_RANGE, text, &size, nullptr) &&
           ContentRangeAnswers(text, request->range);
}

// Decimal digits up to the first other character; false for none or more than 63 bits.
bool ParseNumber(const char*& text, int64_t* value)
{
    if (*text < '0' || *text > '9')
        return false;
    int64_t result = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        int digit = *text - '0';
        if (result > (INT64_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

}  // namespace

uint64_t Deadline(const Request* request, uint32_t timeout, int64_t announced, int64_t delivered)
{
    int64_t bytes = RangeAsked(request->range) ? request->range.last - request->range.first + 1 : announced;
    bytes = std::max<int64_t>(std::max<int64_t>(bytes, delivered), 0);
    return request->startTick + 2 * uint64_t(timeout) + uint64_t(bytes) * 1000 / MinimumRate;
}

bool ContentRangeAnswers(const char* header, const DownloadRange& asked)
{
    const char* p = header;
    while (*p == ' ')
        ++p;
    if (!String::EqualNNoCase(p, "bytes", 5))
        return false;
    p += 5;
    while (*p == ' ')
        ++p;
    int64_t first = 0, last = 0, total = -1;
    if (!ParseNumber(p, &first) || *p++ != '-' || !ParseNumber(p, &last) || *p++ != '/')
        return false;
    if (*p == '*')
        ++p;
    else if (!ParseNumber(p, &total))
        return false;
    if (*p != 0 || first != asked.first || last < first)
        return false;
    return last == asked.last || (last < asked.last && total >= 0 && last == total - 1);
}

HINTERNET GetSession()
{
    RunOnce(g_sessionOnce, OpenSession, nullptr);
    return g_session.load();
}

bool Connect(uint16_t port, Request* request, const char* host)
{
    HINTERNET connection = InternetConnectA(request->session, host, port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0,
                                            (DWORD_PTR)&request->handleContext);
    if (connection == nullptr) {
        if (GetLastError() != ERROR_IO_PENDING) return false;
        Event::Wait(&request->connectionCreated);
    } else {
        request->connection = connection;
    }
    DWORD timeout = request->callback->GetTimeout();
    InternetSetOptionA(request->connection, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof(timeout));
    InternetSetOptionA(request->connection, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof(timeout));
    return true;
}

namespace {

bool TakeWaiting(Request* request, Waiting expected)
{
    uint8_t seen = expected;
    return request->waiting.compare_exchange_strong(seen, WaitingForNothing);
}

// Whether a REQUEST_COMPLETE ends the pending read. One with the read
// context does when a read waits. One with the request's context does only
// where WinINet reports reads that way, and not while the send's own late
// completion may still be on its way.
bool EndsPendingRead(Request* request, bool fromRead)
{
    if (fromRead) {
        request->readContextsReported.store(1);
        return TakeWaiting(request, WaitingForRead);
    }
    if (request->readContextsReported.load() || request->sendCompletionOwed.exchange(0))
        return false;
    return TakeWaiting(request, WaitingForRead);
}

}  // namespace

void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information, DWORD length)
{
    auto* from = reinterpret_cast<CompletionContext*>(context);
    if (from == nullptr) return;
    Request* request = from->request;
    auto* async = static_cast<INTERNET_ASYNC_RESULT*>(information);
    if (request->stage.load() == 0) {
        if (status == INTERNET_STATUS_HANDLE_CREATED && async) {
            request->connection = reinterpret_cast<HINTERNET>(async->dwResult);
            Event::Set(&request->connectionCreated);
        } else if (status == INTERNET_STATUS_HANDLE_CLOSING && handle == request->connection) {
            request->finished.store(1);
        }
        return;
    }
    switch (status) {
    case INTERNET_STATUS_RECEIVING_RESPONSE: {
        LockHolder hold(request->callbackLock);
        if (!request->completed.load() && !request->responseStarted.exchange(1))
            request->callback->OnReceivingResponse();
        break;
    }
    case INTERNET_STATUS_RESPONSE_RECEIVED:
        // Only a wake-up: the body ends with a 0-byte read, since WinINet
        // may still hold data of its own when the network says no more.
        Event::Set(&request->responseReceived);
        break;
    case INTERNET_STATUS_HANDLE_CREATED:
        if (async) {
            request->request = reinterpret_cast<HINTERNET>(async->dwResult);
            Event::Set(&request->requestCreated);
        }
        break;
    case INTERNET_STATUS_REQUEST_COMPLETE: {
        DWORD error = async && !async->dwResult ? async->dwError : 0;
        bool fromRead = from->kind == CompletionContext::Read;
        if (!fromRead && TakeWaiting(request, WaitingForSend)) {
            request->error = error;
            Event::Set(&request->sendCompleted);
        } else if (EndsPendingRead(request, fromRead)) {
            request->readError = error;
            Event::Set(&request->readCompleted);
        }
        break;
    }
    case INTERNET_STATUS_HANDLE_CLOSING:
        if (handle != request->connection) break;
        Event::Set(&request->responseReceived);
        Event::Set(&request->readCompleted);
        Complete(request);
        Release(request);
        break;
    default:
        break;
    }
}

DWORD WINAPI RequestThread(LPVOID argument)
{
    auto* request = static_cast<Request*>(argument);
    if (!WaitForSend(request)) {
        request->result = DownloadTimedOut;
    } else if (request->error != 0) {
        request->result = StatusOfError(request->error);
    } else {
        DWORD code = 0;
        DWORD size = sizeof(code);
        if (!HttpQueryInfoA(request->request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &size, nullptr)) code = 0;
        request->callback->OnStatusCode(code);
        request->result = StatusOfCode(code);
        if (code == 206 && RangeAsked(request->range) && !RangeAnswered(request))
            request->result = DownloadFailed;
        if (request->result == DownloadSuccess) ReadAnswer(request);
    }
    // The request handle first, so nothing of it is left once the
    // connection's closing notice has released the state.
    HINTERNET handle = request->request, connection = request->connection;
    // Complete now, not at the closing notice: it comes only once WinINet is
    // done with the connection, which for a request that timed out may be
    // when the server stops sending, and otherwise only costs the caller.
    Complete(request);
    InternetCloseHandle(handle);
    InternetCloseHandle(connection);
    return 0;
}

}  // namespace URL

bool DownloadURL(const char* url, URL::DownloadCallback* callback)
{
    using namespace URL;
    if (url == nullptr || callback == nullptr) return false;
    char host[TextSize];
    char path[TextSize];
    URL_COMPONENTSA parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof(host);
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof(path);
    if (!InternetCrackUrlA(url, 0, 0, &parts)) return false;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return false;
    if (host[0] == 0) return false;

    Request* request = NewRequest(callback);
    request->session = GetSession();
    if (request->session == nullptr || !URL::Connect(parts.nPort, request, host)) {
        Release(request);
        Release(request);
        return false;
    }

    const char* body = callback->GetPostData();
    const char* verb = body ? "POST" : (callback->WantsBody() ? "GET" : "HEAD");
    request->isGet = verb[0] == 'G';
    request->stage.store(1);
    DWORD flags = RequestFlags | (parts.nScheme == INTERNET_SCHEME_HTTPS ? INTERNET_FLAG_SECURE : 0);
    HINTERNET handle = HttpOpenRequestA(request->connection, verb, path, nullptr, nullptr, nullptr, flags,
                                        (DWORD_PTR)&request->handleContext);
    if (handle == nullptr) {
        if (GetLastError() != ERROR_IO_PENDING) {
            Abandon(request);
            return false;
        }
        Event::Wait(&request->requestCreated);
    } else {
        request->request = handle;
    }

    char headers[TextSize] = {};
    bool fits = true;
    body = callback->GetPostData();
    if (body) {
        const char* type = callback->GetContentType();
        fits = type ? AppendHeader(headers, "Content-Type: %s\n\n", callback->GetContentType())
                    : AppendHeader(headers, "Content-Type: text/html\n\n");
        fits = fits && AppendHeader(headers, "Content-Length: %d\n", (int)String::Length(body));
    }
    const char* since = callback->GetIfModifiedSince();
    if (fits && since) fits = AppendHeader(headers, "If-Modified-Since: %s\n", since);
    DownloadRange range = {-1, -1};
    callback->GetRange(&range);
    request->range = range;
    if (fits && RangeAsked(range))
        fits = AppendHeader(headers, "Range: bytes=%lld-%lld\n", (long long)range.first, (long long)range.last);
    DownloadCookie cookie = {nullptr, nullptr};
    callback->GetCookie(&cookie);
    if (!fits) {
        Abandon(request);
        return false;
    }
    if (cookie.name && cookie.name[0] && cookie.value)
        InternetSetCookieW(WideString(url), WideString(cookie.name), WideString(cookie.value));

    request->waiting.store(WaitingForSend);
    BOOL sent = HttpSendRequestA(request->request, headers[0] ? headers : nullptr, headers[0] ? (DWORD)-1 : 0, (LPVOID)body, body ? (DWORD)String::Length(body) : 0);
    if (sent) {
        // Done already, yet its completion may still be reported: owed
        // first, so that it can never pass for the first read's.
        request->sendCompletionOwed.store(1);
        if (TakeWaiting(request, WaitingForSend))
            Event::Set(&request->sendCompleted);
        else
            request->sendCompletionOwed.store(0);  // what came was the send's own
    } else if (GetLastError() != ERROR_IO_PENDING) {
        request->waiting.store(WaitingForNothing);
        Abandon(request);
        return false;
    }
    StartReading(request);
    Release(request);
    return true;
}

}  // namespace Vardmoor
