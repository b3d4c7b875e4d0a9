// Signal frames through the routing core: from one route to another inside one router, and from
// one router to another over a loopback TLS server link (both routers in this process, and this
// process's router linked to a telvar-peer process). Latency runs send one frame at a time and
// report the median and 99th percentile; throughput runs keep a window of frames in flight.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/CertificateStore.h"
#include "net/PeerKeyStore.h"
#include "net_support.h"
#include "routing/ActiveRoute.h"
#include "routing/Messages.h"
#include "routing/Route.h"
#include "routing/Router.h"
#include "routing/RouterServer.h"
#include "support/ChildProcess.h"
#include "util/Sha256.h"

using namespace Telvar::Network;
using Clock = std::chrono::steady_clock;

namespace {

// A RouterServer whose access check compares against the SHA-256 digest of a fixed password, with
// its certificates and peer keys kept in the private folder. Route registration always succeeds
// and routing-entry naming does nothing, so a Router can run with nothing else behind it.
class BenchServer : public RouterServer {
public:
    explicit BenchServer(const std::string& password)
        : digest(Telvar::Util::Sha256Digest(password.data(), password.size())),
          certificates("serverlocal", (Telvar::Bench::PrivateFolder() / "link.dat").string()),
          peerKeys((Telvar::Bench::PrivateFolder() / "keys.dat").string()) {
        certificates.ensure();
    }
    // Writes all 32 digest bytes to out, so the caller must provide room for 32.
    void CopyAccessDigest(std::uint8_t* out) override {
        std::copy(digest.begin(), digest.end(), out);
    }
    // Reads 32 bytes from other. Two servers built with the same password compare equal, as the
    // two Nodes with "bench link" do, and as the peer started with that --password does.
    bool AccessDigestEquals(const std::uint8_t* other) override {
        return std::equal(digest.begin(), digest.end(), other);
    }
    Telvar::Util::CertificateStore* Certificates() override { return &certificates; }
    Telvar::Util::PeerKeyStore* PeerKeys() override { return &peerKeys; }
    bool RegisterRoute(Route*, bool) override { return true; }
    void NameRoutingEntry(const Telvar::Util::SocketAddress&, const std::string&) override {}
    bool FirstUnnamedRoutingAddress(Telvar::Util::SocketAddress&) override { return false; }

    // Set by the owner after the Router is built, because the Router itself takes a pointer to
    // this server.
    Router* router = nullptr;
    std::array<std::uint8_t, 32> digest;
    Telvar::Util::CertificateStore certificates;
    Telvar::Util::PeerKeyStore peerKeys;
};

// Counts the signal frames that reach it.
class SinkRoute : public Route {
public:
    // Only signal frames raise received; every other frame type that reaches send is dropped.
    SinkRoute(Router& router, const std::string& path, int kind)
        : Route(0x1000008, "", router, path, false), routeKind(kind) {}
    int kind() const override { return routeKind; }
    bool open() override { return true; }
    bool close() override { return true; }
    // The server route is the only kind reported as not removable.
    bool isRemovable() override { return routeKind != KindServer; }
    bool isConnected() override { return true; }
    bool isListening() override { return listening; }
    void send(pcg::Buffer& frame) override {
        if (FrameType(frame) == TelvarProtocol::SignalType) received.fetch_add(1);
    }
    int routeKind;
    bool listening = false;  // the router polls its listener only for a listening server route
    // Atomic because the benchmark thread polls this count, while frames may be delivered on
    // another thread.
    std::atomic<std::uint64_t> received{0};
};

// Also used to pick signal lines out of telvar-peer's printed output.
constexpr const char* kSignalText = "Fire Alarm Zone 12 Ground Floor East";

// Builds one signal frame to destination. Each loop builds it once and resubmits the same bytes,
// so the timestamp is the one from build time.
pcg::Buffer Signal(const std::string& destination) {
    TelvarProtocol::SignalStruct m;
    m.sourceName = "Panel 1";
    m.code = 0x2000010;
    m.detail = "Zone 12";
    m.text = kSignalText;
    m.time = ProtocolTimeNow();
    m.active = 1;
    return BuildSignal(1, m, {"", destination});
}

// Spins, yielding between checks, until counter reaches target; returns false once the limit
// passes (10 s by default).
bool WaitCount(const std::atomic<std::uint64_t>& counter, std::uint64_t target,
               int milliseconds = 10000) {
    const auto limit = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (counter.load() < target) {
        if (Clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    // The index is size*99/100: with 20,000 samples that is 19,800, and with 1 sample it is 0.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Sends one frame at a time from `from` and waits until `counter` has moved.
void LatencyLoop(benchmark::State& state, Router& router, Route* from,
                 const std::atomic<std::uint64_t>& counter, const std::string& destination) {
    const pcg::Buffer frame = Signal(destination);
    std::vector<double> micros;
    for (auto _ : state) {
        // target is read before submit, so a frame delivered before the wait begins still counts.
        const std::uint64_t target = counter.load() + 1;
        const auto start = Clock::now();
        router.submit(from, frame);
        if (!WaitCount(counter, target)) {
            state.SkipWithError("frame lost");
            return;
        }
        // The sample spans from submit to the moment the counter is seen to move, including the
        // spin's own delay.
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    ReportPercentiles(state, micros);
}

// Keeps up to `window` frames in flight; items/s is the sustained frame rate.
void ThroughputLoop(benchmark::State& state, Router& router, Route* from,
                    const std::atomic<std::uint64_t>& counter, const std::string& destination) {
    const pcg::Buffer frame = Signal(destination);
    constexpr std::uint64_t kBatch = 1000;
    // Once 200 are sent, sending waits while delivered ≤ sent − 200. For example, at sent = 250 it
    // waits until 51 have arrived, so after this submit 200 frames are in flight.
    constexpr std::uint64_t kWindow = 200;
    for (auto _ : state) {
        const std::uint64_t base = counter.load();
        for (std::uint64_t sent = 0; sent < kBatch; ++sent) {
            while (sent >= kWindow && counter.load() - base + kWindow <= sent) {
                std::this_thread::yield();
            }
            router.submit(from, frame);
        }
        // A batch ends only when all 1,000 frames have arrived, so items/s counts frames
        // delivered, not just submitted.
        if (!WaitCount(counter, base + kBatch)) {
            state.SkipWithError("frames lost");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// One router named /Own, with a server local route and two panel routes, /Src and /Sink. The raw
// pointers are kept after the router takes ownership and stay valid while the router lives. server
// is declared before router, so it is built first and destroyed last.
struct InProcess {
    InProcess() : server("bench"), router(&server, nullptr) {
        server.router = &router;
        router.setLocalRoute(std::make_unique<SinkRoute>(router, "", Route::KindServer));
        router.setName("/Own");
        source = new SinkRoute(router, "/Src", Route::KindPanel);
        sink = new SinkRoute(router, "/Sink", Route::KindPanel);
        router.addRoute(std::unique_ptr<Route>(source));
        router.addRoute(std::unique_ptr<Route>(sink));
    }
    BenchServer server;
    Router router;
    SinkRoute* source;
    SinkRoute* sink;
};

void BM_RouterInProcessLatency(benchmark::State& state) {
    InProcess p;
    // /Own/Sink joins this router's name with the sink's path.
    LatencyLoop(state, p.router, p.source, p.sink->received, "/Own/Sink");
}
BENCHMARK(BM_RouterInProcessLatency)->Iterations(20000)->UseRealTime();

void BM_RouterInProcessThroughput(benchmark::State& state) {
    InProcess p;
    ThroughputLoop(state, p.router, p.source, p.sink->received, "/Own/Sink");
}
BENCHMARK(BM_RouterInProcessThroughput)->UseRealTime();

// One pass of the routes' periodic work over a table of N idle routes: what every event of the
// loop costs a gateway with N panels.
void BM_TickRoutes(benchmark::State& state) {
    BenchServer server("bench");
    Router router(&server, nullptr);
    server.router = &router;
    router.setLocalRoute(std::make_unique<SinkRoute>(router, "", Route::KindServer));
    router.setName("/Own");
    for (std::int64_t n = 0; n < state.range(0); ++n) {
        router.addRoute(std::make_unique<SinkRoute>(router, "/QMA80" + std::to_string(1000000 + n),
                                                    Route::KindPanel));
    }
    for (auto _ : state) router.tickRoutes();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TickRoutes)->Arg(10)->Arg(100)->Arg(1000);

// Ticks routers on a thread of its own, as the server's tick thread does.
class Ticker {
public:
    // Ticks every router, then sleeps 20 ms, until stop is set. The destructor sets stop and
    // joins, so a Ticker must be destroyed before the routers it ticks. stop is declared before
    // thread, so it is initialised before the thread starts reading it.
    explicit Ticker(std::vector<Router*> routers)
        : thread([this, routers] {
              while (!stop.load()) {
                  for (Router* r : routers) r->tick();
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~Ticker() {
        stop = true;
        thread.join();
    }

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

struct Node {
    // A router with a SinkRoute as its local server route. listening is set before listen(0),
    // because the router polls its listener only for a listening server route.
    Node(const std::string& name, bool listening) : server("bench link"), router(&server, nullptr) {
        server.router = &router;
        local = new SinkRoute(router, "", Route::KindServer);
        router.setLocalRoute(std::unique_ptr<Route>(local));
        router.setName(name);
        local->listening = listening;
        // Port 0 lets the kernel choose; other code reads it back through listeningPort().
        if (listening) router.listen(0);
    }
    BenchServer server;
    Router router;
    SinkRoute* local;
};

// Router B links to router A over loopback TLS; frames go from B's server route to A's.
struct TlsPair {
    // Members are built in the order a, b, ticker, so the ticker starts after both routers exist
    // and is destroyed before them.
    TlsPair() : a("/A", true), b("/B", false), ticker({&a.router, &b.router}) {
        // B's active route connects to A's listening port on loopback. The raw pointer is kept
        // after ownership passes to b.router.
        active = new ActiveRoute(0x1000008, "",
                                 Telvar::Util::SocketAddress("127.0.0.1", a.router.listeningPort()),
                                 b.router, "");
        b.router.addRoute(std::unique_ptr<Route>(active));
        // The link is up when A has a communicating route /B, the active route is communicating,
        // and B finds it under /A. The wait is up to 15 s.
        up = Telvar::Bench::Poll(
            [&] {
                Route* passive = a.router.findRoute("/B");
                return passive && passive->getCommunicationState() &&
                       active->getCommunicationState() && b.router.findRoute("/A") == active;
            },
            15000);
    }
    Node a;
    Node b;
    Ticker ticker;
    ActiveRoute* active = nullptr;
    bool up = false;
};

void BM_TlsLinkLatency(benchmark::State& state) {
    TlsPair p;
    if (!p.up) return state.SkipWithError("link did not come up");
    // Frames go from B's local route to /A/A and are counted when they arrive at A's local route.
    LatencyLoop(state, p.b.router, p.b.local, p.a.local->received, "/A/A");
}
BENCHMARK(BM_TlsLinkLatency)->Iterations(5000)->UseRealTime();

void BM_TlsLinkThroughput(benchmark::State& state) {
    TlsPair p;
    if (!p.up) return state.SkipWithError("link did not come up");
    ThroughputLoop(state, p.b.router, p.b.local, p.a.local->received, "/A/A");
}
BENCHMARK(BM_TlsLinkThroughput)->UseRealTime();

// A telvar-peer process listening as /P; a reader thread counts the signal lines it prints.
class PeerProcess {
public:
    // Looks for telvar-peer next to this executable, or in a bin folder beside that folder's
    // parent. It starts it as P, listening on port 0, with its data in the private folder, and
    // hands its output to a reader thread.
    PeerProcess() {
        const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        std::filesystem::path program = exe / "telvar-peer";
        if (!std::filesystem::exists(program)) program = exe.parent_path() / "bin" / "telvar-peer";
        const std::string data = (Telvar::Bench::PrivateFolder() / "peer").string();
        std::vector<std::string> args{
            program.string(), "--name", "P",      "--password", "bench link",
            "--listen",       "0",      "--data", data};
        if (!child.start(args)) return;
        // The output descriptor moves into the reader thread, and readLines closes it.
        reader = std::thread([this, fd = child.takeOutput()] { readLines(fd); });
    }
    // The child is stopped before the join, because the reader returns only when read gives 0 or
    // an error.
    ~PeerProcess() {
        child.stop();
        if (reader.joinable()) reader.join();
    }
    std::atomic<std::uint64_t> signals{0};
    std::atomic<int> port{0};

private:
    // Splits the output at newlines. A line holding kSignalText counts as one signal. A line
    // holding "port": sets port from the number after it, so a line ending "port": 40123 gives
    // 40123. A last line without a newline is never examined.
    void readLines(int fd) {
        std::string line;
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    line.push_back(buffer[i]);
                    continue;
                }
                if (line.find(kSignalText) != std::string::npos) signals.fetch_add(1);
                const auto at = line.find("\"port\": ");
                // 8 is the length of the text "port": including its trailing space.
                if (at != std::string::npos) port = std::atoi(line.c_str() + at + 8);
                line.clear();
            }
        }
        close(fd);
    }
    Telvar::Test::ChildProcess child;
    std::thread reader;
};

struct PeerLink {
    // peer is built first. Only once it has printed its port (within 15 s) are the ticker and
    // active route set up; otherwise up stays false.
    PeerLink() : b("/B", false) {
        if (!Telvar::Bench::Poll([&] { return peer.port.load() != 0; }, 15000)) return;
        ticker = std::make_unique<Ticker>(std::vector<Router*>{&b.router});
        active = new ActiveRoute(
            0x1000008, "",
            Telvar::Util::SocketAddress("127.0.0.1", static_cast<std::uint16_t>(peer.port.load())),
            b.router, "");
        b.router.addRoute(std::unique_ptr<Route>(active));
        up = Telvar::Bench::Poll(
            [&] { return active->getCommunicationState() && b.router.findRoute("/P") == active; },
            15000);
    }
    // The ticker is stopped first, before b's router and the peer process are destroyed.
    ~PeerLink() { ticker.reset(); }
    PeerProcess peer;
    Node b;
    std::unique_ptr<Ticker> ticker;
    ActiveRoute* active = nullptr;
    bool up = false;
};

void BM_PeerProcessLinkLatency(benchmark::State& state) {
    PeerLink p;
    if (!p.up) return state.SkipWithError("link to telvar-peer did not come up");
    // Signals go to /P/P on the peer and are counted by the lines it prints.
    LatencyLoop(state, p.b.router, p.b.local, p.peer.signals, "/P/P");
}
BENCHMARK(BM_PeerProcessLinkLatency)->Iterations(3000)->UseRealTime();

void BM_PeerProcessLinkThroughput(benchmark::State& state) {
    PeerLink p;
    if (!p.up) return state.SkipWithError("link to telvar-peer did not come up");
    ThroughputLoop(state, p.b.router, p.b.local, p.peer.signals, "/P/P");
}
BENCHMARK(BM_PeerProcessLinkThroughput)->UseRealTime();

}  // namespace
