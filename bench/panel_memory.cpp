// Memory of a link's panel data at 1,000 panels, loaded the way the link takes it in at start:
// the database-version record (dbversion.dat) read back by DatabaseVersions::Load, then each
// panel's configuration ("Telvar_cfg") and device table ("Telvar_ds_csv") parsed into the
// compact ConfigDB and DSDB the panel route keeps, every one held at once (the configurations
// first, then the tables, so that each kind is measured on its own).
//
// The files are built first in a temporary folder (not measured). Each phase (record, cfg, csv)
// reports, per panel:
//   *_peak   growth of the peak resident size (VmHWM, reset before the phase) over the resident
//            size before it: what the machine must have free while the phase runs,
//   *_rss    resident size still grown once the phase is over,
//   *_heap   heap bytes still allocated once the phase is over (mallinfo2);
// and total_peak, total_rss: the same for the whole load.
// Arguments: detector loops per panel (127 points each; 0: the sample panel panel-sim serves) and
// the record's shape: 0 settled (every entry lists all 1,000 routes, one shared set once read),
// 1 first start (entry n lists the n routes up when its panel came up: 500,500 paths, no sharing).
// One iteration each: the figures are of one load, the time is that load's.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "panel/db/ConfigDB.h"
#include "panel/db/ConfigDBWriter.h"
#include "panel/db/DSDB.h"
#include "panel_specs.h"
#include "server/DatabaseVersions.h"

namespace {

namespace fs = std::filesystem;
using namespace Telvar::PanelDB;
using Telvar::Network::DatabaseVersions;

constexpr int kPanels = 1000;

// The route path of panel n, as the link names the routes of serial-numbered panels.
std::string PanelPath(int n) {
    char path[32];
    std::snprintf(path, sizeof path, "/QMA80%07d", n);
    return path;
}

// The file gathered as a TFTP download gathers it: appended a block at a time, so the vector
// ends with the spare capacity a download leaves.
std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> file;
    char block[512];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(block);
        file.insert(file.end(), data, data + in.gcount());
    }
    return file;
}

void WriteBytes(const fs::path& path, const void* data, std::size_t size) {
    std::ofstream(path, std::ios::binary)
        .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

double StatusBytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) * 1024;
    }
    return 0;
}

double HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

struct PhaseMemory {
    double peak = 0, rss = 0, heap = 0;
};

template <typename Work>
PhaseMemory Measure(const Work& work) {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
    const double rssBefore = StatusBytes("VmRSS");
    const double heapBefore = HeapInUse();
    work();
    return {StatusBytes("VmHWM") - rssBefore, StatusBytes("VmRSS") - rssBefore,
            HeapInUse() - heapBefore};
}

struct Files {
    fs::path folder;
    double configBytes = 0, tableBytes = 0, recordBytes = 0;
};

// The panels' files and the record as a link with kPanels panels leaves them.
Files BuildFiles(int loops, bool firstStart) {
    std::string pattern = (fs::temp_directory_path() / "vl-panel-memory-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    Files files{pattern};
    std::vector<std::string> up;
    DatabaseVersions record("", [&up] { return up; });
    if (!firstStart) {
        for (int n = 1; n <= kPanels; ++n) up.push_back(PanelPath(n));
    }
    for (int n = 1; n <= kPanels; ++n) {
        const std::string name = "Panel " + std::to_string(n);
        const PanelSpec panel =
            loops == 0 ? SamplePanel(name, 1) : Telvar::Bench::PanelWithLoops(name, 1, loops, 40);
        const fs::path folder = files.folder / PanelPath(n).substr(1);
        fs::create_directory(folder);
        const std::vector<std::uint8_t> config = WritePanelDatabase(panel);
        const std::string table = WriteDeviceCsv(SampleDeviceDetails(panel));
        WriteBytes(folder / "Telvar_cfg", config.data(), config.size());
        WriteBytes(folder / "Telvar_ds_csv", table.data(), table.size());
        files.configBytes += static_cast<double>(config.size());
        files.tableBytes += static_cast<double>(table.size());
        if (firstStart) up.push_back(PanelPath(n));
        record.MarkCurrent(PanelPath(n), std::to_string(1734300000 + n));
    }
    record.SetPath((files.folder / "dbversion.dat").string());
    if (!record.Save()) return {};
    files.recordBytes = static_cast<double>(fs::file_size(files.folder / "dbversion.dat"));
    return files;
}

// What a panel route keeps of its two downloads, parsed as the route parses them.
struct PanelData {
    std::unique_ptr<ConfigDB> configuration;
    std::unique_ptr<DSDB> details;
};

bool LoadConfiguration(const fs::path& folder, PanelData& data) {
    data.configuration = std::make_unique<ConfigDB>(ReadBytes(folder / "Telvar_cfg"));
    return data.configuration->parse();
}

bool LoadDetails(const fs::path& folder, PanelData& data) {
    std::vector<std::uint8_t> bytes = ReadBytes(folder / "Telvar_ds_csv");
    data.details = std::make_unique<DSDB>(std::string(bytes.begin(), bytes.end()));
    std::vector<std::uint8_t>().swap(bytes);
    return data.details->parse();
}

void SetPerPanel(benchmark::State& state, const std::string& name, double bytes) {
    state.counters[name] = benchmark::Counter(bytes / kPanels, benchmark::Counter::kDefaults,
                                              benchmark::Counter::kIs1024);
}

void SetPhase(benchmark::State& state, const std::string& phase, double fileBytes,
              const PhaseMemory& memory) {
    SetPerPanel(state, phase + "_file", fileBytes);
    SetPerPanel(state, phase + "_peak", memory.peak);
    SetPerPanel(state, phase + "_rss", memory.rss);
    SetPerPanel(state, phase + "_heap", memory.heap);
}

void LoadThousandPanels(benchmark::State& state) {
    const int loops = static_cast<int>(state.range(0));
    const bool firstStart = state.range(1) != 0;
    const Files files = BuildFiles(loops, firstStart);
    if (files.folder.empty()) {
        state.SkipWithError("the files could not be built");
        return;
    }
    PhaseMemory record, configurations, tables;
    bool loaded = true;
    for (auto _ : state) {
        DatabaseVersions versions((files.folder / "dbversion.dat").string(),
                                  [] { return std::vector<std::string>{}; });
        std::vector<PanelData> panels(kPanels);
        record = Measure([&] { loaded = versions.Load(); });
        // Each kind of file measured on its own: what the routes hold is the sum.
        configurations = Measure([&] {
            for (int n = 1; n <= kPanels && loaded; ++n)
                loaded = LoadConfiguration(files.folder / PanelPath(n).substr(1), panels[n - 1]);
        });
        tables = Measure([&] {
            for (int n = 1; n <= kPanels && loaded; ++n)
                loaded = LoadDetails(files.folder / PanelPath(n).substr(1), panels[n - 1]);
        });
        // Checked once measured: the copy Entries() makes is as large as the record.
        state.PauseTiming();
        loaded = loaded && versions.Entries().size() == kPanels;
        state.ResumeTiming();
    }
    fs::remove_all(files.folder);
    if (!loaded) {
        state.SkipWithError("the files did not load");
        return;
    }
    SetPhase(state, "record", files.recordBytes, record);
    SetPhase(state, "cfg", files.configBytes, configurations);
    SetPhase(state, "csv", files.tableBytes, tables);
    const double afterRecord = record.rss, afterConfigurations = afterRecord + configurations.rss;
    SetPerPanel(state, "total_peak",
                std::max({record.peak, afterRecord + configurations.peak,
                          afterConfigurations + tables.peak}));
    SetPerPanel(state, "total_rss", afterConfigurations + tables.rss);
}
BENCHMARK(LoadThousandPanels)
    ->ArgNames({"loops", "first_start"})
    ->Args({0, 0})
    ->Args({8, 0})
    ->Args({20, 0})
    ->Args({8, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
