// panel-sim serves its two files over TFTP where the link looks for them, and the files it builds
// read back as a realistic configuration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "panel/connection/PanelSimPath.h"
#include "panel/db/ConfigDB.h"
#include "panel/db/DSDB.h"
#include "panel/tftp/TftpRequest.h"
#include "platform/EventLoop.h"
#include "support/ChildProcess.h"
#include "support/ManualClock.h"
#include "support/TestEnv.h"

namespace Telvar::Util {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Downloads {
    // Keyed by file name. An entry with no value records a completion without data, which the
    // tests read as a file the sim did not serve.
    std::map<std::string, std::optional<Bytes>> results;
    void complete(TFTPRequest* r, const std::uint8_t* data, std::size_t size) {
        // Copies the size bytes at data into the map, or stores an empty optional when data is
        // null.
        results[r->fileName] =
            data ? std::optional<Bytes>(Bytes(data, data + size)) : std::optional<Bytes>();
    }
};

// Starts panel-sim and returns its TCP and TFTP ports from its first line.
bool StartSim(Telvar::Test::ChildProcess& sim, std::vector<std::string> extra, int& tcp,
              int& tftp) {
    std::vector<std::string> args = {Telvar::Test::PanelSimPath(),
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--user-code",
                                     "1234",
                                     "--name",
                                     "Sim Panel"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The sim's last line read so far is the one that contained "listening", and both ports are
    // parsed from it.
    if (!sim.start(args) || !sim.waitForLine("\"listening\"")) return false;
    const std::string& line = sim.lines.back();
    tcp = std::stoi(line.substr(line.find(':', line.find("127.0.0.1")) + 1));
    // The 7 skips the seven characters of "tftp": and lands on the port's first digit.
    tftp = std::stoi(line.substr(line.find("\"tftp\":") + 7));
    return true;
}

Downloads Fetch(int port, const std::vector<std::string>& names) {
    Telvar::Test::ManualClock clock;
    Platform::EventLoop loop;
    Downloads downloads;
    TftpDownloadQueue queue(loop);
    // Every request is fetched from the sim's TFTP port on loopback, with the same "1234_1234."
    // string.
    queue.locate = [port] {
        return TftpDownloadQueue::Source{
            SocketAddress("127.0.0.1", static_cast<std::uint16_t>(port)), "1234_1234."};
    };
    for (const auto& name : names) {
        auto request = std::make_unique<TFTPRequest>(name);
        request->onComplete.Add(&downloads, &Downloads::complete);
        queue.push(std::move(request));
    }
    // A real twenty-second deadline bounds the loop even if a transfer stalls, since the queue is
    // run on real sockets.
    const auto deadline = Platform::SystemMonotonicNanoseconds() + Seconds(20);
    while (!queue.empty() && Platform::SystemMonotonicNanoseconds() < deadline) {
        loop.RunOnce(Milliseconds(5));
        // The next file is asked for once the last one's linger is over.
        if (!queue.running() && queue.lingeringCount() > 0) clock.AdvanceMs(3001);
    }
    return downloads;
}

TEST(PanelSimFiles, NetworkedPanelServesARealisticConfigurationOnPortPlus1000) {
    if (Telvar::Test::PanelSimPath().empty()) GTEST_SKIP() << "panel-sim was not built here";
    Telvar::Test::ChildProcess sim;
    int tcp = 0, tftp = 0;
    bool started = false;
    // The TFTP port follows the session port, which may be taken: try a few session ports.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        // Stops any sim left from a failed attempt before starting the next one.
        sim.stop();
        started = StartSim(sim, {"--serial", "QMX801234567"}, tcp, tftp);
    }
    ASSERT_TRUE(started);
    // With no --tftp-port given, the sim serves TFTP at the session port plus 1000.
    EXPECT_EQ(tftp, tcp + 1000);

    // Telvar_missing is expected to complete with no data rather than hang the queue.
    Downloads d = Fetch(tftp, {"Telvar_cfg", "Telvar_ds_csv", "Telvar_missing"});
    ASSERT_TRUE(d.results["Telvar_cfg"].has_value());
    ASSERT_TRUE(d.results["Telvar_ds_csv"].has_value());
    EXPECT_FALSE(d.results["Telvar_missing"].has_value());

    const Bytes& cfg = *d.results["Telvar_cfg"];
    PanelDB::ConfigDB db(cfg.data(), cfg.size());
    db.parse();
    const PanelDB::PanelConfigDB* panel = db.firstPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->info().panelName, "Sim Panel");
    // The parsed configuration must carry the sim's command-line name, its actual session port and
    // its listen address.
    EXPECT_EQ(panel->info().tcpPort, tcp);
    EXPECT_EQ(panel->info().ipAddress, "127.0.0.1");
    int devices = 0, points = 0;
    // Counts the root's Device children and adds up their points. Other kinds of children are
    // skipped.
    for (const auto& child : db.root()->children) {
        if (child->kind != PanelDB::ConfigTreeElem::Device) continue;
        ++devices;
        points += static_cast<int>(child->pointCount());
    }
    EXPECT_GE(devices, 3);
    EXPECT_GE(points, 5);

    const Bytes& csv = *d.results["Telvar_ds_csv"];
    PanelDB::DSDB table(std::string(csv.begin(), csv.end()));
    table.parse();
    EXPECT_GT(table.size(), 0u);
}

TEST(PanelSimFiles, ServesGivenFilesByteExact) {
    if (Telvar::Test::PanelSimPath().empty()) GTEST_SKIP() << "panel-sim was not built here";
    const auto folder = Telvar::Test::TestRoot() / "simfiles";
    std::filesystem::create_directories(folder);
    // 1536 bytes is three whole blocks at TFTP's default 512-byte size, so at that size the
    // transfer must end with an empty final block.
    Bytes cfg(1536);
    for (std::size_t i = 0; i < cfg.size(); ++i) cfg[i] = static_cast<std::uint8_t>(i * 13);
    // The configuration is stored under the prefixed name and the CSV under its plain name, and
    // both must be served.
    std::ofstream(folder / "1234_1234.Telvar_cfg", std::ios::binary)
        .write(reinterpret_cast<const char*>(cfg.data()), std::streamsize(cfg.size()));
    std::ofstream(folder / "Telvar_ds_csv") << "header\r\n1:2,a\r\n";

    Telvar::Test::ChildProcess sim;
    int tcp = 0, tftp = 0;
    // With --tftp-port 0, the TFTP port is read from the sim's line rather than assumed to be tcp
    // + 1000.
    ASSERT_TRUE(StartSim(
        sim, {"--serial", "CP-5000001234567", "--tftp-port", "0", "--files", folder.string()}, tcp,
        tftp));
    Downloads d = Fetch(tftp, {"Telvar_cfg", "Telvar_ds_csv"});
    ASSERT_TRUE(d.results["Telvar_cfg"].has_value());
    EXPECT_EQ(*d.results["Telvar_cfg"], cfg);
    ASSERT_TRUE(d.results["Telvar_ds_csv"].has_value());
    const Bytes& csv = *d.results["Telvar_ds_csv"];
    // The CRLF line ends must arrive unchanged, byte for byte.
    EXPECT_EQ(std::string(csv.begin(), csv.end()), "header\r\n1:2,a\r\n");
}

}  // namespace
}  // namespace Telvar::Util
