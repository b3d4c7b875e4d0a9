// Download time of a 1 MiB file from in.tftpd (tftpd-hpa) on loopback: our TFTP client driven the
// way the panel route drives it (one step per main-loop pass, which sleeps 1 ms), against the
// tftp client of tftp-hpa in the same run. The queue bench drives the download queue as the
// panel route does (one tick per main-loop pass) and times the file's hand-over.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "panel/tftp/TftpRequest.h"
#include "panel/tftp/TftpTransfer.h"
#include "platform/Clock.h"
#include "support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kFileSize = 1 << 20;

struct Server {
    Server() {
        folder = fs::temp_directory_path() / ("vl-bench-tftp-" + std::to_string(getpid()));
        fs::create_directories(folder);
        std::ofstream out(folder / "file", std::ios::binary);
        for (std::size_t i = 0; i < kFileSize; ++i) out.put(static_cast<char>(i * 31));
        out.close();
        port = Telvar::Test::FreeLoopbackPort(SOCK_DGRAM);
        ok = process.start({"/usr/sbin/in.tftpd", "-L", "-u", "root", "-a",
                            "127.0.0.1:" + std::to_string(port), "-s", folder.string()});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~Server() {
        process.stop();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path folder;
    std::uint16_t port = 0;
    bool ok = false;
    Telvar::Test::ChildProcess process;
};

Server& TheServer() {
    static Server server;
    return server;
}

double MillisecondsSince(std::int64_t start) {
    return double(Telvar::Platform::SystemMonotonicNanoseconds() - start) / 1e6;
}

void BM_OurClientOneStepPerMillisecond(benchmark::State& state) {
    Server& server = TheServer();
    if (!server.ok) state.SkipWithError("in.tftpd did not start");
    double lastBlockMs = 0;
    for (auto _ : state) {
        std::vector<std::uint8_t> output;
        Telvar::Util::TftpTransfer transfer;
        const auto start = Telvar::Platform::SystemMonotonicNanoseconds();
        transfer.begin(Telvar::Util::SocketAddress("127.0.0.1", server.port), "file", output);
        bool lastSeen = false;
        while (!transfer.step()) {
            if (!lastSeen && transfer.state() == Telvar::Util::TftpTransfer::Linger) {
                lastSeen = true;
                lastBlockMs += MillisecondsSince(start);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (transfer.state() != Telvar::Util::TftpTransfer::Done || output.size() != kFileSize) {
            state.SkipWithError("download failed");
        }
    }
    state.counters["last_block_acked_ms"] =
        benchmark::Counter(lastBlockMs / double(state.iterations()));
}
BENCHMARK(BM_OurClientOneStepPerMillisecond)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_QueueOneTickPerMillisecond(benchmark::State& state) {
    Server& server = TheServer();
    if (!server.ok) state.SkipWithError("in.tftpd did not start");
    struct Recorder {
        bool done = false;
        std::size_t size = 0;
        void complete(Telvar::Util::TFTPRequest*, const std::uint8_t* data, std::size_t n) {
            done = true;
            size = data ? n : 0;
        }
    };
    for (auto _ : state) {
        Recorder recorder;
        Telvar::Util::TftpDownloadQueue queue;
        auto request = std::make_unique<Telvar::Util::TFTPRequest>("file");
        request->onComplete.Add(&recorder, &Recorder::complete);
        queue.push(std::move(request));
        const Telvar::Util::SocketAddress to("127.0.0.1", server.port);
        while (!recorder.done) {
            queue.tick(to, "");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (recorder.size != kFileSize) state.SkipWithError("download failed");
    }
}
BENCHMARK(BM_QueueOneTickPerMillisecond)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TftpHpaClient(benchmark::State& state) {
    Server& server = TheServer();
    if (!server.ok || access("/usr/bin/tftp", X_OK) != 0) state.SkipWithError("tftp missing");
    const std::string target = (server.folder / "copy").string();
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/usr/bin/tftp", "tftp", "127.0.0.1", std::to_string(server.port).c_str(), "-m",
                  "binary", "-c", "get", "file", target.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (status != 0 || fs::file_size(target) != kFileSize) state.SkipWithError("tftp failed");
    }
}
BENCHMARK(BM_TftpHpaClient)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
