// Parse time of panel configuration files: a large networked installation (eight panels, each
// with twenty fully populated detector loops and sixty zones) and its device detail table.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "panel/db/ConfigDB.h"
#include "panel/db/ConfigDBWriter.h"
#include "panel/db/DSDB.h"
#include "panel_specs.h"

namespace {

using namespace Telvar::PanelDB;

// Panel number n with 20 loops of 127 points each (2,540 points) and 60 zones.
PanelSpec LargePanel(int number) {
    return Telvar::Bench::PanelWithLoops("Panel " + std::to_string(number), number, 20, 60);
}

// Eight large panels are listed by number in one group, "Campus", and written out as one network
// configuration file.
std::vector<std::uint8_t> LargeFile() {
    std::vector<PanelSpec> panels;
    GroupSpec group{"Campus", {}};
    for (int n = 1; n <= 8; ++n) {
        panels.push_back(LargePanel(n));
        group.members.push_back({n, static_cast<std::uint32_t>(n)});
    }
    return WriteNetworkFile({group}, panels);
}

void ParseLargeConfiguration(benchmark::State& state) {
    // The file is built once, outside timing. Each iteration constructs and parses a fresh
    // ConfigDB over the same bytes.
    const std::vector<std::uint8_t> file = LargeFile();
    for (auto _ : state) {
        ConfigDB db(file.data(), file.size());
        db.parse();
        benchmark::DoNotOptimize(db.root());
    }
    // Iterations times the file size gives parse throughput in bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
    state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(ParseLargeConfiguration)->Unit(benchmark::kMillisecond);

void ParseLargeDeviceTable(benchmark::State& state) {
    std::vector<DSRowSpec> rows;
    // The device detail rows of all eight panels are joined into one CSV text, which is parsed as
    // a whole.
    for (int n = 1; n <= 8; ++n) {
        auto more = SampleDeviceDetails(LargePanel(n));
        rows.insert(rows.end(), more.begin(), more.end());
    }
    const std::string text = WriteDeviceCsv(rows);
    for (auto _ : state) {
        DSDB db(text);
        db.parse();
        benchmark::DoNotOptimize(db.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(ParseLargeDeviceTable)->Unit(benchmark::kMillisecond);

}  // namespace
