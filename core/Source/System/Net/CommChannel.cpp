/*
 * Carries framed messages over sockets and pairs replies with the requests that asked for them.
 * Start either listens (mode 0) or connects to a host (mode 1); after a handshake each peer gets a
 * receiver thread, which hands a message to the pending request it answers or else to the message
 * handler. Send claims a request slot under the lock, writes header and body, and then either
 * returns or polls the slot until the reply, a loss, a timeout or the stop. The handler has to be
 * set before Start, and the shared ChannelState is counted so that threads and waiting sends can
 * outlast the channel object.
 */
#include "System/Net/CommChannel.h"

#include <atomic>
#include <cstring>

#include "System/Lock/Lock.h"
#include "System/Memory/Memory.h"
#include "System/Net/Socket.h"
#include "System/Thread/Thread.h"

namespace Vardmoor {
namespace CommChannel {

namespace {

constexpr int MaxHostLength = 99;

struct RequestSlot {
    // With a callback and no buffer, the slot is freed by the receiver before the callback runs;
    // with a buffer, the callback runs first and the slot stays taken until the waiting Send has
    // seen the answer.
    ReplyCallback callback;
    CommMessage* buffer;
    uint32_t requestId;     // the slot number; 0 = free
    SOCKET socket;
    clock_t sendTime;
    uint32_t timeout;
    bool answered;          // the reply is in the buffer; its waiter frees the slot
};

struct PeerEntry {
    SOCKET socket;
    char address[Socket::AddressTextLength + 1];
};

}  // namespace

// Everything the channel's threads share. The channel object and each of its
// threads (and each Send that waits) hold a reference; the last one frees it,
// so a thread that outlives the channel's 3 s stop finds it intact.
struct ChannelState {
    // Starts at 1 for the channel object itself, whose destructor gives that reference up.
    volatile long references = 1;
    int mode;
    int connectMode = 1;
    uint32_t replyTimeout = ReplyTimeoutMilliseconds;
    int64_t connectDeadline = ConnectDeadlineMicroseconds;
    // The first peerCount entries are valid, in no fixed order, since removal moves the last one
    // into the gap.
    PeerEntry peers[Socket::MaxSelectSockets];
    int peerCount = 0;
    RequestSlot slots[SlotCount] = {};
    int nextSlot = 0;
    int slotsInUse = 0;
    // One-way ids lie above SlotCount, so the range check in DeliverReply passes such messages on
    // to the handler instead of looking for a slot.
    int32_t oneWaySequence = SlotCount + 1;
    volatile long runningThreads = 0;
    std::atomic<int> lastError{ChannelError::None};
    // Start still holds this lock when AttachPeer takes it again on the same thread, so the code
    // relies on Lock being re-entrant.
    Lock lock;
    MessageHandler handler = nullptr;
    void* userData = nullptr;
    std::atomic<bool> stop{false};
    uint16_t port = 0;
    SOCKET clientSocket = INVALID_SOCKET;
    char host[MaxHostLength + 1] = {};
    std::atomic<uint32_t> listenerRestarts{0};
    uint32_t acceptCountdown = UnlimitedAccepts;
    AcceptCallback acceptCallback = nullptr;
    LostCallback lostCallback = nullptr;
    SOCKET listening = INVALID_SOCKET;

    explicit ChannelState(int channelMode) : mode(channelMode) { lock.Initialize(); }
    ~ChannelState() { lock.Destroy(); }
};

namespace {

void Acquire(ChannelState* state) { Atomic::Increment(&state->references); }

void Release(ChannelState* state)
{
    if (Atomic::Decrement(&state->references) == 0) delete state;
}

// Records the code and returns the -1 that Start and Send pass straight to their caller. The code
// is atomic because threads store it without the lock.
int Fail(ChannelState* state, int code)
{
    state->lastError.store(code);
    return -1;
}

// ---- Peers (under the lock) ----------------------------------------------------

int FindPeer(const ChannelState* state, SOCKET socket)
{
    for (int i = 0; i < state->peerCount; ++i)
        if (state->peers[i].socket == socket) return i;
    return -1;
}

// Adding a socket that is already listed just replaces its address text. False means the table is
// full. A null text becomes an empty one, and a longer one is cut to AddressTextLength.
bool AddPeer(ChannelState* state, SOCKET socket, const char* text)
{
    int index = FindPeer(state, socket);
    if (index < 0) {
        if (state->peerCount == Socket::MaxSelectSockets) return false;
        index = state->peerCount++;
        state->peers[index].socket = socket;
    }
    char* address = state->peers[index].address;
    size_t length = text ? strlen(text) : 0;
    if (length > Socket::AddressTextLength) length = Socket::AddressTextLength;
    if (length) memcpy(address, text, length);
    address[length] = 0;
    return true;
}

// Fills the gap with the last entry, so an index from FindPeer is stale after this. The socket
// itself is not closed; the result tells the caller whether it was still listed.
bool RemovePeer(ChannelState* state, SOCKET socket)
{
    int index = FindPeer(state, socket);
    if (index < 0) return false;
    state->peers[index] = state->peers[--state->peerCount];
    return true;
}

// In mode 1 the socket argument is ignored, as there is a single connection to ask about.
bool IsConnectedLocked(const ChannelState* state, SOCKET socket)
{
    if (state->mode == 1) return state->clientSocket != INVALID_SOCKET;
    return FindPeer(state, socket) >= 0;
}

// ---- Request slots (under the lock) -----------------------------------------------

void ReleaseSlot(ChannelState* state, RequestSlot* slot)
{
    // Releasing a free slot does nothing, which keeps slotsInUse from being counted down twice.
    if (slot->requestId == 0) return;
    *slot = RequestSlot{};
    --state->slotsInUse;
}

// A slot whose reply goes to a waiting buffer belongs to its waiter, which
// frees it itself when the time is up: freeing it here would let the next
// request reuse it under the waiter's feet.
int ExpireSlots(ChannelState* state)
{
    int freed = 0;
    clock_t now = Socket::Clock();
    for (RequestSlot& slot : state->slots) {
        if (slot.requestId == 0 || slot.buffer != nullptr) continue;
        // The limit itself still counts as in time, as in PollSlot: with a timeout of 100, an
        // elapsed 100 keeps the slot and 101 frees it. The request's callback is not told that it
        // expired.
        if ((uint32_t)(now - slot.sendTime) > slot.timeout) {
            ReleaseSlot(state, &slot);
            ++freed;
        }
    }
    return freed;
}

// The slot number, or 0 when every slot is taken.
uint32_t AllocateSlot(ChannelState* state, ReplyCallback callback, CommMessage* buffer, SOCKET socket)
{
    for (;;) {
        int found = -1;
        for (int i = 0; i < SlotCount && found < 0; ++i) {
            // The search starts after the slot handed out last, so a number just freed is not the
            // first to be reused. For example, with nextSlot 0 and slot 0 taken, found is 1, the
            // request id is 2 and nextSlot becomes 2, given more than two slots.
            int index = (state->nextSlot + i) % SlotCount;
            if (state->slots[index].requestId == 0) found = index;
        }
        if (found >= 0) {
            state->nextSlot = (found + 1) % SlotCount;
            RequestSlot& slot = state->slots[found];
            if (buffer) memset(buffer, 0, sizeof(*buffer));
            slot.callback = callback;
            slot.buffer = buffer;
            slot.requestId = (uint32_t)found + 1;
            slot.socket = socket;
            slot.sendTime = Socket::Clock();
            slot.timeout = state->replyTimeout;
            slot.answered = false;
            ++state->slotsInUse;
            return slot.requestId;
        }
        // Another round is worth it only if something was freed; the lock is held throughout, so
        // the next search then finds that slot.
        if (ExpireSlots(state) == 0) return 0;
    }
}

// 0 still waiting, -2 answered, -1 lost; the last two free the slot.
int PollSlot(ChannelState* state, uint32_t number)
{
    LockHolder hold(state->lock);
    RequestSlot* slot = &state->slots[number - 1];
    if (slot->requestId != number) return -1;
    // Tested before the connection and the time, so a reply that arrived just before a loss or the
    // limit still counts.
    if (slot->answered) {
        ReleaseSlot(state, slot);
        return -2;
    }
    if (IsConnectedLocked(state, slot->socket) &&
        (uint32_t)(Socket::Clock() - slot->sendTime) <= slot->timeout)
        return 0;
    ReleaseSlot(state, slot);
    return -1;
}

// ---- Threads ---------------------------------------------------------------------

struct ThreadArgument {
    SOCKET socket;
    ChannelState* state;
};

uint32_t ReceiverThread(void* argument);
uint32_t ListenerThread(void* argument);

// Counts the thread as running before it exists, so a stop that comes at
// once still waits for it.
bool StartThread(ChannelState* state, ThreadEntry entry, SOCKET socket, const char* name)
{
    auto* argument = new ThreadArgument{socket, state};
    // This reference and the argument block pass to the new thread, which gives both up itself. If
    // the start fails, they are taken back below, and the socket stays with the caller.
    Acquire(state);
    Atomic::Increment(&state->runningThreads);
    if (Thread::Start(entry, argument, name)) return true;
    Atomic::Decrement(&state->runningThreads);
    Release(state);
    delete argument;
    return false;
}

// A peer of this channel just came: register it under the lock, then start
// its receiver; a receiver that fails at once then finds it listed.
bool AttachPeer(ChannelState* state, SOCKET* socket, const char* address)
{
    {
        LockHolder hold(state->lock);
        if (!AddPeer(state, *socket, address)) return false;
        if (state->mode == 1) state->clientSocket = *socket;
    }
    if (StartThread(state, ReceiverThread, *socket, "CommChannel receiver")) return true;
    // Undoes the listing but leaves the socket open: on false, both Start and the listener close
    // it themselves.
    LockHolder hold(state->lock);
    RemovePeer(state, *socket);
    if (state->mode == 1) state->clientSocket = INVALID_SOCKET;
    return false;
}

// True when the message was the reply to a pending request of this
// connection; it has then been delivered and its body handed on or released.
bool DeliverReply(ChannelState* state, CommMessage* message)
{
    uint32_t id = message->requestId;
    if (id < 1 || id > (uint32_t)SlotCount) return false;
    ReplyCallback callback = nullptr;
    {
        LockHolder hold(state->lock);
        RequestSlot* slot = &state->slots[id - 1];
        // The socket must match as well as the id, so a message from another connection cannot
        // complete this request.
        if (slot->requestId != id || slot->answered || slot->socket != (SOCKET)message->socket) return false;
        if (slot->buffer != nullptr) {
            // Copied under the lock: a waiter that has given up has freed its
            // slot under the same lock, so its buffer is never written late.
            *slot->buffer = *message;
            if (slot->callback) slot->callback(slot->buffer, state->userData);
            slot->answered = true;
            return true;
        }
        callback = slot->callback;
        // Freed before the callback runs, and the callback is called outside the lock, so it can
        // send again without finding its own slot still taken.
        ReleaseSlot(state, slot);
    }
    if (callback) callback(message, state->userData);
    ReleaseBody(message);
    return true;
}

// Receives one message into a zeroed header: a short header frame leaves
// no field of an earlier message behind. The channel error code, or 0.
int ReceiveMessage(SOCKET socket, CommMessage* message)
{
    memset(message, 0, sizeof(*message));
    if (Socket::ReceiveFrame(socket, message, sizeof(*message)) < 0) return ChannelError::Read;
    // The frame fills the whole struct, so socket and body hold the sender's values at this point.
    // Both are replaced by local ones before anything uses or frees them.
    message->socket = (uint32_t)socket;
    message->body = nullptr;
    uint32_t length = message->bodyLength;
    if (length == 0) return 0;
    // Stays 0 until a body is really there, so the early returns below leave a header whose length
    // agrees with its null body.
    message->bodyLength = 0;
    // Any local process can reach the port: its word must not size an
    // allocation whose failure would end the program.
    if (length > MaxBodyLength) return ChannelError::Allocation;
    void* body = VM_ALLOC_ZERO(length, "CommChannel body");
    int32_t received = Socket::ReceiveFrame(socket, body, length);
    if (received < 0) {
        VM_FREE(body);
        return ChannelError::Read;
    }
    if (received == 0) {
        VM_FREE(body);
        return 0;
    }
    message->body = body;
    // The length that arrived, which replaces the one announced in the header.
    message->bodyLength = (uint32_t)received;
    return 0;
}

uint32_t ReceiverThread(void* argument)
{
    auto* taken = static_cast<ThreadArgument*>(argument);
    ChannelState* state = taken->state;
    SOCKET socket = taken->socket;
    delete taken;
    Socket::InstallSignalHandlers();

    MessageHandler replacement = nullptr;
    int error = 0;
    while (!state->stop.load()) {
        if (!Socket::IsReadable(socket)) continue;
        if (state->stop.load()) break;
        CommMessage message;
        error = ReceiveMessage(socket, &message);
        if (error != 0) break;
        // DeliverReply has already handed on or released the body, so the ReleaseBody below must
        // be skipped.
        if (DeliverReply(state, &message)) continue;
        // A handler that returns 2 and fills in handedOver is replaced from the next message on.
        // The replacement is local to this thread, so other connections keep the channel's
        // handler.
        MessageHandler handler = replacement ? replacement : state->handler;
        HandlerReplacement handedOver = {nullptr};
        if (handler && handler(&message, state->userData, &handedOver) == 2 && handedOver.handler)
            replacement = handedOver.handler;
        // Frees what the handler left in the message. A handler that wants to keep the body must
        // take the pointer and set it to null.
        ReleaseBody(&message);
    }

    // Counted out before the lost callback: a callback that destroys the channel would otherwise
    // wait the full 3 s for this very thread. The thread's own reference keeps the state valid
    // until the Release at the end. After a plain stop the socket is left to the destructor, which
    // still has it listed.
    Atomic::Decrement(&state->runningThreads);
    if (error != 0) {
        state->lastError.store(error);
        // Only while still listed: once the stop has taken the socket out,
        // its number is no longer ours to close.
        bool listed, client = false;
        {
            LockHolder hold(state->lock);
            listed = RemovePeer(state, socket);
            if (listed && state->mode == 1 && state->clientSocket == socket) {
                state->clientSocket = INVALID_SOCKET;
                client = true;
            }
        }
        // Told before the socket goes: whoever sees it closed knows the
        // callback has run.
        if (client && state->lostCallback && !state->stop.load()) state->lostCallback(state->userData);
        if (listed) Socket::Close(&socket, false);
    }
    Release(state);
    return error ? (uint32_t)-1 : 0;
}

uint32_t ListenerThread(void* argument)
{
    auto* taken = static_cast<ThreadArgument*>(argument);
    ChannelState* state = taken->state;
    delete taken;
    Socket::InstallSignalHandlers();

    SOCKET listening = state->listening;
    // Read once here, so a later SetAcceptCountdown has no effect on a running listener.
    uint32_t countdown = state->acceptCountdown;
    while (!state->stop.load()) {
        if (!Socket::IsReadable(listening)) continue;
        if (state->stop.load()) break;
        char address[Socket::AddressTextLength + 1] = {};
        SOCKET peer = Socket::AcceptWithAddress(listening, address);
        if (peer == INVALID_SOCKET) {
            if (Socket::GetWSAError() == SocketError::WouldBlock) continue;  // the peer gave up first
            Socket::Close(&listening, true);
            Sleep(1000);
            state->listenerRestarts.fetch_add(1);
            if (!Socket::Listen(&listening, state->port)) {
                state->lastError.store(ChannelError::SocketInit);
                break;
            }
            continue;
        }
        if (state->connectMode == 1) Socket::SetNonBlocking(peer);
        CommMessage header = {};
        int32_t length = Socket::ReceiveFrame(peer, &header, sizeof(header));
        // The frame must reach at least up to reserved1 to count as a header. The same header goes
        // back with id 0, which is what Start checks for on the other side.
        bool keep = length >= (int32_t)offsetof(CommMessage, reserved1) && header.messageId == MessageId::StartHandshake;
        if (keep) {
            header.messageId = 0;
            keep = Socket::SendFrame(sizeof(header), peer, &header) >= 0;
        }
        // The handshake answer has already gone out here, so a client that is refused can complete
        // its Start and then find the connection closed.
        if (keep && state->acceptCallback && state->acceptCallback(peer, state->userData) == -1) keep = false;
        if (keep) keep = AttachPeer(state, &peer, address);
        if (!keep) Socket::Close(&peer, false);

        if (state->stop.load()) break;
        if (countdown != UnlimitedAccepts) {
            // A countdown of 2 takes two connections: the first lowers it to 1, the second ends
            // the loop. Refused connections count too, while failed accepts skip this step. Ending
            // the listener leaves the attached peers running.
            if (countdown <= 1) break;
            --countdown;
        }
    }
    Atomic::Decrement(&state->runningThreads);
    Socket::Close(&listening, false);
    Release(state);
    return 0;
}

}  // namespace

// The code is the index, so a new error code needs its text at the same position. With ten texts,
// 9 is the last valid code; others give an empty string.
const char* GetErrorText(int code)
{
    static const char* const texts[] = {
        "No Error", "Can't receive the reply", "Socket read error", "Socket write error",
        "Allocation error", "Unknown socket ID error", "Request slot is full",
        "Socket initialization failure", "Need the receiver function", "Invalid argument to call Start()",
    };
    if (code < 0 || code >= (int)(sizeof(texts) / sizeof(texts[0]))) return "";
    return texts[code];
}

// Prepares an empty message, or an answer when a request is given. The request id is copied so the
// other side can find its slot, and IsReply makes a plain Send keep that id. If the request wanted
// no reply, the flag stays clear and Send assigns a one-way id instead.
void InitMessage(CommMessage* message, const CommMessage* request)
{
    memset(message, 0, sizeof(*message));
    if (request == nullptr) return;
    message->requestId = request->requestId;
    if (request->flags & MessageFlag::WantsReply) message->flags = MessageFlag::IsReply;
}

// Clears pointer and length, so a second call on the same message does nothing.
void ReleaseBody(CommMessage* message)
{
    if (message->body) VM_FREE(message->body);
    message->body = nullptr;
    message->bodyLength = 0;
}

CCommChannel::CCommChannel(int mode) : state_(new ChannelState(mode)) {}

CCommChannel::~CCommChannel()
{
    ChannelState* state = state_;
    state->stop.store(true);
    Socket::RequestStop();
    // Waits at most 6 times 500 ms for the threads; any that are still running live on with their
    // own reference.
    for (int step = 0; step < 6 && state->runningThreads > 0; ++step) Sleep(500);

    PeerEntry peers[Socket::MaxSelectSockets];
    int count;
    {
        LockHolder hold(state->lock);
        // Emptying the client socket and the peer list makes PollSlot report waiting requests as
        // lost, and a late receiver finds itself unlisted and leaves its socket alone. The list is
        // copied so that the sockets are closed outside the lock.
        state->clientSocket = INVALID_SOCKET;
        count = state->peerCount;
        memcpy(peers, state->peers, sizeof(PeerEntry) * count);
        state->peerCount = 0;
    }
    for (int i = 0; i < count; ++i) Socket::Close(&peers[i].socket, false);
    Release(state);
}

// To be called before Start, which refuses a null handler. The receiver threads read both fields
// without the lock.
void CCommChannel::SetHandler(MessageHandler handler, void* userData)
{
    state_->handler = handler;
    state_->userData = userData;
}

void CCommChannel::SetAcceptCallback(AcceptCallback callback) { state_->acceptCallback = callback; }
void CCommChannel::SetLostCallback(LostCallback callback) { state_->lostCallback = callback; }
void CCommChannel::SetAcceptCountdown(uint32_t count) { state_->acceptCountdown = count; }

int CCommChannel::Start(uint16_t port, const char* host)
{
    ChannelState* state = state_;
    if (state->mode == 1 && host == nullptr) return Fail(state, ChannelError::BadStartArgument);
    if (state->handler == nullptr) return Fail(state, ChannelError::NoHandler);

    LockHolder hold(state->lock);
    if (state->mode == 0) {
        if (state->listening != INVALID_SOCKET) return Fail(state, ChannelError::BadStartArgument);
        Socket::SetReceiveMode(state->connectMode);
        SOCKET listening = INVALID_SOCKET;
        if (!Socket::Listen(&listening, port)) return Fail(state, ChannelError::SocketInit);
        // Taken from the socket rather than from the argument; the listener uses it again when it
        // has to reopen its socket.
        state->port = Socket::GetLocalPort(listening);
        // Must be set before the thread starts, because ListenerThread takes its socket from here.
        state->listening = listening;
        if (!StartThread(state, ListenerThread, listening, "CommChannel listener")) {
            Socket::Close(&state->listening, false);
            return Fail(state, ChannelError::SocketInit);
        }
        return 0;
    }

    // A client can start again after a loss, since the receiver resets clientSocket then.
    if (state->clientSocket != INVALID_SOCKET) return Fail(state, ChannelError::BadStartArgument);
    size_t length = strlen(host);
    if (length > MaxHostLength) length = MaxHostLength;
    memcpy(state->host, host, length);
    state->host[length] = 0;
    state->port = port;

    SOCKET socket = Socket::ConnectWithTimeout(state->connectMode, state->host, port, state->connectDeadline);
    if (socket == INVALID_SOCKET) return Fail(state, ChannelError::SocketInit);
    CommMessage handshake = {};
    handshake.messageId = MessageId::StartHandshake;
    if (Socket::SendFrame(sizeof(handshake), socket, &handshake) < 0) {
        Socket::Close(&socket, false);
        return Fail(state, ChannelError::Write);
    }
    CommMessage answer = {};
    int32_t received = Socket::ReceiveFrame(socket, &answer, sizeof(answer));
    // A zeroed header reads as id 0: the answer must carry its id.
    if (received < (int32_t)offsetof(CommMessage, reserved1) || answer.messageId != 0) {
        Socket::Close(&socket, false);
        return Fail(state, ChannelError::Read);
    }
    if (!AttachPeer(state, &socket, "")) {
        Socket::Close(&socket, false);
        return Fail(state, ChannelError::SocketInit);
    }
    return 0;
}

// Without a buffer this returns once the message is written, and a callback runs later on the
// receiver thread. With a buffer it blocks until the reply is copied there. The caller's message
// is changed: its byte order, flags and request id are filled in here. Returns 0, or -1 with the
// reason in GetError.
int CCommChannel::Send(CommMessage* message, ReplyCallback callback, CommMessage* buffer, SOCKET socket)
{
    ChannelState* state = state_;
    uint32_t slot = 0;
    {
        LockHolder hold(state->lock);
        ExpireSlots(state);
        if (socket == INVALID_SOCKET) {
            if (state->mode == 0) return Fail(state, ChannelError::UnknownSocket);
            socket = state->clientSocket;
        }
        message->byteOrder = 0;
        if (callback || buffer) {
            message->flags |= MessageFlag::WantsReply;
            // The slot is filled before anything is sent, so even an immediate reply finds its
            // request.
            slot = AllocateSlot(state, callback, buffer, socket);
            if (slot == 0) return Fail(state, ChannelError::SlotsFull);
            message->requestId = slot;
        } else if (!(message->flags & MessageFlag::IsReply)) {
            // Added as unsigned to avoid signed overflow: 2147483647 + 1 turns negative when
            // converted back, and the sequence starts again at SlotCount + 1, still clear of the
            // slot numbers.
            int32_t next = (int32_t)((uint32_t)state->oneWaySequence + 1);
            state->oneWaySequence = next < 0 ? SlotCount + 1 : next;
            message->requestId = (uint32_t)state->oneWaySequence;
        }
        // Header and body go out under one hold of the lock, so frames of another Send cannot slip
        // in between them.
        bool sent = Socket::SendFrame(sizeof(*message), socket, message) >= 0 &&
                    (message->bodyLength == 0 || Socket::SendFrame(message->bodyLength, socket, message->body) >= 0);
        if (!sent) {
            if (slot) ReleaseSlot(state, &state->slots[slot - 1]);
            return Fail(state, ChannelError::Write);
        }
        if (buffer == nullptr) return 0;
        // The wait below must outlive a channel destroyed meanwhile.
        Acquire(state);
    }

    int result = 0;
    for (;;) {
        int poll = PollSlot(state, slot);
        if (poll == -2) break;
        if (poll == -1) {
            result = Fail(state, ChannelError::NoReply);
            break;
        }
        // A reply may have come in since the poll above, so answered is read again under the lock
        // before the request is given up.
        if (state->stop.load()) {
            LockHolder hold(state->lock);
            RequestSlot* pending = &state->slots[slot - 1];
            bool answered = pending->answered;
            ReleaseSlot(state, pending);
            if (!answered) result = Fail(state, ChannelError::NoReply);
            break;
        }
        // A reply that arrives just after a poll is noticed up to 500 ms later.
        Sleep(500);
    }
    // From the wait on, only the local state pointer is used, as the channel object may be gone by
    // now.
    Release(state);
    return result;
}

bool CCommChannel::IsConnected(SOCKET socket) const
{
    LockHolder hold(state_->lock);
    return IsConnectedLocked(state_, socket);
}

// Lists the socket without starting a receiver for it, unlike AttachPeer. The destructor closes it
// if it is still listed then.
void CCommChannel::AddSocket(SOCKET socket, const char* text)
{
    LockHolder hold(state_->lock);
    AddPeer(state_, socket, text);
}

// The socket stays open and is the caller's to close: neither the destructor nor a failing
// receiver closes one that is no longer listed.
bool CCommChannel::RemoveSocket(SOCKET socket)
{
    LockHolder hold(state_->lock);
    return RemovePeer(state_, socket);
}

int CCommChannel::GetError() const { return state_->lastError.load(); }
const char* CCommChannel::GetErrorText() const { return CommChannel::GetErrorText(GetError()); }
uint16_t CCommChannel::GetPort() const { return state_->port; }

int CCommChannel::CountPeers() const
{
    LockHolder hold(state_->lock);
    return state_->peerCount;
}

uint32_t CCommChannel::CountListenerRestarts() const { return state_->listenerRestarts.load(); }

CClientChannel::CClientChannel() : CCommChannel(1) {}
CClientChannel::~CClientChannel() = default;

}  // namespace CommChannel
}  // namespace Vardmoor
