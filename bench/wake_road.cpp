// The machine's own floor for a road of sleeping processes: a chain of child processes joined by
// TCP loopback connections (no delay), each waiting in epoll, reading a 16-byte stamp and writing
// it on; the last one records how long the stamp took from the first write. No process does any
// other work, so what is measured is only the wake-ups and the kernel's loopback path.
//
// The cloud bench's road from a panel to cloud-sim crosses four such wake-ups (the link's loop,
// its cloud thread, mosquitto, cloud-sim); BM_WakeRoad/4 is what that road costs with nothing
// on it, paced like the bench's alarms (one every 20-30 ms, so the CPUs go idle in between).
// Counters: p50_ms, p99_ms, max_ms and over_1ms, over the run's 500 stamps.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace {

// A connected loopback pair: [0] writes, [1] reads.
bool Connect(std::array<int, 2>& ends) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bool ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ends[0] = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    ok = ok && ends[0] >= 0 &&
         ::connect(ends[0], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ends[1] = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (listener >= 0) ::close(listener);
    if (ends[1] < 0) return false;
    int one = 1;
    for (int end : ends) ::setsockopt(end, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool ReadFull(int fd, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        ssize_t got = ::read(fd, at, size);
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// One hop: waits for stamps on `in` and passes them to `out`, or, the last hop, records the
// delay of stamp k in delays[k]. Leaves when `in` closes.
[[noreturn]] void Hop(int in, int out, double* delays, int count) {
    int poll = ::epoll_create1(0);
    epoll_event wanted{};
    wanted.events = EPOLLIN;
    ::epoll_ctl(poll, EPOLL_CTL_ADD, in, &wanted);
    for (;;) {
        epoll_event ready{};
        if (::epoll_wait(poll, &ready, 1, -1) < 1) continue;
        std::int64_t stamp[2];
        if (!ReadFull(in, stamp, sizeof stamp)) _exit(0);
        if (out >= 0) {
            if (::write(out, stamp, sizeof stamp) != static_cast<ssize_t>(sizeof stamp)) _exit(1);
        } else if (stamp[1] >= 0 && stamp[1] < count) {
            delays[stamp[1]] =
                static_cast<double>(Telvar::Platform::SystemMonotonicNanoseconds() - stamp[0]) /
                1e6;
        }
    }
}

void BM_WakeRoad(benchmark::State& state) {
    const int hops = static_cast<int>(state.range(0));
    constexpr int Count = 500;
    auto* delays =
        static_cast<double*>(::mmap(nullptr, sizeof(double) * Count, PROT_READ | PROT_WRITE,
                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (delays == MAP_FAILED) return state.SkipWithError("no shared memory");
    std::fill(delays, delays + Count, -1.0);
    std::vector<std::array<int, 2>> links(static_cast<std::size_t>(hops));
    for (auto& link : links) {
        if (!Connect(link)) return state.SkipWithError("no loopback pair");
    }
    std::vector<pid_t> children;
    for (int h = 0; h < hops; ++h) {
        pid_t child = ::fork();
        if (child == 0) {
            // Only its own two ends stay open, so that the road closes hop by hop at the end.
            int in = links[static_cast<std::size_t>(h)][1];
            int out = h + 1 < hops ? links[static_cast<std::size_t>(h) + 1][0] : -1;
            for (auto& link : links) {
                for (int end : link) {
                    if (end != in && end != out) ::close(end);
                }
            }
            Hop(in, out, delays, Count);
        }
        children.push_back(child);
    }
    std::mt19937 random(1);
    std::uniform_int_distribution<int> gap(20000, 30000);
    std::int64_t k = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(gap(random)));
        std::int64_t stamp[2] = {Telvar::Platform::SystemMonotonicNanoseconds(), k++};
        if (::write(links[0][0], stamp, sizeof stamp) != static_cast<ssize_t>(sizeof stamp)) {
            state.SkipWithError("the road broke");
            break;
        }
    }
    // The last stamp needs a moment to arrive; then the road closes from its start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto& link : links) {
        for (int end : link) ::close(end);
    }
    for (pid_t child : children) ::waitpid(child, nullptr, 0);

    std::vector<double> arrived;
    for (int i = 0; i < std::min<std::int64_t>(k, Count); ++i) {
        if (delays[i] >= 0) arrived.push_back(delays[i]);
    }
    ::munmap(delays, sizeof(double) * Count);
    std::sort(arrived.begin(), arrived.end());
    if (arrived.empty()) return;
    auto pick = [&](double q) {
        std::size_t rank =
            static_cast<std::size_t>(q * static_cast<double>(arrived.size()) + 0.999);
        return arrived[std::min(arrived.size() - 1, std::max<std::size_t>(rank, 1) - 1)];
    };
    state.counters["p50_ms"] = pick(0.5);
    state.counters["p99_ms"] = pick(0.99);
    state.counters["max_ms"] = arrived.back();
    state.counters["over_1ms"] = static_cast<double>(
        std::count_if(arrived.begin(), arrived.end(), [](double d) { return d > 1.0; }));
    state.counters["lost"] =
        static_cast<double>(std::min<std::int64_t>(k, Count)) - static_cast<double>(arrived.size());
}
BENCHMARK(BM_WakeRoad)->Arg(1)->Arg(4)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace
