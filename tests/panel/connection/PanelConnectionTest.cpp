// The panel connection against the real panel-sim executable over loopback. Protocol timers run
// on the test clock; only the bytes travel in real time.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "panel/PanelConnection.h"
#include "panel/connection/PanelSimPath.h"
#include "platform/EventLoop.h"
#include "support/ChildProcess.h"
#include "support/ManualClock.h"
#include "support/TestEnv.h"

namespace Telvar::Panel::Network {
namespace {

using Telvar::Test::ChildProcess;
using Telvar::Test::ManualClock;
using State = PanelConnection::ConnectionState;

// Passed to panel-sim as its serial. The tests compare the reported panel serial and heartbeat
// contents with it.
constexpr const char* kSerial = "CP-5000001234567";

// Everything the connection reports, guarded for the receive thread of a socket group.
struct Recorder {
    // Every field below is read and written under this lock, both by the handlers and by the test
    // conditions in PumpUntil.
    std::recursive_mutex lock;
    std::vector<State> states;
    std::vector<bool> logins;
    std::vector<std::string> heartbeats, versions, dbVersions, eventIds, responses;
    std::vector<PanelConnection::SilenceState> silences;
    int refreshEnds = 0;
    int resounds = 0;

    // Registers one handler per signal. The fixture declares the recorder before the connection,
    // so the connection is destroyed first and never calls a destroyed recorder.
    void attach(PanelLink& c) {
        c.onStateChanged.Add(this, &Recorder::stateChanged);
        c.onLoginResult.Add(this, &Recorder::loginResult);
        c.onHeartbeat.Add(this, &Recorder::heartbeat);
        c.onVersion.Add(this, &Recorder::version);
        c.onDbVersion.Add(this, &Recorder::dbVersion);
        c.onEvent.Add(this, &Recorder::event);
        c.onCommandResponse.Add(this, &Recorder::response);
        c.onSilenced.Add(this, &Recorder::silenced);
        c.onRefreshEnd.Add(this, &Recorder::refreshEnd);
        c.onResound24Hour.Add(this, &Recorder::resound);
    }
    void stateChanged(PanelLink&, State s) {
        std::lock_guard guard(lock);
        states.push_back(s);
    }
    void loginResult(PanelLink&, bool ok) {
        std::lock_guard guard(lock);
        logins.push_back(ok);
    }
    void heartbeat(PanelLink&, std::string& serial) {
        std::lock_guard guard(lock);
        heartbeats.push_back(serial);
    }
    void version(PanelLink&, std::string& id) {
        std::lock_guard guard(lock);
        versions.push_back(id);
    }
    void dbVersion(PanelLink&, std::string& value) {
        std::lock_guard guard(lock);
        dbVersions.push_back(value);
    }
    void event(PanelLink&, PanelEvent& e) {
        std::lock_guard guard(lock);
        // Each event is flattened to id/category/flags so one string comparison checks all three,
        // for example 3D1-5/3/1.
        eventIds.push_back(e.id + "/" + std::to_string(e.category) + "/" + std::to_string(e.flags));
    }
    void response(PanelLink&, unsigned tid, unsigned error, std::string& name) {
        std::lock_guard guard(lock);
        // Each response becomes tid:error:name, for example 3:0:silenceext.
        responses.push_back(std::to_string(tid) + ":" + std::to_string(error) + ":" + name);
    }
    void silenced(PanelLink&, PanelConnection::SilenceState s) {
        std::lock_guard guard(lock);
        silences.push_back(s);
    }
    // Unlike the other handlers, this one takes no link argument.
    void refreshEnd() {
        std::lock_guard guard(lock);
        ++refreshEnds;
    }
    void resound(PanelLink&) {
        std::lock_guard guard(lock);
        ++resounds;
    }
};

class PanelSession : public testing::Test {
protected:
    // Starts panel-sim on an ephemeral loopback port and reads that port from its listening line.
    // The heartbeat period of 3600 keeps unasked heartbeats out of most tests, and subclasses add
    // arguments through ExtraSimArguments.
    void SetUp() override {
        const std::string simPath = Telvar::Test::PanelSimPath();
        // Skipping rather than failing lets the suite run in build folders without panel-sim.
        if (simPath.empty()) GTEST_SKIP() << "panel-sim was not built in this build folder";
        std::vector<std::string> args = {
            simPath,  "--listen",  "127.0.0.1:0", "--serial", kSerial,       "--user-code", "1234",
            "--name", "Sim Panel", "--tftp-port", "0",        "--heartbeat", "3600"};
        for (const std::string& arg : ExtraSimArguments()) args.push_back(arg);
        ASSERT_TRUE(sim.start(args));
        // The parsing below relies on the matching line being the last one in sim.lines.
        ASSERT_TRUE(sim.waitForLine("\"listening\""));
        const std::string& line = sim.lines.back();
        // The port follows the first colon after 127.0.0.1. stoi stops at the first non-digit, so
        // any text after the number is ignored.
        const auto colon = line.find(':', line.find("127.0.0.1"));
        port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    }

    virtual std::vector<std::string> ExtraSimArguments() const { return {}; }

    void Connect(const std::string& code) {
        connection = std::make_unique<PanelConnection>(loop, Util::SocketAddress("127.0.0.1", port),
                                                       code, false);
        recorder.attach(*connection);
        connection->start();  // no effect before the first tick
        EXPECT_EQ(connection->state(), PanelConnection::Initial);
        // The first tick takes the connection out of Initial, so the second start takes effect.
        connection->tick();
        connection->start();
    }

    // Ticks and reads until the condition holds (real-time limit for the bytes to travel).
    bool PumpUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
        // The deadline is on the real monotonic clock, not the test clock, because only the bytes
        // on the network need real time.
        const auto deadline =
            Platform::SystemMonotonicNanoseconds() + std::int64_t(timeoutMs) * 1000000;
        while (Platform::SystemMonotonicNanoseconds() < deadline) {
            connection->tick();
            // RunOnce(0) polls the loop without waiting, letting socket reads reach the recorder's
            // handlers.
            loop.RunOnce(0);
            {
                // The condition reads recorder fields, so it runs under the same lock the handlers
                // take.
                std::lock_guard guard(recorder.lock);
                if (condition()) return true;
            }
            // A short sleep keeps the loop from spinning while bytes are in flight.
            usleep(200);
        }
        return false;
    }
    bool PumpUntilState(State s) {
        return PumpUntil([&] { return connection->state() == s; });
    }
    void LogIn() {
        Connect("1234");
        ASSERT_TRUE(PumpUntilState(PanelConnection::LoggedIn));
    }
    // Sends an operator command to the simulator and waits until it has run.
    void Sim(const std::string& command) {
        // Each command is one line. Waiting for the simulator's done line keeps its actions in
        // order with the test's own steps.
        sim.write(command + "\n");
        ASSERT_TRUE(sim.waitForLine("\"done\""));
    }

    // Declared first, so it is built before the loop and connection and destroyed after them.
    ManualClock clock;
    Platform::EventLoop loop;
    ChildProcess sim;
    std::uint16_t port = 0;
    Recorder recorder;
    // Declared last, so it is destroyed first, before the recorder its handlers point to and the
    // loop it uses.
    std::unique_ptr<PanelConnection> connection;
};

TEST_F(PanelSession, LogsInAndDispatchesEveryAnswer) {
    LogIn();
    EXPECT_TRUE(sim.waitForLine("\"text\":\"<loginext>1234</loginext>\""));
    // Exactly one login result, and it is a success.
    EXPECT_EQ(recorder.logins, std::vector<bool>{true});
    // start() arms the retry timer as already elapsed; on the test clock it has not yet passed,
    // so the first connect goes out without a new lookup.
    const std::vector<State> expected = {PanelConnection::Disconnected, PanelConnection::Waiting,
                                         PanelConnection::SendLogin, PanelConnection::LoggedIn};
    EXPECT_EQ(recorder.states, expected);
    EXPECT_EQ(connection->panelSerial(), kSerial);
    EXPECT_EQ(connection->panelName(), "Sim Panel");
    EXPECT_EQ(connection->remotePort(), port);

    connection->requestVersion(1);
    connection->requestDbVersion(2);
    connection->sendCommand(PanelConnection::PanelCommand::Silence, 3);
    connection->sendPointCommand(PanelConnection::PointCommand::Enable, 4, true, "3D1-5");
    connection->sendZoneEnable(true, 5, 2, true, false);
    // Commands with tids 3 to 5 each produce one response. The version and database version
    // answers go to their own lists.
    ASSERT_TRUE(PumpUntil([&] { return recorder.responses.size() == 3; }));
    EXPECT_EQ(recorder.versions, std::vector<std::string>{"4.2.1"});
    EXPECT_EQ(recorder.dbVersions, std::vector<std::string>{"1"});
    EXPECT_EQ(recorder.responses,
              (std::vector<std::string>{"3:0:silenceext", "4:0:enable", "5:0:enablezone"}));
    EXPECT_EQ(recorder.silences,
              std::vector<PanelConnection::SilenceState>{PanelConnection::SilenceState::Silenced});
    // The simulator logs the point command as it received it, tying tid 4 and id 3D1-5 to the
    // state that was sent.
    EXPECT_TRUE(
        sim.waitForLine("<enable><tid>4</tid><id>3D1-5</id><state>Disable</state></enable>"));

    // Both simulator actions finish before the refresh is sent. Waiting for refreshend therefore
    // covers their events and the resound.
    Sim("raise alarm 3D1-5");
    Sim("resound");
    connection->sendCommand(PanelConnection::PanelCommand::Refresh, 6);
    ASSERT_TRUE(PumpUntil([&] { return recorder.refreshEnds == 1; }));
    // Two events for point 3D1-5 are expected by the time the refresh ends.
    EXPECT_EQ(recorder.eventIds, (std::vector<std::string>{"3D1-5/3/1", "3D1-5/3/1"}));
    EXPECT_EQ(recorder.resounds, 1);
}

TEST_F(PanelSession, WrongUserCodeFailsAndRetriesOnTheRetryCycle) {
    Connect("9999");
    ASSERT_TRUE(PumpUntil([&] { return recorder.logins.size() == 1; }));
    EXPECT_EQ(recorder.logins[0], false);
    // After the failed login the connection passes through InvalidLogin into RetryingConnection,
    // which the second-to-last recorded state confirms.
    ASSERT_TRUE(PumpUntilState(PanelConnection::RetryingConnection));
    {
        std::lock_guard guard(recorder.lock);
        ASSERT_GE(recorder.states.size(), 2u);
        EXPECT_EQ(recorder.states[recorder.states.size() - 2], PanelConnection::InvalidLogin);
    }
    // Nothing happens until the retry period has passed.
    for (int i = 0; i < 20; ++i) connection->tick();
    EXPECT_EQ(connection->state(), PanelConnection::RetryingConnection);
    // Advancing the test clock 11 seconds is enough for the retry timer, so the next tick leaves
    // RetryingConnection.
    clock.AdvanceSeconds(11);
    connection->tick();
    EXPECT_NE(connection->state(), PanelConnection::RetryingConnection);
    ASSERT_TRUE(PumpUntil([&] { return recorder.logins.size() == 2; }));
    EXPECT_FALSE(recorder.logins[1]);
    // The retried login goes out with the same wrong code.
    EXPECT_TRUE(sim.waitForLine("<loginext>9999</loginext>"));
    EXPECT_TRUE(sim.waitForLine("<loginext>9999</loginext>"));
}

TEST_F(PanelSession, HeartbeatsKeepTheLinkAndTheirLossDropsIt) {
    LogIn();
    // After 70 seconds without a heartbeat the link is still up. The heartbeat that follows
    // restarts the wait, so the link holds 70 seconds after it and drops at 76.
    clock.AdvanceSeconds(70);
    Sim("raw <?xml version=\"1.0\"?><heartbeat><pserial>" + std::string(kSerial) +
        "</pserial></heartbeat>");
    ASSERT_TRUE(PumpUntil([&] { return recorder.heartbeats.size() == 1; }));
    EXPECT_EQ(recorder.heartbeats[0], kSerial);
    clock.AdvanceSeconds(70);
    connection->tick();
    EXPECT_EQ(connection->state(), PanelConnection::LoggedIn);
    clock.AdvanceSeconds(6);
    connection->tick();
    EXPECT_EQ(connection->state(), PanelConnection::RetryingConnection);
    clock.Advance(1);
    connection->tick();
    // One more clock step and tick start the reconnection. Which of the two states follows depends
    // on how the old socket is torn down.
    EXPECT_TRUE(connection->state() == PanelConnection::WaitingForOffline ||
                connection->state() == PanelConnection::SendLogin);
    // A fresh connection logs in again.
    ASSERT_TRUE(PumpUntil([&] { return recorder.logins.size() == 2; }));
    EXPECT_TRUE(PumpUntilState(PanelConnection::LoggedIn));
}

// Benches spread their panels' heartbeats: the first one may come sooner than a period after
// login (here at once), the next a whole period (an hour) later.
class PanelSessionFirstHeartbeatAtLogin : public PanelSession {
    // --first-heartbeat 0 makes the simulator send its first heartbeat right after login.
    std::vector<std::string> ExtraSimArguments() const override {
        return {"--first-heartbeat", "0"};
    }
};

TEST_F(PanelSessionFirstHeartbeatAtLogin, ComesRightAfterLoginThenWaitsAPeriod) {
    LogIn();
    ASSERT_TRUE(PumpUntil([&] { return recorder.heartbeats.size() == 1; }));
    EXPECT_EQ(recorder.heartbeats[0], kSerial);
    // Waiting for a later event gives the simulator time to send more. Only one heartbeat is
    // expected, because the next comes a whole period later.
    Sim("raise alarm 3D1-5");
    ASSERT_TRUE(PumpUntil([&] { return recorder.eventIds.size() == 1; }));
    EXPECT_EQ(recorder.heartbeats.size(), 1u);
}

TEST_F(PanelSession, FramesMessagesWhateverTheReadsCarry) {
    LogIn();
    // Two messages in one write, garbage before a declaration, then a message split in two.
    Sim("raw <?xml version=\"1.0\"?><version><versionid>1.2.3</versionid></version>"
        "<?xml version=\"1.0\"?><dbversion><value>77</value></dbversion>");
    // Both messages from the single write must be split out and dispatched.
    ASSERT_TRUE(PumpUntil([&] { return recorder.dbVersions.size() == 1; }));
    EXPECT_EQ(recorder.versions, std::vector<std::string>{"1.2.3"});
    EXPECT_EQ(recorder.dbVersions, std::vector<std::string>{"77"});

    // The silenced message after the noise must still be dispatched, so bytes before a declaration
    // are discarded rather than ending the stream.
    Sim("raw \\r\\nnoise<<>><?xml version=\"1.0\"?><silenced>partial</silenced>");
    Sim("raw <?xml version=\"1.0\"?><cmdresponse><tid>9</tid><er");
    ASSERT_TRUE(PumpUntil([&] { return recorder.silences.size() == 1; }));
    // Extra loop passes leave room for a wrong early dispatch. None may happen, because the
    // cmdresponse message is still incomplete.
    for (int i = 0; i < 50; ++i) loop.RunOnce(0);
    EXPECT_TRUE(recorder.responses.empty());
    // The rest of the split tag completes the message, which is dispatched only now, as 9:2:x.
    Sim("raw ror>2</error><name>x</name></cmdresponse>");
    ASSERT_TRUE(PumpUntil([&] { return recorder.responses.size() == 1; }));
    EXPECT_EQ(recorder.responses[0], "9:2:x");

    // A runaway stream is dropped at 10,000 bytes and the link carries on.
    Sim("raw " + std::string(10000, 'z'));
    // A message after the runaway bytes still arrives and the state stays LoggedIn, so the
    // overflow discards the buffer without dropping the link.
    Sim("raw <?xml version=\"1.0\"?><refreshend/>");
    ASSERT_TRUE(PumpUntil([&] { return recorder.refreshEnds == 1; }));
    EXPECT_EQ(connection->state(), PanelConnection::LoggedIn);
}

TEST_F(PanelSession, DroppedSessionReconnects) {
    LogIn();
    Sim("drop");
    ASSERT_TRUE(PumpUntil([&] { return connection->state() != PanelConnection::LoggedIn; }));
    EXPECT_EQ(connection->state(), PanelConnection::RetryingConnection);
    // The test expects one second of test time to be enough for the reconnection to go ahead and
    // log in again.
    clock.AdvanceSeconds(1);
    ASSERT_TRUE(PumpUntilState(PanelConnection::LoggedIn));
    EXPECT_EQ(recorder.logins, (std::vector<bool>{true, true}));
    connection->stop();
    EXPECT_EQ(connection->state(), PanelConnection::Disconnected);
    // A second stop must leave the state Disconnected, and the last recorded state must also be
    // Disconnected.
    connection->stop();
    EXPECT_EQ(recorder.states.back(), PanelConnection::Disconnected);
}

TEST_F(PanelSession, ForcedWaitingLogsInAgainWithTheCurrentUserCode) {
    LogIn();
    // The new code is used only at the next login, which forcing Waiting brings about once the
    // retry period has passed. The simulator answers it with a failed login.
    connection->setUserCode("4321");
    connection->setState(PanelConnection::Waiting);
    // The socket is still connected: nothing happens until the retry period has passed.
    for (int i = 0; i < 20; ++i) connection->tick();
    EXPECT_EQ(connection->state(), PanelConnection::Waiting);
    clock.AdvanceSeconds(11);
    ASSERT_TRUE(PumpUntil([&] { return recorder.logins.size() == 2; }));
    EXPECT_FALSE(recorder.logins[1]);
    EXPECT_TRUE(sim.waitForLine("<loginext>4321</loginext>"));
}

TEST_F(PanelSession, SendingWithoutASessionDropsTheLink) {
    Connect("1234");
    // Right after Connect the state is Waiting and no session exists yet. Sending at that point
    // drops the link into RetryingConnection.
    ASSERT_EQ(connection->state(), PanelConnection::Waiting);
    connection->requestVersion(1);
    EXPECT_EQ(connection->state(), PanelConnection::RetryingConnection);
}

TEST_F(PanelSession, UnreachablePanelWaitsInDelayAndTriesAgain) {
    // With the simulator stopped, nothing listens on its port, so connecting fails and the
    // connection settles in Delay.
    sim.stop();
    Connect("1234");
    ASSERT_TRUE(PumpUntilState(PanelConnection::Delay));
    for (int i = 0; i < 20; ++i) connection->tick();
    EXPECT_EQ(connection->state(), PanelConnection::Delay);
    clock.AdvanceSeconds(11);
    connection->tick();
    // Leaving Delay goes to Waiting. logins stays empty because no session was ever made.
    EXPECT_EQ(connection->state(), PanelConnection::Waiting);
    std::lock_guard guard(recorder.lock);
    EXPECT_TRUE(recorder.logins.empty());
}

TEST(PanelConnectionStates, DisplayTexts) {
    EXPECT_EQ(PanelConnection::stateText(PanelConnection::LoggedIn), "Connected");
    EXPECT_EQ(PanelConnection::stateText(PanelConnection::RetryingConnection),
              "Retrying Connection");
    // Values with no display text return an empty string.
    EXPECT_EQ(PanelConnection::stateText(2), "");
    EXPECT_EQ(PanelConnection::stateText(11), "");
}

// A panel peer on its own thread for the threaded test, so that test needs no other program:
// it answers the login and every version request.
class ThreadedPeer {
public:
    // Binds port 0 on loopback and reads the chosen port back with getsockname before the worker
    // starts, so port is set before any caller reads it.
    ThreadedPeer() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        socklen_t n = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        worker = std::thread([this] { run(); });
    }
    ~ThreadedPeer() {
        // The worker's poll times out every 5 ms and then checks stopping, so join returns soon
        // after this is set.
        stopping = true;
        worker.join();
        ::close(listener);
    }
    std::uint16_t port = 0;

private:
    void run() {
        int fd = -1;
        std::string received;
        while (!stopping) {
            // Polls the listener until one client is accepted, then polls only that client; a
            // single connection is served.
            pollfd entry{fd < 0 ? listener : fd, POLLIN, 0};
            if (::poll(&entry, 1, 5) <= 0) continue;
            if (fd < 0) {
                fd = ::accept(listener, nullptr, nullptr);
                continue;
            }
            char buffer[4096];
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            // A receive error or end of stream ends the worker's loop.
            if (got <= 0) break;
            received.append(buffer, static_cast<std::size_t>(got));
            std::string reply;
            // Cut at the first end tag: enough to tell the requests apart.
            std::size_t at;
            // Finds the first '>' after the first "</", which is the end of the first closing tag.
            // With no "</" the search starts at npos and also yields npos, so the loop waits for
            // more bytes.
            while ((at = received.find('>', received.find("</"))) != std::string::npos) {
                const std::string message = received.substr(0, at + 1);
                received.erase(0, at + 1);
                if (message.find("<loginext>") != std::string::npos) {
                    reply += "<?xml version=\"1.0\"?><info><msg>Login Successful</msg></info>";
                } else if (message.find("<version>") != std::string::npos) {
                    reply += "<?xml version=\"1.0\"?><version><versionid>1</versionid></version>";
                }
            }
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
            if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        if (fd >= 0) ::close(fd);
    }

    int listener = -1;
    // Atomic because the destructor's thread writes it while the worker reads it.
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// The connection on its event loop, as the panel route runs it: messages arrive through the
// socket's watch while the owner, on the same loop thread, keeps sending commands.
TEST(PanelConnectionOnLoop, AnswersArriveThroughTheWatchWhileTheOwnerSends) {
    // Created before the connection, as in the fixture, so the connection's timers run on the test
    // clock.
    ManualClock clock;
    ThreadedPeer peer;
    Recorder recorder;
    Platform::EventLoop loop;
    PanelConnection connection(loop, Util::SocketAddress("127.0.0.1", peer.port), "1234", false);
    recorder.attach(connection);
    connection.tick();
    connection.start();
    // A real-time limit for the whole exchange.
    const auto deadline = Platform::SystemMonotonicNanoseconds() + Util::Seconds(20);
    unsigned tid = 0;
    bool done = false;
    while (!done && Platform::SystemMonotonicNanoseconds() < deadline) {
        // Each pass lets the loop deliver reads through the socket's watch, then ticks the
        // connection on the same thread.
        loop.RunOnce(500'000);
        connection.tick();
        // While logged in, every pass sends another version request with a new tid, so sends
        // interleave with incoming answers.
        if (connection.state() == PanelConnection::LoggedIn) connection.requestVersion(++tid);
        std::lock_guard guard(recorder.lock);
        // Fifty version answers show that data kept flowing both ways.
        done = recorder.versions.size() >= 50;
    }
    EXPECT_TRUE(done);
    connection.stop();
}

}  // namespace
}  // namespace Telvar::Panel::Network
