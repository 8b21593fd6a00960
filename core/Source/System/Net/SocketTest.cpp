/*
 * Checks the socket layer against real sockets and, in its last test, a real process exit. Most
 * tests take a connected pair from NetTest::MakePair, act on one end and check what the other end
 * sees; the connect and wire tests call ConnectWithTimeout on a listener or a port from
 * NetTest::Port instead. The receive mode and the stop flag are process-wide, so the fixture
 * resets both before each test. Tests of deadlines and stalls wait in real time.
 */
#include "System/Net/Socket.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "System/Net/NetTestSupport.h"
#include "System/Time/Time.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;

namespace {

class SocketTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Several tests leave receive mode 0 behind, and one that ended early could leave the stop
        // flag set, which would make later timed receives fail at once.
        Socket::ClearStop();
        Socket::SetReceiveMode(1);
    }
};

// A frame length the peer writes, as raw bytes.
void SendRaw(SOCKET socket, const void* data, int length) { ASSERT_EQ(Socket::SendAll(data, length, socket), length); }

}  // namespace

TEST_F(SocketTest, SelectWithoutSocketsSleepsAndSaysNothingIsReady)
{
    // A null list and a list holding only the terminator both count as no socket, so both calls
    // must take the sleeping path.
    EXPECT_FALSE(Socket::Select(nullptr, nullptr, 100000));
    SOCKET empty[1] = {INVALID_SOCKET};
    EXPECT_FALSE(Socket::Select(empty, empty, 1000));
}

TEST_F(SocketTest, SelectRewritesTheListsWithTheReadySockets)
{
    SOCKET a, b;
    ASSERT_TRUE(NetTest::MakePair(&a, &b));
    SendRaw(a, "x", 1);
    // Nothing was sent to a, so only b is readable: {a, b, end} must shrink to {b, end}, with the
    // terminator moved up.
    SOCKET reads[3] = {a, b, INVALID_SOCKET};
    SOCKET writes[2] = {a, INVALID_SOCKET};
    ASSERT_TRUE(Socket::Select(reads, writes, 2000000));
    EXPECT_EQ(reads[0], b);
    EXPECT_EQ(reads[1], INVALID_SOCKET);
    EXPECT_EQ(writes[0], a);
    Socket::Close(&a, false);
    Socket::Close(&b, false);
}

TEST_F(SocketTest, ConnectWithTimeoutReachesAListenerAndGivesUpOnAClosedPort)
{
    // Port 0 lets the system pick a free port, so the number has to be read back before anyone can
    // connect.
    SOCKET listening = Socket::OpenListener(0);
    ASSERT_NE(listening, INVALID_SOCKET);
    uint16_t port = Socket::GetLocalPort(listening);

    // The listener is on the loopback address only.
    sockaddr_in bound = {};
    int length = sizeof(bound);
    ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), (uint32_t)INADDR_LOOPBACK);

    // No accept is needed: the system completes the connection from the listener's backlog.
    SOCKET socket = Socket::ConnectWithTimeout(1, "127.0.0.1", port, 5000000);
    ASSERT_NE(socket, INVALID_SOCKET);
    // Starting from -1, a 0 can only have come from getsockopt, where it means that no connect
    // error is pending.
    int error = -1;
    length = sizeof(error);
    ASSERT_EQ(getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Socket::GetReceiveMode(), 1);
    Socket::Close(&socket, false);
    Socket::Close(&listening, false);

    // A refused connect is tried again until the deadline has passed, in
    // both modes; then it gives up (the upper bound only keeps a hang out).
    for (int mode : {1, 0}) {
        SCOPED_TRACE(mode);
        uint64_t start = Time::GetTickMilliseconds();
        // 1000000 microseconds are 1000 ms; the lower bound of 980 leaves 20 ms for coarse ticks.
        EXPECT_EQ(Socket::ConnectWithTimeout(mode, "127.0.0.1", NetTest::Port("closed"), 1000000), INVALID_SOCKET);
        uint64_t elapsed = Time::GetTickMilliseconds() - start;
        EXPECT_GE(elapsed, 980u);  // the tick count's grain
        EXPECT_LT(elapsed, 10000u);
    }
    // Mode 0 came last in the loop, so this also shows that a failed connect still stores its
    // mode.
    EXPECT_EQ(Socket::GetReceiveMode(), 0);
}

TEST_F(SocketTest, SendFrameOfFiftyTwoBytesPutsFiftySixOnTheWire)
{
    unsigned char data[52];
    // The bytes run from 0xA0 to 0xD3 without a repeat, so a shifted or doubled byte shows up in
    // the comparison.
    for (int i = 0; i < 52; ++i) data[i] = (unsigned char)(0xA0 + i);
    SOCKET socket = Socket::ConnectWithTimeout(0, "127.0.0.1", NetTest::Port("capture"), 5000000);
    ASSERT_NE(socket, INVALID_SOCKET);
    EXPECT_EQ(Socket::SendFrame(52, socket, data), 52);
    EXPECT_FALSE(Socket::PeerIsSwapped());
    Socket::Close(&socket, false);

    // socat writes the capture once the connection has closed.
    std::string captured;
    // Polls for at most 100 times 100 ms, about 10 s, and stops at the first non-empty read.
    for (int i = 0; i < 100 && captured.empty(); ++i) {
        Sleep(100);
        captured = TestSupport::ReadData("capture.bin");
    }
    ASSERT_EQ(captured.size(), 56u);
    // 52 is 0x34, lowest byte first. The explicit count of 4 is needed because the string would
    // otherwise end at the first zero byte.
    EXPECT_EQ(std::string(captured, 0, 4), std::string("\x34\0\0\0", 4));
    EXPECT_EQ(memcmp(captured.data() + 4, data, 52), 0);
}

TEST_F(SocketTest, FramesTravelWholeAndOversizedOnesAreRefused)
{
    SOCKET a, b;
    ASSERT_TRUE(NetTest::MakePair(&a, &b));
    char in[64] = {};
    EXPECT_EQ(Socket::SendAll("", 0, a), 0);

    ASSERT_EQ(Socket::SendFrame(52, a, std::string(52, 'h').data()), 52);
    EXPECT_EQ(Socket::ReceiveFrame(b, in, 52), 52);
    EXPECT_EQ(std::string(in, 52), std::string(52, 'h'));

    // An empty frame is just its length, so null data is allowed; the receiver returns 0, which
    // must stay distinct from the -1 of a failure.
    ASSERT_EQ(Socket::SendFrame(0, a, nullptr), 0);
    EXPECT_EQ(Socket::ReceiveFrame(b, in, 52), 0);

    // One byte over the capacity, and a length that reads as negative when
    // signed: both refused, the bytes left unread.
    for (uint32_t announced : {53u, 0xFFFFFFF0u}) {
        // Only the length is sent, without a body: leftover body bytes would be read as the next
        // round's length. 0xFFFFFFF0 is -16 as a signed number and would slip under a signed check
        // against 52.
        SendRaw(a, &announced, 4);
        EXPECT_EQ(Socket::ReceiveFrame(b, in, 52), -1) << announced;
    }
    Socket::Close(&a, false);
    Socket::Close(&b, false);
}

TEST_F(SocketTest, ReceivesEndOnAClosedConnectionInBothModes)
{
    for (int mode : {0, 1}) {
        SOCKET a, b;
        ASSERT_TRUE(NetTest::MakePair(&a, &b));
        SendRaw(a, "abc", 3);
        Socket::Close(&a, false);
        // Plain receives of mode 0 expect a blocking socket.
        if (mode == 0) Socket::SetBlocking(b);
        Socket::SetReceiveMode(mode);
        char in[8];
        // Three of the eight bytes arrive before the close; a partial read must count as a
        // failure, not return 3.
        EXPECT_EQ(Socket::ReceiveAll(in, 8, b), -1) << "mode " << mode;
        Socket::Close(&b, false);
    }
}

TEST_F(SocketTest, TimedReceiveGivesUpOnAPeerThatStallsMidFrame)
{
    SOCKET a, b;
    ASSERT_TRUE(NetTest::MakePair(&a, &b));
    SendRaw(a, "\x10\0", 2);  // half a length, then silence
    char in[4];
    // The two bytes make the socket readable, so the first wait succeeds; with 0 retries there is
    // a single attempt, and the silence after them uses it up.
    EXPECT_EQ(Socket::ReceiveTimed(b, in, 4, 0), -1);
    Socket::Close(&a, false);
    Socket::Close(&b, false);
}

TEST_F(SocketTest, StopFlagEndsTimedReceivesAtOnceAndLeavesTheData)
{
    SOCKET a, b;
    ASSERT_TRUE(NetTest::MakePair(&a, &b));
    SendRaw(a, "data", 4);
    char in[4];
    // Set after the data was sent, so the failures below come from the flag and not from an empty
    // socket.
    Socket::RequestStop();
    EXPECT_EQ(Socket::ReceiveTimed(b, in, 4, 3), -1);
    EXPECT_EQ(Socket::ReceiveAll(in, 4, b), -1);
    Socket::ClearStop();
    // Getting all four bytes proves that the stopped calls consumed none of them.
    EXPECT_EQ(Socket::ReceiveTimed(b, in, 4, 3), 4);
    EXPECT_EQ(std::string(in, 4), "data");
    Socket::Close(&a, false);
    Socket::Close(&b, false);
}

TEST_F(SocketTest, CloseOfNoSocketDoesNothingAndCloseKeepsTheWinsockError)
{
    SOCKET none = INVALID_SOCKET;
    EXPECT_TRUE(Socket::Close(&none, false));
    EXPECT_EQ(none, INVALID_SOCKET);

    for (bool abortive : {false, true}) {
        SOCKET a, b;
        ASSERT_TRUE(NetTest::MakePair(&a, &b));
        // Planted after MakePair, whose own socket calls could change it, and read back before b
        // is closed.
        Socket::SetWSAError(1234);
        EXPECT_TRUE(Socket::Close(&a, abortive));
        EXPECT_EQ(a, INVALID_SOCKET);
        EXPECT_EQ(Socket::GetWSAError(), 1234);
        Socket::Close(&b, false);
    }
}

TEST_F(SocketTest, MapWouldBlockPerOperation)
{
    struct Case {
        int error, operation, expected;
    } cases[] = {
        {10035, SocketOperation::Connect, 9000}, {10035, SocketOperation::Send, 9001},
        {10035, SocketOperation::Receive, 9001}, {0, SocketOperation::Send, 0},
        {10054, SocketOperation::Receive, 10054}, {10061, SocketOperation::Connect, 10061},
    };
    for (const Case& c : cases) EXPECT_EQ(Socket::MapWouldBlock(c.error, c.operation), c.expected) << c.error << " " << c.operation;
}

TEST_F(SocketTest, AddressOrderAndRandomRange)
{
    auto make = [](const char* dotted) {
        sockaddr_in address = {};
        address.sin_addr.s_addr = inet_addr(dotted);
        return address;
    };
    sockaddr_in low = make("10.0.0.2"), high = make("10.0.1.1"), top = make("200.0.0.1");
    EXPECT_EQ(Socket::CompareAddresses(&low, &low), 0);
    EXPECT_EQ(Socket::CompareAddresses(&low, &high), -1);
    EXPECT_EQ(Socket::CompareAddresses(&top, &high), 1);
    // The upper end is excluded, so only 5 to 8 may appear; repeated draws give a stray bound a
    // chance to show.
    for (int i = 0; i < 200; ++i) {
        int value = Socket::RandomInRange(5, 9);
        EXPECT_TRUE(value >= 5 && value < 9) << value;
    }
    EXPECT_EQ(Socket::RandomInRange(3, 3), 3);
}

namespace {
// Leaves a trace on stderr, which the death tests require to be empty.
void ReportExitRoutine() { std::fputs("exit routine ran\n", stderr); }
}  // namespace

// A crash must not run the exit routines on a corrupt state.
TEST_F(SocketTest, SignalHandlersEndTheProcessWithoutExitRoutines)
{
    // The death test needs the temporary folder, which another program in
    // the shared Wine prefix may have removed.
    TestSupport::TempPath();
    // The block runs in a child process, so neither the exit routine nor the handlers reach the
    // test program. The pattern "^$" fails if the routine prints its line.
    EXPECT_EXIT(
        {
            std::atexit(ReportExitRoutine);
            Socket::InstallSignalHandlers();
            std::raise(SIGSEGV);
        },
        testing::ExitedWithCode(SIGSEGV), "^$");
    // abort raises SIGABRT first, so the handler must end the process with that number before
    // abort's own ending takes over.
    EXPECT_EXIT(
        {
            std::atexit(ReportExitRoutine);
            Socket::InstallSignalHandlers();
            std::abort();
        },
        testing::ExitedWithCode(SIGABRT), "^$");
}
