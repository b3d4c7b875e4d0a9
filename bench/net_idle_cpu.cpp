// CPU time the process spends over 10 s of wall time while a socket group on its event loop
// thread is idle: with no members, and with 100 idle connected members (goal: under 0.5% of one
// core).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>
#include <vector>

#include "net/SocketGroup.h"
#include "net_support.h"
#include "platform/EventLoop.h"

namespace {

using namespace Telvar;

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_IdlePoolCpu(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    const double seconds = 10.0;
    Platform::EventLoop loop;
    Util::SocketGroup pool(loop);
    std::vector<std::unique_ptr<Util::Socket>> peers;
    std::vector<std::unique_ptr<Util::SocketAdapter>> adapters;
    for (int i = 0; i < members; ++i) {
        std::unique_ptr<Util::Socket> client, server;
        if (!Bench::OpenPair(client, server)) return state.SkipWithError("no loopback pair");
        adapters.push_back(std::make_unique<Util::SocketAdapter>(server.release()));
        peers.push_back(std::move(client));
        pool.add(adapters.back().get());
    }
    std::thread loopThread([&] {
        loop.Run();
        for (auto& adapter : adapters) pool.remove(adapter.get());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the loop settle
    double percent = 0;
    for (auto _ : state) {
        double before = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        percent = (ProcessCpuSeconds() - before) / seconds * 100.0;
    }
    loop.Stop();
    loopThread.join();
    state.counters["cpu_percent_of_one_core"] = percent;
}
BENCHMARK(BM_IdlePoolCpu)->Arg(0)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
