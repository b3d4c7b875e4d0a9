// The loop thread's deadlines: every stopwatch started on the thread announces when it expires,
// and takes the moment back when restarted, stopped, reassigned or destroyed first, so the loop
// wakes only for moments some stopwatch still waits for.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/ManualClock.h"
#include "util/Deadlines.h"
#include "util/Stopwatch.h"

using Telvar::Util::Deadlines;
using Telvar::Util::Milliseconds;
using Telvar::Util::Seconds;
using Telvar::Util::Stopwatch;
using Telvar::Util::ThreadDeadlineSink;

namespace {

struct InstalledDeadlines : ::testing::Test {
    InstalledDeadlines() {
        ThreadDeadlineSink() = &deadlines;
        deadlines.onEarlier = [this](std::int64_t d) { earlier.push_back(d); };
        deadlines.onEarliestWithdrawn = [this](std::int64_t gone, std::int64_t next) {
            withdrawn.push_back({gone, next});
        };
    }
    ~InstalledDeadlines() override { ThreadDeadlineSink() = nullptr; }
    std::int64_t Now() const { return Telvar::Platform::MonotonicNanoseconds(); }
    // What the loop would sleep until.
    std::int64_t Next() { return deadlines.Next(Now()); }

    Telvar::Test::ManualClock clock;
    Deadlines deadlines;
    std::vector<std::int64_t> earlier;
    std::vector<std::pair<std::int64_t, std::int64_t>> withdrawn;
};

TEST_F(InstalledDeadlines, ARestartedStopwatchLeavesOnlyItsNewMoment) {
    Stopwatch silence(Seconds(25));
    silence.Start();
    const std::int64_t first = Now() + Seconds(25) + 1;
    EXPECT_EQ(Next(), first);
    clock.AdvanceSeconds(20);  // a heartbeat restarts it before it expires
    silence.Start();
    EXPECT_EQ(deadlines.Count(), 1u);
    EXPECT_EQ(Next(), first + Seconds(20));
    ASSERT_EQ(withdrawn.size(), 1u);
    EXPECT_EQ(withdrawn[0], std::make_pair(first, std::int64_t(-1)))
        << "the earliest went while the new moment was not yet announced";
    silence.Stop();
    EXPECT_EQ(deadlines.Count(), 0u);
    EXPECT_EQ(Next(), -1);
}

TEST_F(InstalledDeadlines, AMomentSharedByStopwatchesStaysUntilTheLastLetsGo) {
    Stopwatch a(Seconds(5)), b(Seconds(5));
    a.Start();
    clock.Advance(Milliseconds(1) / 2);  // b's moment is half a millisecond later: a new one
    b.Start();
    EXPECT_EQ(deadlines.Count(), 2u);
    Stopwatch c(Seconds(5) - Milliseconds(1) / 4);  // a quarter before b's moment: shares it
    c.Start();
    EXPECT_EQ(deadlines.Count(), 2u);
    b.Stop();
    EXPECT_EQ(deadlines.Count(), 2u) << "c still waits for the shared moment";
    c.Stop();
    EXPECT_EQ(deadlines.Count(), 1u);
    a.Stop();
    EXPECT_EQ(deadlines.Count(), 0u);
}

TEST_F(InstalledDeadlines, CopiesWaitOnTheirOwnAccount) {
    auto original = std::make_unique<Stopwatch>(Seconds(1));
    original->Start();
    const std::int64_t due = Next();
    {
        Stopwatch copy(*original);  // e.g. a stopwatch kept by value in a map
        original.reset();
        EXPECT_EQ(Next(), due) << "the copy still waits";
        Stopwatch assigned(Seconds(9));
        assigned.Start();
        assigned = copy;
        EXPECT_EQ(deadlines.Count(), 1u) << "assignment let go of the 9 s moment";
        clock.AdvanceSeconds(1);
        clock.Advance(1);
        EXPECT_TRUE(copy.Expired());
        EXPECT_TRUE(assigned.Expired());
    }
    EXPECT_EQ(Next(), -1);
}

TEST_F(InstalledDeadlines, PassedMomentsAreForgottenAndLateWithdrawalsIgnored) {
    Stopwatch a(Seconds(1)), b(Seconds(3));
    a.Start();
    b.Start();
    ASSERT_EQ(earlier.size(), 1u);
    clock.AdvanceSeconds(2);
    EXPECT_EQ(Next(), earlier[0] + Seconds(2)) << "a's moment passed; b's is next";
    a.Stop();  // after the loop served its moment
    EXPECT_EQ(deadlines.Count(), 1u);
    b.SetPeriod(Seconds(4));
    EXPECT_EQ(Next(), earlier[0] + Seconds(3));
}

TEST(DeadlinesElsewhere, AStopwatchOfAnotherThreadNeverTouchesThisThreadsSink) {
    Telvar::Test::ManualClock clock;
    Deadlines mine;
    ThreadDeadlineSink() = &mine;
    Stopwatch here(Seconds(1));
    here.Start();
    auto there = std::make_unique<Stopwatch>(Seconds(2));
    std::thread([&] { there->Start(); }).join();  // no sink on that thread
    there.reset();
    std::unique_ptr<Stopwatch> announcedHere = std::make_unique<Stopwatch>(Seconds(1));
    announcedHere->Start();
    std::thread([&] { announcedHere.reset(); }).join();  // let go on a thread without this sink
    EXPECT_EQ(mine.Count(), 1u) << "the shared moment is still counted for `here`'s sake";
    here.Stop();
    EXPECT_EQ(mine.Count(), 1u) << "the other thread's copy never withdrew, so one count remains";
    ThreadDeadlineSink() = nullptr;
}

}  // namespace
