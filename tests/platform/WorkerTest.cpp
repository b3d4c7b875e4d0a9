// The loop's worker thread: jobs run off the loop in order, their results come back on the loop
// thread, a result whose owner is gone is dropped, the queue is bounded and stopping joins.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/EventLoop.h"
#include "platform/Worker.h"
#include "support/HeldWorker.h"

namespace Telvar::Platform {
namespace {

using Telvar::Test::HeldWorker;

bool RunUntil(EventLoop& loop, const std::function<bool()>& done) {
    const auto deadline = SystemMonotonicNanoseconds() + 30'000'000'000LL;
    while (!done()) {
        if (SystemMonotonicNanoseconds() > deadline) return false;
        loop.RunOnce(5'000'000);
    }
    return true;
}

// Jobs run on another thread, in the order submitted; each result runs on the loop thread, in
// the same order.
TEST(Worker, RunsJobsOffTheLoopAndHandsResultsBackInOrder) {
    EventLoop loop;
    Worker worker(loop);
    EXPECT_FALSE(worker.Started());
    auto owner = std::make_shared<const int>(0);
    const std::thread::id loopThread = std::this_thread::get_id();
    std::vector<int> ran, results;
    std::atomic<bool> offLoop{true};
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(worker.Submit(owner, [&, i] {
            if (std::this_thread::get_id() == loopThread) offLoop = false;
            ran.push_back(i);  // jobs never overlap: one worker thread
            return Worker::Continuation([&, i] {
                EXPECT_EQ(std::this_thread::get_id(), loopThread);
                results.push_back(i);
            });
        }));
    }
    ASSERT_TRUE(RunUntil(loop, [&] { return results.size() == 10; }));
    EXPECT_TRUE(offLoop);
    const std::vector<int> expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(results, expected);
    worker.Stop();
    EXPECT_EQ(ran, expected);
}

// The owner left while its job ran: the job finishes, its result is dropped on the loop thread.
TEST(Worker, DropsTheResultOfAJobWhoseOwnerIsGone) {
    EventLoop loop;
    Worker worker(loop);
    HeldWorker hold(worker);
    ASSERT_TRUE(hold.Held());
    auto owner = std::make_shared<const int>(0);
    std::atomic<int> jobs{0};
    int results = 0;
    ASSERT_TRUE(worker.Submit(owner, [&] {
        ++jobs;
        return Worker::Continuation([&] { ++results; });
    }));
    auto kept = std::make_shared<const int>(0);
    bool keptRan = false;
    ASSERT_TRUE(worker.Submit(kept, [&] { return Worker::Continuation([&] { keptRan = true; }); }));
    owner.reset();
    hold.Release();
    ASSERT_TRUE(RunUntil(loop, [&] { return keptRan; }));
    EXPECT_EQ(jobs, 1);
    EXPECT_EQ(results, 0);
}

// A full queue refuses (the caller decides what to do instead); stopping drops the queued jobs
// that may go, makes the ones that must finish (file writes), in order, and refuses further jobs.
TEST(Worker, TheQueueIsBoundedAndStoppingFinishesOnlyWhatMustBeMade) {
    EventLoop loop;
    Worker worker(loop, 4);
    auto owner = std::make_shared<const int>(0);
    HeldWorker hold(worker);
    ASSERT_TRUE(hold.Held());
    hold.WaitRunning();
    std::atomic<int> dropped{0};
    std::vector<int> made;  // read after the join
    auto droppable = [&] {
        ++dropped;
        return Worker::Continuation();
    };
    auto write = [&](int n) {
        return [&made, n] {
            made.push_back(n);
            return Worker::Continuation();
        };
    };
    EXPECT_TRUE(worker.Submit(owner, write(1), Worker::OnStop::Finish));
    EXPECT_TRUE(worker.Submit(owner, droppable));
    EXPECT_TRUE(worker.Submit(owner, write(2), Worker::OnStop::Finish));
    EXPECT_TRUE(worker.Submit(owner, droppable));
    EXPECT_FALSE(worker.Submit(owner, droppable));
    EXPECT_EQ(worker.Pending(), 5u);
    std::thread stopper([&] { worker.Stop(); });
    // Stop drops what may go at once, then waits for the held job and the writes.
    const auto deadline = SystemMonotonicNanoseconds() + 30'000'000'000LL;
    while (worker.Pending() != 3 && SystemMonotonicNanoseconds() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(worker.Pending(), 3u);
    EXPECT_FALSE(worker.Submit(owner, write(3), Worker::OnStop::Finish));
    hold.Release();
    stopper.join();
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(made, (std::vector<int>{1, 2}));
    EXPECT_EQ(worker.Pending(), 0u);
    EXPECT_EQ(loop.RunOnce(0), 0u);
}

}  // namespace
}  // namespace Telvar::Platform
