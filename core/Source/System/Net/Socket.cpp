/*
 * Wraps Winsock TCP sockets and carries length-prefixed frames over them. SendFrame and
 * ReceiveFrame move a 4-byte length and its data through SendAll and ReceiveAll, which loop until
 * the full count has passed or fail with -1. Outgoing connections are built from Create, Connect
 * and Select, incoming ones from Listen and Accept. The error code, receive mode and stop flag are
 * shared by the whole process, so a change made for one connection affects the others. Initialize
 * has to run before the socket calls.
 */
#include "System/Net/Socket.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "System/Memory/Memory.h"
#include "System/Process/Process.h"
#include "System/Time/Time.h"

namespace Vardmoor {
namespace Socket {

namespace {

// One value for all threads, unlike Winsock's own last error, which is kept per thread: a later
// failure elsewhere replaces it.
constinit std::atomic<uint32_t> g_errorCode{0};
// With 1, ReceiveAll goes through ReceiveTimed; any other value uses its plain loop.
// ConnectWithTimeout sets it as a side effect.
constinit std::atomic<int> g_receiveMode{0};
// While set, a timed receive that still needs bytes returns -1 on whichever socket it runs, so it
// must be cleared before a new connection can receive in mode 1.
constinit std::atomic<bool> g_stop{false};
// All bits set: not decided; 0 once a frame went either way.
constinit std::atomic<uint8_t> g_byteOrder{0xFF};

// How long a timed receive waits for the socket to become readable, and how
// long it lets a peer stall in the middle of the bytes it asked for before
// that counts as a failed attempt.
constexpr int64_t ReceiveWaitMicroseconds = 3000000;
constexpr uint64_t StallMilliseconds = 3000;

void SignalHandler(int signal)
{
    // The state may be corrupt (this also runs for the allocator's fatal
    // abort): no exit routine may run.
    _exit(signal);
}

}  // namespace

void Initialize()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 0), &data) != 0) SetErrorCode(SocketError::Startup);
}

bool Cleanup()
{
    WSACleanup();
    return true;
}

uint32_t GetErrorCode() { return g_errorCode.load(); }
void SetErrorCode(uint32_t code) { g_errorCode.store(code); }
int GetWSAError() { return WSAGetLastError(); }
void SetWSAError(int code) { WSASetLastError(code); }

// Splits the one would-block error by what was being done: a connect under way, or a transfer that
// cannot move bytes yet. Other errors pass through unchanged, so callers can test for the pending
// codes alone.
int MapWouldBlock(int error, int operation)
{
    if (error != SocketError::WouldBlock) return error;
    if (operation == SocketOperation::Connect) return SocketError::ConnectPending;
    if (operation == SocketOperation::Send || operation == SocketOperation::Receive) return SocketError::TransferPending;
    return error;
}

void SetReceiveMode(int mode) { g_receiveMode.store(mode); }
int GetReceiveMode() { return g_receiveMode.load(); }

void RequestStop() { g_stop.store(true); }
void ClearStop() { g_stop.store(false); }
bool IsStopRequested() { return g_stop.load(); }

bool PeerIsSwapped() { return g_byteOrder.load() == 1; }

bool Create(SOCKET* socket)
{
    *socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (*socket == INVALID_SOCKET) {
        SetErrorCode(SocketError::Create);
        return false;
    }
    // Sizes are set only where they differ from BufferSize. A failure here is not reported: the
    // socket still works with the system's sizes.
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        int size = 0;
        int length = sizeof(size);
        if (getsockopt(*socket, SOL_SOCKET, option, reinterpret_cast<char*>(&size), &length) == 0 && size == BufferSize)
            continue;
        size = BufferSize;
        setsockopt(*socket, SOL_SOCKET, option, reinterpret_cast<const char*>(&size), sizeof(size));
    }
    return true;
}

bool SetNonBlocking(SOCKET socket)
{
    u_long on = 1;
    if (ioctlsocket(socket, FIONBIO, &on) == 0) return true;
    SetErrorCode(SocketError::NonBlocking);
    return false;
}

bool SetBlocking(SOCKET socket)
{
    u_long off = 0;
    if (ioctlsocket(socket, FIONBIO, &off) == 0) return true;
    SetErrorCode(SocketError::Blocking);
    return false;
}

// Sets the caller's variable to INVALID_SOCKET, so a second call through the same variable does
// nothing. Copies of the handle held elsewhere are not changed.
bool Close(SOCKET* socket, bool abortive)
{
    if (*socket == INVALID_SOCKET) return true;
    // The calls below can overwrite Winsock's last error; it is put back at the end so that a
    // caller can close first and still read why its operation failed.
    int saved = WSAGetLastError();
    SetBlocking(*socket);
    if (abortive) {
        // Linger on with zero seconds makes closesocket reset the connection and discard unsent
        // data instead of closing it gracefully.
        linger off = {1, 0};
        setsockopt(*socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof(off));
    }
    closesocket(*socket);
    *socket = INVALID_SOCKET;
    WSASetLastError(saved);
    return true;
}

bool Listen(SOCKET* socket, uint16_t port)
{
    if (!Create(socket)) return false;
    BOOL on = TRUE;
    uint32_t failure = 0;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    // The channel is local by design: on every interface it would take
    // unchecked commands from the network.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The chain stops at the first step that fails, and failure keeps that step's code.
    if (setsockopt(*socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on)) != 0)
        failure = SocketError::ReuseAddress;
    else if (!SetNonBlocking(*socket))
        failure = SocketError::NonBlocking;
    else if (bind(*socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        failure = SocketError::Bind;
    else if (listen(*socket, 10) != 0)
        failure = SocketError::Listen;
    if (failure == 0) return true;
    // Close comes before SetErrorCode because it calls SetBlocking, which may store a code of its
    // own.
    Close(socket, false);
    SetErrorCode(failure);
    return false;
}

SOCKET OpenListener(uint16_t port)
{
    SOCKET socket = INVALID_SOCKET;
    return Listen(&socket, port) ? socket : INVALID_SOCKET;
}

// Needed after listening on port 0, where the system picks the number. Returns 0 when the socket
// has no readable local address.
uint16_t GetLocalPort(SOCKET socket)
{
    sockaddr_in address = {};
    int length = sizeof(address);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

bool Accept(SOCKET listening, sockaddr_in* address, SOCKET* socket)
{
    int length = sizeof(*address);
    *socket = accept(listening, reinterpret_cast<sockaddr*>(address), &length);
    return *socket != INVALID_SOCKET;
}

SOCKET AcceptWithAddress(SOCKET listening, char* text)
{
    sockaddr_in address = {};
    SOCKET socket = INVALID_SOCKET;
    if (!Accept(listening, &address, &socket)) return INVALID_SOCKET;
    if (text != nullptr) {
        const char* dotted = inet_ntoa(address.sin_addr);
        size_t length = dotted ? strlen(dotted) : 0;
        if (length > AddressTextLength) length = AddressTextLength;
        if (length) memcpy(text, dotted, length);
        text[length] = 0;
    }
    return socket;
}

// False has two meanings, told apart by the socket: still open means the connect is in progress,
// INVALID_SOCKET means it failed and was closed.
bool StartConnect(const sockaddr_in* address, SOCKET* socket)
{
    if (connect(*socket, reinterpret_cast<const sockaddr*>(address), sizeof(*address)) == 0) return true;
    int error = MapWouldBlock(WSAGetLastError(), SocketOperation::Connect);
    if (error == SocketError::ConnectPending || error == SocketError::WouldBlock) return false;
    Close(socket, false);
    SetErrorCode(SocketError::Connect);
    return false;
}

bool Connect(SOCKET* socket, const sockaddr_in* address, bool blocking)
{
    if (!Create(socket)) return false;
    if (!(blocking ? SetBlocking(*socket) : SetNonBlocking(*socket))) {
        // Saved because closing may replace the code that SetBlocking or SetNonBlocking just
        // stored.
        uint32_t code = GetErrorCode();
        Close(socket, false);
        SetErrorCode(code);
        return false;
    }
    return StartConnect(address, socket);
}

// Tries until one attempt connects or the deadline has passed, pausing 500 ms between attempts so
// that a peer still starting up can be reached. The deadline is checked after an attempt, so at
// least one is made. A host that cannot be resolved fails at once. Mode 0 gives a blocking socket,
// other modes a non-blocking one.
SOCKET ConnectWithTimeout(int mode, const char* host, uint16_t port, int64_t deadlineMicroseconds)
{
    SetReceiveMode(mode);
    sockaddr_in address = {};
    if (!Net::ResolveHostFirst(host, &address)) return INVALID_SOCKET;
    address.sin_family = AF_INET;
    address.sin_port = htons(port);

    uint64_t start = Time::GetTickMicroseconds();
    for (;;) {
        SOCKET socket = INVALID_SOCKET;
        if (Connect(&socket, &address, mode == 0)) return socket;
        if (socket != INVALID_SOCKET) {  // in progress
            SOCKET readList[2] = {socket, INVALID_SOCKET};
            SOCKET writeList[2] = {socket, INVALID_SOCKET};
            if (Select(readList, writeList, deadlineMicroseconds)) {
                // Readiness alone does not prove a connection; SO_ERROR holds the outcome of the
                // pending connect, and 0 means it succeeded.
                int error = 0;
                int length = sizeof(error);
                if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
                    error = WSAGetLastError();
                if (error == 0) return socket;
            }
            Close(&socket, false);
        }
        if ((int64_t)(Time::GetTickMicroseconds() - start) >= deadlineMicroseconds) return INVALID_SOCKET;
        Sleep(500);
    }
}

// Both lists end with INVALID_SOCKET and are rewritten in place to the sockets that are ready, so
// callers must refill them before the next call. With {A, B, INVALID_SOCKET} and only B ready, the
// list becomes {B, INVALID_SOCKET}; after a time-out or error it is empty.
bool Select(SOCKET* readList, SOCKET* writeList, int64_t timeoutMicroseconds)
{
    fd_set readSet, writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    int count = 0;
    auto fill = [&count](SOCKET* list, fd_set* set) {
        if (list == nullptr) return;
        for (int i = 0; list[i] != INVALID_SOCKET && i < MaxSelectSockets; ++i) {
            FD_SET(list[i], set);
            ++count;
        }
    };
    fill(readList, &readSet);
    fill(writeList, &writeSet);
    // Winsock's select fails at once when given no sockets, so the wait is done by sleeping and
    // callers that poll keep their pace.
    if (count == 0) {
        Sleep((DWORD)(timeoutMicroseconds / 1000));
        return false;
    }
    timeval wait;
    // Split into whole seconds and the rest: 500000 gives 0 s and 500000 us, 5000000 gives 5 s and
    // 0 us.
    wait.tv_sec = (long)(timeoutMicroseconds / 1000000);
    wait.tv_usec = (long)(timeoutMicroseconds % 1000000);
    int ready = select(0, readList ? &readSet : nullptr, writeList ? &writeSet : nullptr, nullptr, &wait);
    auto rewrite = [ready](SOCKET* list, fd_set* set) {
        if (list == nullptr) return;
        SOCKET kept[MaxSelectSockets];
        int n = 0;
        for (int i = 0; list[i] != INVALID_SOCKET && i < MaxSelectSockets; ++i)
            if (ready > 0 && FD_ISSET(list[i], set)) kept[n++] = list[i];
        for (int i = 0; i < n; ++i) list[i] = kept[i];
        list[n] = INVALID_SOCKET;
    };
    rewrite(readList, &readSet);
    rewrite(writeList, &writeSet);
    return ready > 0;
}

// Waits up to 500 ms. Also true when the peer has closed, as recv then returns 0 without waiting;
// on a listener it means a connection is ready to accept.
bool IsReadable(SOCKET socket)
{
    SOCKET list[2] = {socket, INVALID_SOCKET};
    return Select(list, nullptr, 500000);
}

int32_t SendAll(const void* data, int32_t length, SOCKET socket)
{
    const char* bytes = static_cast<const char*>(data);
    int32_t sent = 0;
    int wouldBlock = 0;
    while (sent < length) {
        int n = send(socket, bytes + sent, length - sent, 0);
        if (n > 0) {
            sent += n;
            continue;
        }
        int error = MapWouldBlock(WSAGetLastError(), SocketOperation::Send);
        // Would-blocks are counted over the whole call: the third one ends it with -1, even if
        // part of the data has gone out.
        if (error != SocketError::TransferPending || ++wouldBlock >= 3) return -1;
    }
    return length;
}

int32_t ReceiveAll(void* buffer, int32_t length, SOCKET socket)
{
    char* bytes = static_cast<char*>(buffer);
    if (GetReceiveMode() == 1) {
        // The timed receive keeps its own attempts and pauses; once it has
        // given up, retrying would only hang on a stalled or stopped peer.
        return ReceiveTimed(socket, bytes, length, 3) == length ? length : -1;
    }
    int32_t received = 0;
    int attempts = 3;
    while (received < length) {
        int n = recv(socket, bytes + received, length - received, 0);
        if (n > 0) {
            received += n;
            continue;
        }
        // A result of 0 means the peer closed; it maps to error 0, which is not pending, so the
        // call fails without another attempt.
        int error = n == 0 ? 0 : MapWouldBlock(WSAGetLastError(), SocketOperation::Receive);
        if (error != SocketError::TransferPending || --attempts <= 0) return -1;
    }
    return length;
}

// First waits up to 3 s for data, then allows retries + 1 failed attempts in a row, with a 1 s
// pause between them. With 3 retries, a peer that goes silent midway is given up after about 4 x 3
// s of stalling plus 3 x 1 s of pauses, 15 s in all.
int32_t ReceiveTimed(SOCKET socket, void* buffer, int32_t length, int retries)
{
    char* bytes = static_cast<char*>(buffer);
    if (!IsStopRequested()) {
        SOCKET list[2] = {socket, INVALID_SOCKET};
        if (!Select(list, nullptr, ReceiveWaitMicroseconds)) return -1;
    }
    int attempts = retries + 1;
    int32_t received = 0;
    while (received < length) {
        if (IsStopRequested()) return -1;
        int n = recv(socket, bytes + received, length - received, 0);
        uint64_t stallStart = Time::GetTickMilliseconds();
        while (n < 0 && MapWouldBlock(WSAGetLastError(), SocketOperation::Receive) == SocketError::TransferPending) {
            // Checked on each 1 ms poll, so a stop request ends a stalled receive without waiting
            // for the stall limit.
            if (IsStopRequested()) return -1;
            if (Time::GetTickMilliseconds() - stallStart >= StallMilliseconds) break;
            Sleep(1);
            n = recv(socket, bytes + received, length - received, 0);
        }
        if (n > 0) {
            // Progress restores the full number of attempts, so a slow peer that keeps sending is
            // not cut off.
            attempts = retries + 1;
            received += n;
            continue;
        }
        if (--attempts <= 0) return -1;
        Sleep(1000);
    }
    return length;
}

int32_t SendFrame(uint32_t length, SOCKET socket, const void* data)
{
    // Keeps length + 4 within int32_t, the type SendAll takes.
    if (length > (uint32_t)INT32_MAX - 4) return -1;
    // Length and data go out from one copy: the same bytes as two sends,
    // and the peer never sees a length without its data in the same write.
    char* copy = static_cast<char*>(VM_ALLOC(length + 4, ""));
    memcpy(copy, &length, 4);
    if (length) memcpy(copy + 4, data, length);
    g_byteOrder.store(0);
    // A 52-byte header goes out as 56 bytes, but the caller gets 52: the prefix is not counted.
    int32_t sent = SendAll(copy, (int32_t)length + 4, socket);
    VM_FREE(copy);
    return sent < 0 ? -1 : (int32_t)length;
}

// Returns the data length, 0 for an empty frame, or -1. A length above capacity is refused before
// any data is read: with capacity 52, a 53-byte frame gives -1 and leaves the buffer untouched.
// The unread data is still in the stream then, so the next read would not start at a frame
// boundary.
int32_t ReceiveFrame(SOCKET socket, void* buffer, uint32_t capacity)
{
    uint32_t length = 0;
    if (ReceiveAll(&length, 4, socket) != 4) return -1;
    g_byteOrder.store(0);
    // Unsigned on purpose: the peer's length must not pass as negative.
    if (length > capacity || length > (uint32_t)INT32_MAX) return -1;
    if (length == 0) return 0;
    return ReceiveAll(buffer, (int32_t)length, socket) == (int32_t)length ? (int32_t)length : -1;
}

void InstallSignalHandlers()
{
    for (int signal : {SIGTERM, SIGILL, SIGINT, SIGSEGV, SIGABRT, SIGFPE}) std::signal(signal, SignalHandler);
}

// Rounds down to whole milliseconds: 1500 sleeps for 1 ms, and 999 becomes Sleep(0).
void SleepMicroseconds(int64_t microseconds) { Sleep((DWORD)(microseconds / 1000)); }

clock_t Clock() { return clock(); }
clock_t ClockSince(clock_t start) { return clock() - start; }

int CompareAddresses(const void* a, const void* b)
{
    uint32_t left = ntohl(static_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
    uint32_t right = ntohl(static_cast<const sockaddr_in*>(b)->sin_addr.s_addr);
    return left == right ? 0 : (left < right ? -1 : 1);
}

// The upper bound is excluded: 5 and 8 give 5, 6 or 7. An empty or reversed range returns low,
// which also keeps the modulus from being zero.
int RandomInRange(int low, int high)
{
    if (high <= low) return low;
    return low + rand() % (high - low);
}

}  // namespace Socket
}  // namespace Vardmoor

