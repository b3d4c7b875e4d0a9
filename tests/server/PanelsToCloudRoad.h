// The whole road from panels to the cloud for server tests, every piece real: panel-sim
// processes, the embedded server with its local server route, panel routes and cloud bridge,
// mosquitto over TLS, and the cloud-sim process as the cloud service. The test thread drives the
// server; the cloud link runs on its own thread. Protocol timers run on the test clock, which
// moves only where a step needs a timer to pass; every other wait is for a condition, with a
// generous real-time deadline.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudClient.h"
#include "cloud/CloudConnector.h"
#include "platform/DataFolders.h"
#include "protocol/server/TelvarProtocol.h"
#include "routing/RoutingTestSupport.h"
#include "server/EmbeddedServer.h"
#include "server/LocalServerRoute.h"
#include "support/BrokerSupport.h"
#include "support/ChildProcess.h"
#include "support/ManualClock.h"
#include "support/TestEnv.h"
#include "util/EventLog.h"

namespace Telvar::Test::Road {

namespace TP = TelvarProtocol;
using Telvar::Cloud::CloudConnector;
using Telvar::Network::EmbeddedServer;
using Telvar::Test::Broker;
using Telvar::Test::ChildProcess;

constexpr int Kind = Telvar::Platform::KindVigilonLink;
constexpr const char* SettingPassword = "road-broker-setting";
constexpr const char* AccountUser = "site@example.com";
constexpr const char* AccountPassword = "road account 3";

// One simulated networked panel; its files are served on the session port + 1000.
struct SimPanel {
    std::string serial;
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;

    std::string path() const { return "/QMA" + serial.substr(3); }

    bool start() {
        // The TFTP port follows the session port and may be taken: try a few session ports.
        for (int attempt = 0; attempt < 5; ++attempt) {
            process = std::make_unique<ChildProcess>();
            if (!process->start({Telvar::Test::BinaryPath("bin/panel-sim"), "--listen",
                                 "127.0.0.1:0", "--serial", serial, "--user-code", "1234",
                                 "--heartbeat", "3600"}) ||
                !process->waitForLine("\"listening\"")) {
                continue;
            }
            const std::string& line = process->lines.back();
            port =
                std::uint16_t(std::stoi(line.substr(line.find(':', line.find("127.0.0.1")) + 1)));
            if (std::stoi(line.substr(line.find("\"tftp\":") + 7)) == port + 1000) return true;
        }
        return false;
    }
    int received(const std::string& name) {
        process->collectOutput();
        return int(std::count_if(process->lines.begin(), process->lines.end(), [&](const auto& l) {
            return l.find("\"received\":\"" + name + "\"") != std::string::npos;
        }));
    }
};

class PanelsToCloudRoad : public ::testing::Test {
protected:
    void SetUp() override {
        Telvar::Util::SetEventLogEnabled(getenv("SHOWLOG") != nullptr);
        CloudConnector::deleteStore(Kind);
        broker = std::make_unique<Broker>("road", "127.0.0.1");
        ASSERT_TRUE(broker->ready);
        ASSERT_TRUE(Telvar::Test::AddCloudAccounts(*broker, SettingPassword));
        ASSERT_TRUE(Telvar::Test::StartCloudSim(cloud, *broker, Host(), AccountUser,
                                                AccountPassword, "road-site"));

        for (const char* serial : {"QMX801000001", "QMX801000002"}) {
            panels.push_back(SimPanel{serial, nullptr, 0});
            ASSERT_TRUE(panels.back().start());
        }
        EmbeddedServer::Setup setup;
        setup.kind = Kind;
        // A fresh folder and configuration name each time: settings left by an earlier run in
        // this process would hold the same configuration, which the server then sees as
        // unchanged.
        static int runs = 0;
        run = ++runs;
        setup.dataFolder =
            (Telvar::Test::TestRoot() / ("road-server-" + std::to_string(run))).string();
        setup.listenPort = 0;
        setup.readPassword = [] { return std::string("secret"); };
        // This test's broker: each test starts its own, on a port of its own.
        setup.telemetry.emplace();
        setup.telemetry->host = Host();
        setup.telemetry->user = Broker::User;
        setup.telemetry->password = SettingPassword;
        setup.telemetry->caFile = broker->caFile().string();
        server = std::make_unique<EmbeddedServer>(setup);
        server->Start();
    }
    void TearDown() override {
        server.reset();
        if (HasFailure()) {
            cloud.collectOutput();
            for (const std::string& line : cloud.lines) std::cerr << "cloud-sim: " << line << "\n";
        }
        cloud.stop();
        CloudConnector::deleteStore(Kind);
        Telvar::Util::SetEventLogEnabled(true);
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(broker->port); }

    // The two panels and, when given, a panel that never answers; the cloud account.
    void Configure(std::uint16_t silentPanelPort = 0) {
        TP::ServerConfigurationStruct msg;
        msg.identifier = "road config " + std::to_string(run);
        msg.addressing.port = 0;
        msg.addressing.deviceName = "Link";
        msg.addressing.uriPrefix = "/VigilonLink";
        msg.userName = AccountUser;
        msg.password = AccountPassword;
        auto add = [&](const std::string& path, std::uint16_t port) {
            TP::RoutingListStruct entry;
            entry.routeType = 0x2000007;
            entry.password = "1234";
            entry.host = "127.0.0.1";
            entry.port = port;
            entry.uriPrefix = path;
            msg.routes.push_back(entry);
        };
        for (const SimPanel& p : panels) add(p.path(), p.port);
        if (silentPanelPort != 0) add("/QMA801000009", silentPanelPort);
        server->ApplyConfiguration(msg);
        server->Tick();
    }

    Telvar::Cloud::CloudClient* Client() { return server->LocalRoute()->Cloud().Client(); }
    bool Online() { return Client() != nullptr && Client()->IsOnline(); }

    // Drives the server on this thread until done() (real-time deadline).
    bool Until(const std::function<bool()>& done, int seconds = 30) {
        return Telvar::Test::WaitFor(
            done, [&] { server->Tick(); }, seconds);
    }
    // Lines cloud-sim printed that contain every one of `parts`.
    int Printed(std::initializer_list<std::string> parts) {
        cloud.collectOutput();
        return int(std::count_if(cloud.lines.begin(), cloud.lines.end(), [&](const auto& l) {
            return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
                return l.find(p) != std::string::npos;
            });
        }));
    }
    // The panel itself or anything on it.
    static std::string Source(const SimPanel& p) { return "\"source\": \"" + p.path(); }
    // Current-status reports that reached the cloud complete (their end), by panel.
    int StatusEnds(const SimPanel& p) {
        return Printed({Source(p), "\"type\": 12, \"body\": {\"type\": 15"});
    }

    // Like Until, with the clock moving in steps of 0.5 s, slower than frames travel and no
    // further than 15 s, well inside the panels' own supervision: for steps that wait on a
    // protocol timer (a panel's current status, definitions 5 s after the last object).
    bool UntilTimersPass(const std::function<bool()>& done) {
        int steps = 0;
        return Until([&] {
            if (++steps % 50 == 0 && steps <= 50 * 30) {
                clock.AdvanceMs(500);
                if (Client() != nullptr) Client()->connector.Wake();
            }
            return done();
        });
    }
    bool EveryPanelReported(const std::vector<int>& before) {
        for (std::size_t i = 0; i < panels.size(); ++i) {
            if (StatusEnds(panels[i]) <= before[i]) return false;
        }
        return true;
    }

    // Online with the cloud, both panels logged in and their first current status delivered.
    void ComeOnline(std::uint16_t silentPanelPort = 0) {
        Configure(silentPanelPort);
        ASSERT_TRUE(Until([&] { return Online(); }));
        ASSERT_TRUE(UntilTimersPass([&] { return EveryPanelReported({0, 0}); }));
    }

    Telvar::Test::ManualClock clock;
    int run = 0;
    std::unique_ptr<Broker> broker;
    ChildProcess cloud;
    std::vector<SimPanel> panels;
    std::unique_ptr<EmbeddedServer> server;
};

}  // namespace Telvar::Test::Road
