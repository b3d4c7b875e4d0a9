/*
 * Exercises the event loop with its timers, posted tasks and descriptor watches. Timers are armed
 * in nanoseconds and fire as a ManualClock created in the test is advanced. RunOnce runs one pass
 * with a nanosecond timeout, 0 for none and -1 for no limit, and these tests read its result as
 * the number of callbacks that ran. Other tests run the loop on its own thread with Run, post work
 * from outside and end it with Stop. The watch tests check that callbacks can free watches and
 * their owners mid-batch without stale calls.
 */
#include "platform/EventLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "support/ManualClock.h"

namespace Telvar::Platform {
namespace {

// Nanoseconds in one millisecond; Arm and RunOnce take nanoseconds.
constexpr std::int64_t kMs = 1'000'000;

// Waits on real time for a condition another thread makes true; fails after a generous bound.
template <class Condition>
bool WaitFor(Condition condition) {
    // Ten real seconds, far longer than any condition here should need, so a slow machine does not
    // fail the test.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A pipe in which each Put on the write end, fds[1], makes the read end, fds[0], readable with one
// byte.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    void Put() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
};

// Timers armed out of order fire by deadline. One nanosecond short of 10 ms fires nothing, and
// reaching it fires a. A jump past all deadlines then fires b and c in one pass, and fired timers
// no longer count as armed.
TEST(EventLoopTimers, FireInDeadlineOrderAndNeverEarly) {
    Telvar::Test::ManualClock clock;
    EventLoop loop;
    std::string fired;
    Timer a(loop, [&] { fired += 'a'; });
    Timer b(loop, [&] { fired += 'b'; });
    Timer c(loop, [&] { fired += 'c'; });
    c.Arm(30 * kMs);
    a.Arm(10 * kMs);
    b.Arm(20 * kMs);

    clock.Advance(10 * kMs - 1);
    loop.RunOnce(0);
    EXPECT_EQ(fired, "");
    clock.Advance(1);
    loop.RunOnce(0);
    EXPECT_EQ(fired, "a");
    clock.Advance(100 * kMs);
    loop.RunOnce(0);
    EXPECT_EQ(fired, "abc");
    EXPECT_EQ(loop.ArmedTimers(), 0u);
}

TEST(EventLoopTimers, CallbacksMayRearmCancelAndDestroyTimers) {
    Telvar::Test::ManualClock clock;
    EventLoop loop;
    int ticks = 0;
    int victimFired = 0;
    auto victim = std::make_unique<Timer>(loop, [&] { ++victimFired; });
    // This timer destroys victim from inside its own callback, and the destroyed victim must then
    // never fire.
    Timer killer(loop, [&] { victim.reset(); });
    std::unique_ptr<Timer> periodic;
    // The timer rearms from inside its own callback, ticking at 10, 20 and 30 ms and then
    // stopping, so ten passes give 3 ticks.
    periodic = std::make_unique<Timer>(loop, [&] {
        if (++ticks < 3) periodic->Arm(10 * kMs);
    });
    Timer cancelled(loop, [&] { ADD_FAILURE() << "a cancelled timer fired"; });

    killer.Arm(5 * kMs);
    victim->Arm(5 * kMs);  // same deadline, queued after the killer
    periodic->Arm(10 * kMs);
    cancelled.Arm(1 * kMs);
    cancelled.Cancel();
    EXPECT_FALSE(cancelled.Armed());

    for (int i = 0; i < 10; ++i) {
        clock.Advance(10 * kMs);
        loop.RunOnce(0);
    }
    EXPECT_EQ(victimFired, 0);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(loop.ArmedTimers(), 0u);
}

// Destroying the loop first leaves the timer unarmed; the timer itself is destroyed later at scope
// end.
TEST(EventLoopTimers, ATimerOutlivingItsLoopIsHarmless) {
    auto loop = std::make_unique<EventLoop>();
    Timer timer(*loop, [] {});
    timer.Arm(kMs);
    loop.reset();
    EXPECT_FALSE(timer.Armed());
}

TEST(EventLoopTasks, PostedTasksRunInOrderOnTheLoopThreadAndStopEndsRun) {
    EventLoop loop;
    std::vector<int> order;
    std::atomic<bool> wrongThread{false};
    std::thread runner([&] { loop.Run(); });
    std::thread::id runnerId = runner.get_id();
    for (int i = 0; i < 100; ++i) {
        // Post from the test thread returns true while the loop runs. Each task checks that it
        // runs on the runner thread and appends its index.
        ASSERT_TRUE(loop.Post([&, i] {
            if (std::this_thread::get_id() != runnerId) wrongThread = true;
            order.push_back(i);
        }));
    }
    std::atomic<bool> done{false};
    // Posted after the hundred, so once it has run, all earlier tasks have run too.
    loop.Post([&] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    loop.Stop();
    runner.join();
    EXPECT_FALSE(wrongThread);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);

    // The loop belongs to the finished runner thread; a late task is refused, not queued.
    EXPECT_FALSE(loop.Post([] { ADD_FAILURE() << "a task posted after Stop ran"; }));
}

// After the manual clock is advanced from this thread, Wake makes the sleeping loop recompute its
// wait and find the timer due.
TEST(EventLoopTasks, AMovedManualClockWakesASleepingLoop) {
    Telvar::Test::ManualClock clock;
    EventLoop loop;
    std::atomic<bool> fired{false};
    std::atomic<bool> armed{false};
    std::thread runner([&] { loop.Run(); });
    Timer* timer = nullptr;
    // The timer is made, armed and later deleted inside posted tasks, so it is only touched on the
    // loop thread.
    loop.Post([&] {
        timer = new Timer(loop, [&] { fired = true; });
        timer->Arm(60'000 * kMs);  // a minute on the manual clock
        armed = true;
    });
    ASSERT_TRUE(WaitFor([&] { return armed.load(); }));
    clock.AdvanceSeconds(61);
    loop.Wake();
    EXPECT_TRUE(WaitFor([&] { return fired.load(); }));
    loop.Post([&] { delete timer; });
    std::atomic<bool> freed{false};
    // This runs after the delete task, so its flag shows the timer is gone before Stop.
    loop.Post([&] { freed = true; });
    ASSERT_TRUE(WaitFor([&] { return freed.load(); }));
    loop.Stop();
    runner.join();
}

// A task posts another from the loop thread itself, and the second runs on the next pass.
TEST(EventLoopTasks, ATaskPostedOnTheLoopThreadRunsNextPassWithoutAWakeUp) {
    EventLoop loop;
    std::vector<int> order;
    ASSERT_TRUE(loop.Post([&] {
        order.push_back(1);
        loop.Post([&] { order.push_back(2); });
    }));
    EXPECT_EQ(loop.RunOnce(0), 1u);
    const std::uint64_t before = loop.Wakeups();
    // No wait at all, though asked to wait forever: the queue holds the second task.
    EXPECT_EQ(loop.RunOnce(-1), 1u);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // Nothing woke the loop for it: the next pass finds no eventfd write left behind.
    EXPECT_EQ(loop.RunOnce(0), 0u);
    EXPECT_EQ(loop.Wakeups(), before);
}

// With nothing to do, the running loop stays asleep and records no wakeups in 50 ms; Stop must
// wake it at least once.
TEST(EventLoopTasks, AnIdleLoopSleepsUntilSomethingHappens) {
    EventLoop loop;
    std::thread runner([&] { loop.Run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(loop.Wakeups(), 0u);
    loop.Stop();
    runner.join();
    EXPECT_GE(loop.Wakeups(), 1u);
}

TEST(EventLoopWatches, ReadinessReachesTheWatchAndRemovedWatchesAreSkipped) {
    EventLoop loop;
    Pipe first, second;
    int firstReads = 0;
    int secondReads = 0;
    std::unique_ptr<IoWatch> secondWatch;
    std::unique_ptr<IoWatch> firstWatch;
    auto drain = [](int fd) {
        char buf[16];
        return read(fd, buf, sizeof buf);
    };
    // Whichever of the two runs first removes the other one, in the same batch.
    firstWatch = std::make_unique<IoWatch>(loop, first.fds[0], EPOLLIN, [&](std::uint32_t) {
        ++firstReads;
        drain(first.fds[0]);
        secondWatch.reset();
    });
    secondWatch = std::make_unique<IoWatch>(loop, second.fds[0], EPOLLIN, [&](std::uint32_t) {
        ++secondReads;
        drain(second.fds[0]);
        firstWatch.reset();
    });
    // Both pipes are made readable before the pass, so both watches land in one batch. The removed
    // one must be skipped, giving one read in total.
    first.Put();
    second.Put();
    loop.RunOnce(-1);
    EXPECT_EQ(firstReads + secondReads, 1);

    // A watch whose interest is turned off is not called.
    if (firstWatch) {
        firstWatch->SetEvents(0);
        first.Put();
    } else {
        secondWatch->SetEvents(0);
        second.Put();
    }
    // RunOnce(0) returns without waiting, and 0 callbacks shows the new byte was ignored.
    EXPECT_EQ(loop.RunOnce(0), 0u);
}

TEST(EventLoopWatches, DeferredDeleteFreesAfterTheCallbackReturns) {
    EventLoop loop;
    Pipe p;
    struct Owner {
        bool* alive;
        std::unique_ptr<IoWatch> watch;
        ~Owner() { *alive = false; }
    };
    bool alive = true;
    bool aliveAtEndOfCallback = false;
    auto owner = std::make_unique<Owner>();
    owner->alive = &alive;
    Owner* raw = owner.get();
    // The callback hands over the owner of its own watch. The owner must still be alive when the
    // callback ends and must be freed before RunOnce returns.
    raw->watch = std::make_unique<IoWatch>(loop, p.fds[0], EPOLLIN, [&](std::uint32_t) {
        loop.DeferredDelete(std::move(owner));
        aliveAtEndOfCallback = alive;
    });
    p.Put();
    loop.RunOnce(-1);
    EXPECT_TRUE(aliveAtEndOfCallback);
    EXPECT_FALSE(alive);
}

// A connection closed and replaced at once: the old descriptor's number goes to the new one
// before the old watch is freed. Freeing the old watch must leave the new one in the set.
TEST(EventLoopWatches, ALateFreedWatchLeavesItsReusedDescriptorToTheNewWatch) {
    EventLoop loop;
    auto old = std::make_unique<Pipe>();
    auto oldWatch = std::make_unique<IoWatch>(loop, old->fds[0], EPOLLIN, [](std::uint32_t) {});
    const int number = old->fds[0];
    old.reset();
    Pipe fresh;
    // ASSERT, because the rest of the test proves nothing unless the number was really reused.
    ASSERT_EQ(fresh.fds[0], number);  // the lowest free number comes back
    int reads = 0;
    IoWatch freshWatch(loop, fresh.fds[0], EPOLLIN, [&](std::uint32_t) { ++reads; });
    oldWatch.reset();
    fresh.Put();
    loop.RunOnce(1000 * kMs);
    EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace Telvar::Platform
