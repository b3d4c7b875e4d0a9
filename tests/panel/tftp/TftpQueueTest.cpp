// The download queue that the panel route ticks: one polled transfer after another, each file
// handed over at its last block while its transfer lingers on.
#include <gtest/gtest.h>

#include <functional>

#include "panel/tftp/TftpRequest.h"
#include "panel/tftp/TftpTestSupport.h"

namespace Telvar::Util::TftpTest {
namespace {

// The queue runs requests in order, prefixes the remote name and reports success, an empty file
// and failure distinctly.
TEST_F(Tftpd, QueueCompletesRequestsInOrder) {
    ManualClock clock;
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
}  // namespace Telvar::Util::TftpTest
