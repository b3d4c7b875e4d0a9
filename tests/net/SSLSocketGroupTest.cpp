/*
 * Checks that two TLS sockets in one socket group finish their handshake and exchange data while
 * only the group's event loop is pumped. A loopback connection gives a client and an accepted
 * target. Each is wrapped in a TlsEnd whose adapter joins the group, so readable events reach
 * onReadable on the loop. The client sends twenty lines, the server end echoes every chunk it
 * reads, and the test waits until the client end holds the whole echoed text.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "TlsTestSupport.h"
#include "net/SocketGroup.h"
#include "platform/EventLoop.h"

namespace Telvar::Util {
namespace {

using namespace Telvar::Test;

// Reads whatever TLS data arrives on the group's loop; the server end echoes it.
class TlsEnd {
public:
    // Registers onReadable before the adapter joins any group, so the group's first readable
    // report already has a handler.
    TlsEnd(SSLSocket* s, bool echoes) : adapter(s), echo(echoes) {
        adapter.readable.Add(this, &TlsEnd::onReadable);
    }
    // Detaches the socket before the adapter goes away; the test owns both sockets, which are
    // declared before these ends and so outlive them.
    ~TlsEnd() { adapter.setSocket(nullptr); }
    void onReadable(SocketAdapter* a) {
        auto* socket = static_cast<SSLSocket*>(a->socket());
        char buffer[512];
        int got;
        // Drains everything the TLS layer has decrypted in one callback, stopping at the first
        // receive that returns zero or a negative count.
        while ((got = socket->receive(buffer, sizeof buffer)) > 0) {
            std::lock_guard guard(lock);
            data.append(buffer, got);
            if (echo) socket->send(buffer, got);
        }
    }
    std::string received() {
        std::lock_guard guard(lock);
        return data;
    }
    SocketAdapter adapter;

private:
    bool echo;
    std::mutex lock;
    std::string data;
};

TEST(SSLSocketGroupTest, TwoTlsSocketsTalkOnTheLoop) {
    Identity serverSide("server"), clientSide("client");
    SSLSocket listener(&serverSide.certificates, &serverSide.peerKeys);
    ASSERT_TRUE(listener.listen(0));
    SSLSocket client(&clientSide.certificates, &clientSide.peerKeys);
    SSLSocket target(&serverSide.certificates, nullptr, SSLSocket::AcceptTarget{});
    ASSERT_TRUE(ConnectOverLoopback(listener, client, target));

    TlsEnd serverEnd(&target, true), clientEnd(&client, false);
    Platform::EventLoop loop;
    SocketGroup group(loop);
    group.add(&serverEnd.adapter);
    group.add(&clientEnd.adapter);
    // The first pump sends the client hello; the group's loop carries the rest of the handshake.
    client.isWritable();
    // RunOnce(0) never sleeps, so each poll serves only the events already pending.
    ASSERT_TRUE(WaitFor([&] {
        loop.RunOnce(0);
        return client.handshakeDone() && target.handshakeDone();
    }));

    std::string expected;
    for (int i = 0; i < 20; ++i) {
        std::string line = "message " + std::to_string(i) + ";";
        expected += line;
        int sent = 0;
        ASSERT_TRUE(WaitFor([&] {
            loop.RunOnce(0);
            // Sends the rest of the line; a partial send advances the offset, so 4 of 10 bytes
            // taken leaves 6 for the next try.
            int n = client.send(line.data() + sent, static_cast<int>(line.size()) - sent);
            if (n > 0) sent += n;
            return sent == static_cast<int>(line.size()) || n < 0;
        }));
    }
    ASSERT_TRUE(WaitFor([&] {
        loop.RunOnce(0);
        return clientEnd.received() == expected;
    })) << clientEnd.received();
    // The server end echoed what it read, so it must hold the same text the client got back.
    EXPECT_EQ(serverEnd.received(), expected);
    group.remove(&serverEnd.adapter);
    group.remove(&clientEnd.adapter);
}

}  // namespace
}  // namespace Telvar::Util
