// Loopback helpers shared by the network tests.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "net/Socket.h"

namespace Telvar::Test {

inline std::uint32_t Loopback() {
    return htonl(INADDR_LOOPBACK);
}

// Polls the condition with short sleeps until it holds or the real-time deadline passes.
inline bool WaitFor(const std::function<bool()>& condition, int milliseconds = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A connected TCP pair over loopback: the client end and the accepted end, both non-blocking.
struct TcpPair {
    Util::Socket listener{Util::Socket::Tcp};
    std::unique_ptr<Util::Socket> client = std::make_unique<Util::Socket>(Util::Socket::Tcp);
    std::unique_ptr<Util::Socket> server = std::make_unique<Util::Socket>();

    bool open() {
        if (!listener.listen(0)) return false;
        Util::SocketAddress to(Loopback(), listener.localAddress().port);
        client->setBlocking(false);
        if (!client->connect(to)) return false;
        bool accepted = WaitFor([&] {
            client->connect(to);
            return listener.accept(*server);
        });
        return accepted && WaitFor([&] {
                   client->connect(to);
                   return client->state() == Util::Socket::Connected;
               });
    }
};

}  // namespace Telvar::Test
