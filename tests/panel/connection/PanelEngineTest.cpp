// The panel session engine without a socket: its state machine and timers on the manual clock,
// and the notifications it makes of the panel's bytes however the reads cut them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/connection/ScriptedPanelLink.h"
#include "support/ManualClock.h"
#include "util/XmlDocument.h"

namespace Telvar::Panel::Network {
namespace {

using Telvar::Test::ManualClock;
using Telvar::Test::ScriptedPanelLink;
using Wire = Telvar::Test::ScriptedPanelWire;
using S = PanelLink;

constexpr const char* kSerial = "CP-5000001234567";

// Takes ownership of a built message and returns its printed text, so every expected wire string
// and every injected panel message comes from the same Messages builders.
std::string Text(std::unique_ptr<Util::XmlDocument> doc) {
    return doc->Print();
}

// Every notification of a session, in order, as text.
struct Log {
    // One entry per notification in the order it fired. take() empties it, so each check sees only
    // what happened since the last take.
    std::vector<std::string> lines;

    // Subscribes to all ten notifications. Only notifications fired after the call are logged,
    // which is why the stream test's log starts at "state Connected".
    void attach(PanelLink& link) {
        link.onStateChanged.Add(this, &Log::state);
        link.onLoginResult.Add(this, &Log::login);
        link.onHeartbeat.Add(this, &Log::heartbeat);
        link.onVersion.Add(this, &Log::version);
        link.onDbVersion.Add(this, &Log::dbVersion);
        link.onEvent.Add(this, &Log::event);
        link.onCommandResponse.Add(this, &Log::response);
        link.onSilenced.Add(this, &Log::silenced);
        link.onRefreshEnd.Add(this, &Log::refreshEnd);
        link.onResound24Hour.Add(this, &Log::resound);
    }
    void state(PanelLink&, S::ConnectionState s) { lines.push_back("state " + S::stateText(s)); }
    void login(PanelLink&, bool ok) { lines.push_back(ok ? "login ok" : "login refused"); }
    void heartbeat(PanelLink&, std::string& serial) { lines.push_back("heartbeat " + serial); }
    void version(PanelLink&, std::string& id) { lines.push_back("version " + id); }
    void dbVersion(PanelLink&, std::string& value) { lines.push_back("dbversion " + value); }
    void event(PanelLink&, PanelEvent& e) { lines.push_back("event " + e.id); }
    void response(PanelLink&, unsigned tid, unsigned error, std::string& name) {
        lines.push_back("response " + std::to_string(tid) + ":" + std::to_string(error) + ":" +
                        name);
    }
    void silenced(PanelLink&, S::SilenceState s) {
        lines.push_back("silenced " + std::to_string(int(s)));
    }
    void refreshEnd() { lines.push_back("refreshend"); }
    void resound(PanelLink&) { lines.push_back("resound"); }
    // Swaps the collected lines out, returning them and leaving the log empty for the next stage
    // of a test.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};

// The clock is declared first so it exists for the link's whole life. The tests advance it, and
// the link's periods follow it.
class PanelEngineTest : public testing::Test {
protected:
    // Starts the session and completes its first connect: the login is written.
    void Connect(ScriptedPanelLink& session) {
        // The first tick reports Disconnected even before start, as AStoppedSessionIgnoresBytes
        // shows. A numeric endpoint then needs no lookup, so start leaves a step to take at once.
        session.tick();
        session.start();
        EXPECT_TRUE(session.wantsStep());  // a connect to begin
        session.tick();
        EXPECT_EQ(session.link, Wire::Connecting);
        EXPECT_FALSE(session.wantsStep());  // the connect's outcome is an event
        // The scripted wire reports the pending connect as done on this tick, which moves the
        // session to SendLogin and writes the login.
        session.outcome = Wire::Succeed;
        session.tick();
        ASSERT_EQ(session.state(), S::SendLogin);
    }
    void LogIn() {
        Connect(link);
        // Drops the login text so later checks of takeSent see only what the test itself writes.
        link.takeSent();
        link.inject(Text(Messages::info("Login Successful", kSerial, "Panel One")));
        ASSERT_EQ(link.state(), S::LoggedIn);
        // Clears the connect and login notifications so each test's log starts after LogIn.
        log.take();
    }

    ManualClock clock;
    Log log;  // outlives the session, which reports its stop
    ScriptedPanelLink link{Util::SocketAddress("10.0.0.5", 3000), "1234"};

    void SetUp() override { log.attach(link); }
};

TEST_F(PanelEngineTest, ConnectsLogsInAndWritesEachCommandWhole) {
    Connect(link);
    EXPECT_EQ(link.connects, 1);
    EXPECT_EQ(link.target.ip, Util::SocketAddress("10.0.0.5", 3000).ip);
    // takeSent returns everything written since the last take, concatenated. Here the login is the
    // only write.
    EXPECT_EQ(link.takeSent(), Text(Messages::login("1234", false)));
    link.inject(Text(Messages::info("Login Successful", kSerial, "Panel One")));
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"state Disconnected", "state Waiting", "state Send Login",
                                        "state Connected", "login ok"}));
    EXPECT_EQ(link.panelSerial(), kSerial);
    EXPECT_EQ(link.panelName(), "Panel One");
    EXPECT_EQ(link.remotePort(), 3000);
    link.requestVersion(7);
    link.sendCommand(S::PanelCommand::Silence, 8);
    // Each request is written at once as its own whole text, back to back with no separator
    // between them.
    EXPECT_EQ(link.takeSent(), Text(Messages::versionRequest(7)) +
                                   Text(Messages::command(S::PanelCommand::Silence, 8)));
    // Nothing else happens while the panel is quiet and no period has passed.
    for (int i = 0; i < 5; ++i) link.tick();
    EXPECT_TRUE(log.take().empty());
    EXPECT_FALSE(link.wantsStep());
}

// The periods of the state machine, each stepped to one nanosecond before and after it ends.
TEST_F(PanelEngineTest, UnansweredLoginConnectsAfreshAfterTenSeconds) {
    Connect(link);
    log.take();
    // At exactly ten seconds the login is still awaited. One nanosecond later the session gives
    // up, so the period ends strictly after ten seconds.
    clock.AdvanceSeconds(10);
    link.tick();
    EXPECT_EQ(link.state(), S::SendLogin);
    clock.Advance(1);
    link.tick();
    EXPECT_EQ(link.state(), S::Waiting);
    // One more nanosecond and a tick close the first link and begin the second connect, with
    // Resolving logged even for a numeric address.
    clock.Advance(1);
    link.tick();
    EXPECT_EQ(log.take(), (std::vector<std::string>{"state Waiting", "state Resolving"}));
    EXPECT_EQ(link.closes, 1);
    EXPECT_EQ(link.connects, 2);
}

TEST_F(PanelEngineTest, HeartbeatsKeepTheSessionAndSeventyFiveSilentSecondsDropIt) {
    LogIn();
    clock.AdvanceSeconds(70);
    link.inject(Text(Messages::heartbeat(kSerial)));
    clock.AdvanceSeconds(75);
    link.tick();
    EXPECT_EQ(link.state(), S::LoggedIn);
    // 145 s plus one nanosecond is past 75 s of silence since the heartbeat, so the session drops
    // to RetryingConnection.
    clock.Advance(1);
    link.tick();
    EXPECT_EQ(link.state(), S::RetryingConnection);
    clock.Advance(1);
    link.tick();
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"heartbeat " + std::string(kSerial),
                                        "state Retrying Connection", "state Waiting For Offline"}));
    EXPECT_EQ(link.closes, 1);
    EXPECT_EQ(link.connects, 2);  // reconnects at once
}

TEST_F(PanelEngineTest, RefusedLoginRetriesTenSecondsAfterTheLoginWasSent) {
    Connect(link);
    log.take();
    // The refusal arrives four seconds after the login, but the retry period counts from the
    // login's sending. So six more seconds (ten in all) still leave it retrying, and one
    // nanosecond more moves on.
    clock.AdvanceSeconds(4);
    link.inject(Text(Messages::info("Invalid User Code", "", "")));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"state Invalid Login", "login refused",
                                                    "state Retrying Connection"}));
    clock.AdvanceSeconds(6);
    link.tick();
    EXPECT_EQ(link.state(), S::RetryingConnection);
    clock.Advance(1);
    link.tick();
    EXPECT_EQ(link.state(), S::WaitingForOffline);
    EXPECT_EQ(link.connects, 2);
}

TEST_F(PanelEngineTest, RefusedConnectWaitsInDelayForTenSeconds) {
    link.tick();
    link.start();
    link.tick();
    // The scripted connect fails on this tick, so the engine needs a step right away to drop the
    // link rather than waiting for an event.
    link.outcome = Wire::Fail;
    link.tick();
    EXPECT_EQ(link.link, Wire::Failed);
    EXPECT_TRUE(link.wantsStep());  // the failed link is dropped without waiting for an event
    link.tick();
    EXPECT_EQ(link.state(), S::Delay);
    EXPECT_FALSE(link.wantsStep());
    // Delay lasts exactly ten seconds. One nanosecond past, a single tick goes through Resolving
    // into Waiting, and connects stays 1 because the new connect is not yet begun.
    clock.AdvanceSeconds(10);
    link.tick();
    EXPECT_EQ(link.state(), S::Delay);
    clock.Advance(1);
    link.tick();
    // Disconnected appears twice: once from the first tick, and once when the failed link is
    // dropped.
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"state Disconnected", "state Waiting", "state Disconnected",
                                        "state Delay", "state Resolving", "state Waiting"}));
    EXPECT_EQ(link.connects, 1);
}

TEST_F(PanelEngineTest, AFailedWriteDropsTheLink) {
    LogIn();
    link.failWrites = true;
    // The failed write is seen inside requestDbVersion itself, before any tick. The next tick
    // closes the link and enters Delay.
    link.requestDbVersion(1);
    EXPECT_EQ(link.state(), S::RetryingConnection);
    EXPECT_TRUE(link.wantsStep());
    link.tick();
    EXPECT_EQ(log.take(), (std::vector<std::string>{"state Retrying Connection",
                                                    "state Disconnected", "state Delay"}));
}

// A named host is looked up once per Resolving, by the wire, and its answer is the address of the
// next connect; an answer that comes after the endpoint changed is dropped.
TEST(PanelEngineLookup, ANamedHostIsLookedUpOnceAndItsAnswerConnects) {
    ManualClock clock;
    ScriptedPanelLink session(Util::SocketAddress("panel.site", 3000), "1234");
    session.tick();
    session.start();
    // A named host has no address at start, so there is no immediate step. The retry period must
    // pass first, here one nanosecond.
    EXPECT_FALSE(session.wantsStep());  // no address yet: the retry period leads on
    clock.Advance(1);
    session.tick();
    EXPECT_EQ(session.state(), S::Resolving);
    EXPECT_TRUE(session.wantsStep());
    session.tick();
    // Two ticks but only one lookup is recorded: while an answer is pending, no step is wanted and
    // the name is not asked again.
    session.tick();
    EXPECT_EQ(session.lookups, std::vector<std::string>{"panel.site"});
    EXPECT_FALSE(session.wantsStep());
    EXPECT_EQ(session.connects, 0);
    const std::uint32_t ip = Util::SocketAddress("10.1.2.3", 0).ip;
    // The answer arrives as a wire event. One tick moves to Waiting, and the next connects to
    // exactly that address.
    session.resolved(ip);
    EXPECT_TRUE(session.wantsStep());
    session.tick();
    EXPECT_EQ(session.state(), S::Waiting);
    EXPECT_TRUE(session.wantsStep());
    session.tick();
    EXPECT_EQ(session.connects, 1);
    EXPECT_EQ(session.target.ip, ip);

    session.setEndpoint(Util::SocketAddress("other.site", 3000));
    // Changing the endpoint while connected counts no cancel, since no lookup is pending.
    EXPECT_EQ(session.cancels, 0);  // nothing was under way
    session.stop();
    session.start();
    clock.Advance(1);
    session.tick();
    session.tick();
    EXPECT_EQ(session.lookups.back(), "other.site");
    // Changing the endpoint during the lookup for other.site cancels it once.
    session.setEndpoint(Util::SocketAddress("third.site", 3000));
    EXPECT_EQ(session.cancels, 1);
    session.resolved(ip);  // the late answer for other.site
    // The late answer is not applied to third.site, whose endpoint still has no address.
    EXPECT_EQ(session.endpoint().ip, 0u);
}

// The notifications of a session do not depend on how the reads cut the panel's bytes: the
// transcript is fed whole, a byte at a time and split in two at every offset.
TEST(PanelEngineStream, NotificationsDoNotDependOnHowReadsCutTheBytes) {
    // Only the event's id shows in the log. The other fields just give the builder a complete
    // alarm to encode.
    PanelEvent alarm;
    alarm.category = 2;
    alarm.id = "4D1";
    alarm.flags = 1;
    // The "\r\n" and the two hand-written messages put line noise and raw declarations between
    // messages, which must not change the notifications.
    const std::string transcript =
        Text(Messages::info("Login Successful", kSerial, "Panel One")) + "\r\n" +
        Text(Messages::heartbeat(kSerial)) + Text(Messages::version("4.2.1")) +
        Text(Messages::dbVersion("12")) + Text(Messages::event(alarm)) +
        Text(Messages::commandResponse(3, 0, "silenceext")) +
        Text(Messages::silenced(S::SilenceState::PartiallySilenced)) +
        "<?xml version=\"1.0\"?><resound24hour/><?xml version=\"1.0\"?><refreshend/>";
    const std::vector<std::string> expected = {
        "state Connected",
        "login ok",
        "heartbeat " + std::string(kSerial),
        "version 4.2.1",
        "dbversion 12",
        "event 4D1",
        "response 3:0:silenceext",
        "silenced " + std::to_string(int(S::SilenceState::PartiallySilenced)),
        "resound",
        "refreshend"};
    // Each run builds a fresh clock, log and session, and attaches the log after the connect
    // succeeded so the log begins at "state Connected".
    auto run = [&](const std::vector<std::size_t>& cuts) {
        ManualClock clock;
        Log log;
        ScriptedPanelLink session(Util::SocketAddress("10.0.0.5", 3000), "1234");
        session.tick();
        session.start();
        session.outcome = Wire::Succeed;
        session.tick();
        log.attach(session);
        std::size_t from = 0;
        // cuts holds ascending offsets. Each inject feeds the bytes from the previous cut up to
        // this one, and the rest follows the loop. With no cuts the transcript goes whole.
        for (std::size_t cut : cuts) {
            session.inject(transcript.substr(from, cut - from));
            from = cut;
        }
        session.inject(transcript.substr(from));
        return log.take();
    };
    EXPECT_EQ(run({}), expected);
    std::vector<std::size_t> everyByte;
    // Offsets 1 through size-1 give one read per byte.
    for (std::size_t i = 1; i < transcript.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(run(everyByte), expected);
    for (std::size_t cut = 1; cut < transcript.size(); ++cut) {
        // ASSERT stops at the first failing offset so one fault does not repeat for every cut, and
        // the message names that offset.
        ASSERT_EQ(run({cut}), expected) << "cut at " << cut;
    }
}

TEST(PanelEngineStream, AStoppedSessionIgnoresBytes) {
    ManualClock clock;
    Log log;
    ScriptedPanelLink session(Util::SocketAddress("10.0.0.5", 3000), "1234");
    log.attach(session);
    // A never-started session gets bytes before and after its first tick, plus a read failure.
    // None of them may notify, leaving only the first tick's Disconnected.
    session.inject(Text(Messages::version("1")));
    session.tick();
    session.inject(Text(Messages::version("1")));
    session.readFailed();
    EXPECT_EQ(log.take(), std::vector<std::string>{"state Disconnected"});
}

}  // namespace
}  // namespace Telvar::Panel::Network
