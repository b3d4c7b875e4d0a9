// Delay from a byte arriving on a member socket to its readable delegate running on the socket
// group's event loop thread (goal: median under 0.1 ms). Each iteration sends one byte and waits
// for the delegate; the delay is measured from just before the send.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "net/SocketGroup.h"
#include "net_support.h"
#include "platform/Clock.h"
#include "platform/EventLoop.h"

namespace {

using namespace Telvar;

struct Member {
    explicit Member(Util::Socket* s) : adapter(s) {
        adapter.readable.Add(this, &Member::onReadable);
    }
    ~Member() { adapter.setSocket(nullptr); }
    void onReadable(Util::SocketAdapter* a) {
        char buffer[64];
        if (a->socket()->receive(buffer, sizeof buffer) > 0) {
            arrived.store(Platform::SystemMonotonicNanoseconds());
        }
    }
    Util::SocketAdapter adapter;
    std::atomic<std::int64_t> arrived{0};
};

void BM_ReadableDelegateLatency(benchmark::State& state) {
    std::unique_ptr<Util::Socket> client, server;
    if (!Bench::OpenPair(client, server)) return state.SkipWithError("no loopback pair");
    // Idle members alongside, as on a gateway with many links.
    std::vector<std::unique_ptr<Util::Socket>> others;
    std::vector<std::unique_ptr<Member>> idle;
    for (int i = 0; i < state.range(0); ++i) {
        std::unique_ptr<Util::Socket> a, b;
        if (!Bench::OpenPair(a, b)) return state.SkipWithError("no loopback pair");
        idle.push_back(std::make_unique<Member>(b.get()));
        others.push_back(std::move(a));
        others.push_back(std::move(b));
    }
    Member member(server.get());
    Platform::EventLoop loop;
    Util::SocketGroup group(loop);
    for (auto& m : idle) group.add(&m->adapter);
    group.add(&member.adapter);
    std::thread loopThread([&] {
        loop.Run();
        group.remove(&member.adapter);
        for (auto& m : idle) group.remove(&m->adapter);
    });

    std::vector<double> delays;
    for (auto _ : state) {
        member.arrived = 0;
        std::int64_t sent = Platform::SystemMonotonicNanoseconds();
        client->send("x", 1);
        while (member.arrived.load() == 0) {
        }
        double micros = static_cast<double>(member.arrived.load() - sent) / 1000.0;
        delays.push_back(micros);
        state.SetIterationTime(micros / 1e6);
    }
    loop.Stop();
    loopThread.join();
    std::sort(delays.begin(), delays.end());
    if (!delays.empty()) {
        state.counters["median_us"] = delays[delays.size() / 2];
        state.counters["p99_us"] = delays[delays.size() * 99 / 100];
    }
}
BENCHMARK(BM_ReadableDelegateLatency)
    ->Arg(0)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
