/*
 * Tests Stopwatch and Delegate. ManualClock moves time by hand, so the tests can see the exact
 * nanosecond at which a stopwatch expires. Delegate calls its entries in insertion order and skips
 * repeated entries. Its combined result is false with no entries, the entry's own result with one,
 * and false with several.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ManualClock.h"
#include "util/Delegate.h"
#include "util/Stopwatch.h"

using Telvar::Util::Delegate;
using Telvar::Util::Seconds;
using Telvar::Util::Stopwatch;

TEST(Stopwatch, ExpiresOnlyStrictlyAfterThePeriod) {
    Telvar::Test::ManualClock clock;
    Stopwatch watch(Seconds(1));
    EXPECT_FALSE(watch.Expired()) << "a stopwatch is inert until started";
    watch.Start();
    clock.Advance(Seconds(1));
    EXPECT_FALSE(watch.Expired());
    // One nanosecond past the period is the first moment that counts as expired; the full period
    // alone is not enough.
    clock.Advance(1);
    EXPECT_TRUE(watch.Expired());
    EXPECT_TRUE(watch.Expired()) << "it never restarts by itself";
    watch.Start();
    EXPECT_FALSE(watch.Expired());
}

TEST(Stopwatch, StartExpiredFiresAfterAnyTime) {
    Telvar::Test::ManualClock clock;
    Stopwatch watch(Seconds(5));
    // StartExpired makes the stopwatch due as soon as any time passes, but not while no time has
    // passed at all.
    watch.StartExpired();
    EXPECT_FALSE(watch.Expired());
    clock.Advance(1);
    EXPECT_TRUE(watch.Expired());
}

namespace {
struct Recorder {
    std::vector<std::string>* log;
    std::string name;
    bool result;
    bool Handle(int value) {
        log->push_back(name + std::to_string(value));
        return result;
    }
    // Returns false without logging, so its presence changes the result but adds nothing to the
    // log.
    bool Other(int) { return false; }
};
}  // namespace

TEST(Delegate, CallsInInsertionOrderAndIgnoresDuplicates) {
    std::vector<std::string> log;
    Recorder a{&log, "a", true}, b{&log, "b", true};
    Delegate<bool, int> delegate;
    EXPECT_FALSE(delegate.Invoke(1)) << "no entry gives false";
    delegate.Add(&a, &Recorder::Handle);
    // The second Add of the same object and method is ignored, which is why "a2" appears only once
    // in the log.
    delegate.Add(&a, &Recorder::Handle);
    EXPECT_TRUE(delegate.Invoke(2)) << "one entry gives its own result";
    delegate.Add(&b, &Recorder::Handle);
    delegate.Add(&a, &Recorder::Other);
    EXPECT_FALSE(delegate.Invoke(3)) << "several entries give false";
    EXPECT_EQ(log, (std::vector<std::string>{"a2", "a3", "b3"}));
    // Remove by object drops every entry of a, both Handle and Other, and leaves only b.
    delegate.Remove(&a);
    EXPECT_EQ(delegate.Size(), 1u);
}
