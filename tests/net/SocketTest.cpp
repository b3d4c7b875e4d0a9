/*
 * Exercises Socket over loopback: the state each kind of socket starts in, listening and
 * accepting, byte and datagram transfer, how errors are recorded and kept, the refusal of address
 * 0, and the change signal sent on close. Tests pair real sockets in one process and use WaitFor
 * to poll until the kernel has delivered data or a connection, rather than sleeping a fixed time.
 * Each test builds its own sockets, so no test depends on another.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "NetTestSupport.h"
#include "net/Socket.h"

namespace Telvar::Util {
namespace {

using Telvar::Test::Loopback;
using Telvar::Test::TcpPair;
using Telvar::Test::WaitFor;

// The starting states differ by kind. A TCP socket has a handle but is Idle. A UDP socket counts
// as Connected at once. A default-constructed socket is Unopened with no handle, so closing it
// reports false.
TEST(SocketTest, NewSocketsStartInTheirStates) {
    Socket tcp(Socket::Tcp);
    Socket udp(Socket::Udp);
    Socket target;
    EXPECT_EQ(tcp.state(), Socket::Idle);
    EXPECT_NE(tcp.handle(), Socket::NoHandle);
    EXPECT_EQ(udp.state(), Socket::Connected);
    EXPECT_EQ(target.state(), Socket::Unopened);
    EXPECT_EQ(target.handle(), Socket::NoHandle);
    EXPECT_FALSE(target.close(false));
}

// Listening on port 0 lets the kernel pick the port, and localAddress() must read it back. The
// later tests connect to the listener through that port.
TEST(SocketTest, ListenOnPortZeroBindsAnEphemeralPort) {
    Socket listener(Socket::Tcp);
    ASSERT_TRUE(listener.listen(0));
    EXPECT_EQ(listener.state(), Socket::Listening);
    EXPECT_NE(listener.localAddress().port, 0);
}

// An empty accept queue must return false without moving the listener out of Listening or setting
// lastError, so a polling caller can simply try again.
TEST(SocketTest, AcceptWithNothingPendingIsNotAnError) {
    Socket listener(Socket::Tcp);
    ASSERT_TRUE(listener.listen(0));
    Socket target;
    EXPECT_FALSE(listener.isAcceptPending());
    EXPECT_FALSE(listener.accept(target));
    EXPECT_EQ(listener.state(), Socket::Listening);
    EXPECT_EQ(listener.lastError(), 0);
}

TEST(SocketTest, AcceptRefusesATargetThatIsNotUnopenedAndKeepsTheConnectionQueued) {
    Socket listener(Socket::Tcp);
    ASSERT_TRUE(listener.listen(0));
    Socket client(Socket::Tcp);
    ASSERT_TRUE(client.connect(SocketAddress(Loopback(), listener.localAddress().port)));
    ASSERT_EQ(client.state(), Socket::Connected);  // blocking connect
    // The listener may see the connection later than the client, so the test polls isAcceptPending
    // rather than accepting at once.
    ASSERT_TRUE(WaitFor([&] { return listener.isAcceptPending(); }));

    // An Idle TCP socket already has a handle, so it is refused as a target. The pending
    // connection must stay queued for the next accept with an Unopened target.
    Socket busy(Socket::Tcp);
    EXPECT_FALSE(listener.accept(busy));
    EXPECT_TRUE(listener.isAcceptPending());

    Socket target;
    ASSERT_TRUE(listener.accept(target));
    EXPECT_EQ(target.state(), Socket::Connected);
    // The accepted socket's addresses must match both ends: its remote port is the client's
    // ephemeral port and its local port is the listener's.
    EXPECT_EQ(target.remoteAddress().ip, Loopback());
    EXPECT_EQ(target.remoteAddress().port, client.localAddress().port);
    EXPECT_EQ(target.localAddress().port, listener.localAddress().port);
}

TEST(SocketTest, EveryTcpHandleDisablesDelayedSending) {
    TcpPair pair;
    ASSERT_TRUE(pair.open());
    // Both the connecting end and the accepted end are checked. getsockopt reads TCP_NODELAY
    // straight from the kernel, so the value does not depend on Socket's own view.
    for (Socket* s : {pair.client.get(), pair.server.get()}) {
        int value = 0;
        socklen_t length = sizeof value;
        ASSERT_EQ(getsockopt(s->handle(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
        EXPECT_NE(value, 0);
    }
}

TEST(SocketTest, BytesTravelBothWaysAndPeerCloseEndsInIdle) {
    TcpPair pair;
    ASSERT_TRUE(pair.open());
    const std::string hello = "hello";
    // send returns the count written; 5 is the length of hello.
    ASSERT_EQ(pair.client->send(hello.data(), static_cast<int>(hello.size())), 5);
    ASSERT_TRUE(WaitFor([&] { return pair.server->isReadable(); }));
    char buffer[16] = {};
    // The 16-byte buffer is larger than the message, so receive returns only the 5 bytes that
    // arrived.
    ASSERT_EQ(pair.server->receive(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), hello);

    // Nothing waiting: would-block, not an error.
    EXPECT_EQ(pair.server->receive(buffer, sizeof buffer), -1);
    EXPECT_TRUE(pair.server->wouldBlock());
    EXPECT_EQ(pair.server->state(), Socket::Connected);

    // Closing the client ends its stream, which the server sees as readable.
    pair.client->close(false);
    ASSERT_TRUE(WaitFor([&] { return pair.server->isReadable(); }));
    // A 0 return means the peer closed. In that same call the server must drop its handle and fall
    // back to Idle.
    EXPECT_EQ(pair.server->receive(buffer, sizeof buffer), 0);
    EXPECT_EQ(pair.server->state(), Socket::Idle);
    EXPECT_EQ(pair.server->handle(), Socket::NoHandle);
    // Once Idle, receive is refused with -1. lastError stays 0, because an orderly close is not an
    // error.
    EXPECT_EQ(pair.server->receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(pair.server->lastError(), 0);
}

TEST(SocketTest, RefusedConnectRecordsTheErrorBlockingAndNonBlocking) {
    std::uint16_t closedPort;
    {
        Socket probe(Socket::Tcp);
        ASSERT_TRUE(probe.listen(0));
        closedPort = probe.localAddress().port;
    }
    // Both modes must end in Error with ECONNREFUSED. A non-blocking connect may first return true
    // while in progress, and then report the refusal on a later connect call.
    for (bool blocking : {true, false}) {
        SCOPED_TRACE(blocking);
        Socket client(Socket::Tcp);
        client.setBlocking(blocking);
        SocketAddress to(Loopback(), closedPort);
        bool result = client.connect(to);
        if (result) {
            // A refused non-blocking connect shows up on a later step, never as Connected.
            ASSERT_TRUE(WaitFor([&] { return !client.connect(to); }));
        }
        EXPECT_EQ(client.state(), Socket::Error);
        EXPECT_EQ(client.lastError(), ECONNREFUSED);
        // A socket in Error refuses send with -1.
        EXPECT_EQ(client.send("x", 1), -1);
    }
}

TEST(SocketTest, TheFirstErrorStaysUntilTheSocketIsClosed) {
    Socket listener(Socket::Tcp);
    ASSERT_TRUE(listener.listen(0));
    std::uint16_t closedPort;
    {
        Socket probe(Socket::Tcp);
        ASSERT_TRUE(probe.listen(0));
        closedPort = probe.localAddress().port;
    }
    Socket client(Socket::Tcp);
    // connect must report the refusal in this call, since the test checks the code right after.
    EXPECT_FALSE(client.connect(SocketAddress(Loopback(), closedPort)));
    ASSERT_EQ(client.lastError(), ECONNREFUSED);
    // A second failing call (the port is taken by a listener) leaves the first code.
    EXPECT_FALSE(client.bind(listener.localAddress().port));
    EXPECT_EQ(client.lastError(), ECONNREFUSED);
    // close(true) reopens the socket with a fresh handle and returns it to Idle.
    EXPECT_TRUE(client.close(true));
    EXPECT_EQ(client.state(), Socket::Idle);
    EXPECT_EQ(client.lastError(), ECONNREFUSED);  // close does not clear it
    // The reopened socket connects normally even though lastError still holds the old code, so
    // lastError does not block later calls.
    EXPECT_TRUE(client.connect(SocketAddress(Loopback(), listener.localAddress().port)));
    EXPECT_EQ(client.state(), Socket::Connected);
}

// A watcher told of a close drops the handle by its number (from an epoll set, say) while that
// number still names the socket: closed first, it may already belong to another thread's file.
TEST(SocketTest, WatchersHearOfACloseWhileTheHandleIsStillOpen) {
    // The watcher ignores signals that arrive while the socket still has a handle. For each signal
    // after the handle is gone, it counts the signal and uses fcntl to check whether the old
    // descriptor number is still open.
    struct Watcher : SocketChangeSignal {
        const Socket* socket = nullptr;
        int handle = Socket::NoHandle;
        int closes = 0;
        bool openWhenTold = false;
        void socketChanged() override {
            if (socket->handle() != Socket::NoHandle) return;
            ++closes;
            openWhenTold = ::fcntl(handle, F_GETFD) != -1;
        }
    };
    // Both paths must signal exactly once while the old handle is still open: a plain close and a
    // close that reopens.
    for (const bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "close and reopen" : "close");
        Socket socket(Socket::Tcp);
        auto watcher = std::make_shared<Watcher>();
        watcher->socket = &socket;
        watcher->handle = socket.handle();
        socket.setChangeSignal(watcher);
        EXPECT_TRUE(socket.close(reopen));
        EXPECT_EQ(watcher->closes, 1);
        EXPECT_TRUE(watcher->openWhenTold);
        if (!reopen) {
            // After a plain close, the old number must be closed by the time close returns. With
            // reopen this check is skipped.
            EXPECT_EQ(::fcntl(watcher->handle, F_GETFD), -1);
        }
        socket.setChangeSignal(nullptr);
    }
}

TEST(SocketTest, UdpDatagramsCarryTheSender) {
    Socket receiver(Socket::Udp);
    // Both UDP ends bind port 0, so the sender also has a known ephemeral port that the receiver
    // can see as the source.
    ASSERT_TRUE(receiver.bind(0));
    Socket sender(Socket::Udp);
    ASSERT_TRUE(sender.bind(0));
    SocketAddress to(Loopback(), receiver.localAddress().port);
    ASSERT_EQ(sender.sendTo("ping", 4, to), 4);
    ASSERT_TRUE(WaitFor([&] { return receiver.isReadable(); }));
    char buffer[8] = {};
    SocketAddress from;
    // receiveFrom fills from with the sender's address and port; the 4 bytes are "ping".
    ASSERT_EQ(receiver.receiveFrom(buffer, sizeof buffer, from), 4);
    EXPECT_EQ(from.ip, Loopback());
    EXPECT_EQ(from.port, sender.localAddress().port);
    EXPECT_EQ(sender.send("x", 1), -1);  // stream operations refuse UDP
}

// Any host can send an empty datagram: it is dropped and the socket keeps its handle and port,
// so the next datagram of a transfer still arrives.
TEST(SocketTest, AnEmptyDatagramIsIgnored) {
    Socket receiver(Socket::Udp);
    ASSERT_TRUE(receiver.bind(0));
    const SocketAddress to(Loopback(), receiver.localAddress().port);
    Socket sender(Socket::Udp);
    ASSERT_EQ(sender.sendTo("", 0, to), 0);
    ASSERT_TRUE(WaitFor([&] { return receiver.isReadable(); }));
    // handleSerial is read before the empty datagram is taken. This shows the handle was not
    // replaced while the datagram was dropped.
    const std::uint64_t before = receiver.handleSerial();
    char buffer[8];
    SocketAddress from;
    // For UDP a zero-length read returns 0 and the socket stays Connected, unlike the end of
    // stream that 0 signals for TCP receive.
    EXPECT_EQ(receiver.receiveFrom(buffer, sizeof buffer, from), 0);
    EXPECT_EQ(receiver.state(), Socket::Connected);
    EXPECT_EQ(receiver.handleSerial(), before);
    ASSERT_EQ(sender.sendTo("data", 4, to), 4);
    ASSERT_TRUE(WaitFor([&] { return receiver.isReadable(); }));
    EXPECT_EQ(receiver.receiveFrom(buffer, sizeof buffer, from), 4);
    EXPECT_EQ(std::string(buffer, 4), "data");
}

// Linux takes address 0 for this machine: an unresolved peer must not reach a local service.
TEST(SocketTest, AddressZeroIsRefusedForConnectAndSendTo) {
    Socket listener(Socket::Tcp);
    ASSERT_TRUE(listener.listen(0));
    const std::uint16_t port = listener.localAddress().port;
    for (bool blocking : {true, false}) {
        SCOPED_TRACE(blocking);
        Socket client(Socket::Tcp);
        client.setBlocking(blocking);
        // Address 0 must be refused before any attempt, in both modes. The client ends neither
        // Connected nor Connecting.
        EXPECT_FALSE(client.connect(SocketAddress(0u, port)));
        EXPECT_NE(client.state(), Socket::Connected);
        EXPECT_NE(client.state(), Socket::Connecting);
    }
    // Nothing is queued on the listener, so no refused connect reached it.
    EXPECT_FALSE(listener.isAcceptPending());

    Socket receiver(Socket::Udp);
    ASSERT_TRUE(receiver.bind(0));
    Socket sender(Socket::Udp);
    // sendTo refuses address 0 with -1, and the UDP socket stays Connected and usable.
    EXPECT_EQ(sender.sendTo("x", 1, SocketAddress(0u, receiver.localAddress().port)), -1);
    EXPECT_EQ(sender.state(), Socket::Connected);
    // What is sent after it arrives first: the refused datagram never went out.
    ASSERT_EQ(sender.sendTo("y", 1, SocketAddress(Loopback(), receiver.localAddress().port)), 1);
    ASSERT_TRUE(WaitFor([&] { return receiver.isReadable(); }));
    char buffer[4];
    SocketAddress from;
    ASSERT_EQ(receiver.receiveFrom(buffer, sizeof buffer, from), 1);
    EXPECT_EQ(buffer[0], 'y');
}

TEST(SocketTest, OperationsOutsideTheirStatesAreRefused) {
    // A TCP socket that is still Idle must refuse every data and accept call. It must do so
    // without entering Error or setting lastError.
    Socket idle(Socket::Tcp);
    char buffer[4];
    SocketAddress from;
    EXPECT_EQ(idle.send("x", 1), -1);
    EXPECT_EQ(idle.receive(buffer, 4), -1);
    EXPECT_EQ(idle.receiveFrom(buffer, 4, from), -1);
    EXPECT_FALSE(idle.isReadable());
    EXPECT_FALSE(idle.isWritable());
    EXPECT_FALSE(idle.isAcceptPending());
    Socket target;
    EXPECT_FALSE(idle.accept(target));
    EXPECT_EQ(idle.state(), Socket::Idle);
    EXPECT_EQ(idle.lastError(), 0);
}

}  // namespace
}  // namespace Telvar::Util
