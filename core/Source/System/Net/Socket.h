// A thin layer over Winsock 2 for IPv4 TCP: start and stop, create, listen,
// connect with a deadline, wait for readiness, send and receive whole
// buffers, and length-prefixed frames (a 4-byte length in the sender's own
// little-endian order, then that many bytes).
//
// Failures return false, -1 or INVALID_SOCKET and, where noted, leave a code
// in one process-wide socket error word; the thread's Winsock error is left as
// Winsock set it. The error word, the receive mode, the stop flag and the
// byte-order state are process-wide and unprotected: the last writer wins.
// Sends on one socket must come from one thread at a time, and so must
// receives.
#pragma once
#include <winsock2.h>
#include <cstdint>
#include <ctime>

namespace Vardmoor {

namespace SocketError {
constexpr uint32_t Create = 8000;
constexpr uint32_t NonBlocking = 8001;
constexpr uint32_t Blocking = 8002;
constexpr uint32_t ReuseAddress = 8005;
constexpr uint32_t Bind = 8007;
constexpr uint32_t Listen = 8008;
constexpr uint32_t Connect = 8009;
constexpr uint32_t Startup = 8010;

constexpr int WouldBlock = 10035;       // WSAEWOULDBLOCK
constexpr int ConnectPending = 9000;    // MapWouldBlock of a connect
constexpr int TransferPending = 9001;   // MapWouldBlock of a send or receive
}  // namespace SocketError

namespace SocketOperation {
constexpr int Connect = 7000;
constexpr int Send = 7001;
constexpr int Receive = 7002;
}  // namespace SocketOperation

namespace Socket {
// Size both socket buffers are set to.
constexpr int BufferSize = 16384;
// Peer address texts hold at most this many characters.
constexpr int AddressTextLength = 49;
// Sockets of one Select list that are considered.
constexpr int MaxSelectSockets = 64;

// WSAStartup for version 2.0; on failure the error word becomes 8010.
void Initialize();
// WSACleanup; true.
bool Cleanup();

uint32_t GetErrorCode();
void SetErrorCode(uint32_t code);
int GetWSAError();
void SetWSAError(int code);
// WSAEWOULDBLOCK becomes 9000 for a connect and 9001 for a send or receive;
// every other error is returned unchanged.
int MapWouldBlock(int error, int operation);

// 0: blocking sockets with plain receives; 1: non-blocking sockets with
// timed receives.
void SetReceiveMode(int mode);
int GetReceiveMode();

// Once set, timed receives and the loops above them give up at once. The
// channel's stop sets it. ClearStop is for a process that goes on using
// sockets after one channel has stopped (the tests do).
void RequestStop();
void ClearStop();
bool IsStopRequested();

// True once a peer was found to use the other byte order; never here, since
// frames travel in the sender's own order without conversion.
bool PeerIsSwapped();

// A TCP socket with both buffers of BufferSize bytes; on failure 8000, false.
bool Create(SOCKET* socket);
// Failure: 8001 or 8002, false.
bool SetNonBlocking(SOCKET socket);
bool SetBlocking(SOCKET socket);
// Does nothing for INVALID_SOCKET. Otherwise back to blocking mode (failure:
// 8002), with the abortive flag a reset instead of an orderly close, then
// closesocket. The socket becomes INVALID_SOCKET and the thread's Winsock
// error is restored. True.
bool Close(SOCKET* socket, bool abortive);

// A non-blocking listening socket on 127.0.0.1 at the port (0: one the
// system picks) with address reuse and a backlog of 10. Failures 8000, 8005,
// 8001, 8007, 8008; the socket is closed and false returned.
bool Listen(SOCKET* socket, uint16_t port);
// Listen's socket, or INVALID_SOCKET.
SOCKET OpenListener(uint16_t port);
// The port a socket is bound to; 0 when it cannot be read.
uint16_t GetLocalPort(SOCKET socket);
// True unless accept failed.
bool Accept(SOCKET listening, sockaddr_in* address, SOCKET* socket);
// The accepted socket or INVALID_SOCKET; with a text buffer (at least
// AddressTextLength + 1 bytes), the peer's dotted address.
SOCKET AcceptWithAddress(SOCKET listening, char* text);

// True when connected at once. False while the connection is in progress
// (the socket stays open), and false with the socket closed and 8009 on any
// other failure.
bool StartConnect(const sockaddr_in* address, SOCKET* socket);
// Create, blocking or non-blocking mode (failure 8002 or 8001 closes the
// socket), then StartConnect.
bool Connect(SOCKET* socket, const sockaddr_in* address, bool blocking);
// Stores the mode as the receive mode, resolves the host to its first IPv4
// address and tries to connect until the deadline has passed, pausing 500 ms
// between attempts. A refused connection is seen only when the deadline runs
// out. The connected socket, or INVALID_SOCKET.
SOCKET ConnectWithTimeout(int mode, const char* host, uint16_t port, int64_t deadlineMicroseconds);

// Lists are arrays ended by INVALID_SOCKET (null: none); each is rewritten
// with its ready sockets. With no socket at all: sleeps the time-out and
// returns false. True when a socket is ready.
bool Select(SOCKET* readList, SOCKET* writeList, int64_t timeoutMicroseconds);
// Select for reading with 500 ms.
bool IsReadable(SOCKET socket);

// The length, or -1. Three would-block failures in one call give -1.
int32_t SendAll(const void* data, int32_t length, SOCKET socket);
// The length, or -1 (also for a closed connection, and at once when the stop
// flag ends a timed receive).
int32_t ReceiveAll(void* buffer, int32_t length, SOCKET socket);
// Waits at most 3 s for the socket to become readable (-1 when it does not),
// then receives the length; a failure or an empty read uses one of
// retries + 1 attempts with a 1 s pause, data refills them. The length, or -1.
int32_t ReceiveTimed(SOCKET socket, void* buffer, int32_t length, int retries);
// The length, then the data. The data length, or -1.
int32_t SendFrame(uint32_t length, SOCKET socket, const void* data);
// The frame's length, or -1. A frame longer than the capacity is refused and
// its bytes stay unread: the stream is then out of step and the caller must
// drop the connection.
int32_t ReceiveFrame(SOCKET socket, void* buffer, uint32_t capacity);

// SIGTERM, SIGILL, SIGINT, SIGSEGV, SIGABRT and SIGFPE end the process at once
// with the signal number as its code: no exit routine runs on a state that
// may be corrupt.
void InstallSignalHandlers();

void SleepMicroseconds(int64_t microseconds);
// The C runtime clock, in milliseconds on Windows.
clock_t Clock();
clock_t ClockSince(clock_t start);

// qsort order of two IPv4 socket addresses (sockaddr_in) by their value in
// network byte order: 0, -1 or 1.
int CompareAddresses(const void* a, const void* b);
// An integer in [low, high) from the C runtime generator; low when the range
// is empty.
int RandomInRange(int low, int high);
}  // namespace Socket

}  // namespace Vardmoor
