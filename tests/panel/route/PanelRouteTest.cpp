// The panel route against the real panel-sim over loopback, inside a real router: login, version
// checks, downloads and publication, heartbeat serial checks, events and silence as signals,
// commands with their answers and time-outs, and hostile panel input. Protocol timers run on the
// manual clock; real time only waits for bytes to travel.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "panel/PanelRoute.h"
#include "panel/connection/PanelSimPath.h"
#include "panel/connection/ScriptedPanelLink.h"
#include "panel/db/ProductCatalog.h"
#include "protocol/server/TelvarProtocol.h"
#include "routing/RoutingTestSupport.h"
#include "support/ChildProcess.h"
#include "support/HeldWorker.h"
#include "support/ManualClock.h"
#include "util/EventLog.h"

namespace TP = TelvarProtocol;
using Telvar::Network::Route;
using Telvar::Network::Router;
using Telvar::Panel::Network::PanelEvent;
using Telvar::Test::Drain;
using Telvar::Test::Received;
using Telvar::Test::RecordingRoute;
using TelvarProtocol::SignalStruct;

namespace Messages = Telvar::Panel::Network::Messages;

namespace {

const std::string kSerial = "QMX801234567";  // networked variant: TFTP on the TCP port + 1000
const std::string kPath = "/QMA801234567";

// The admission the server gives its panel routes: every call is recorded and, where the panel
// serves files, the download is started at once.
class Host : public PanelRouteHost {
public:
    explicit Host(bool startsDownloads) : startsDownloads(startsDownloads) {}
    void EnqueueDownload(PanelRoute* route, bool full) override {
        {
            std::lock_guard guard(lock);
            enqueued.push_back(full);
        }
        if (startsDownloads) route->queueDownload(full);
    }
    bool CloudVersionDiffers(const std::string&, const std::string&) override { return false; }
    void BeginDefinitionBatch(const std::string&, const std::string&) override {}
    std::vector<bool> calls() {
        std::lock_guard guard(lock);
        return enqueued;
    }

    const bool startsDownloads;
    std::mutex lock;
    std::vector<bool> enqueued;
};

class Cache : public Telvar::Network::VersionCache {
public:
    // As the server's record answers: is this value the current one?
    bool findCachedVersion(const std::string& key, const std::string& value) override {
        std::lock_guard guard(lock);
        auto it = versions.find(key);
        return it != versions.end() && it->second == value;
    }
    void storeCachedVersion(const std::string& key, const std::string& value) override {
        std::lock_guard guard(lock);
        versions[key] = value;
    }
    std::mutex lock;
    std::map<std::string, std::string> versions;
};

pcg::Buffer CommandFrame(std::uint16_t subType, const std::function<void(TP::CommandStruct&)>& fill,
                         const std::string& destination) {
    TP::TransmitBuffer tb(TP::CommandType, 77);
    auto* command = tb.bodyAs<TP::CommandStruct>();
    bool ok = true;
    command->type = subType;
    command->createBody(ok);
    fill(*command);
    tb.setSource("");
    tb.setDestination(destination);
    EXPECT_TRUE(tb.finish());
    return tb.frame;
}

pcg::Buffer SimpleCommand(std::uint16_t code) {
    return CommandFrame(
        TP::SimpleCommandType,
        [code](TP::CommandStruct& c) { c.bodyAs<TP::SimpleCommandStruct>()->command = code; },
        "/Link" + kPath);
}

std::vector<std::uint16_t> CommandResults(RecordingRoute& route) {
    std::vector<std::uint16_t> results;
    for (Received& r : route.ofType(TP::CommandResponseType)) {
        TP::ReceiveBuffer rb(r.frame);
        auto* body = rb.bodyAs<TP::CommandResponseStruct>();
        if (rb.ok && body) results.push_back(body->result);
    }
    return results;
}

// State codes of the routing-state frames (rejections among them) a route received.
std::vector<std::uint16_t> RoutingStateCodes(RecordingRoute& route) {
    std::vector<std::uint16_t> codes;
    for (const Received& r : route.ofType(TelvarProtocol::RoutingStateType)) {
        std::uint16_t code = 0;
        if (Telvar::Network::DecodeFirstU16(r.frame, TelvarProtocol::RoutingStateType, code)) {
            codes.push_back(code);
        }
    }
    return codes;
}

struct SeenSignal {
    SignalStruct m;
    std::string source;
};

std::vector<SeenSignal> Signals(RecordingRoute& route) {
    std::vector<SeenSignal> out;
    for (const Received& r : route.ofType(TelvarProtocol::SignalType)) {
        SeenSignal s;
        if (Telvar::Network::DecodeSignal(r.frame, s.m)) {
            s.source = r.address.source;
            out.push_back(s);
        }
    }
    return out;
}

// One line for panel-sim's "raw" command: line breaks travel as escapes.
std::string OneLine(const std::string& xml) {
    std::string out;
    for (char c : xml) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

std::string EventXml(const PanelEvent& e) {
    return OneLine(Messages::event(e)->Print());
}

// An event as a panel writes it, declaration first.
std::string PanelEventXml(const PanelEvent& e) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + EventXml(e);
}

// Events as the panel reports them and the signals they become; then the silence ("Partial") and
// the 24-hour resound. An event of category 15 becomes nothing.
struct EventCase {
    int category;
    const char* id;
    int flags;
    std::uint32_t code;
    const char* text;
    bool belowRoute;
};
const EventCase kEventCases[] = {
    {7, "junk", 1, 1, "Fire Alarm", false},
    {2, "4D1", 1, 0x2020001, "Fire Alarm", true},
    {3, "ZN2", 0, 0x40000, "", true},
    {14, "", 1, 0x1010000, "Fire Alarm", false},
};

std::vector<PanelEvent> CaseEvents() {
    std::vector<PanelEvent> events;
    for (const EventCase& c : kEventCases) {
        PanelEvent e;
        e.category = c.category;
        e.id = c.id;
        e.flags = c.flags;
        e.desc = "FIRE ALARM";
        e.pname = "Sim Panel";
        e.pserial = kSerial;
        e.hw.pltbl = 1;
        events.push_back(e);
    }
    PanelEvent ignored;
    ignored.category = 15;
    events.push_back(ignored);
    return events;
}

void ExpectCaseSignals(const std::vector<SeenSignal>& seen) {
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t i = 0; i < 4; ++i) {
        const EventCase& c = kEventCases[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(seen[i].m.code, c.code);
        EXPECT_EQ(seen[i].m.text, c.text);
        EXPECT_EQ(seen[i].m.detail, c.id);
        EXPECT_EQ(seen[i].source.rfind("/Link" + kPath + "/", 0) == 0, c.belowRoute);
        if (!c.belowRoute) {
            EXPECT_EQ(seen[i].source, "/Link" + kPath);
        }
    }
    EXPECT_EQ(seen[4].m.code, PanelRoute::SilenceCode);
    EXPECT_EQ(seen[4].m.text, "Partial");
    EXPECT_EQ(seen[4].m.flag, 1);
    EXPECT_EQ(seen[5].m.code, PanelRoute::Resound24HourCode);
    EXPECT_EQ(seen[5].m.active, 1);
}

// The panel route under test inside a real router named "/Link", beside a recording local route
// (where commands come from and their answers go) and a passive watcher that sees every signal
// and publication. Protocol timers read the manual clock. The router, and every route with it,
// goes at tear-down, before the stand-ins it points at.
class PanelRouteFixture : public testing::Test {
protected:
    explicit PanelRouteFixture(bool startsDownloads) : host(startsDownloads) {}
    void SetUp() override {
        Telvar::Util::SetEventLogEnabled(false);
        router = std::make_unique<Router>(&server, &cache);
        server.router = router.get();
        local = new RecordingRoute(*router, "", Route::KindServer, true);
        router->setLocalRoute(std::unique_ptr<Route>(local));
        router->setName("/Link");
        watcher = new RecordingRoute(*router, "/Watcher", Route::KindPassive, true);
        router->addRoute(std::unique_ptr<Route>(watcher));
    }
    void TearDown() override {
        router.reset();
        Telvar::Util::SetEventLogEnabled(true);
    }

    // Adds the route under test to the router, admitted by `host`.
    void AddRoute(PanelRoute* made) {
        route = made;
        route->setHost(&host);
        router->addRoute(std::unique_ptr<Route>(route));
    }
    // Text and state of every signal of `code` the watcher has seen, once the router is idle.
    std::vector<std::pair<std::string, int>> SignalsOf(std::uint32_t code) {
        Drain(*router);
        std::vector<std::pair<std::string, int>> got;
        for (const SeenSignal& s : Signals(*watcher)) {
            if (s.m.code == code) got.emplace_back(s.m.text, s.m.active);
        }
        return got;
    }

    Telvar::Test::ManualClock clock;
    Telvar::Test::PasswordServer server{"secret"};
    Cache cache;
    Host host;
    std::unique_ptr<Router> router;
    RecordingRoute* local = nullptr;
    RecordingRoute* watcher = nullptr;
    PanelRoute* route = nullptr;
};

// The route against panel-sim over loopback; its files come over TFTP.
class PanelRouteLink : public PanelRouteFixture {
protected:
    PanelRouteLink() : PanelRouteFixture(true) {}
    void SetUp() override {
        PanelRouteFixture::SetUp();
        if (Telvar::Test::PanelSimPath().empty()) GTEST_SKIP() << "panel-sim was not built here";
        // The TFTP port follows the session port and may be taken: try a few session ports.
        bool started = false;
        for (int attempt = 0; attempt < 5 && !started; ++attempt) {
            sim = std::make_unique<Telvar::Test::ChildProcess>();
            started = StartSim(*sim, port, serial);
        }
        ASSERT_TRUE(started);
        AddRoute(new PanelRoute(*router, 0x2000000, kPath, "127.0.0.1", port, "1234",
                                "Configured Name"));
    }

    static bool StartSim(Telvar::Test::ChildProcess& child, std::uint16_t& tcp,
                         const std::string& serial) {
        if (!child.start({Telvar::Test::PanelSimPath(), "--listen", "127.0.0.1:0", "--serial",
                          serial, "--user-code", "1234", "--name", "Sim Panel", "--heartbeat",
                          "3600"}) ||
            !child.waitForLine("\"listening\"")) {
            return false;
        }
        const std::string& line = child.lines.back();
        tcp = std::uint16_t(std::stoi(line.substr(line.find(':', line.find("127.0.0.1")) + 1)));
        const int tftp = std::stoi(line.substr(line.find("\"tftp\":") + 7));
        return tftp == tcp + 1000;
    }

    // Ticks the router until the condition holds; a lingering download gets clock time.
    bool Pump(const std::function<bool()>& condition, int seconds = 10) {
        return Telvar::Test::WaitFor(
            condition,
            [this] {
                router->tick();
                if (route && route->downloadBusy()) clock.AdvanceMs(50);
            },
            seconds);
    }
    void Sim(const std::string& command) {
        sim->write(command + "\n");
        ASSERT_TRUE(sim->waitForLine("\"done\""));
    }
    void LogInAndDownload() {
        // Login and the version answer come in real time: the test clock stays put until they
        // are in, or a slow machine would see the version request time out first.
        ASSERT_TRUE(Telvar::Test::WaitFor(
            [&] {
                return route->connectionState() == PanelRoute::PanelConnection::LoggedIn &&
                       route->versionKnown();
            },
            [this] { router->tick(); }));
        ASSERT_TRUE(Pump([&] {
            return route->connectionState() == PanelRoute::PanelConnection::LoggedIn &&
                   route->hasConfiguration() && !route->downloadBusy();
        }));
    }
    // What the route looked like when a wait in the poll loop gave up.
    std::string Describe(int minute) {
        return "minute " + std::to_string(minute) + " state " +
               std::to_string(route->connectionState()) + " busy " +
               std::to_string(route->downloadBusy()) + " clock " +
               std::to_string(clock.Now() / 1000000) + " calls " +
               std::to_string(host.calls().size());
    }
    std::vector<SeenSignal> WaitSignals(std::size_t count) {
        Pump([&] { return Signals(*watcher).size() >= count; }, 5);
        Drain(*router);
        return Signals(*watcher);
    }

    std::string serial = kSerial;  // what the simulated panel reports
    std::unique_ptr<Telvar::Test::ChildProcess> sim;
    std::uint16_t port = 0;
};

}  // namespace

TEST_F(PanelRouteLink, LogsInDownloadsAndPublishesTheConfiguration) {
    LogInAndDownload();
    EXPECT_TRUE(sim->waitForLine("\"received\":\"dbversion\""));
    EXPECT_TRUE(sim->waitForLine("\"received\":\"version\""));
    EXPECT_TRUE(sim->waitForLine("1234_1234.Telvar_cfg"));
    EXPECT_TRUE(sim->waitForLine("1234_1234.Telvar_ds_csv"));
    EXPECT_EQ(host.calls(), std::vector<bool>{true});
    EXPECT_EQ(route->databaseVersion(), "1");
    EXPECT_EQ(route->displayName(false), "Sim Panel");
    EXPECT_EQ(route->getTypeCode(), PanelRoute::panelTypeCode(kSerial));
    EXPECT_NE(route->getTypeCode(), 0u);
    EXPECT_TRUE(cache.findCachedVersion(kPath, "1"));

    Drain(*router);
    const auto information = watcher->ofType(TP::InformationType);
    std::size_t panels = 0, below = 0;
    for (const Received& r : information) {
        if (r.address.source == "/Link" + kPath) ++panels;
        if (r.address.source.rfind("/Link" + kPath + "/", 0) == 0) ++below;
    }
    EXPECT_EQ(panels, 1u);
    EXPECT_GE(below, 3u);

    // The 15-minute poll finds the same version: only the device details are fetched again.
    // Heartbeats keep the session's supervision content while the clock moves on.
    for (int minute = 0; minute * 60 <= PanelRoute::PollPeriodSeconds; ++minute) {
        // The route must have read the heartbeat before the clock jumps, however slow the
        // machine: a foreign serial and then the panel's own flip the mismatch flag both ways.
        Sim("raw " + OneLine(Messages::heartbeat("QMA29999999999")->Print()));
        ASSERT_TRUE(Pump([&] { return route->isSerialMismatch(); })) << Describe(minute);
        Sim("raw " + OneLine(Messages::heartbeat(kSerial)->Print()));
        ASSERT_TRUE(Pump([&] { return !route->isSerialMismatch(); })) << Describe(minute);
        clock.AdvanceSeconds(60);
        router->tick();
    }
    ASSERT_TRUE(Pump([&] { return host.calls().size() >= 2 && !route->downloadBusy(); }));
    EXPECT_EQ(host.calls(), (std::vector<bool>{true, false}));
    EXPECT_EQ(route->connectionState(), PanelRoute::PanelConnection::LoggedIn);
}

// The version answer: the panel's version numbers, and the model part of its serial.
pcg::Buffer VersionRequest() {
    TP::TransmitBuffer tb(TP::VersionRequestType, 9);
    tb.setSource("");
    tb.setDestination("/Link" + kPath);
    EXPECT_TRUE(tb.finish());
    return tb.frame;
}

TP::VersionResponseStruct AskVersion(Router& router, RecordingRoute& asker) {
    asker.take();
    router.submit(&asker, VersionRequest());
    TP::VersionResponseStruct answer;
    EXPECT_TRUE(Telvar::Test::WaitFor(
        [&] { return !asker.ofType(TP::VersionResponseType).empty(); }, [&] { Drain(router); }, 5));
    auto answers = asker.ofType(TP::VersionResponseType);
    if (answers.empty()) return answer;
    TP::ReceiveBuffer rb(answers.front().frame);
    if (auto* body = rb.bodyAs<TP::VersionResponseStruct>()) answer = *body;
    return answer;
}

TEST_F(PanelRouteLink, VersionAnswerCarriesTheModelPartOfTheSerial) {
    LogInAndDownload();
    const TP::VersionResponseStruct answer = AskVersion(*router, *local);
    EXPECT_EQ(answer.major, 4u);
    EXPECT_EQ(answer.minor, 2u);
    EXPECT_EQ(answer.build, 1u);
    EXPECT_EQ(answer.serial, "QMX80");
}

// A serial of exactly seven characters has no model part: it is sent whole, and its type code
// (an empty model) is 0.
class PanelRouteSevenCharacterSerial : public PanelRouteLink {
protected:
    void SetUp() override {
        serial = "QMX8012";
        PanelRouteLink::SetUp();
    }
};

TEST_F(PanelRouteSevenCharacterSerial, VersionAnswerSendsTheSerialWhole) {
    LogInAndDownload();
    EXPECT_EQ(AskVersion(*router, *local).serial, "QMX8012");
    EXPECT_EQ(route->getTypeCode(), 0u);
}

// The panel model table is the product catalogue's: the demo's networked panels have a type.
TEST(PanelRouteModels, SerialsMapThroughTheOneCatalogue) {
    for (const char* serial :
         {"QMX801000001", "QMA801000002", "CP-901234567", "CP-10", "QMX8012"}) {
        EXPECT_EQ(PanelRoute::panelTypeCode(serial), Telvar::PanelDB::PanelTypeCode(serial))
            << serial;
    }
    EXPECT_EQ(PanelRoute::panelTypeCode("QMX801000001"), 0x2000007u);
    EXPECT_EQ(PanelRoute::panelTypeCode("CP-10"), 0x2000000u);
    EXPECT_EQ(PanelRoute::panelTypeCode("QMX8012"), 0u);
}

// Admitted again while its download is still queued, the route fetches each file once.
TEST_F(PanelRouteLink, ASecondAdmissionDoesNotRepeatQueuedFiles) {
    LogInAndDownload();
    route->queueDownload(false);
    route->queueDownload(true);
    route->queueDownload(true);
    ASSERT_TRUE(Pump([&] { return !route->downloadBusy(); }));
    (void)sim->printed("tftp");  // collects the simulator's reports
    int configuration = 0, details = 0;
    for (const std::string& line : sim->lines) {
        if (line.find("\"tftp\":\"request\"") == std::string::npos) continue;
        if (line.find(".Telvar_cfg\"") != std::string::npos) ++configuration;
        if (line.find(".Telvar_ds_csv\"") != std::string::npos) ++details;
    }
    EXPECT_EQ(configuration, 2);  // the login's and one more
    EXPECT_EQ(details, 2);
}

// Files fetched in a session that has since ended are not taken in: the route reconnected (a new
// endpoint) while the worker still held their parse. The next session fetches them afresh.
TEST_F(PanelRouteLink, AParseFromBeforeAReconnectionIsDropped) {
    Telvar::Test::HeldWorker hold(router->worker());
    ASSERT_TRUE(hold.Held());
    ASSERT_TRUE(Pump([&] { return router->worker().Pending() == 3; }));
    EXPECT_FALSE(route->hasConfiguration());
    EXPECT_TRUE(route->downloadBusy());
    // The next session's file requests wait, so only the old session's files can arrive.
    sim->write("tftp hold\n");
    ASSERT_TRUE(sim->waitForLine("{\"done\":\"tftp\"}"));
    route->setEndpoint(Telvar::Util::SocketAddress("127.0.0.1", port));
    hold.Release();
    ASSERT_TRUE(Telvar::Test::WaitFor([&] { return router->worker().Pending() == 0; },
                                      [this] { router->tick(); }));
    for (int i = 0; i < 20; ++i) router->tick();
    EXPECT_FALSE(route->hasConfiguration());

    sim->write("tftp serve\n");
    ASSERT_TRUE(Pump([&] { return route->hasConfiguration() && !route->downloadBusy(); }));
    EXPECT_TRUE(cache.findCachedVersion(kPath, "1"));
}

TEST_F(PanelRouteLink, HeartbeatSerialIsChecked) {
    LogInAndDownload();
    watcher->take();
    auto heartbeat = [&](const std::string& serial) {
        Sim("raw " + OneLine(Messages::heartbeat(serial)->Print()));
    };
    heartbeat("QMA29999999999");
    heartbeat("QMA29999999999");
    heartbeat(kSerial);
    heartbeat(kSerial);
    WaitSignals(3);
    const std::vector<std::pair<std::string, int>> want = {
        {"Serial Number Mismatch", 1}, {"Serial Number Mismatch", 1}, {"Serial Number OK", 0}};
    EXPECT_EQ(SignalsOf(PanelRoute::SerialMismatchCode), want);
    EXPECT_FALSE(route->isSerialMismatch());
}

TEST_F(PanelRouteLink, EventsAndSilenceBecomeSignals) {
    LogInAndDownload();
    watcher->take();
    for (const PanelEvent& e : CaseEvents()) Sim("raw " + EventXml(e));
    Sim("silence partial");
    Sim("resound");
    ExpectCaseSignals(WaitSignals(6));
}

TEST_F(PanelRouteLink, CommandsAreAnsweredOrTimeOut) {
    LogInAndDownload();
    router->submit(local, SimpleCommand(1));
    router->submit(local, SimpleCommand(2));
    ASSERT_TRUE(Pump([&] { return CommandResults(*local).size() == 2; }, 5));
    EXPECT_EQ(CommandResults(*local), (std::vector<std::uint16_t>{0, 0}));
    ASSERT_TRUE(sim->waitForLine("\"received\":\"resetext\""));
    std::vector<std::string> tids;
    for (const std::string& line : sim->lines) {
        if (line.find("silenceext") != std::string::npos ||
            line.find("resetext") != std::string::npos) {
            tids.push_back(line.substr(line.find("<tid>")));
        }
    }
    ASSERT_EQ(tids.size(), 2u);
    EXPECT_NE(tids[0], tids[1]);
    EXPECT_EQ(route->pendingCommandCount(), 0u);

    // A command the panel has no request for is answered at once and never reaches it.
    local->take();
    router->submit(local, SimpleCommand(4));
    ASSERT_TRUE(Pump([&] { return CommandResults(*local).size() == 1; }, 5));
    EXPECT_EQ(CommandResults(*local), std::vector<std::uint16_t>{0});
    EXPECT_EQ(route->pendingCommandCount(), 0u);

    // A panel that does not answer: result 4 after ten seconds.
    local->take();
    ::kill(sim->id(), SIGSTOP);
    router->submit(local, SimpleCommand(3));
    ASSERT_TRUE(Pump([&] { return route->pendingCommandCount() == 1; }, 5));
    clock.AdvanceSeconds(9);
    router->tick();
    Drain(*router);
    EXPECT_TRUE(CommandResults(*local).empty());
    clock.AdvanceSeconds(2);
    ASSERT_TRUE(Pump([&] { return CommandResults(*local).size() == 1; }, 5));
    ::kill(sim->id(), SIGCONT);
    EXPECT_EQ(CommandResults(*local), std::vector<std::uint16_t>{4});
    EXPECT_EQ(route->pendingCommandCount(), 0u);
}

// An acknowledge whose text (the point id, from the cloud or a peer server) XML cannot carry is
// refused before the panel sees it; the panel's command channel stays in step and answers the next
// command.
TEST_F(PanelRouteLink, AcknowledgeTextsXmlCannotCarryAreRefusedAndThePanelKeepsAnswering) {
    LogInAndDownload();
    const std::string hostile[] = {std::string("12\0"
                                               "</id><tid>9</tid>",
                                               19),
                                   "3D1\x01-5", "\xED\xA0\x80", "\xEF\xBF\xBF", "\xC0\xBC"};
    for (const std::string& text : hostile) {
        router->submit(local, CommandFrame(
                                  TP::AckCommandType,
                                  [&](TP::CommandStruct& c) {
                                      auto* ack = c.bodyAs<TP::AckCommandStruct>();
                                      ack->number = 5;
                                      ack->text = text;
                                  },
                                  "/Link" + kPath));
    }
    ASSERT_TRUE(Pump([&] { return CommandResults(*local).size() == std::size(hostile); }, 5));
    EXPECT_EQ(CommandResults(*local),
              std::vector<std::uint16_t>(std::size(hostile), TP::CommandResponseStruct::Refused));
    EXPECT_EQ(route->pendingCommandCount(), 0u);

    local->take();
    router->submit(
        local, CommandFrame(
                   TP::AckCommandType,
                   [](TP::CommandStruct& c) { c.bodyAs<TP::AckCommandStruct>()->text = "3D1-5"; },
                   "/Link" + kPath));
    router->submit(local, SimpleCommand(1));
    ASSERT_TRUE(Pump([&] { return CommandResults(*local).size() == 2; }, 5));
    EXPECT_EQ(CommandResults(*local), (std::vector<std::uint16_t>{0, 0}));
    ASSERT_TRUE(sim->waitForLine("\"received\":\"silenceext"));
    std::vector<std::string> commands;
    for (const std::string& line : sim->lines) {
        for (const char* name : {"ackext", "silenceext"}) {
            if (line.find(std::string("\"received\":\"") + name + "\"") != std::string::npos) {
                commands.push_back(line);
            }
        }
    }
    ASSERT_EQ(commands.size(), 2u) << ::testing::PrintToString(sim->lines);
    EXPECT_NE(commands[0].find("<id>3D1-5</id>"), std::string::npos) << commands[0];
}

TEST_F(PanelRouteLink, CommandBeforeLoginIsRejected) {
    router->submit(local, SimpleCommand(1));
    Drain(*router);
    // The only answer is the rejection; routing states of the route's own link may come too.
    const std::vector<std::uint16_t> codes = RoutingStateCodes(*local);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 2), 1) << ::testing::PrintToString(codes);
    EXPECT_TRUE(CommandResults(*local).empty());
}

// What the panel does not serve is rejected when addressed to it, but a broadcast (another
// panel's publication reaches every route) is passed over without an answer.
TEST_F(PanelRouteLink, UnsupportedFramesAreRejectedOnlyWhenAddressedToThePanel) {
    auto information = [](const std::string& destination) {
        TP::TransmitBuffer tb(TP::InformationType, 5);
        auto* info = tb.bodyAs<TP::InformationStruct>();
        bool ok = true;
        info->type = TP::InformationErrorType;
        info->createBody(ok);
        tb.setSource("");
        tb.setDestination(destination);
        EXPECT_TRUE(tb.finish());
        return tb.frame;
    };
    router->submit(local, information("/*"));
    Drain(*router);
    const std::vector<std::uint16_t> broadcast = RoutingStateCodes(*local);
    EXPECT_EQ(std::count(broadcast.begin(), broadcast.end(), 4), 0)
        << ::testing::PrintToString(broadcast);
    EXPECT_FALSE(watcher->ofType(TP::InformationType).empty());  // the broadcast did travel

    router->submit(local, information("/Link" + kPath));
    Drain(*router);
    const std::vector<std::uint16_t> codes = RoutingStateCodes(*local);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 4), 1) << ::testing::PrintToString(codes);
}

// Beside a real panel route, another route's broadcast signal still reaches every other route,
// and the panel (which the router leaves out of it) neither answers nor rejects it.
TEST_F(PanelRouteLink, BroadcastSignalsReachTheOtherRoutesAndPassThePanelBy) {
    // Logged in first: the login and its signals travel in real time and must not land among
    // what the broadcast brings.
    LogInAndDownload();
    Drain(*router);
    local->take();
    watcher->take();
    router->submit(local, Telvar::Test::SignalFrame("", "/*"));
    Drain(*router);
    EXPECT_EQ(watcher->ofType(TP::SignalType).size(), 1u);
    EXPECT_EQ(local->ofType(TP::SignalType).size(), 1u);
    EXPECT_TRUE(RoutingStateCodes(*local).empty());
    for (const Received& r : local->take())
        EXPECT_EQ(r.address.source.find(kPath), std::string::npos);
}

TEST_F(PanelRouteLink, HostileInputNeverStopsTheRoute) {
    LogInAndDownload();
    watcher->take();
    Sim("raw <event><category>7</category><id>&bogus;</id>");  // truncated, bad entity
    Sim("raw \\x00\\xff<<<>>>not xml at all</event>");
    Sim("raw <?xml version=\"1.0\"?><event><category>99999999999999999999</category>"
        "<flags>-1</flags><id>99999999999999D99999999999-1</id><utctime>9/9/9 99:99</utctime>"
        "</event>");
    Sim("raw " + std::string(6000, 'A'));
    PanelEvent e;
    e.category = 7;
    e.id = "after";
    e.flags = 1;
    e.pserial = kSerial;
    // Without framing, a cut-off message swallows whatever follows up to the next declaration,
    // however the bytes were split into reads; the panel's next declared message gets through.
    Sim("raw " + PanelEventXml(e));
    ASSERT_TRUE(Pump(
        [&] {
            for (const SeenSignal& s : Signals(*watcher)) {
                if (s.m.detail == "after") return true;
            }
            return false;
        },
        10));
}

TEST_F(PanelRouteLink, WrongUserCodeRaisesTheLoginTroubleAndItsRestoral) {
    route->setUserCode("9999");
    ASSERT_TRUE(Pump([&] { return route->isLoginFailed(); }));
    route->setUserCode("1234");
    clock.AdvanceSeconds(60);
    ASSERT_TRUE(Pump(
        [&] {
            if (route->connectionState() != PanelRoute::PanelConnection::LoggedIn)
                clock.AdvanceMs(100);
            return !route->isLoginFailed();
        },
        15));
    const std::vector<std::pair<std::string, int>> got = SignalsOf(PanelRoute::LoginFailedCode);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front(),
              std::make_pair(std::string("Server unable to log into panel.  Check user code."), 1));
    EXPECT_EQ(got.back(), std::make_pair(std::string("Server logged into panel."), 0));
}

// A panel whose files cannot be fetched: the third failed transfer in a row raises the TFTP
// trouble, and the route keeps polling.
namespace {

class PanelRouteTftp : public PanelRouteFixture {
protected:
    PanelRouteTftp() : PanelRouteFixture(true) {}

    Telvar::Test::ChildProcess sim;
};

}  // namespace

TEST_F(PanelRouteTftp, ThreeFailedDownloadsRaiseTheTftpTrouble) {
    if (Telvar::Test::PanelSimPath().empty()) GTEST_SKIP() << "panel-sim was not built here";
    // The files are served on a port the route does not use.
    ASSERT_TRUE(
        sim.start({Telvar::Test::PanelSimPath(), "--listen", "127.0.0.1:0", "--serial", kSerial,
                   "--user-code", "1234", "--tftp-port", "0", "--heartbeat", "3600"}));
    ASSERT_TRUE(sim.waitForLine("\"listening\""));
    const std::string& line = sim.lines.back();
    const auto port =
        std::uint16_t(std::stoi(line.substr(line.find(':', line.find("127.0.0.1")) + 1)));
    AddRoute(new PanelRoute(*router, 0x2000000, kPath, "127.0.0.1", port, "1234", ""));

    auto troubles = [&] {
        int n = 0;
        for (const SeenSignal& s : Signals(*watcher)) {
            if (s.m.code == PanelRoute::TftpTroubleCode && s.m.active) ++n;
        }
        return n;
    };
    for (int step = 0; step < 400 && troubles() == 0; ++step) {
        sim.write("raw " + OneLine(Messages::heartbeat(kSerial)->Print()) + "\n");
        clock.AdvanceSeconds(route->downloadBusy() ? 1 : 10);
        for (int i = 0; i < 5; ++i) {
            router->tick();
            usleep(1000);
        }
    }
    Drain(*router);
    EXPECT_EQ(troubles(), 1);
    EXPECT_GE(host.calls().size(), 2u);  // each full attempt fails twice (both files)
    EXPECT_FALSE(route->hasConfiguration());
    EXPECT_TRUE(cache.findCachedVersion(kPath, "0"));

    // A peer that asks for the route's state gets the trouble again, and nobody else does.
    auto* asker = new RecordingRoute(*router, "/Asker", Route::KindPassive, true);
    router->addRoute(std::unique_ptr<Route>(asker));
    Drain(*router);
    watcher->take();
    const Telvar::Network::RoutingAddress requester{"/Link/Asker", ""};
    route->republishState(0, &requester);
    Drain(*router);
    auto tftpSignals = [](RecordingRoute& r) {
        int n = 0;
        for (const SeenSignal& s : Signals(r)) {
            if (s.m.code == PanelRoute::TftpTroubleCode && s.m.active) ++n;
        }
        return n;
    };
    EXPECT_EQ(tftpSignals(*asker), 1);
    EXPECT_EQ(tftpSignals(*watcher), 0);
}

// ---- The route over a scripted session: the real route and session engine, no socket. The
// panel's XML is injected and what the route wrote to it is read back; time is the manual clock.

namespace {

using Telvar::Test::ScriptedPanelLink;
using Wire = Telvar::Test::ScriptedPanelWire;
using Link = Telvar::Panel::Network::PanelLink;

std::string Text(std::unique_ptr<Telvar::Util::XmlDocument> doc) {
    return doc->Print();
}

class PanelRouteScripted : public PanelRouteFixture {
protected:
    // Downloads are only recorded: the scripted link serves no files.
    PanelRouteScripted() : PanelRouteFixture(false) {}
    void SetUp() override {
        PanelRouteFixture::SetUp();
        AddRoute(new PanelRoute(
            *router, 0x2000000, kPath, Telvar::Util::SocketAddress("10.0.0.5", 3000), "1234",
            "Configured Name",
            [this](const Telvar::Util::SocketAddress& endpoint, const std::string& code) {
                auto made = std::make_unique<ScriptedPanelLink>(endpoint, code);
                link = made.get();
                return made;
            }));
    }

    void Inject(std::unique_ptr<Telvar::Util::XmlDocument> doc) {
        link->inject(Text(std::move(doc)));
        Drain(*router);
    }
    // Connects, answers the login with info and returns what the route wrote after it.
    std::string Answer(const std::string& msg) {
        router->tick();
        EXPECT_EQ(link->link, Wire::Connecting);
        link->outcome = Wire::Succeed;
        router->tick();
        EXPECT_EQ(link->state(), Link::SendLogin);
        EXPECT_EQ(link->takeSent(), Text(Messages::login("1234", false)));
        Inject(Messages::info(msg, kSerial, "Sim Panel"));
        return link->takeSent();
    }
    void LogIn() {
        const std::string asked = Answer("Login Successful");
        ASSERT_EQ(route->connectionState(), Link::LoggedIn);
        EXPECT_NE(asked.find("<dbversion>"), std::string::npos);
        EXPECT_NE(asked.find("<version>"), std::string::npos);
        Inject(Messages::version("4.2.1"));
        Inject(Messages::dbVersion("1"));
        watcher->take();
        local->take();
        link->takeSent();
    }

    ScriptedPanelLink* link = nullptr;
};

}  // namespace

TEST_F(PanelRouteScripted, RefusedLoginRaisesTheTroubleAndTheNextLoginRestoresIt) {
    Answer("Invalid User Code");
    EXPECT_TRUE(route->isLoginFailed());
    EXPECT_EQ(route->connectionState(), Link::RetryingConnection);
    EXPECT_EQ(SignalsOf(PanelRoute::LoginFailedCode),
              (std::vector<std::pair<std::string, int>>{
                  {"Server unable to log into panel.  Check user code.", 1}}));
    // The retry period counts from the login: ten seconds later a fresh connect logs in again.
    clock.AdvanceSeconds(10);
    router->tick();
    EXPECT_EQ(link->connects, 1);
    clock.Advance(1);
    router->tick();
    EXPECT_EQ(link->connects, 2);
    link->outcome = Wire::Succeed;
    router->tick();
    EXPECT_EQ(link->takeSent(), Text(Messages::login("1234", false)));
    Inject(Messages::info("Login Successful", kSerial, "Sim Panel"));
    EXPECT_FALSE(route->isLoginFailed());
    EXPECT_EQ(SignalsOf(PanelRoute::LoginFailedCode),
              (std::vector<std::pair<std::string, int>>{
                  {"Server unable to log into panel.  Check user code.", 1},
                  {"Server logged into panel.", 0}}));
}

TEST_F(PanelRouteScripted, EventsSilenceAndResoundBecomeSignals) {
    LogIn();
    for (const PanelEvent& e : CaseEvents()) Inject(Messages::event(e));
    Inject(Messages::silenced(Messages::SilenceState::PartiallySilenced));
    link->inject("<?xml version=\"1.0\"?><resound24hour/>");
    Drain(*router);
    ExpectCaseSignals(Signals(*watcher));
    EXPECT_TRUE(link->takeSent().empty());  // the panel is told nothing of its own reports
}

// Each command goes to the panel with a transaction number of its own; the answer to that number
// completes it (result 1 when the panel reports an error: it did not carry it out), and a command
// left unanswered for ten seconds is answered with result 4.
TEST_F(PanelRouteScripted, CommandsAreWrittenAndAnsweredByTheirTransactionNumber) {
    LogIn();
    router->submit(local, SimpleCommand(1));
    router->submit(local, SimpleCommand(2));
    router->submit(local, SimpleCommand(3));
    Drain(*router);
    const std::string sent = link->takeSent();
    std::vector<unsigned> tids;
    for (std::size_t at = sent.find("<tid>"); at != std::string::npos;
         at = sent.find("<tid>", at + 1)) {
        tids.push_back(unsigned(std::stoul(sent.substr(at + 5))));
    }
    ASSERT_EQ(tids.size(), 3u);
    EXPECT_NE(tids[0], tids[1]);
    EXPECT_EQ(route->pendingCommandCount(), 3u);
    Inject(Messages::commandResponse(tids[1], 0, "resetext"));
    Inject(Messages::commandResponse(tids[1] + 100, 0, "resetext"));  // none asked for it
    Inject(Messages::commandResponse(tids[2], 5, "drillext"));
    EXPECT_EQ(CommandResults(*local), (std::vector<std::uint16_t>{0, 1}));
    EXPECT_EQ(route->pendingCommandCount(), 1u);
    clock.AdvanceSeconds(10);
    Drain(*router);
    EXPECT_EQ(CommandResults(*local), (std::vector<std::uint16_t>{0, 1}));
    clock.Advance(1);
    router->tick();
    Drain(*router);
    EXPECT_EQ(CommandResults(*local), (std::vector<std::uint16_t>{0, 1, 4}));
    EXPECT_EQ(route->pendingCommandCount(), 0u);
}
