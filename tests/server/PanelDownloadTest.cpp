// Panel downloads through the whole server: a real embedded server with its local server route
// (download admission, version record) and real panel routes, against panel-sim processes on
// loopback. Protocol timers run on the test clock; a finished transfer lingers until the clock
// moves, which holds four panels in their download while the test looks at the fifth.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "panel/PanelMessages.h"
#include "panel/PanelRoute.h"
#include "panel/db/ConfigDB.h"
#include "panel/db/DSDB.h"
#include "protocol/server/TelvarProtocol.h"
#include "routing/RoutingTestSupport.h"
#include "server/EmbeddedServer.h"
#include "server/LocalServerRoute.h"
#include "support/ChildProcess.h"
#include "support/HeldWorker.h"
#include "support/ManualClock.h"
#include "support/TestEnv.h"
#include "util/EventLog.h"

namespace TP = TelvarProtocol;
using namespace Telvar::Network;
using PanelConnection = Telvar::Panel::Network::PanelConnection;
using Telvar::Test::ChildProcess;
using Telvar::Test::RecordingRoute;
using Telvar::Test::WaitFor;
namespace Messages = Telvar::Panel::Network::Messages;

namespace {

std::string PanelSim() {
    const std::string path = Telvar::Test::BinaryPath("bin/panel-sim");
    return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// One simulated networked panel: its files are served on the session port + 1000.
struct SimPanel {
    std::string serial;
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;

    std::string path() const { return "/QMA" + serial.substr(3); }

    bool start(const std::vector<std::string>& extra) {
        // The TFTP port follows the session port and may be taken: try a few session ports.
        for (int attempt = 0; attempt < 5; ++attempt) {
            process = std::make_unique<ChildProcess>();
            std::vector<std::string> args{PanelSim(), "--listen",    "127.0.0.1:0",
                                          "--serial", serial,        "--user-code",
                                          "1234",     "--heartbeat", "3600"};
            args.insert(args.end(), extra.begin(), extra.end());
            if (!process->start(args) || !process->waitForLine("\"listening\"")) continue;
            const std::string& line = process->lines.back();
            port =
                std::uint16_t(std::stoi(line.substr(line.find(':', line.find("127.0.0.1")) + 1)));
            if (std::stoi(line.substr(line.find("\"tftp\":") + 7)) == port + 1000) return true;
        }
        return false;
    }

    // Transfer reports of the panel's TFTP server ("request", "sent") for a file.
    int reports(const std::string& what, const std::string& file) {
        (void)process->printed("\"tftp\"");  // collects what has arrived
        int n = 0;
        for (const std::string& line : process->lines) {
            if (line.find("\"tftp\":\"" + what + "\"") != std::string::npos &&
                line.find("." + file) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }
    int requests(const std::string& file) { return reports("request", file); }
    int sent(const std::string& file) { return reports("sent", file); }

    // A heartbeat as the panel writes it, through panel-sim's "raw" command.
    void heartbeat(const std::string& serial) {
        std::string line;
        for (char c : Messages::heartbeat(serial)->Print()) {
            line += c == '\n' ? std::string("\\n") : std::string(1, c);
        }
        process->write("raw " + line + "\n");
    }
};

struct PanelDownloads : ::testing::Test {
    void SetUp() override {
        Telvar::Util::SetEventLogEnabled(getenv("SHOWLOG") != nullptr);
        if (PanelSim().empty()) GTEST_SKIP() << "panel-sim was not built here";
        folder = Telvar::Test::TestRoot() /
                 ("downloads " +
                  std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(folder);
        EmbeddedServer::Setup setup;
        setup.kind = 7;
        setup.dataFolder = folder.string();
        setup.listenPort = 0;
        setup.readPassword = [] { return std::string("secret"); };
        server = std::make_unique<EmbeddedServer>(setup);
        server->Start();
    }
    void TearDown() override {
        server.reset();
        Telvar::Util::SetEventLogEnabled(true);
    }

    bool StartPanels(int count, const std::vector<std::string>& extra = {}) {
        for (int i = 1; i <= count; ++i) {
            panels.push_back(SimPanel{"QMX80100000" + std::to_string(i), nullptr, 0});
            if (!panels.back().start(extra)) return false;
        }
        return true;
    }

    void Configure(const std::vector<SimPanel*>& configured, std::int32_t type = 0x2000007) {
        TP::ServerConfigurationStruct msg;
        msg.identifier = "config " + std::to_string(++generation);
        msg.addressing.port = 0;
        msg.addressing.deviceName = "Link";
        msg.addressing.uriPrefix = "/VigilonLink";
        for (const SimPanel* p : configured) {
            TP::RoutingListStruct entry;
            entry.routeType = type;
            entry.password = "1234";
            entry.host = "127.0.0.1";
            entry.port = p->port;
            entry.uriPrefix = p->path();
            msg.routes.push_back(entry);
        }
        server->ApplyConfiguration(msg);
        server->Tick();
    }
    std::vector<SimPanel*> All() {
        std::vector<SimPanel*> all;
        for (SimPanel& p : panels) all.push_back(&p);
        return all;
    }

    PanelRoute* Find(const std::string& path) {
        std::lock_guard guard(server->GetRouter().getDispatchLock());
        return dynamic_cast<PanelRoute*>(server->GetRouter().findRoute(path));
    }
    template <typename Each>
    bool AllRoutes(Each each) {
        for (SimPanel& p : panels) {
            PanelRoute* route = Find(p.path());
            if (!route || !each(*route)) return false;
        }
        return true;
    }
    int BusyRoutes() {
        int n = 0;
        for (SimPanel& p : panels) {
            PanelRoute* route = Find(p.path());
            if (route && route->downloadBusy()) ++n;
        }
        return n;
    }
    DownloadAdmission& Admission() { return server->LocalRoute()->Admission(); }

    // Ticks on real time only: logins and version answers arrive without the clock moving, so no
    // answer is timed out by a slow machine.
    bool TickUntil(const std::function<bool()>& condition) {
        return WaitFor(condition, [&] { server->Tick(); });
    }
    // Ticks with the clock moving in small steps while any transfer runs, so transfers finish
    // and a lingering one ends.
    bool RunUntil(const std::function<bool()>& condition, int seconds = 20) {
        return WaitFor(
            condition,
            [&] {
                server->Tick();
                const int busy = BusyRoutes();
                maxBusy = std::max(maxBusy, busy);
                if (busy > 0) clock.AdvanceMs(10);
            },
            seconds);
    }
    // Ticks as fast as the transfers go, with the clock held, so a long file takes no test time;
    // each time a panel reports a file sent, the clock moves past the link's linger after it.
    bool TransferUntil(const std::function<bool()>& condition, int seconds = 60) {
        int lingered = 0;
        return WaitFor(
            condition,
            [&] {
                for (int i = 0; i < 200; ++i) {
                    server->Tick();
                    int sentNow = 0;
                    for (SimPanel& p : panels) sentNow += p.reports("sent", "Telvar");
                    if (sentNow > lingered) {
                        lingered = sentNow;
                        clock.AdvanceMs(3100);
                    }
                }
            },
            seconds);
    }
    bool RestartSwitch();
    bool LoggedInWithVersion(PanelRoute& route) {
        return route.connectionState() == PanelConnection::LoggedIn && route.versionKnown();
    }

    Telvar::Test::ManualClock clock;
    std::filesystem::path folder;
    std::vector<SimPanel> panels;
    std::unique_ptr<EmbeddedServer> server;
    int generation = 0;
    int maxBusy = 0;
};

// A panel route created from the configuration carries the entry's type until the panel's own
// serial names its model.
TEST_F(PanelDownloads, RoutesStartWithTheConfiguredTypeCode) {
    ASSERT_TRUE(StartPanels(1));
    Configure(All(), 0x2000008);
    PanelRoute* route = Find(panels[0].path());
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->getTypeCode(), 0x2000008u);
    ASSERT_TRUE(TickUntil([&] { return LoggedInWithVersion(*route); }));
    EXPECT_EQ(route->getTypeCode(), 0x2000007u);
}

// The same database at the next poll: the configuration is neither fetched nor published again;
// only the device details are refreshed.
TEST_F(PanelDownloads, TheSameDatabaseIsNotDownloadedAgainAtThePoll) {
    ASSERT_TRUE(StartPanels(1));
    SimPanel& panel = panels[0];
    Configure(All());
    auto* watcher = new RecordingRoute(server->GetRouter(), "/Watcher", Route::KindPassive, true);
    server->GetRouter().addRoute(std::unique_ptr<Route>(watcher));
    PanelRoute* route = Find(panel.path());
    ASSERT_NE(route, nullptr);
    ASSERT_TRUE(TickUntil([&] { return LoggedInWithVersion(*route); }));
    ASSERT_TRUE(RunUntil([&] { return route->hasConfiguration() && !route->downloadBusy(); }));
    Telvar::Test::Drain(server->GetRouter());
    const std::size_t published = watcher->ofType(TP::InformationType).size();
    EXPECT_GT(published, 0u);
    EXPECT_EQ(panel.requests("Telvar_cfg"), 1);
    EXPECT_EQ(panel.requests("Telvar_ds_csv"), 1);

    // Fifteen minutes, a minute at a time: each minute a heartbeat keeps the session supervised,
    // and the route has read it before the clock moves.
    for (int minute = 1; minute * 60 <= PanelRoute::PollPeriodSeconds + 60; ++minute) {
        panel.heartbeat("QMX809999999");
        ASSERT_TRUE(TickUntil([&] { return route->isSerialMismatch(); })) << minute;
        panel.heartbeat(panel.serial);
        ASSERT_TRUE(TickUntil([&] { return !route->isSerialMismatch(); })) << minute;
        // The last step only just passes the poll: the download it starts must not time out.
        clock.AdvanceSeconds(minute * 60 > PanelRoute::PollPeriodSeconds ? 1 : 60);
        server->Tick();
    }
    ASSERT_TRUE(RunUntil([&] {
        return panel.sent("Telvar_ds_csv") == 2 && !route->downloadBusy();
    })) << Admission().RunningCount()
        << " " << Admission().WaitingCount() << " "
        << ::testing::PrintToString(panel.process->lines);
    Telvar::Test::Drain(server->GetRouter());
    EXPECT_EQ(panel.requests("Telvar_cfg"), 1);
    EXPECT_EQ(watcher->ofType(TP::InformationType).size(), published);
    EXPECT_EQ(route->connectionState(), PanelConnection::LoggedIn);
}

// Drops every panel's session at once, as a restart of the switch in front of them does, and
// runs until each panel has logged in again and fetched its device details once more. Once every
// route waits out its reconnect delay the clock jumps past it, so all reconnect together and no
// answer awaited meanwhile can time out; otherwise it moves only while a transfer runs or lingers.
bool PanelDownloads::RestartSwitch() {
    std::vector<int> details;
    for (SimPanel& p : panels) {
        details.push_back(p.requests("Telvar_ds_csv"));
        p.process->write("drop\n");
    }
    return WaitFor(
        [&] {
            for (std::size_t i = 0; i < panels.size(); ++i) {
                if (panels[i].sent("Telvar_ds_csv") <= details[i]) return false;
            }
            return AllRoutes([](PanelRoute& r) { return !r.downloadBusy(); });
        },
        [&] {
            server->Tick();
            if (AllRoutes(
                    [](PanelRoute& r) { return r.connectionState() == PanelConnection::Delay; })) {
                clock.AdvanceSeconds(11);
            } else if (BusyRoutes() > 0) {
                clock.AdvanceMs(10);
            }
        },
        60);
}

// Panels come and go while others keep their records: the second panel logs in only after the
// first one's version was recorded, and later every link drops at once. Each panel logs in
// again with an unchanged database and fetches its device details only, publishing nothing
// again: other panels never take a panel's publication, so their links do not make its record
// stale. A route that does take publications and came up since still gets the configuration.
TEST_F(PanelDownloads, AReconnectWithAnUnchangedDatabaseFetchesOnlyTheDetails) {
    ASSERT_TRUE(StartPanels(3));
    // Of the server's own kind, so that the configurations below keep it.
    auto* watcher = new RecordingRoute(server->GetRouter(), "/Watcher", Route::KindServer, true);
    server->GetRouter().addRoute(std::unique_ptr<Route>(watcher));
    auto settled = [&] {
        return AllRoutes([](PanelRoute& r) { return r.hasConfiguration() && !r.downloadBusy(); });
    };
    Configure({&panels[0]});
    PanelRoute* first = Find(panels[0].path());
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(RunUntil([&] { return first->hasConfiguration() && !first->downloadBusy(); }));
    Configure(All());
    ASSERT_EQ(Find(panels[0].path()), first);
    ASSERT_TRUE(RunUntil([&] {
        return AllRoutes([&](PanelRoute& r) { return LoggedInWithVersion(r); }) && settled();
    }));
    for (SimPanel& p : panels) ASSERT_EQ(p.requests("Telvar_cfg"), 1) << p.serial;
    Telvar::Test::Drain(server->GetRouter());
    const std::size_t published = watcher->ofType(TP::InformationType).size();
    ASSERT_GT(published, 0u);

    ASSERT_TRUE(RestartSwitch()) << Admission().RunningCount() << " " << Admission().WaitingCount();
    for (SimPanel& p : panels) {
        EXPECT_EQ(p.requests("Telvar_cfg"), 1) << p.serial;
        EXPECT_EQ(p.requests("Telvar_ds_csv"), 2) << p.serial;
    }
    Telvar::Test::Drain(server->GetRouter());
    EXPECT_EQ(watcher->ofType(TP::InformationType).size(), published);

    // A receiver that was not there when the versions were recorded has not had them.
    auto* late = new RecordingRoute(server->GetRouter(), "/Late", Route::KindPassive, true);
    server->GetRouter().addRoute(std::unique_ptr<Route>(late));
    ASSERT_TRUE(RestartSwitch());
    for (SimPanel& p : panels) EXPECT_EQ(p.requests("Telvar_cfg"), 2) << p.serial;
    Telvar::Test::Drain(server->GetRouter());
    EXPECT_EQ(late->ofType(TP::InformationType).size(), published);
}

// A panel that floods the link with database versions nobody asked for: none of them queues a
// download, and the event log says so in a line or two with the count, not once per message.
TEST_F(PanelDownloads, UnaskedDatabaseVersionsAreCountedNotDownloaded) {
    constexpr int Flood = 20000;
    ASSERT_TRUE(StartPanels(1));
    SimPanel& panel = panels[0];
    Configure(All());
    PanelRoute* route = Find(panel.path());
    ASSERT_NE(route, nullptr);
    ASSERT_TRUE(TickUntil([&] { return LoggedInWithVersion(*route); }));
    ASSERT_TRUE(RunUntil([&] { return route->hasConfiguration() && !route->downloadBusy(); }));

    testing::internal::CaptureStderr();
    Telvar::Util::SetEventLogEnabled(true);
    std::string flood;
    for (int i = 0; i < Flood; ++i) flood += "<dbversion><value>flood</value></dbversion>";
    panel.process->write("raw " + flood + "\n");
    panel.heartbeat("QMX809999999");  // read after the whole flood
    const bool read =
        WaitFor([&] { return route->isSerialMismatch(); }, [&] { server->Tick(); }, 120);
    for (int i = 0; i < 20; ++i) server->Tick();
    clock.AdvanceSeconds(61);  // the next report is due a minute after the first
    for (int i = 0; i < 20; ++i) server->Tick();
    Telvar::Util::SetEventLogEnabled(false);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read);

    int lines = 0, reports = 0;
    long counted = 0;
    const std::string marker = "ignored ";
    for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        ++lines;
        const auto found = line.find(marker);
        if (found == std::string::npos) continue;
        ++reports;
        counted += std::stol(line.substr(found + marker.size()));
    }
    EXPECT_EQ(counted, Flood);
    EXPECT_LE(reports, 2);
    EXPECT_LE(lines, 6) << log;
    EXPECT_EQ(panel.requests("Telvar_cfg"), 1);
    EXPECT_EQ(panel.requests("Telvar_ds_csv"), 1);
    EXPECT_FALSE(route->downloadBusy());
    EXPECT_EQ(Admission().WaitingCount() + Admission().RunningCount(), 0u);
    EXPECT_EQ(route->databaseVersion(), "1");
}

// Files past the link's limits, served by a panel: the transfer or the parse stops at the limit,
// the TFTP trouble is raised at once with an event-log line that names the limit, and nothing of
// the file is kept.
struct HostileFile {
    const char* name;
    std::string file;
    std::string content;
    const char* logged;
};

class PanelHostileFiles : public PanelDownloads,
                          public ::testing::WithParamInterface<HostileFile> {};

TEST_P(PanelHostileFiles, AreRefusedWithTheTftpTrouble) {
    const HostileFile& c = GetParam();
    const auto files = folder / "files";
    std::filesystem::create_directories(files);
    {
        std::ofstream out(files / c.file, std::ios::binary);
        out << c.content;
    }
    ASSERT_TRUE(StartPanels(1, {"--files", files.string()}));
    Configure(All());
    auto* watcher = new RecordingRoute(server->GetRouter(), "/Watcher", Route::KindPassive, true);
    server->GetRouter().addRoute(std::unique_ptr<Route>(watcher));
    PanelRoute* route = Find(panels[0].path());
    ASSERT_NE(route, nullptr);
    ASSERT_TRUE(TickUntil([&] { return LoggedInWithVersion(*route); }));

    testing::internal::CaptureStderr();
    Telvar::Util::SetEventLogEnabled(true);
    auto troubles = [&] {
        int n = 0;
        for (const Telvar::Test::Received& r : watcher->ofType(TelvarProtocol::SignalType)) {
            TelvarProtocol::SignalStruct m;
            if (DecodeSignal(r.frame, m) && m.code == PanelRoute::TftpTroubleCode && m.active) ++n;
        }
        return n;
    };
    const bool ended = TransferUntil([&] {
        Telvar::Test::Drain(server->GetRouter());
        return troubles() > 0 && !route->downloadBusy();
    });
    Telvar::Util::SetEventLogEnabled(false);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << log;
    EXPECT_EQ(troubles(), 1);
    EXPECT_NE(
        log.find(std::string("download of ") + c.file + " refused: the file holds " + c.logged),
        std::string::npos)
        << log;
    if (c.file == "Telvar_cfg") {
        EXPECT_FALSE(route->hasConfiguration());
    }
    EXPECT_EQ(route->connectionState(), PanelConnection::LoggedIn);
}

std::string ManyRows(std::size_t rows) {
    std::string text = "header\n";
    for (std::size_t i = 0; i < rows; ++i) {
        text +=
            std::to_string(i / 200) + ":" + std::to_string(i % 200) + std::string(28, ',') + "\n";
    }
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PanelHostileFiles,
    ::testing::Values(
        HostileFile{"OversizedConfiguration", "Telvar_cfg",
                    std::string(Telvar::PanelDB::ConfigLimits::kMaxFileBytes + 512, 'x'),
                    "more than 4194304 bytes"},
        HostileFile{"DetailTableOfTooManyRows", "Telvar_ds_csv",
                    ManyRows(Telvar::PanelDB::DSDB::kMaxRows + 1), "more than 8192 rows"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both files are handed over, parsed and published at their last blocks, without waiting for
// the 3 s linger after them. The panel is asked for its device details only once the
// configuration's linger is over (its server may still be busy with the last block), but the
// details' last block frees the admission slot at once: their linger delays no other panel, and
// a route whose transfers only linger needs no polling.
TEST_F(PanelDownloads, FilesAreHandedOverAndTheSlotFreedBeforeTheLingerEnds) {
    ASSERT_TRUE(StartPanels(1));
    Configure(All());
    PanelRoute* route = Find(panels[0].path());
    ASSERT_NE(route, nullptr);
    const std::int64_t start = clock.Now();
    ASSERT_TRUE(TickUntil([&] { return route->hasConfiguration(); }));
    EXPECT_EQ(clock.Now(), start);
    EXPECT_EQ(panels[0].requests("Telvar_cfg"), 1);
    clock.AdvanceMs(3000);
    for (int i = 0; i < 50; ++i) server->Tick();
    usleep(20000);  // a request sent too early would have reached the panel by now
    EXPECT_EQ(panels[0].requests("Telvar_ds_csv"), 0);
    EXPECT_TRUE(route->downloadBusy());
    EXPECT_EQ(Admission().RunningCount(), 1u);

    clock.AdvanceMs(1);
    const std::int64_t lingerOver = clock.Now();
    ASSERT_TRUE(TickUntil([&] {
        return !route->downloadBusy() && Admission().RunningCount() == 0 &&
               panels[0].sent("Telvar_ds_csv") == 1;
    }));
    EXPECT_EQ(clock.Now(), lingerOver);
    EXPECT_EQ(Admission().WaitingCount(), 0u);
    EXPECT_EQ(panels[0].requests("Telvar_cfg"), 1);
    EXPECT_EQ(panels[0].requests("Telvar_ds_csv"), 1);
    EXPECT_FALSE(route->needsPolling());
}

// One panel's alarm as the panel writes it.
void SendAlarm(SimPanel& panel) {
    Telvar::Panel::Network::PanelEvent e;
    e.category = 2;
    e.id = "4D1";
    e.flags = 1;
    e.desc = "FIRE ALARM";
    e.pname = "Sim Panel";
    e.pserial = panel.serial;
    e.hw.pltbl = 1;
    std::string line;
    for (char c : Messages::event(e)->Print()) {
        line += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    panel.process->write("raw " + line + "\n");
}

// Parsing runs on the worker, never on the loop: while one panel's files wait there (the worker
// held by the test, as a hostile file of several MiB would hold it), another panel's alarm still
// reaches the network, and the first panel keeps its admission slot until its files are in.
TEST_F(PanelDownloads, AParseInProgressHoldsUpNoOtherPanel) {
    ASSERT_TRUE(StartPanels(2));
    Telvar::Test::HeldWorker hold(server->GetRouter().worker());
    ASSERT_TRUE(hold.Held());
    Configure(All());
    auto* watcher = new RecordingRoute(server->GetRouter(), "/Watcher", Route::KindPassive, true);
    server->GetRouter().addRoute(std::unique_ptr<Route>(watcher));
    PanelRoute* parsing = Find(panels[0].path());
    PanelRoute* other = Find(panels[1].path());
    ASSERT_NE(parsing, nullptr);
    ASSERT_NE(other, nullptr);
    // Both answer their version requests before the clock moves; it then moves in small steps,
    // past the lingers between the files but never past a transfer's wait for its next block.
    ASSERT_TRUE(TickUntil(
        [&] { return AllRoutes([&](PanelRoute& r) { return LoggedInWithVersion(r); }); }));
    ASSERT_TRUE(RunUntil([&] {
        return panels[0].sent("Telvar_ds_csv") == 1 && panels[1].sent("Telvar_ds_csv") == 1;
    }));
    for (int i = 0; i < 50; ++i) server->Tick();
    EXPECT_FALSE(parsing->hasConfiguration());
    EXPECT_TRUE(parsing->downloadBusy());
    EXPECT_EQ(Admission().RunningCount(), 2u);

    SendAlarm(panels[1]);
    auto alarms = [&] {
        Telvar::Test::Drain(server->GetRouter());
        int n = 0;
        for (const Telvar::Test::Received& r : watcher->ofType(TelvarProtocol::SignalType)) {
            TelvarProtocol::SignalStruct m;
            if (DecodeSignal(r.frame, m) && m.code == 0x2020001 && m.active &&
                r.address.source.find(panels[1].path()) != std::string::npos) {
                ++n;
            }
        }
        return n;
    };
    ASSERT_TRUE(TickUntil([&] { return alarms() == 1; }));
    EXPECT_FALSE(parsing->hasConfiguration());

    hold.Release();
    ASSERT_TRUE(TickUntil([&] {
        return AllRoutes([](PanelRoute& r) { return r.hasConfiguration() && !r.downloadBusy(); });
    }));
    EXPECT_EQ(Admission().RunningCount(), 0u);
    Telvar::Test::Drain(server->GetRouter());
    int published = 0;
    for (const Telvar::Test::Received& r : watcher->ofType(TP::InformationType)) {
        if (r.address.source.find(panels[0].path()) != std::string::npos) ++published;
    }
    EXPECT_GT(published, 0);
}

// A panel removed while its files are with the worker never hears of them: the parse finishes,
// its result is dropped, and the admission forgets the route.
TEST_F(PanelDownloads, AParseOutlivingItsPanelIsDropped) {
    ASSERT_TRUE(StartPanels(1));
    Telvar::Test::HeldWorker hold(server->GetRouter().worker());
    Configure(All());
    PanelRoute* route = Find(panels[0].path());
    ASSERT_NE(route, nullptr);
    ASSERT_TRUE(TransferUntil([&] { return panels[0].sent("Telvar_ds_csv") == 1; }));
    ASSERT_TRUE(TickUntil([&] { return server->GetRouter().worker().Pending() >= 3; }));
    Configure({});
    for (int i = 0; i < 20; ++i) server->Tick();
    EXPECT_EQ(Find(panels[0].path()), nullptr);
    hold.Release();
    ASSERT_TRUE(TickUntil([&] { return server->GetRouter().worker().Pending() == 0; }));
    for (int i = 0; i < 20; ++i) server->Tick();
    EXPECT_EQ(Admission().RunningCount() + Admission().WaitingCount(), 0u);
}

// Five panels that all need their files: four download at once, the fifth only when one of them
// has finished; all five end up with their configuration, each fetched once.
TEST_F(PanelDownloads, NeverMoreThanFourPanelsDownloadAtOnce) {
    ASSERT_TRUE(StartPanels(5));
    Configure(All());
    ASSERT_TRUE(TickUntil(
        [&] { return AllRoutes([&](PanelRoute& r) { return LoggedInWithVersion(r); }); }));
    // With the clock held no linger can end: four panels hand over their configurations and
    // wait to be asked for their details, and the fifth waits for a slot.
    auto asked = [&] {
        int n = 0;
        for (SimPanel& p : panels) n += p.requests("Telvar_cfg") > 0 ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(TickUntil([&] {
        maxBusy = std::max(maxBusy, BusyRoutes());
        int handedOver = 0;
        for (SimPanel& p : panels) handedOver += p.sent("Telvar_cfg");
        return handedOver == 4;
    }));
    for (int i = 0; i < 50; ++i) server->Tick();
    EXPECT_EQ(asked(), 4);
    EXPECT_EQ(Admission().WaitingCount(), 1u);
    // The configurations' lingers end; a route hands its slot back as soon as its details are
    // acknowledged, so the fifth panel is asked with the clock held again, never a fifth at once.
    clock.AdvanceMs(3001);
    ASSERT_TRUE(TickUntil([&] {
        maxBusy = std::max(maxBusy, BusyRoutes());
        return asked() == 5;
    }));
    EXPECT_EQ(Admission().WaitingCount(), 0u);

    ASSERT_TRUE(RunUntil([&] {
        return AllRoutes([](PanelRoute& r) { return r.hasConfiguration() && !r.downloadBusy(); });
    }));
    EXPECT_LE(maxBusy, 4);
    for (SimPanel& p : panels) {
        EXPECT_EQ(p.requests("Telvar_cfg"), 1) << p.serial;
        EXPECT_EQ(p.requests("Telvar_ds_csv"), 1) << p.serial;
    }
}

// A panel removed by a new configuration leaves the admission queue at once, whether it waited
// or was downloading; the others carry on.
TEST_F(PanelDownloads, ARemovedPanelLeavesTheDownloadQueueAtOnce) {
    ASSERT_TRUE(StartPanels(5));
    // The panels leave file requests unanswered until told, so four downloads stay running and
    // one waits, however fast the machine is.
    for (SimPanel& p : panels) {
        p.process->write("tftp hold\n");
        ASSERT_TRUE(p.process->waitForLine("{\"done\":\"tftp\"}"));
    }
    Configure(All());
    ASSERT_TRUE(TickUntil(
        [&] { return AllRoutes([&](PanelRoute& r) { return LoggedInWithVersion(r); }); }));
    ASSERT_TRUE(TickUntil(
        [&] { return Admission().RunningCount() == 4 && Admission().WaitingCount() == 1; }));
    SimPanel* waiting = nullptr;
    SimPanel* running = nullptr;
    for (SimPanel& p : panels) {
        if (!Find(p.path())->downloadBusy()) {
            waiting = &p;
        } else if (!running) {
            running = &p;
        }
    }
    ASSERT_NE(waiting, nullptr);
    ASSERT_NE(running, nullptr);

    std::vector<SimPanel*> kept;
    for (SimPanel* p : All()) {
        if (p != waiting) kept.push_back(p);
    }
    Configure(kept);
    EXPECT_EQ(Find(waiting->path()), nullptr);
    EXPECT_EQ(Admission().WaitingCount(), 0u);
    // Slots are handed back as soon as files are acknowledged, so a route may finish (and leave
    // the running list) while the configurations are applied: only the bound is certain.
    EXPECT_LE(Admission().RunningCount(), 4u);

    kept.erase(std::find(kept.begin(), kept.end(), running));
    Configure(kept);
    EXPECT_EQ(Find(running->path()), nullptr);
    // Three routes are left; a stale entry of the removed one would make a fourth.
    EXPECT_LE(Admission().RunningCount(), 3u);

    panels.erase(std::remove_if(panels.begin(), panels.end(),
                                [&](SimPanel& p) { return &p == waiting || &p == running; }),
                 panels.end());
    for (SimPanel& p : panels) p.process->write("tftp serve\n");
    ASSERT_TRUE(RunUntil([&] {
        return AllRoutes([](PanelRoute& r) { return r.hasConfiguration() && !r.downloadBusy(); });
    }));
}

}  // namespace
