// A small request/reply message channel over local TCP connections.
// Messages are fixed 52-byte headers with an optional body, carried as two
// length-prefixed frames of the socket layer. A sender may ask for a reply:
// it then gets one of 100 request slots, and either waits for the reply
// (polled every 500 ms, 10 s time-out) or has a callback called when it
// arrives. Every connection has a receiver thread that matches replies to
// slots and hands every other message to the channel's handler.
//
// The client form connects out (the installer's launcher link); the server
// form accepts connections on 127.0.0.1 only, since the channel takes
// unchecked commands. Everything the peer sends is checked before it sizes
// anything: header frames of at most 52 bytes, bodies of at most 1 MiB.
#pragma once
#include <winsock2.h>
#include <cstddef>
#include <cstdint>

namespace Vardmoor {
namespace CommChannel {

#pragma pack(push, 1)
// In memory and on the wire, little-endian (the sender's own order).
struct CommMessage {
    uint8_t byteOrder;      // 0: same byte order (1 is reserved, never written)
    uint8_t flags;          // MessageFlag
    uint16_t reserved0;
    uint16_t messageId;
    uint16_t reserved1;
    int32_t arguments[7];   // meaning per message id
    uint32_t requestId;     // 1..100 a slot that waits for a reply; above 100 others
    uint32_t socket;        // the connection a received message came in on
    uint32_t bodyLength;    // 0: no body
    void* body;             // the receiver's own copy of the body, or null
};
#pragma pack(pop)
static_assert(sizeof(void*) == 4, "the header carries a 32-bit body address");
static_assert(sizeof(CommMessage) == 52);
static_assert(offsetof(CommMessage, messageId) == 4 && offsetof(CommMessage, arguments) == 8 &&
              offsetof(CommMessage, requestId) == 36 && offsetof(CommMessage, socket) == 40 &&
              offsetof(CommMessage, bodyLength) == 44 && offsetof(CommMessage, body) == 48);

namespace MessageFlag {
constexpr uint8_t WantsReply = 0x01;
constexpr uint8_t IsReply = 0x02;
}  // namespace MessageFlag

namespace MessageId {
constexpr uint16_t StartHandshake = 0x7000;  // answered with the same header, id 0
constexpr uint16_t Reply = 0x7001;           // a launcher reply; status in argument 0
}  // namespace MessageId

// The channel's last error code.
namespace ChannelError {
constexpr int None = 0;
constexpr int NoReply = 1;
constexpr int Read = 2;
constexpr int Write = 3;
constexpr int Allocation = 4;
constexpr int UnknownSocket = 5;
constexpr int SlotsFull = 6;
constexpr int SocketInit = 7;
constexpr int NoHandler = 8;
constexpr int BadStartArgument = 9;
}  // namespace ChannelError

// "No Error", "Can't receive the reply", ...; "" for an unknown code.
const char* GetErrorText(int code);

constexpr int SlotCount = 100;
constexpr uint32_t ReplyTimeoutMilliseconds = 10000;
constexpr int64_t ConnectDeadlineMicroseconds = 5000000;
// A body announced as longer drops the connection with error 4.
constexpr uint32_t MaxBodyLength = 1 << 20;
constexpr uint32_t UnlimitedAccepts = 0xEFFFFFFF;

// Called on the receiver thread with a reply and the channel's user data.
using ReplyCallback = void (*)(CommMessage* message, void* userData);

struct HandlerReplacement;
// Called on a receiver thread for every message that is not a reply to a
// pending request. Returning 2 with a function stored in the replacement
// hands every later message of this connection to that function. The body
// is released when the handler returns, unless the handler took it (set
// message->body to null).
using MessageHandler = int (*)(CommMessage* message, void* userData, HandlerReplacement* replacement);
struct HandlerReplacement {
    MessageHandler handler;
};
// Asked by a server for every connection that passed the handshake; -1
// refuses it.
using AcceptCallback = int (*)(SOCKET socket, void* userData);
// Told on a client's receiver thread, with the channel's user data, once its
// connection has failed (not when the channel stops), before its socket is
// closed.
using LostCallback = void (*)(void* userData);

// Zeroes the 52 bytes; with a request, takes its request id and, when the
// request wanted a reply, marks the message as a reply.
void InitMessage(CommMessage* message, const CommMessage* request);
// Frees a received body and clears the body fields.
void ReleaseBody(CommMessage* message);

struct ChannelState;

class CCommChannel {
public:
    // Mode 1 client (connects out), 0 server (accepts).
    explicit CCommChannel(int mode);
    // Stops the channel: waits at most 3 s for its threads, then closes every
    // connection. A thread still inside a handler keeps the shared state
    // alive until it returns; it must not use the channel object any more.
    virtual ~CCommChannel();
    CCommChannel(const CCommChannel&) = delete;
    CCommChannel& operator=(const CCommChannel&) = delete;

    // Set before Start.
    void SetHandler(MessageHandler handler, void* userData);
    void SetAcceptCallback(AcceptCallback callback);
    void SetLostCallback(LostCallback callback);
    void SetAcceptCountdown(uint32_t count);

    // Client: connects to the host and port (5 s deadline) and exchanges the
    // start handshake. Server: listens on 127.0.0.1 at the port (0: one the
    // system picks, see GetPort); the host is not used. 0, or -1 with the
    // error code set: 9 no host (client) or already started, 8 no handler,
    // 7 no connection or listener, 3 or 2 the handshake failed.
    int Start(uint16_t port, const char* host);

    // Sends the message (header frame, then the body frame when bodyLength is
    // not 0); the byte-order flag, the flags and the request id are written
    // into it. With a callback or a buffer the message takes a request slot.
    // With a buffer it waits for the reply: 0 with the reply's header in the
    // buffer (its body is the caller's, see ReleaseBody), or -1 with error 1
    // when no reply came within 10 s, the connection was lost or the channel
    // stopped. Without a buffer: 0 once sent. Failures: -1 with error 5 (a
    // server without a socket), 6 (no free slot) or 3 (write failed).
    // INVALID_SOCKET sends on the client's connection.
    int Send(CommMessage* message, ReplyCallback callback, CommMessage* buffer, SOCKET socket = INVALID_SOCKET);

    // Client: connected at all; server: the socket is one of its peers.
    bool IsConnected(SOCKET socket) const;
    // Adds a peer, or renames one (text cut at 49 characters).
    void AddSocket(SOCKET socket, const char* text);
    // False when the socket was not a peer.
    bool RemoveSocket(SOCKET socket);

    int GetError() const;
    const char* GetErrorText() const;
    // The port connected to, or listened on.
    uint16_t GetPort() const;
    int CountPeers() const;
    uint32_t CountListenerRestarts() const;

private:
    ChannelState* state_;
};

class CClientChannel : public CCommChannel {
public:
    CClientChannel();
    ~CClientChannel() override;
};

}  // namespace CommChannel
}  // namespace Vardmoor
