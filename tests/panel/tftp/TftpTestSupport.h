// Test peers of the TFTP client: a scripted server end on loopback written with plain POSIX
// calls (it shares nothing with the client under test), and Debian's tftpd-hpa in the foreground
// over a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "net/SocketAddress.h"
#include "panel/tftp/TftpMessage.h"
#include "platform/Clock.h"
#include "platform/EventLoop.h"
#include "support/ChildProcess.h"
#include "support/ManualClock.h"
#include "support/TestEnv.h"
#include "util/Stopwatch.h"

namespace Telvar::Util::TftpTest {

using Bytes = std::vector<std::uint8_t>;
using Telvar::Test::ManualClock;

// A scripted TFTP server end on loopback.
class UdpPeer {
public:
    UdpPeer() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~UdpPeer() { ::close(fd); }

    // The next datagram, if one is waiting; remembers its sender.
    bool receive(Bytes& out) {
        std::uint8_t buffer[2048];
        sockaddr_in from{};
        socklen_t n = sizeof from;
        ssize_t got =
            ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0) return false;
        clientPort = ntohs(from.sin_port);
        out.assign(buffer, buffer + got);
        return true;
    }
    void send(const Bytes& bytes, std::uint16_t toPort) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(toPort);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    void send(const Message& packet, std::uint16_t toPort) { send(packet.encode(), toPort); }

    int fd = -1;
    std::uint16_t port = 0;
    std::uint16_t clientPort = 0;
};

// Runs the loop on the test's thread until `done` holds; false after a generous real-time limit.
inline bool RunLoopUntil(Platform::EventLoop& loop, const std::function<bool()>& done) {
    const auto deadline = Platform::SystemMonotonicNanoseconds() + Seconds(30);
    while (!done()) {
        if (Platform::SystemMonotonicNanoseconds() > deadline) return false;
        loop.RunOnce(Milliseconds(5));
    }
    return true;
}

inline SocketAddress Loopback(std::uint16_t port) {
    return SocketAddress("127.0.0.1", port);
}

inline Bytes Pattern(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

inline Bytes Data(int block, const Bytes& payload) {
    return DATA(block, payload.data(), payload.size()).encode();
}

// The real server: Debian's tftpd-hpa in the foreground over a temporary folder.
class Tftpd : public testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/sbin/in.tftpd", X_OK) != 0) GTEST_SKIP() << "in.tftpd not installed";
        folder = Telvar::Test::TestRoot() / "tftp";
        std::filesystem::create_directories(folder);
        for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
            port = Telvar::Test::FreeLoopbackPort(SOCK_DGRAM);
            server = std::make_unique<Telvar::Test::ChildProcess>();
            ASSERT_TRUE(
                server->start({"/usr/sbin/in.tftpd", "-L", "-u", "root", "-a",
                               "127.0.0.1:" + std::to_string(port), "-s", folder.string()}));
            ready = WaitUntilAnswering();
        }
        ASSERT_TRUE(ready);
    }

    // The server answers a request for a missing file once it listens.
    bool WaitUntilAnswering() {
        UdpPeer probe;
        const auto deadline = Platform::SystemMonotonicNanoseconds() + Seconds(3);
        Bytes reply;
        while (Platform::SystemMonotonicNanoseconds() < deadline) {
            probe.send(RRQ("no-such-probe", "octet"), port);
            for (int i = 0; i < 50; ++i) {
                if (probe.receive(reply)) return true;
                usleep(1000);
            }
        }
        return false;
    }

    void Put(const std::string& name, const Bytes& bytes) {
        std::ofstream out(folder / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::filesystem::path folder;
    std::uint16_t port = 0;
    bool ready = false;
    std::unique_ptr<Telvar::Test::ChildProcess> server;
};

}  // namespace Telvar::Util::TftpTest
