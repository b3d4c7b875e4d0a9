#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "panel/tftp/TftpRequest.h"
#include "panel/tftp/TftpTransfer.h"
#include "support/ChildProcess.h"
#include "support/ManualClock.h"
#include "support/TestEnv.h"

namespace Telvar::Util {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Telvar::Test::ManualClock;

// A scripted TFTP server end on loopback, written with plain POSIX calls so it shares nothing with
// the client under test.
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

SocketAddress Loopback(std::uint16_t port) {
    return SocketAddress("127.0.0.1", port);
}

Bytes Pattern(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

// Steps the transfer until the peer has a datagram (returned) or the real-time limit passes.
bool StepUntilPeerReceives(TftpTransfer& transfer, UdpPeer& peer, Bytes& packet) {
    const auto deadline = Platform::SystemMonotonicNanoseconds() + Seconds(3);
    while (Platform::SystemMonotonicNanoseconds() < deadline) {
        if (peer.receive(packet)) return true;
        transfer.step();
        usleep(100);
    }
    return false;
}

// Steps until the transfer has taken in what is waiting on its socket (a few real milliseconds).
void StepFor(TftpTransfer& transfer, int steps) {
    for (int i = 0; i < steps; ++i) {
        transfer.step();
        usleep(200);
    }
}

Bytes Data(int block, const Bytes& payload) {
    return DATA(block, payload.data(), payload.size()).encode();
}

class ScriptedServer : public testing::Test {
protected:
    // Begins a transfer of "f" from the peer and returns the request the peer received.
    void BeginAndReceiveRequest() {
        ASSERT_TRUE(transfer.begin(Loopback(server.port), "f", output));
        Bytes request;
        ASSERT_TRUE(StepUntilPeerReceives(transfer, server, request));
        EXPECT_EQ(request, RRQ("f", "octet").encode());
        EXPECT_EQ(transfer.state(), TftpTransfer::AwaitData);
    }
    void ExpectAck(UdpPeer& peer, int block) {
        Bytes packet;
        ASSERT_TRUE(StepUntilPeerReceives(transfer, peer, packet));
        EXPECT_EQ(packet, ACK(block).encode());
    }
    void FinishLinger() {
        clock.AdvanceSeconds(4);
        transfer.step();
    }

    ManualClock clock;
    UdpPeer server;
    TftpTransfer transfer;
    Bytes output;
};

TEST_F(ScriptedServer, FollowsTheServersTransferPort) {
    BeginAndReceiveRequest();
    UdpPeer transferPort;
    const Bytes payload = Pattern(100, 1);
    transferPort.send(Data(1, payload), server.clientPort);
    ExpectAck(transferPort, 1);
    EXPECT_EQ(transfer.state(), TftpTransfer::Linger);
    FinishLinger();
    EXPECT_EQ(transfer.state(), TftpTransfer::Done);
    EXPECT_EQ(output, payload);
}

TEST_F(ScriptedServer, DropsARepeatedBlockAndRepeatsItsAcknowledgement) {
    BeginAndReceiveRequest();
    const Bytes first = Pattern(512, 2), second = Pattern(10, 3);
    server.send(Data(1, first), server.clientPort);
    ExpectAck(server, 1);
    server.send(Data(1, first), server.clientPort);
    StepFor(transfer, 20);
    Bytes nothing;
    EXPECT_FALSE(server.receive(nothing));  // no acknowledgement for a duplicate
    clock.AdvanceMs(2001);
    ExpectAck(server, 1);  // the retransmission after 2 s
    server.send(Data(2, second), server.clientPort);
    ExpectAck(server, 2);
    FinishLinger();
    EXPECT_EQ(transfer.state(), TftpTransfer::Done);
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(output, expected);
}

TEST_F(ScriptedServer, IgnoresOtherSendersOnceTheServerAnswered) {
    BeginAndReceiveRequest();
    server.send(Data(1, Pattern(512, 4)), server.clientPort);
    ExpectAck(server, 1);
    UdpPeer intruder;
    intruder.send(Data(2, Bytes(7, 0xee)), server.clientPort);
    intruder.send(ERR(0, "stop").encode(), server.clientPort);
    StepFor(transfer, 20);
    EXPECT_EQ(transfer.state(), TftpTransfer::AwaitData);
    server.send(Data(2, Bytes(3, 1)), server.clientPort);
    ExpectAck(server, 2);
    FinishLinger();
    EXPECT_EQ(transfer.state(), TftpTransfer::Done);
    EXPECT_EQ(output.size(), 515u);
}

TEST_F(ScriptedServer, SilentServerGetsTheRequestRepeatedThenFails) {
    BeginAndReceiveRequest();
    clock.AdvanceMs(2001);
    Bytes again;
    ASSERT_TRUE(StepUntilPeerReceives(transfer, server, again));
    EXPECT_EQ(again, RRQ("f", "octet").encode());
    clock.AdvanceMs(3000);
    EXPECT_TRUE(transfer.step());
    EXPECT_EQ(transfer.state(), TftpTransfer::Failed);
    EXPECT_TRUE(transfer.step());  // stays ended
}

TEST_F(ScriptedServer, ErrorPacketFailsButAMalformedOneIsIgnored) {
    BeginAndReceiveRequest();
    server.send(Bytes{0, 5, 0, 1, 'x'}, server.clientPort);  // no terminating zero
    server.send(Bytes{0, 4, 0, 1, 0}, server.clientPort);    // five-byte ACK
    StepFor(transfer, 20);
    EXPECT_EQ(transfer.state(), TftpTransfer::AwaitData);
    server.send(ERR(2, "Access violation"), server.clientPort);
    StepFor(transfer, 20);
    EXPECT_EQ(transfer.state(), TftpTransfer::Failed);
}

TEST_F(ScriptedServer, ExactMultipleOfTheBlockSizeEndsWithAnEmptyBlock) {
    BeginAndReceiveRequest();
    const Bytes block = Pattern(512, 5);
    server.send(Data(1, block), server.clientPort);
    ExpectAck(server, 1);
    EXPECT_EQ(transfer.state(), TftpTransfer::AwaitData);
    server.send(Data(2, {}), server.clientPort);
    ExpectAck(server, 2);
    FinishLinger();
    EXPECT_EQ(transfer.state(), TftpTransfer::Done);
    EXPECT_EQ(output, block);
}

TEST(TftpTransfer, UnknownServerAddressFailsAtOnce) {
    TftpTransfer transfer;
    Bytes output;
    ASSERT_TRUE(transfer.begin(SocketAddress(), "f", output));
    EXPECT_TRUE(transfer.step());
    EXPECT_EQ(transfer.state(), TftpTransfer::Failed);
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

    // Runs the transfer to its end; only the linger after the last block is skipped on the test
    // clock (the data itself arrives in real time).
    TftpTransfer::TftpState Download(const std::string& name, Bytes& output) {
        TftpTransfer transfer;
        EXPECT_TRUE(transfer.begin(Loopback(port), name, output));
        const auto deadline = Platform::SystemMonotonicNanoseconds() + Seconds(20);
        while (!transfer.step()) {
            if (Platform::SystemMonotonicNanoseconds() > deadline) {
                ADD_FAILURE() << "transfer did not end";
                break;
            }
            if (transfer.state() == TftpTransfer::Linger) {
                clock.AdvanceSeconds(1);
            } else if (transfer.state() == TftpTransfer::AwaitData) {
                usleep(20);
            }
        }
        return transfer.state();
    }

    ManualClock clock;
    std::filesystem::path folder;
    std::uint16_t port = 0;
    bool ready = false;
    std::unique_ptr<Telvar::Test::ChildProcess> server;
};

TEST_F(Tftpd, DownloadsFilesByteExact) {
    for (std::size_t size : {0u, 511u, 512u, 513u, 1048576u}) {
        const std::string name = "file" + std::to_string(size);
        const Bytes content = Pattern(size, static_cast<unsigned>(size));
        Put(name, content);
        Bytes output;
        EXPECT_EQ(Download(name, output), TftpTransfer::Done) << size;
        EXPECT_EQ(output, content) << size;
    }
}

TEST_F(Tftpd, MissingFileFailsOnTheServersError) {
    Bytes output;
    EXPECT_EQ(Download("missing", output), TftpTransfer::Failed);
    EXPECT_TRUE(output.empty());
}

// The queue runs requests in order, prefixes the remote name and reports success, an empty file
// and failure distinctly.
TEST_F(Tftpd, QueueCompletesRequestsInOrder) {
    Put("1234_1234.Telvar_cfg", Pattern(1500, 9));
    Put("1234_1234.Telvar_ds_csv", {});
    struct Result {
        std::string name;
        bool ok;
        Bytes data;
    };
    struct Recorder {
        std::vector<Result> results;
        int progress = 0;
        void complete(TFTPRequest* r, const std::uint8_t* data, std::size_t size) {
            results.push_back({r->fileName, data != nullptr, Bytes(data, data + size)});
        }
        void progressed(TFTPRequest*, int) { ++progress; }
    } recorder;
    TftpDownloadQueue queue;
    for (const char* name : {"Telvar_cfg", "Telvar_ds_csv", "absent"}) {
        auto request = std::make_unique<TFTPRequest>(name);
        request->onComplete.Add(&recorder, &Recorder::complete);
        request->onProgress.Add(&recorder, &Recorder::progressed);
        queue.push(std::move(request));
    }
    const auto deadline = Platform::SystemMonotonicNanoseconds() + Seconds(20);
    while (!queue.empty() && Platform::SystemMonotonicNanoseconds() < deadline) {
        queue.tick(Loopback(port), "1234_1234.");
        // Files are handed over before their linger: only the progress timer needs time to pass.
        clock.AdvanceMs(1);
        usleep(20);
    }
    ASSERT_EQ(recorder.results.size(), 3u);
    EXPECT_EQ(recorder.results[0].name, "Telvar_cfg");
    EXPECT_TRUE(recorder.results[0].ok);
    EXPECT_EQ(recorder.results[0].data, Pattern(1500, 9));
    EXPECT_EQ(recorder.results[1].name, "Telvar_ds_csv");
    EXPECT_TRUE(recorder.results[1].ok);
    EXPECT_TRUE(recorder.results[1].data.empty());
    EXPECT_EQ(recorder.results[2].name, "absent");
    EXPECT_FALSE(recorder.results[2].ok);
    EXPECT_GE(recorder.progress, 3);
    EXPECT_FALSE(queue.running());
}

// The file is handed over once its last block is acknowledged, long before the 3 s linger ends;
// the lingering socket drops a late repeat of the last block without acknowledging it again, and
// closes when the linger is over. A queue freed while a transfer lingers takes it along.
TEST(TftpDownloadQueue, HandsTheFileOverBeforeTheLingerAndDropsLateBlocks) {
    ManualClock clock;
    UdpPeer server;
    struct Recorder {
        int completions = 0;
        Bytes data;
        void complete(TFTPRequest*, const std::uint8_t* bytes, std::size_t size) {
            ++completions;
            if (bytes) data.assign(bytes, bytes + size);
        }
    } recorder;
    auto queue = std::make_unique<TftpDownloadQueue>();
    auto request = std::make_unique<TFTPRequest>("f");
    request->onComplete.Add(&recorder, &Recorder::complete);
    queue->push(std::move(request));

    auto tickUntil = [&](const std::function<bool()>& done) {
        const auto deadline = Platform::SystemMonotonicNanoseconds() + Seconds(3);
        while (Platform::SystemMonotonicNanoseconds() < deadline) {
            if (done()) return true;
            queue->tick(Loopback(server.port), "p.");
            usleep(100);
        }
        return false;
    };
    Bytes packet;
    ASSERT_TRUE(tickUntil([&] { return server.receive(packet); }));
    EXPECT_EQ(packet, RRQ("p.f", "octet").encode());
    const Bytes payload = Pattern(700, 4);
    const Bytes first(payload.begin(), payload.begin() + 512);
    const Bytes last(payload.begin() + 512, payload.end());
    server.send(Data(1, first), server.clientPort);
    ASSERT_TRUE(tickUntil([&] { return server.receive(packet); }));
    EXPECT_EQ(packet, ACK(1).encode());
    server.send(Data(2, last), server.clientPort);
    ASSERT_TRUE(tickUntil([&] { return recorder.completions == 1; }));
    ASSERT_TRUE(server.receive(packet));
    EXPECT_EQ(packet, ACK(2).encode());
    EXPECT_EQ(recorder.data, payload);
    // No clock time has passed: the request is gone and the transfer lingers on its own.
    EXPECT_TRUE(queue->empty());
    EXPECT_FALSE(queue->running());
    EXPECT_EQ(queue->lastState(), TftpTransfer::Done);
    ASSERT_EQ(queue->lingeringCount(), 1u);
    EXPECT_TRUE(queue->active());

    // The server lost the final acknowledgement and repeats the last block, then the client's
    // retransmission interval passes: the block is read and dropped, nothing is sent back.
    server.send(Data(2, last), server.clientPort);
    clock.AdvanceSeconds(2);
    for (int i = 0; i < 50; ++i) {
        queue->tick(Loopback(server.port), "p.");
        usleep(200);
    }
    EXPECT_FALSE(server.receive(packet));
    EXPECT_EQ(recorder.completions, 1);
    EXPECT_EQ(recorder.data, payload);
    EXPECT_EQ(queue->lingeringCount(), 1u);

    // The linger keeps its full 3 s after the final acknowledgement.
    clock.AdvanceSeconds(1);
    queue->tick(Loopback(server.port), "p.");
    EXPECT_EQ(queue->lingeringCount(), 1u);
    clock.AdvanceMs(1);
    queue->tick(Loopback(server.port), "p.");
    EXPECT_EQ(queue->lingeringCount(), 0u);
    EXPECT_FALSE(queue->active());
    EXPECT_FALSE(server.receive(packet));

    // A second download leaves a lingering transfer behind; freeing the queue (its route was
    // removed) closes it without a step after the free.
    auto again = std::make_unique<TFTPRequest>("f");
    again->onComplete.Add(&recorder, &Recorder::complete);
    queue->push(std::move(again));
    ASSERT_TRUE(tickUntil([&] { return server.receive(packet); }));
    server.send(Data(1, Bytes{7}), server.clientPort);
    ASSERT_TRUE(tickUntil([&] { return recorder.completions == 2; }));
    EXPECT_EQ(recorder.data, Bytes{7});
    EXPECT_EQ(queue->lingeringCount(), 1u);
    queue.reset();
    server.send(Data(1, Bytes{7}), server.clientPort);
}

}  // namespace
}  // namespace Telvar::Util
