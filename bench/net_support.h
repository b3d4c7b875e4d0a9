// Shared set-up of the network benchmarks: a private data folder (so the machine secret and the
// identity files never touch the real ProgramData), loopback pairs and a handshake driver.
#pragma once

#include <arpa/inet.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "net/SSLSocket.h"
#include "net/Socket.h"

namespace Telvar::Bench {

inline std::filesystem::path PrivateFolder() {
    static std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "vl-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return std::filesystem::path("/tmp");
        setenv("ProgramData", pattern.c_str(), 1);
        return std::filesystem::path(pattern);
    }();
    return folder;
}

inline Util::SocketAddress LoopbackPort(std::uint16_t port) {
    return Util::SocketAddress(htonl(INADDR_LOOPBACK), port);
}

template <typename Condition>
bool Poll(Condition condition, int milliseconds = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
}

// A connected loopback pair of plain sockets, both non-blocking.
inline bool OpenPair(std::unique_ptr<Util::Socket>& client, std::unique_ptr<Util::Socket>& server) {
    Util::Socket listener(Util::Socket::Tcp);
    if (!listener.listen(0)) return false;
    client = std::make_unique<Util::Socket>(Util::Socket::Tcp);
    server = std::make_unique<Util::Socket>();
    if (!client->connect(LoopbackPort(listener.localAddress().port))) return false;
    client->setBlocking(false);
    return Poll([&] { return listener.accept(*server); });
}

}  // namespace Telvar::Bench
