// The download queue on an event loop: one download after another, each file handed over at its
// last block while its download lingers on.
#include <gtest/gtest.h>

#include <functional>

#include "panel/tftp/TftpRequest.h"
#include "panel/tftp/TftpTestSupport.h"
#include "platform/EventLoop.h"

namespace Telvar::Util::TftpTest {
namespace {

struct Recorder {
    struct Result {
        std::string name;
        bool ok;
        Bytes data;
    };
    std::vector<Result> results;
    int progress = 0;
    void complete(TFTPRequest* r, const std::uint8_t* data, std::size_t size) {
        results.push_back({r->fileName, data != nullptr, Bytes(data, data + size)});
    }
    void progressed(TFTPRequest*, int) { ++progress; }
    void add(TftpDownloadQueue& queue, const std::string& name) {
        auto request = std::make_unique<TFTPRequest>(name);
        request->onComplete.Add(this, &Recorder::complete);
        request->onProgress.Add(this, &Recorder::progressed);
        queue.push(std::move(request));
    }
};

// A queue on a loop of its own, run by the test's thread.
struct LoopQueue {
    explicit LoopQueue(std::uint16_t port, const std::string& prefix) {
        queue->locate = [port, prefix] {
            return TftpDownloadQueue::Source{Loopback(port), prefix};
        };
    }
    // Runs the loop until `done` holds, within a generous real-time limit.
    bool runUntil(const std::function<bool()>& done) { return RunLoopUntil(loop, done); }

    ManualClock clock;
    Platform::EventLoop loop;
    std::unique_ptr<TftpDownloadQueue> queue = std::make_unique<TftpDownloadQueue>(loop);
};

// The queue runs requests in order, prefixes the remote name and reports success, an empty file
// and failure distinctly; nothing starts inside push(). Each file is handed over at its last
// block, and the next request goes out only once that download has lingered out its 3 s.
TEST_F(Tftpd, QueueCompletesRequestsInOrder) {
    Put("1234_1234.Telvar_cfg", Pattern(1500, 9));
    Put("1234_1234.Telvar_ds_csv", {});
    LoopQueue q(port, "1234_1234.");
    Recorder recorder;
    for (const char* name : {"Telvar_cfg", "Telvar_ds_csv", "absent"}) recorder.add(*q.queue, name);
    EXPECT_FALSE(q.queue->running());
    ASSERT_TRUE(q.runUntil([&] { return recorder.results.size() == 1; }));
    q.clock.AdvanceMs(3000);
    for (int i = 0; i < 20; ++i) q.loop.RunOnce(Milliseconds(1));
    EXPECT_EQ(recorder.results.size(), 1u);
    EXPECT_FALSE(q.queue->running());
    EXPECT_EQ(q.queue->lingeringCount(), 1u);
    q.clock.AdvanceMs(1);
    ASSERT_TRUE(q.runUntil([&] { return recorder.results.size() == 2; }));
    q.clock.AdvanceMs(3001);
    // The file that is absent fails at once and lingers for nothing.
    ASSERT_TRUE(q.runUntil([&] { return q.queue->empty() && q.queue->lingeringCount() == 0; }));
    ASSERT_EQ(recorder.results.size(), 3u);
    EXPECT_EQ(recorder.results[0].name, "Telvar_cfg");
    EXPECT_TRUE(recorder.results[0].ok);
    EXPECT_EQ(recorder.results[0].data, Pattern(1500, 9));
    EXPECT_EQ(recorder.results[1].name, "Telvar_ds_csv");
    EXPECT_TRUE(recorder.results[1].ok);
    EXPECT_TRUE(recorder.results[1].data.empty());
    EXPECT_EQ(recorder.results[2].name, "absent");
    EXPECT_FALSE(recorder.results[2].ok);
    // Each download reports its progress as it starts.
    EXPECT_GE(recorder.progress, 3);
    EXPECT_FALSE(q.queue->running());
}

// The file is handed over once its last block is acknowledged, long before the 3 s linger ends;
// the lingering socket drops a late repeat of the last block without acknowledging it again, and
// closes when the linger is over. A queue freed while a download lingers takes it along.
TEST(TftpDownloadQueue, HandsTheFileOverBeforeTheLingerAndDropsLateBlocks) {
    UdpPeer server;
    LoopQueue q(server.port, "p.");
    Recorder recorder;
    recorder.add(*q.queue, "f");

    Bytes packet;
    ASSERT_TRUE(q.runUntil([&] { return server.receive(packet); }));
    EXPECT_EQ(packet, RRQ("p.f", "octet").encode());
    const Bytes payload = Pattern(700, 4);
    const Bytes first(payload.begin(), payload.begin() + 512);
    const Bytes last(payload.begin() + 512, payload.end());
    server.send(Data(1, first), server.clientPort);
    ASSERT_TRUE(q.runUntil([&] { return server.receive(packet); }));
    EXPECT_EQ(packet, ACK(1).encode());
    server.send(Data(2, last), server.clientPort);
    ASSERT_TRUE(q.runUntil([&] { return recorder.results.size() == 1; }));
    ASSERT_TRUE(server.receive(packet));
    EXPECT_EQ(packet, ACK(2).encode());
    EXPECT_EQ(recorder.results[0].data, payload);
    // No clock time has passed: the request is gone and the download lingers on its own.
    EXPECT_TRUE(q.queue->empty());
    EXPECT_FALSE(q.queue->running());
    ASSERT_EQ(q.queue->lingeringCount(), 1u);
    EXPECT_TRUE(q.queue->active());

    // The server lost the final acknowledgement and repeats the last block, then the client's
    // retransmission interval passes: the block is read and dropped, nothing is sent back.
    server.send(Data(2, last), server.clientPort);
    q.clock.AdvanceSeconds(2);
    for (int i = 0; i < 20; ++i) q.loop.RunOnce(Milliseconds(1));
    EXPECT_FALSE(server.receive(packet));
    EXPECT_EQ(recorder.results.size(), 1u);
    EXPECT_EQ(q.queue->lingeringCount(), 1u);

    // The linger keeps its full 3 s after the final acknowledgement.
    q.clock.AdvanceSeconds(1);
    q.loop.RunOnce(0);
    EXPECT_EQ(q.queue->lingeringCount(), 1u);
    q.clock.AdvanceMs(1);
    ASSERT_TRUE(q.runUntil([&] { return q.queue->lingeringCount() == 0; }));
    EXPECT_FALSE(q.queue->active());
    EXPECT_FALSE(server.receive(packet));

    // A second download leaves a lingering one behind; freeing the queue (its route was removed)
    // closes it, and the loop runs on without it.
    recorder.add(*q.queue, "f");
    ASSERT_TRUE(q.runUntil([&] { return server.receive(packet); }));
    server.send(Data(1, Bytes{7}), server.clientPort);
    ASSERT_TRUE(q.runUntil([&] { return recorder.results.size() == 2; }));
    EXPECT_EQ(recorder.results[1].data, Bytes{7});
    EXPECT_EQ(q.queue->lingeringCount(), 1u);
    q.queue.reset();
    server.send(Data(1, Bytes{7}), server.clientPort);
    q.clock.AdvanceSeconds(4);
    for (int i = 0; i < 5; ++i) q.loop.RunOnce(Milliseconds(1));
    EXPECT_EQ(q.loop.ArmedTimers(), 0u);
}

// The next request waits until the download before it has lingered out: the server may still be
// busy with the last block and serve one transfer at a time. A failed download has no linger, so
// the request after it goes out at once. Files pushed while a download lingers wait as well.
TEST(TftpDownloadQueue, TheNextRequestWaitsOutTheLinger) {
    UdpPeer server;
    LoopQueue q(server.port, "p.");
    Recorder recorder;
    for (const char* name : {"a", "b", "c"}) recorder.add(*q.queue, name);
    Bytes packet;
    ASSERT_TRUE(q.runUntil([&] { return server.receive(packet); }));
    EXPECT_EQ(packet, RRQ("p.a", "octet").encode());
    server.send(Data(1, Bytes{1, 2}), server.clientPort);
    ASSERT_TRUE(q.runUntil([&] { return recorder.results.size() == 1; }));
    ASSERT_TRUE(server.receive(packet));
    EXPECT_EQ(packet, ACK(1).encode());

    auto quiet = [&] {
        for (int i = 0; i < 20; ++i) q.loop.RunOnce(Milliseconds(1));
        return !server.receive(packet);
    };
    EXPECT_TRUE(quiet());
    q.clock.AdvanceSeconds(3);
    EXPECT_TRUE(quiet());
    EXPECT_FALSE(q.queue->running());
    EXPECT_FALSE(q.queue->empty());
    q.clock.AdvanceMs(1);
    ASSERT_TRUE(q.runUntil([&] { return server.receive(packet); }));
    EXPECT_EQ(packet, RRQ("p.b", "octet").encode());

    server.send(ERR(1, "busy").encode(), server.clientPort);
    ASSERT_TRUE(q.runUntil([&] { return server.receive(packet); }));
    EXPECT_EQ(packet, RRQ("p.c", "octet").encode());
    ASSERT_EQ(recorder.results.size(), 2u);
    EXPECT_FALSE(recorder.results[1].ok);

    // The last file is handed over: the queue is empty at once, but a file pushed while its
    // download lingers waits for the linger too.
    server.send(Data(1, Bytes{3}), server.clientPort);
    ASSERT_TRUE(q.runUntil([&] { return recorder.results.size() == 3; }));
    EXPECT_TRUE(q.queue->empty());
    recorder.add(*q.queue, "d");
    ASSERT_TRUE(server.receive(packet));
    EXPECT_EQ(packet, ACK(1).encode());
    EXPECT_TRUE(quiet());
    q.clock.AdvanceMs(3001);
    ASSERT_TRUE(q.runUntil([&] { return server.receive(packet); }));
    EXPECT_EQ(packet, RRQ("p.d", "octet").encode());
}

// The server named by `locate` is asked anew as each download starts (a panel that moved is
// fetched from where it is now).
TEST(TftpDownloadQueue, AsksWhereToFetchFromAsEachDownloadStarts) {
    UdpPeer first, second;
    LoopQueue q(first.port, "a.");
    std::uint16_t next = first.port;
    q.queue->locate = [&] { return TftpDownloadQueue::Source{Loopback(next), "a."}; };
    Recorder recorder;
    recorder.add(*q.queue, "x");
    Bytes packet;
    ASSERT_TRUE(q.runUntil([&] { return first.receive(packet); }));
    EXPECT_EQ(packet, RRQ("a.x", "octet").encode());
    next = second.port;
    recorder.add(*q.queue, "y");
    first.send(Data(1, Bytes{1}), first.clientPort);
    ASSERT_TRUE(q.runUntil([&] { return recorder.results.size() == 1; }));
    q.clock.AdvanceMs(3001);  // the linger of "x"
    ASSERT_TRUE(q.runUntil([&] { return second.receive(packet); }));
    EXPECT_EQ(packet, RRQ("a.y", "octet").encode());
    ASSERT_EQ(recorder.results.size(), 1u);
    EXPECT_EQ(recorder.results[0].data, Bytes{1});
}

}  // namespace
}  // namespace Telvar::Util::TftpTest
