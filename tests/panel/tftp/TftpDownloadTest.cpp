// The TFTP download on an event loop: against a scripted server end on the manual clock, and
// against the real servers (tftpd-hpa, and panel-sim's own) with the files a panel serves.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "panel/connection/PanelSimPath.h"
#include "panel/tftp/TftpDownload.h"
#include "panel/tftp/TftpTestSupport.h"
#include "platform/EventLoop.h"
#include "support/AsyncLookup.h"

namespace Telvar::Util::TftpTest {
namespace {

using Failure = TftpTransfer::Failure;

constexpr std::size_t Cap = 4u << 20;  // the panel route's limit

// One download on a loop of its own, run by the test's thread on the manual clock.
struct LoopDownload {
    explicit LoopDownload(std::size_t limit = 0) {
        download.setSizeLimit(limit);
        download.onComplete = [this](TftpDownload::Result& r) {
            ++completions;
            result = std::move(r);
        };
        download.onFinished = [this] { ++finishes; };
    }
    // Runs the loop until `done` holds, or fails the test after a generous real-time limit.
    bool runUntil(const std::function<bool()>& done) { return RunLoopUntil(loop, done); }
    bool completed() {
        return runUntil([this] { return completions > 0; });
    }

    ManualClock clock;
    Platform::EventLoop loop;
    TftpDownload download{loop};
    std::optional<TftpDownload::Result> result;
    int completions = 0;
    int finishes = 0;
};

// Each block is acknowledged as it arrives without the clock moving; the file is handed over at
// the last block, then the socket lingers 3 s dropping a late repeat of that block unanswered.
TEST(TftpDownload, AcknowledgesOnArrivalAndHandsOverBeforeTheLinger) {
    LoopDownload d;
    UdpPeer server, transferPort;
    ASSERT_TRUE(d.download.start(Loopback(server.port), "f"));
    EXPECT_EQ(d.completions, 0);
    Bytes packet;
    ASSERT_TRUE(d.runUntil([&] { return server.receive(packet); }));
    EXPECT_EQ(packet, RRQ("f", "octet").encode());
    const Bytes first = Pattern(512, 1), last = Pattern(100, 2);
    transferPort.send(Data(1, first), server.clientPort);
    ASSERT_TRUE(d.runUntil([&] { return transferPort.receive(packet); }));
    EXPECT_EQ(packet, ACK(1).encode());
    transferPort.send(Data(2, last), server.clientPort);
    ASSERT_TRUE(d.completed());
    ASSERT_TRUE(transferPort.receive(packet));
    EXPECT_EQ(packet, ACK(2).encode());
    ASSERT_TRUE(d.result->ok);
    Bytes whole = first;
    whole.insert(whole.end(), last.begin(), last.end());
    EXPECT_EQ(d.result->file, whole);
    EXPECT_TRUE(d.download.lingering());
    EXPECT_TRUE(d.download.active());

    transferPort.send(Data(2, last), server.clientPort);
    d.clock.AdvanceSeconds(3);
    d.loop.RunOnce(Milliseconds(50));
    EXPECT_FALSE(transferPort.receive(packet));
    EXPECT_EQ(d.finishes, 0);
    d.clock.AdvanceMs(1);
    ASSERT_TRUE(d.runUntil([&] { return d.finishes == 1; }));
    EXPECT_FALSE(d.download.active());
    EXPECT_EQ(d.completions, 1);
}

// The request is repeated on the clock (2 s) and the download fails 5 s after it went out.
TEST(TftpDownload, SilentServerGetsTheRequestRepeatedThenFails) {
    LoopDownload d;
    UdpPeer server;
    ASSERT_TRUE(d.download.start(Loopback(server.port), "f"));
    Bytes packet;
    ASSERT_TRUE(d.runUntil([&] { return server.receive(packet); }));
    d.clock.AdvanceMs(2001);
    ASSERT_TRUE(d.runUntil([&] { return server.receive(packet); }));
    EXPECT_EQ(packet, RRQ("f", "octet").encode());
    d.clock.AdvanceMs(3000);
    ASSERT_TRUE(d.completed());
    EXPECT_FALSE(d.result->ok);
    EXPECT_EQ(d.result->failure, Failure::TimedOut);
    ASSERT_TRUE(d.runUntil([&] { return d.finishes == 1; }));
    EXPECT_FALSE(d.download.active());
}

// A server given by name is looked up without blocking the loop (polled on the clock), then
// asked; a name that does not resolve fails the download without a packet sent.
TEST(TftpDownload, LooksTheServerNameUp) {
    SKIP_ASYNC_LOOKUP_UNDER_TSAN();
    UdpPeer server;
    Bytes packet;
    {
        LoopDownload d;
        ASSERT_TRUE(d.download.start(SocketAddress("localhost", server.port), "f"));
        ASSERT_TRUE(d.runUntil([&] {
            d.clock.AdvanceMs(1);  // the lookup is polled every few milliseconds, within 3 s
            return server.receive(packet) || d.completions > 0;
        }));
        EXPECT_EQ(packet, RRQ("f", "octet").encode());
    }
    LoopDownload d;
    ASSERT_TRUE(d.download.start(SocketAddress("no-such-host.invalid", server.port), "f"));
    ASSERT_TRUE(d.runUntil([&] {
        d.clock.AdvanceMs(1);
        return d.completions > 0;
    }));
    // Not found, or (with a resolver that does not answer) not found in time.
    EXPECT_TRUE(d.result->failure == Failure::NoAddress ||
                d.result->failure == Failure::LookupTimedOut);
    EXPECT_FALSE(server.receive(packet));
}

// A download whose file passes the limit ends at once and tells the server, on its transfer port.
TEST(TftpDownload, OversizedFileIsRefusedAndTheServerTold) {
    LoopDownload d(600);
    UdpPeer server;
    ASSERT_TRUE(d.download.start(Loopback(server.port), "f"));
    Bytes packet;
    ASSERT_TRUE(d.runUntil([&] { return server.receive(packet); }));
    server.send(Data(1, Pattern(512, 3)), server.clientPort);
    ASSERT_TRUE(d.runUntil([&] { return server.receive(packet); }));
    server.send(Data(2, Pattern(512, 4)), server.clientPort);
    ASSERT_TRUE(d.completed());
    EXPECT_EQ(d.result->failure, Failure::TooLarge);
    EXPECT_TRUE(d.result->file.empty());
    ASSERT_TRUE(d.runUntil([&] { return server.receive(packet); }));
    EXPECT_EQ(packet, ERR(3, "File too large").encode());
    EXPECT_EQ(d.finishes, 1);
}

// What a real server serves, fetched through the loop: name, content, limit, expected outcome.
struct ServedFile {
    std::string name;
    std::size_t size;
    bool present;
    Failure failure;
};

const std::vector<ServedFile>& ServedFiles() {
    static const std::vector<ServedFile> files = {
        {"1234_1234.Telvar_cfg", 1u << 20, true, Failure::None},    // 1 MiB
        {"1234_1234.Telvar_ds_csv", 8 * 512, true, Failure::None},  // ends with an empty block
        {"1234_1234.absent", 0, false, Failure::ServerError},
    };
    return files;
}

void FetchAndCheck(std::uint16_t port, const ServedFile& f) {
    LoopDownload d(Cap);
    ASSERT_TRUE(d.download.start(Loopback(port), f.name));
    ASSERT_TRUE(d.completed()) << f.name;
    EXPECT_EQ(d.result->failure, f.failure) << f.name;
    if (f.failure == Failure::None) {
        EXPECT_TRUE(d.result->ok);
        EXPECT_EQ(d.result->file, Pattern(f.size, unsigned(f.size))) << f.name;
        // The linger ends on the clock, not before.
        EXPECT_TRUE(d.download.active());
        d.clock.AdvanceMs(3001);
        EXPECT_TRUE(d.runUntil([&] { return d.finishes == 1; }));
    }
    EXPECT_EQ(d.completions, 1);
}

TEST_F(Tftpd, DownloadsOnTheLoop) {
    for (const ServedFile& f : ServedFiles()) {
        if (f.present) Put(f.name, Pattern(f.size, unsigned(f.size)));
    }
    Put("huge", Bytes(Cap + 1, 0x55));
    for (const ServedFile& f : ServedFiles()) FetchAndCheck(port, f);
    FetchAndCheck(port, {"huge", Cap + 1, true, Failure::TooLarge});
}

// panel-sim serves the two files of a panel from a folder; a second instance serves one over
// the limit.
class PanelSimTftp : public testing::Test {
protected:
    void SetUp() override {
        if (Telvar::Test::PanelSimPath().empty()) GTEST_SKIP() << "panel-sim was not built here";
    }
    std::uint16_t Start(Telvar::Test::ChildProcess& sim, const std::string& folder) {
        std::vector<std::string> args = {Telvar::Test::PanelSimPath(),
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--user-code",
                                         "1234",
                                         "--serial",
                                         "CP-5000001234567",
                                         "--tftp-port",
                                         "0",
                                         "--files",
                                         folder};
        if (!sim.start(args) || !sim.waitForLine("\"listening\"")) return 0;
        const std::string& line = sim.lines.back();
        return static_cast<std::uint16_t>(std::stoi(line.substr(line.find("\"tftp\":") + 7)));
    }
    std::string Folder(const std::string& name,
                       const std::vector<std::pair<std::string, Bytes>>& files) {
        const auto folder = Telvar::Test::TestRoot() / name;
        std::filesystem::create_directories(folder);
        for (const auto& [file, bytes] : files) {
            std::ofstream(folder / file, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
        return folder.string();
    }
};

TEST_F(PanelSimTftp, DownloadsOnTheLoop) {
    std::vector<std::pair<std::string, Bytes>> files;
    for (const ServedFile& f : ServedFiles()) {
        if (f.present) files.emplace_back(f.name, Pattern(f.size, unsigned(f.size)));
    }
    Telvar::Test::ChildProcess sim;
    const std::uint16_t port = Start(sim, Folder("sim", files));
    ASSERT_NE(port, 0);
    for (const ServedFile& f : ServedFiles()) FetchAndCheck(port, f);

    Telvar::Test::ChildProcess big;
    const std::uint16_t bigPort =
        Start(big, Folder("big", {{"1234_1234.Telvar_cfg", Bytes(Cap + 1, 0x55)}}));
    ASSERT_NE(bigPort, 0);
    FetchAndCheck(bigPort, {"1234_1234.Telvar_cfg", Cap + 1, true, Failure::TooLarge});
}

}  // namespace
}  // namespace Telvar::Util::TftpTest
