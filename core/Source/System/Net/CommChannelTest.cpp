#include "System/Net/CommChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "System/Net/NetTestSupport.h"
#include "System/Net/Socket.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

using namespace Vardmoor;
using namespace Vardmoor::CommChannel;

namespace {

// What a handler saw, copied out of the message (whose body goes when the
// handler returns).
struct Seen {
    uint16_t id;
    uint32_t requestId, socket, bodyLength;
    bool hasBody;
    std::string body;
    int32_t arguments[7];
};

// The handler side of a test: every message it gets, and an event per message.
struct Inbox {
    CRITICAL_SECTION lock;
    HANDLE arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::vector<Seen> messages;
    Inbox() { InitializeCriticalSection(&lock); }
    ~Inbox()
    {
        CloseHandle(arrived);
        DeleteCriticalSection(&lock);
    }
    void Add(const CommMessage* m, const char* tag = "")
    {
        Seen seen = {m->messageId, m->requestId, m->socket, m->bodyLength, m->body != nullptr, "", {}};
        if (m->body) seen.body.assign(static_cast<const char*>(m->body), m->bodyLength);
        memcpy(seen.arguments, m->arguments, sizeof(seen.arguments));
        EnterCriticalSection(&lock);
        messages.push_back(seen);
        LeaveCriticalSection(&lock);
        SetEvent(arrived);
    }
    // The first message with the id, waiting at most 10 s for it.
    bool Find(uint16_t id, Seen* out, int waits = 100)
    {
        for (int i = 0; i <= waits; ++i) {
            EnterCriticalSection(&lock);
            for (const Seen& s : messages)
                if (s.id == id) {
                    *out = s;
                    LeaveCriticalSection(&lock);
                    return true;
                }
            LeaveCriticalSection(&lock);
            WaitForSingleObject(arrived, 100);
        }
        return false;
    }
};

int Record(CommMessage* message, void* userData, HandlerReplacement*)
{
    static_cast<Inbox*>(userData)->Add(message);
    return 0;
}

CommMessage Message(uint16_t id)
{
    CommMessage m;
    InitMessage(&m, nullptr);
    m.messageId = id;
    return m;
}

// True once the fake launcher reports (0x9000) that it has received a
// message of the id ("8005"); asked again while it has not, 10 s at most.
bool LauncherSaw(CCommChannel* channel, Inbox& inbox, const std::string& id)
{
    for (int i = 0; i < 200; ++i) {
        CommMessage report = Message(0x9000);
        if (channel->Send(&report, nullptr, nullptr) != 0)
            return false;
        Seen seen;
        if (!inbox.Find(0x9000, &seen))
            return false;
        if ((" " + seen.body).find(" " + id + ":") != std::string::npos)
            return true;
        EnterCriticalSection(&inbox.lock);
        inbox.messages.clear();
        LeaveCriticalSection(&inbox.lock);
        Sleep(50);
    }
    return false;
}

// A request that waits for its reply on a thread of its own; 0x8005 is
// never answered by the fake launcher.
struct Waiter {
    CCommChannel* channel;
    CommMessage reply;
    std::atomic<int> result{1};
};

DWORD WINAPI WaitForReply(void* argument)
{
    auto* waiter = static_cast<Waiter*>(argument);
    CommMessage request = Message(0x8005);
    waiter->result = waiter->channel->Send(&request, nullptr, &waiter->reply);
    return 0;
}

class CommChannelTest : public testing::Test {
protected:
    void SetUp() override { Socket::ClearStop(); }
    void TearDown() override { Socket::ClearStop(); }

    // A client connected to the fake launcher, its messages into the inbox.
    CClientChannel* Connect(Inbox* inbox, const char* peer = "launcher")
    {
        auto* channel = new CClientChannel;
        channel->SetHandler(Record, inbox);
        EXPECT_EQ(channel->Start(NetTest::Port(peer), "127.0.0.1"), 0) << channel->GetErrorText();
        return channel;
    }

    // Waits at most 10 s for the receiver to drop the connection.
    static bool WaitDisconnected(CCommChannel* channel)
    {
        for (int i = 0; i < 100 && channel->IsConnected(INVALID_SOCKET); ++i) Sleep(100);
        return !channel->IsConnected(INVALID_SOCKET);
    }
};

}  // namespace

TEST_F(CommChannelTest, StartRefusesMissingArgumentsAndBadHandshakes)
{
    Inbox inbox;
    {
        CClientChannel channel;
        EXPECT_EQ(channel.GetError(), 0);
        EXPECT_STREQ(channel.GetErrorText(), "No Error");
        channel.SetHandler(Record, &inbox);
        EXPECT_EQ(channel.Start(NetTest::Port("launcher"), nullptr), -1);
        EXPECT_EQ(channel.GetError(), 9);
        EXPECT_STREQ(channel.GetErrorText(), "Invalid argument to call Start()");
    }
    {
        CClientChannel channel;
        EXPECT_EQ(channel.Start(NetTest::Port("launcher"), "127.0.0.1"), -1);
        EXPECT_EQ(channel.GetError(), 8);
        EXPECT_STREQ(channel.GetErrorText(), "Need the receiver function");
    }
    {
        // The handshake answered with id 5.
        CClientChannel channel;
        channel.SetHandler(Record, &inbox);
        EXPECT_EQ(channel.Start(NetTest::Port("refusing"), "127.0.0.1"), -1);
        EXPECT_EQ(channel.GetError(), 2);
        EXPECT_FALSE(channel.IsConnected(INVALID_SOCKET));
    }
    {
        // Nothing listens: the 5 s connect deadline runs out.
        CClientChannel channel;
        channel.SetHandler(Record, &inbox);
        EXPECT_EQ(channel.Start(NetTest::Port("closed"), "127.0.0.1"), -1);
        EXPECT_EQ(channel.GetError(), 7);
        EXPECT_STREQ(channel.GetErrorText(), "Socket initialization failure");
    }
}

TEST_F(CommChannelTest, RequestsGetTheirRepliesAndOneWayMessagesCountUpFrom102)
{
    Inbox inbox;
    CClientChannel* channel = Connect(&inbox);
    ASSERT_TRUE(channel->IsConnected(INVALID_SOCKET));

    // 0x8001 answered by 0x7001 with status 0: the reply's header lands in
    // the buffer.
    CommMessage request = Message(0x8001);
    CommMessage reply;
    memset(&reply, 0xCC, sizeof(reply));
    ASSERT_EQ(channel->Send(&request, nullptr, &reply), 0) << channel->GetErrorText();
    EXPECT_EQ(request.flags, MessageFlag::WantsReply);
    EXPECT_GE(request.requestId, 1u);
    EXPECT_LE(request.requestId, 100u);
    EXPECT_EQ(reply.messageId, MessageId::Reply);
    EXPECT_EQ(reply.arguments[0], 0);
    EXPECT_EQ(reply.requestId, request.requestId);
    EXPECT_EQ(reply.flags, MessageFlag::IsReply);
    EXPECT_EQ(reply.body, nullptr);

    // A reply with a body: the caller owns it.
    const char text[] = "status text";
    request = Message(0x8002);
    request.body = const_cast<char*>(text);
    request.bodyLength = sizeof(text) - 1;
    ASSERT_EQ(channel->Send(&request, nullptr, &reply), 0);
    ASSERT_NE(reply.body, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(reply.body), reply.bodyLength), "status text");
    ReleaseBody(&reply);

    // Without callback or buffer: one-way ids 102, 103, ... in order.
    CommMessage oneWay = Message(0x8003);
    ASSERT_EQ(channel->Send(&oneWay, nullptr, nullptr), 0);
    EXPECT_EQ(oneWay.requestId, 102u);
    oneWay = Message(0x8004);
    oneWay.body = const_cast<char*>(text);
    oneWay.bodyLength = 6;
    ASSERT_EQ(channel->Send(&oneWay, nullptr, nullptr), 0);
    EXPECT_EQ(oneWay.requestId, 103u);
    // A reply keeps the id it was given.
    CommMessage answer;
    InitMessage(&answer, &request);
    EXPECT_EQ(answer.flags, MessageFlag::IsReply);
    ASSERT_EQ(channel->Send(&answer, nullptr, nullptr), 0);
    EXPECT_EQ(answer.requestId, request.requestId);

    // What the peer received, as it reports it: id, request id, body length.
    CommMessage report = Message(0x9000);
    ASSERT_EQ(channel->Send(&report, nullptr, nullptr), 0);
    Seen seen;
    ASSERT_TRUE(inbox.Find(0x9000, &seen));
    std::string expected = "8003:102:0 8004:103:6";
    EXPECT_NE(seen.body.find(expected), std::string::npos) << seen.body;
    delete channel;
}

TEST_F(CommChannelTest, ReplyCallbacksRunOnTheReceiver)
{
    Inbox inbox, replies;
    CClientChannel* channel = Connect(&inbox);
    static Inbox* target;
    target = &replies;
    CommMessage request = Message(0x8001);
    ASSERT_EQ(channel->Send(&request, [](CommMessage* m, void*) { target->Add(m); }, nullptr), 0);
    Seen seen;
    ASSERT_TRUE(replies.Find(MessageId::Reply, &seen));
    EXPECT_EQ(seen.requestId, request.requestId);
    delete channel;
}

TEST_F(CommChannelTest, UnansweredRequestIsLostAfterItsTimeOut)
{
    Inbox inbox;
    CClientChannel* channel = Connect(&inbox);
    // The wait runs on its own thread while this one keeps sending: a send
    // frees expired slots, and must leave the one a waiter still polls.
    Waiter waiter;
    waiter.channel = channel;
    uint64_t start = Time::GetTickMilliseconds();
    HANDLE thread = CreateThread(nullptr, 0, WaitForReply, &waiter, 0, nullptr);
    for (int i = 0; i < 300 && WaitForSingleObject(thread, 100) == WAIT_TIMEOUT; ++i) {
        CommMessage oneWay = Message(0x8003);
        channel->Send(&oneWay, nullptr, nullptr);
    }
    ASSERT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    CloseHandle(thread);
    // The 10 s time-out, polled in 500 ms steps: not before its time.
    uint64_t elapsed = Time::GetTickMilliseconds() - start;
    EXPECT_GE(elapsed, 9000u);
    EXPECT_LT(elapsed, 30000u);
    EXPECT_EQ(waiter.result.load(), -1);
    EXPECT_EQ(channel->GetError(), 1);
    EXPECT_STREQ(channel->GetErrorText(), "Can't receive the reply");

    // The freed slot takes no late reply: a reply to request 1 with no
    // request pending goes to the handler.
    CommMessage late = Message(0x9005);
    ASSERT_EQ(channel->Send(&late, nullptr, nullptr), 0);
    Seen seen;
    ASSERT_TRUE(inbox.Find(MessageId::Reply, &seen));
    EXPECT_EQ(seen.arguments[0], 77);
    EXPECT_EQ(seen.requestId, 1u);
    delete channel;
}

TEST_F(CommChannelTest, StopDuringTheWaitLosesTheRequest)
{
    Inbox inbox;
    Waiter waiter;
    waiter.channel = Connect(&inbox);
    HANDLE thread = CreateThread(nullptr, 0, WaitForReply, &waiter, 0, nullptr);
    ASSERT_TRUE(LauncherSaw(waiter.channel, inbox, "8005"));
    delete waiter.channel;  // while the request waits
    ASSERT_EQ(WaitForSingleObject(thread, 15000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(waiter.result.load(), -1);
}

TEST_F(CommChannelTest, TheHundredAndFirstPendingRequestFindsNoSlot)
{
    Inbox inbox;
    CClientChannel* channel = Connect(&inbox);
    auto ignore = [](CommMessage*, void*) {};
    for (int i = 0; i < SlotCount; ++i) {
        CommMessage request = Message(0x8005);
        ASSERT_EQ(channel->Send(&request, ignore, nullptr), 0) << i;
    }
    CommMessage request = Message(0x8005);
    EXPECT_EQ(channel->Send(&request, ignore, nullptr), -1);
    EXPECT_EQ(channel->GetError(), 6);
    EXPECT_STREQ(channel->GetErrorText(), "Request slot is full");
    delete channel;
}

TEST_F(CommChannelTest, HandlerGetsBodiesAndShortHeadersCarryNothingOver)
{
    Inbox inbox;
    CClientChannel* channel = Connect(&inbox);
    CommMessage trigger = Message(0x9001);
    ASSERT_EQ(channel->Send(&trigger, nullptr, nullptr), 0);

    Seen seen;
    ASSERT_TRUE(inbox.Find(0x9001, &seen));
    EXPECT_EQ(seen.bodyLength, 10u);
    EXPECT_EQ(seen.body, "0123456789");
    EXPECT_EQ(seen.requestId, 150u);
    EXPECT_NE(seen.socket, 0u);
    EXPECT_EQ(seen.arguments[6], 7);

    // Then a 6-byte header frame: no request id or body of the message before.
    ASSERT_TRUE(inbox.Find(0x9011, &seen));
    EXPECT_EQ(seen.requestId, 0u);
    EXPECT_EQ(seen.bodyLength, 0u);
    EXPECT_FALSE(seen.hasBody);

    // A body frame shorter than announced: the received length, nothing more.
    trigger = Message(0x9004);
    ASSERT_EQ(channel->Send(&trigger, nullptr, nullptr), 0);
    ASSERT_TRUE(inbox.Find(0x9004, &seen));
    EXPECT_EQ(seen.bodyLength, 10u);
    EXPECT_EQ(seen.body, "abcdefghij");
    EXPECT_TRUE(channel->IsConnected(INVALID_SOCKET));
    delete channel;
}

TEST_F(CommChannelTest, ReplacementHandlerComesThroughItsOwnParameter)
{
    static Inbox replaced;
    Inbox first;
    CClientChannel channel;
    // Returns 2 with its replacement; the message's second argument (the
    // peer sends 2 there) must never be called.
    channel.SetHandler(
        [](CommMessage* message, void* userData, HandlerReplacement* replacement) {
            static_cast<Inbox*>(userData)->Add(message);
            replacement->handler = [](CommMessage* m, void*, HandlerReplacement*) {
                replaced.Add(m);
                return 0;
            };
            return 2;
        },
        &first);
    ASSERT_EQ(channel.Start(NetTest::Port("launcher"), "127.0.0.1"), 0);
    CommMessage trigger = Message(0x9001);
    ASSERT_EQ(channel.Send(&trigger, nullptr, nullptr), 0);
    Seen seen;
    ASSERT_TRUE(replaced.Find(0x9011, &seen));
    EXPECT_TRUE(first.Find(0x9001, &seen));
    EXPECT_EQ(seen.arguments[1], 2);
    EXPECT_FALSE(first.Find(0x9011, &seen, 0));
}

TEST_F(CommChannelTest, MisbehavingPeerEndsItsConnectionAndNothingElse)
{
    struct Case {
        uint16_t trigger;
        int error;
    } cases[] = {
        {0x9002, 2},  // a 53-byte header frame
        {0x9003, 4},  // a body of 0xFFFFFFFF bytes announced
    };
    for (const Case& c : cases) {
        Socket::ClearStop();  // the last channel's stop
        Inbox inbox;
        CClientChannel* channel = Connect(&inbox);
        CommMessage trigger = Message(c.trigger);
        ASSERT_EQ(channel->Send(&trigger, nullptr, nullptr), 0);
        EXPECT_TRUE(WaitDisconnected(channel)) << std::hex << c.trigger;
        EXPECT_EQ(channel->GetError(), c.error) << std::hex << c.trigger;
        EXPECT_EQ(channel->CountPeers(), 0);
        // Sending on a lost connection fails as a write.
        CommMessage more = Message(0x8003);
        EXPECT_EQ(channel->Send(&more, nullptr, nullptr), -1);
        EXPECT_EQ(channel->GetError(), 3);
        delete channel;
    }
}

// The receiver fails at once: the socket it drops must not stay recorded
// as connected.
TEST_F(CommChannelTest, ConnectionThatFailsRightAfterTheHandshakeIsNotKept)
{
    Inbox inbox;
    CClientChannel* channel = Connect(&inbox, "hasty");
    EXPECT_TRUE(WaitDisconnected(channel));
    EXPECT_EQ(channel->CountPeers(), 0);
    EXPECT_EQ(channel->GetError(), 2);
    delete channel;
}

TEST_F(CommChannelTest, WaitingRequestIsLostWhenThePeerHangsUp)
{
    Inbox inbox;
    CClientChannel* channel = Connect(&inbox);
    static std::atomic<Inbox*> told{nullptr};
    told = nullptr;
    channel->SetLostCallback([](void* userData) { told = static_cast<Inbox*>(userData); });
    CommMessage hangUp = Message(0x9006);
    CommMessage reply;
    EXPECT_EQ(channel->Send(&hangUp, nullptr, &reply), -1);
    EXPECT_EQ(channel->GetError(), 1);
    EXPECT_TRUE(WaitDisconnected(channel));
    // Told once the receiver has given the connection up.
    for (int i = 0; i < 100 && !told.load(); ++i) Sleep(100);
    EXPECT_EQ(told.load(), &inbox);
    delete channel;
}

TEST_F(CommChannelTest, ServerAcceptsLoopbackClientsAndAnswersThem)
{
    // The server answers every request with 0x7001 and its first argument
    // plus one, on the connection the request came in on.
    struct Server {
        CCommChannel* channel;
        Inbox inbox;
    } server;
    server.channel = new CCommChannel(0);
    server.channel->SetHandler(
        [](CommMessage* message, void* userData, HandlerReplacement*) {
            auto* self = static_cast<Server*>(userData);
            self->inbox.Add(message);
            if (message->flags & MessageFlag::WantsReply) {
                CommMessage reply;
                InitMessage(&reply, message);
                reply.messageId = MessageId::Reply;
                reply.arguments[0] = message->arguments[0] + 1;
                self->channel->Send(&reply, nullptr, nullptr, (SOCKET)message->socket);
            }
            return 0;
        },
        &server);
    ASSERT_EQ(server.channel->Start(0, nullptr), 0) << server.channel->GetErrorText();
    uint16_t port = server.channel->GetPort();
    ASSERT_NE(port, 0);

    // A server has no socket of its own to send on.
    CommMessage nowhere = Message(0x8003);
    EXPECT_EQ(server.channel->Send(&nowhere, nullptr, nullptr), -1);
    EXPECT_EQ(server.channel->GetError(), 5);

    Inbox clientInbox;
    CClientChannel client;
    client.SetHandler(Record, &clientInbox);
    ASSERT_EQ(client.Start(port, "127.0.0.1"), 0) << client.GetErrorText();
    for (int i = 0; i < 50 && server.channel->CountPeers() == 0; ++i) Sleep(100);
    EXPECT_EQ(server.channel->CountPeers(), 1);

    CommMessage request = Message(0x8001);
    request.arguments[0] = 41;
    CommMessage reply;
    ASSERT_EQ(client.Send(&request, nullptr, &reply), 0) << client.GetErrorText();
    EXPECT_EQ(reply.messageId, MessageId::Reply);
    EXPECT_EQ(reply.arguments[0], 42);
    delete server.channel;
}

TEST_F(CommChannelTest, ServerAcceptCallbackAndCountdown)
{
    Inbox inbox;
    CCommChannel server(0);
    server.SetHandler(Record, &inbox);
    server.SetAcceptCallback([](SOCKET, void*) { return -1; });
    server.SetAcceptCountdown(1);
    ASSERT_EQ(server.Start(0, nullptr), 0);

    // Refused after the handshake: the client sees its connection dropped.
    CClientChannel client;
    client.SetHandler(Record, &inbox);
    ASSERT_EQ(client.Start(server.GetPort(), "127.0.0.1"), 0);
    EXPECT_TRUE(WaitDisconnected(&client));
    EXPECT_EQ(server.CountPeers(), 0);

    // The countdown of one has ended the accept loop and its socket.
    CClientChannel late;
    late.SetHandler(Record, &inbox);
    EXPECT_EQ(late.Start(server.GetPort(), "127.0.0.1"), -1);
    EXPECT_EQ(late.GetError(), 7);
}

TEST_F(CommChannelTest, DestroyingWithASilentPeerReturnsPromptly)
{
    // The receiver sees the stop flag at its next 500 ms wait; the
    // destructor waits for it at most 3 s.
    Inbox inbox;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        Socket::ClearStop();
        CClientChannel* channel = Connect(&inbox);
        uint64_t start = Time::GetTickMilliseconds();
        delete channel;
        EXPECT_LT(Time::GetTickMilliseconds() - start, 5000u);
    }
}

namespace {
HANDLE g_release;
std::atomic<int> g_blocked{0};
std::atomic<int> g_bodiesIntact{0};
int BlockingHandler(CommMessage* message, void*, HandlerReplacement*)
{
    if (message->messageId == 0x9001) {
        ++g_blocked;
        WaitForSingleObject(g_release, 30000);
        // The channel is gone by now; the body is still this thread's.
        if (message->body && memcmp(message->body, "0123456789", 10) == 0) ++g_bodiesIntact;
        --g_blocked;
    }
    return 0;
}

DWORD WINAPI Destroy(void* channel)
{
    delete static_cast<CClientChannel*>(channel);
    return 0;
}
}  // namespace

// Each destructor gives up on its receiver after 3 s; the receivers come back
// later to a shared state that must still be there.
TEST_F(CommChannelTest, DestroyingWithBlockedHandlersLeavesTheirStateAlive)
{
    g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int baseline = Thread::CountRecords();
    constexpr int Count = 20;
    CClientChannel* channels[Count];
    for (CClientChannel*& channel : channels) {
        channel = new CClientChannel;
        channel->SetHandler(BlockingHandler, nullptr);
        ASSERT_EQ(channel->Start(NetTest::Port("launcher"), "127.0.0.1"), 0);
        CommMessage trigger = Message(0x9001);
        ASSERT_EQ(channel->Send(&trigger, nullptr, nullptr), 0);
    }
    for (int i = 0; i < 100 && g_blocked < Count; ++i) Sleep(100);
    ASSERT_EQ(g_blocked.load(), Count);

    // All twenty at once, each on its own thread.
    HANDLE destroyers[Count];
    uint64_t start = Time::GetTickMilliseconds();
    for (int i = 0; i < Count; ++i)
        destroyers[i] = CreateThread(nullptr, 0, Destroy, channels[i], 0, nullptr);
    ASSERT_EQ(WaitForMultipleObjects(Count, destroyers, TRUE, 60000), WAIT_OBJECT_0);
    // Receivers that never come back are waited for 3 s (6 steps of 500
    // ms), side by side, and no longer.
    uint64_t elapsed = Time::GetTickMilliseconds() - start;
    EXPECT_GE(elapsed, 2900u);
    EXPECT_LT(elapsed, 30000u);
    for (HANDLE thread : destroyers) CloseHandle(thread);
    EXPECT_EQ(g_blocked.load(), Count);

    SetEvent(g_release);
    for (int i = 0; i < 100 && (g_blocked > 0 || Thread::CountRecords() > baseline); ++i) Sleep(100);
    EXPECT_EQ(g_blocked.load(), 0);
    EXPECT_EQ(g_bodiesIntact.load(), Count);
    EXPECT_LE(Thread::CountRecords(), baseline);
    CloseHandle(g_release);
}

TEST(CommMessageTest, InitMessageMarksRepliesOnlyForRequestsThatWantedOne)
{
    CommMessage request = Message(0x8002);
    request.requestId = 7;
    request.flags = MessageFlag::WantsReply;
    CommMessage reply;
    memset(&reply, 0xAB, sizeof(reply));
    InitMessage(&reply, &request);
    EXPECT_EQ(reply.requestId, 7u);
    EXPECT_EQ(reply.flags, MessageFlag::IsReply);
    EXPECT_EQ(reply.messageId, 0);
    EXPECT_EQ(reply.body, nullptr);

    request.flags = 0;
    InitMessage(&reply, &request);
    EXPECT_EQ(reply.flags, 0);
    EXPECT_EQ(reply.requestId, 7u);
    EXPECT_STREQ(GetErrorText(4), "Allocation error");
    EXPECT_STREQ(GetErrorText(5), "Unknown socket ID error");
    EXPECT_STREQ(GetErrorText(3), "Socket write error");
}
