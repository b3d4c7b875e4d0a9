// The event loop's own costs: arming and cancelling timers among many armed ones, a task posted
// from another thread until it runs, and the wake-up of a timer against its deadline on the
// system clock (reported as counters: median and p99 lateness in microseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/EventLoop.h"

namespace {

using Telvar::Platform::EventLoop;
using Telvar::Platform::Timer;

void BM_TimerArmAmongMany(benchmark::State& state) {
    EventLoop loop;
    std::vector<std::unique_ptr<Timer>> armed;
    for (int i = 0; i < state.range(0); ++i) {
        armed.push_back(std::make_unique<Timer>(loop, [] {}));
        armed.back()->Arm(std::int64_t{1'000'000'000} * (1 + i % 900));
    }
    Timer probe(loop, [] {});
    std::int64_t delay = 0;
    for (auto _ : state) {
        probe.Arm(500'000'000 + (delay++ % 1000) * 1'000'000);
    }
    probe.Cancel();
}
BENCHMARK(BM_TimerArmAmongMany)->Arg(10)->Arg(1000)->Arg(10000);

void BM_PostToRunningLoop(benchmark::State& state) {
    EventLoop loop;
    std::thread runner([&] { loop.Run(); });
    std::atomic<std::uint64_t> done{0};
    std::uint64_t sent = 0;
    for (auto _ : state) {
        loop.Post([&] { done.fetch_add(1, std::memory_order_release); });
        ++sent;
        while (done.load(std::memory_order_acquire) != sent) {
        }
    }
    loop.Stop();
    runner.join();
}
BENCHMARK(BM_PostToRunningLoop)->UseRealTime();

void BM_TimerLateness(benchmark::State& state) {
    EventLoop loop;
    std::vector<double> lateness;
    Timer timer(loop, [&] {
        lateness.push_back(
            static_cast<double>(Telvar::Platform::MonotonicNanoseconds() - timer.Deadline()) /
            1000.0);
    });
    for (auto _ : state) {
        timer.Arm(2'000'000);  // 2 ms
        while (timer.Armed()) loop.RunOnce(-1);
    }
    std::sort(lateness.begin(), lateness.end());
    if (!lateness.empty()) {
        state.counters["late_p50_us"] = lateness[lateness.size() / 2];
        state.counters["late_p99_us"] = lateness[lateness.size() * 99 / 100];
    }
}
BENCHMARK(BM_TimerLateness)->Iterations(500)->UseRealTime();

}  // namespace
