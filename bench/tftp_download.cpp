// Download time of a 1 MiB file on loopback from two servers, in.tftpd (tftpd-hpa) and panel-sim's
// own TFTP server, by three clients in the same run: our download on an event loop (the file
// handed over at its last block), the panel route's download queue on an event loop (the same
// download, started and handed over as the route has it), and the tftp client of tftp-hpa. Goal:
// our downloads within 3x of tftp-hpa against the same server.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "panel/tftp/TftpDownload.h"
#include "panel/tftp/TftpRequest.h"
#include "platform/Clock.h"
#include "platform/EventLoop.h"
#include "support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
// Each download in every benchmark must return exactly this many bytes, or the run is marked
// failed.
constexpr std::size_t kFileSize = 1 << 20;
// The route benchmark's name prefix "1234_1234." and its request name "Telvar_cfg" together spell
// this name.
const std::string kFileName = "1234_1234.Telvar_cfg";

// The file both servers serve, in a folder of its own.
fs::path Folder() {
    // The static initializer runs once per process, so both servers share one file. The process id
    // in the folder name keeps simultaneous runs apart. Bytes are i*31 cut to a char, so i=9 gives
    // 279, which is stored as 23.
    static const fs::path folder = [] {
        fs::path f = fs::temp_directory_path() / ("vl-bench-tftp-" + std::to_string(getpid()));
        fs::create_directories(f);
        std::ofstream out(f / kFileName, std::ios::binary);
        for (std::size_t i = 0; i < kFileSize; ++i) out.put(static_cast<char>(i * 31));
        return f;
    }();
    return folder;
}

// Stays with ok false and port 0 when the binary is absent or fails to start. The destructor stops
// the child process when the static is destroyed at exit.
struct Server {
    std::uint16_t port = 0;
    bool ok = false;
    Telvar::Test::ChildProcess process;
    ~Server() { process.stop(); }
};

void StartTftpd(Server& s) {
    s.port = Telvar::Test::FreeLoopbackPort(SOCK_DGRAM);
    // The access check comes first, so a missing in.tftpd leaves ok false without spawning
    // anything. -L keeps it in the foreground under the child process, and -s serves from the
    // shared folder.
    s.ok = access("/usr/sbin/in.tftpd", X_OK) == 0 &&
           s.process.start({"/usr/sbin/in.tftpd", "-L", "-u", "root", "-a",
                            "127.0.0.1:" + std::to_string(s.port), "-s", Folder().string()});
    // in.tftpd prints no readiness line, so a fixed wait stands in for one. ok only says the
    // process started.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void StartPanelSim(Server& s) {
    // panel-sim is looked for beside this benchmark's own executable.
    const fs::path sim = fs::read_symlink("/proc/self/exe").parent_path() / "panel-sim";
    if (access(sim.c_str(), X_OK) != 0) return;
    // Both ports are 0, so the real TFTP port is read from the "listening" line once it appears.
    s.ok =
        s.process.start({sim.string(), "--listen", "127.0.0.1:0", "--user-code", "1234", "--serial",
                         "CP-5000001234567", "--tftp-port", "0", "--files", Folder().string()}) &&
        s.process.waitForLine("\"listening\"");
    if (s.ok) {
        const std::string& line = s.process.lines.back();
        // The offset of 7 is the length of "tftp": in quotes with its colon. stoi stops at the
        // first non-digit, so "tftp":6969, gives 6969.
        s.port = static_cast<std::uint16_t>(std::stoi(line.substr(line.find("\"tftp\":") + 7)));
    }
}

Server& Tftpd() {
    static Server server;
    // The comma expression starts the server exactly once, on first use. Start-up therefore falls
    // outside any timed loop.
    static const bool started = (StartTftpd(server), true);
    (void)started;
    return server;
}

Server& PanelSim() {
    static Server server;
    static const bool started = (StartPanelSim(server), true);
    (void)started;
    return server;
}

// Argument 0 selects in.tftpd and 1 selects panel-sim.
Server& ServerOf(const benchmark::State& state) {
    return state.range(0) == 0 ? Tftpd() : PanelSim();
}

void Label(benchmark::State& state) {
    state.SetLabel(state.range(0) == 0 ? "in.tftpd" : "panel-sim");
}

void BM_LoopDownload(benchmark::State& state) {
    Server& server = ServerOf(state);
    Label(state);
    // After SkipWithError the state loop runs no iterations, so no download is tried.
    if (!server.ok) state.SkipWithError("server did not start");
    // One loop serves all iterations, and each iteration builds a fresh download on it.
    Telvar::Platform::EventLoop loop;
    for (auto _ : state) {
        Telvar::Util::TftpDownload download(loop);
        bool done = false;
        std::size_t size = 0;
        download.onComplete = [&](Telvar::Util::TftpDownload::Result& r) {
            done = true;
            size = r.ok ? r.file.size() : 0;
        };
        download.start(Telvar::Util::SocketAddress("127.0.0.1", server.port), kFileName);
        while (!done) loop.RunOnce(-1);
        if (size != kFileSize) state.SkipWithError("download failed");
    }
}
BENCHMARK(BM_LoopDownload)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RouteQueueOnTheLoop(benchmark::State& state) {
    Server& server = ServerOf(state);
    Label(state);
    if (!server.ok) state.SkipWithError("server did not start");
    struct Recorder {
        bool done = false;
        std::size_t size = 0;
        // A null data pointer means the download failed, so size stays 0 and fails the size check.
        void complete(Telvar::Util::TFTPRequest*, const std::uint8_t* data, std::size_t n) {
            done = true;
            size = data ? n : 0;
        }
    };
    Telvar::Platform::EventLoop loop;
    for (auto _ : state) {
        Recorder recorder;
        Telvar::Util::TftpDownloadQueue queue(loop);
        queue.locate = [&] {
            return Telvar::Util::TftpDownloadQueue::Source{
                Telvar::Util::SocketAddress("127.0.0.1", server.port), "1234_1234."};
        };
        // The queue owns the request after push, and the recorder sees its completion.
        auto request = std::make_unique<Telvar::Util::TFTPRequest>("Telvar_cfg");
        request->onComplete.Add(&recorder, &Recorder::complete);
        queue.push(std::move(request));
        while (!recorder.done) loop.RunOnce(-1);
        if (recorder.size != kFileSize) state.SkipWithError("download failed");
    }
}
BENCHMARK(BM_RouteQueueOnTheLoop)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TftpHpaClient(benchmark::State& state) {
    Server& server = ServerOf(state);
    Label(state);
    if (!server.ok || access("/usr/bin/tftp", X_OK) != 0) state.SkipWithError("tftp missing");
    const std::string target = (Folder() / "copy").string();
    for (auto _ : state) {
        pid_t pid = fork();
        // The timed work includes the fork and exec. _exit in the child avoids running static
        // destructors, which would stop the servers the parent still uses.
        if (pid == 0) {
            execl("/usr/bin/tftp", "tftp", "127.0.0.1", std::to_string(server.port).c_str(), "-m",
                  "binary", "-c", "get", kFileName.c_str(), target.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A status of 0 needs a normal exit with code 0. An exec failure exits with 127 and counts
        // as failed.
        if (status != 0 || fs::file_size(target) != kFileSize) state.SkipWithError("tftp failed");
    }
}
BENCHMARK(BM_TftpHpaClient)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
