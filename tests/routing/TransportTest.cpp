// The frame transport over a real TLS connection on loopback, each end on an event loop of its
// own. The link's routes check the connection on every tick, and that check steps the TLS socket
// outside the transport's own handlers: these tests make such a check finish the handshake, or
// take a record from the kernel, and show that the transport still sends and reads what is due
// without another event from the socket.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <memory>
#include <vector>

#include "net/SSLSocket.h"
#include "net/SocketGroup.h"
#include "net/TlsTestSupport.h"
#include "platform/EventLoop.h"
#include "routing/ProtocolTransportLayer.h"
#include "routing/RoutingTestSupport.h"

using namespace Telvar::Network;
using Telvar::Test::WaitFor;

namespace {

int BytesWaiting(int handle) {
    int count = 0;
    return ioctl(handle, FIONREAD, &count) == 0 ? count : -1;
}

// One end of the link: a transport served by a socket group on its own loop, recording frames.
struct End {
    End() : transport(this, &End::onFrame), group(loop) {}
    ~End() { group.remove(&transport); }
    bool onFrame(ProtocolTransportLayer*, pcg::Buffer& frame) {
        frames.push_back(frame.bytes());
        return false;
    }
    void attach(std::unique_ptr<Telvar::Util::SSLSocket> socket) {
        tls = socket.get();
        transport.attachSocket(std::move(socket));
        group.add(&transport);
    }
    void run() { loop.RunOnce(0); }

    Telvar::Platform::EventLoop loop;
    ProtocolTransportLayer transport;
    Telvar::Util::SocketGroup group;
    Telvar::Util::SSLSocket* tls = nullptr;
    std::vector<std::vector<std::uint8_t>> frames;
};

struct TransportOverTls : ::testing::Test {
    void SetUp() override {
        auto* identity = Telvar::Test::SharedIdentity();
        Telvar::Util::SSLSocket listener(identity, &serverKeys);
        ASSERT_TRUE(listener.listen(0));
        auto client = std::make_unique<Telvar::Util::SSLSocket>(identity, &clientKeys);
        auto accepted = std::make_unique<Telvar::Util::SSLSocket>(
            identity, &serverKeys, Telvar::Util::SSLSocket::AcceptTarget{});
        ASSERT_TRUE(Telvar::Test::ConnectOverLoopback(listener, *client, *accepted));
        accepted->setBlocking(false);
        server.attach(std::move(accepted));
        client_.attach(std::move(client));
    }

    // Only the checks step the client's handshake: its loop does not run meanwhile.
    void finishHandshakeByChecks() {
        ASSERT_TRUE(WaitFor([&] { return client_.tls->handshakeDone(); },
                            [&] {
                                client_.transport.refreshConnected();
                                server.run();
                            }));
    }
    bool serverGot(std::size_t count) {
        return WaitFor([&] { return server.frames.size() >= count; },
                       [&] {
                           client_.run();
                           server.run();
                       },
                       5);
    }

    Telvar::Util::PeerKeyStore serverKeys{(Telvar::Test::TestRoot() / "server-keys.dat").string()};
    Telvar::Util::PeerKeyStore clientKeys{(Telvar::Test::TestRoot() / "client-keys.dat").string()};
    End server;
    End client_;
};

}  // namespace

// The outbound route queues its introduction as soon as the connection is up, while the TLS
// handshake is still under way; a later check may be what finishes the handshake.
TEST_F(TransportOverTls, FrameQueuedDuringTheHandshakeGoesOutWhenACheckFinishesIt) {
    const pcg::Buffer frame = Telvar::Test::SignalFrame("/B", "/A/A");
    client_.transport.sendFrame(frame);
    // The send turn finds the handshake under way and leaves the frame queued.
    client_.run();
    ASSERT_EQ(client_.transport.queuedFrames(), 1u);
    ASSERT_FALSE(client_.tls->handshakeDone());

    finishHandshakeByChecks();
    ASSERT_TRUE(serverGot(1)) << "the queued frame never left";
    EXPECT_EQ(server.frames[0], frame.bytes());
    EXPECT_EQ(client_.transport.queuedFrames(), 0u);
}

// The check that finishes the handshake may go on to take the peer's first record, sent right
// behind the peer's last handshake record, from the kernel.
TEST_F(TransportOverTls, RecordTakenByTheCheckThatFinishesTheHandshakeIsRead) {
    const pcg::Buffer answer = Telvar::Test::SignalFrame("/A", "/B/B");
    server.transport.sendFrame(answer);
    // The server finishes its side first and sends the frame; the client has not yet read the
    // server's last handshake record.
    ASSERT_TRUE(WaitFor(
        [&] {
            return server.tls->handshakeDone() && server.transport.queuedFrames() == 0 &&
                   !server.tls->hasPendingOutput();
        },
        [&] {
            if (!server.tls->handshakeDone()) client_.transport.refreshConnected();
            server.run();
        }));
    ASSERT_FALSE(client_.tls->handshakeDone());
    ASSERT_TRUE(WaitFor([&] { return BytesWaiting(client_.tls->handle()) > 0; }, nullptr));

    client_.transport.refreshConnected();
    ASSERT_TRUE(client_.tls->handshakeDone());
    ASSERT_TRUE(client_.tls->hasBufferedInput());
    ASSERT_EQ(BytesWaiting(client_.tls->handle()), 0);
    ASSERT_TRUE(WaitFor([&] { return !client_.frames.empty(); }, [&] { client_.run(); }, 5))
        << "the record taken by the check was never read";
    EXPECT_EQ(client_.frames[0], answer.bytes());
}
