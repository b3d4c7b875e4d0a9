#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "NetTestSupport.h"
#include "net/SocketGroup.h"
#include "platform/EventLoop.h"

namespace Telvar::Util {
namespace {

using Telvar::Test::TcpPair;

// The test thread drives the group's loop while it waits.
Platform::EventLoop* pumped = nullptr;
bool WaitFor(const std::function<bool()>& condition) {
    return Telvar::Test::WaitFor([&] {
        if (pumped) pumped->RunOnce(0);
        return condition();
    });
}

struct Loop {
    Loop() { pumped = &loop; }
    ~Loop() { pumped = nullptr; }
    Platform::EventLoop loop;
};

// An adapter that records what the group did with it, and on which thread.
class Probe {
public:
    explicit Probe(Socket* s) : adapter(s) {
        adapter.readable.Add(this, &Probe::onReadable);
        adapter.service.Add(this, &Probe::onService);
    }
    ~Probe() { adapter.setSocket(nullptr); }  // the test owns the sockets

    void onReadable(SocketAdapter* a) {
        char buffer[256];
        int got = a->socket()->receive(buffer, sizeof buffer);
        std::lock_guard guard(lock);
        readableCalls++;
        readableThread = std::this_thread::get_id();
        if (got > 0) data.append(buffer, got);
        if (echo && got > 0) a->socket()->send(buffer, got);
        if (removeSelfOnRead) adapter.group()->remove(&adapter);
    }
    void onService(SocketAdapter*) {
        std::lock_guard guard(lock);
        serviceCalls++;
        serviceThread = std::this_thread::get_id();
    }
    std::string received() {
        std::lock_guard guard(lock);
        return data;
    }
    int readCount() {
        std::lock_guard guard(lock);
        return readableCalls;
    }
    int serviceCount() {
        std::lock_guard guard(lock);
        return serviceCalls;
    }

    SocketAdapter adapter;
    std::mutex lock;
    std::string data;
    int readableCalls = 0;
    int serviceCalls = 0;
    std::thread::id readableThread;
    std::thread::id serviceThread;
    bool echo = false;
    bool removeSelfOnRead = false;
};

TEST(SocketGroupTest, TwoSocketsTalkOnTheLoopThread) {
    TcpPair pair;
    ASSERT_TRUE(pair.open());
    Probe server(pair.server.get());
    Probe client(pair.client.get());
    server.echo = true;
    Loop l;
    SocketGroup group(l.loop);
    group.add(&server.adapter);
    group.add(&client.adapter);
    EXPECT_EQ(server.adapter.group(), &group);

    const std::string text = "0123456789";
    ASSERT_EQ(pair.client->send(text.data(), static_cast<int>(text.size())), 10);
    ASSERT_TRUE(WaitFor([&] { return client.received() == text; }));
    EXPECT_EQ(server.received(), text);
    EXPECT_EQ(server.readableThread, std::this_thread::get_id());
    group.remove(&server.adapter);
    group.remove(&client.adapter);
    EXPECT_EQ(server.adapter.group(), nullptr);
}

// Two members whose sockets never connect: only their service delegates can run.
struct TwoIdleMembers : ::testing::Test {
    TwoIdleMembers() {
        group.add(&first.adapter);
        group.add(&second.adapter);
    }
    Socket a{Socket::Tcp}, b{Socket::Tcp};
    Probe first{&a}, second{&b};
    Loop l;
    SocketGroup group{l.loop};
};

TEST_F(TwoIdleMembers, AGroupWakeRunsEveryMembersServiceDelegates) {
    group.wake();
    ASSERT_TRUE(WaitFor([&] { return first.serviceCount() >= 1 && second.serviceCount() >= 1; }));
    EXPECT_EQ(first.serviceThread, std::this_thread::get_id());
    EXPECT_EQ(first.readCount(), 0);
}

TEST(SocketGroupTest, ASocketThatConnectsAfterJoiningIsWatched) {
    TcpPair pair;  // outlives the probe, which ends up holding its server end
    ASSERT_TRUE(pair.open());
    Socket listener(Socket::Tcp);
    ASSERT_TRUE(listener.listen(0));
    auto client = std::make_unique<Socket>(Socket::Tcp);
    Probe probe(client.get());
    Loop l;
    SocketGroup group(l.loop);
    group.add(&probe.adapter);

    ASSERT_TRUE(
        client->connect(SocketAddress(Telvar::Test::Loopback(), listener.localAddress().port)));
    Socket accepted;
    ASSERT_TRUE(WaitFor([&] { return listener.accept(accepted); }));
    ASSERT_EQ(accepted.send("late", 4), 4);
    ASSERT_TRUE(WaitFor([&] { return probe.received() == "late"; }));

    // A replaced socket is watched in place of the old one.
    probe.adapter.setSocket(pair.server.get());
    ASSERT_EQ(pair.client->send("next", 4), 4);
    ASSERT_TRUE(WaitFor([&] { return probe.received() == "latenext"; }));
}

TEST(SocketGroupTest, TheSameHandleInTwoMembersIsServedForBoth) {
    TcpPair pair;
    ASSERT_TRUE(pair.open());
    Probe first(pair.server.get()), second(pair.server.get());
    Loop l;
    SocketGroup group(l.loop);
    group.add(&first.adapter);
    group.add(&second.adapter);
    ASSERT_EQ(pair.client->send("ab", 2), 2);
    ASSERT_TRUE(WaitFor([&] { return first.received() + second.received() == "ab"; }));
}

TEST(SocketGroupTest, AMemberMayLeaveFromItsOwnDelegate) {
    TcpPair pair;
    ASSERT_TRUE(pair.open());
    Probe probe(pair.server.get());
    probe.removeSelfOnRead = true;
    Loop l;
    SocketGroup group(l.loop);
    group.add(&probe.adapter);
    ASSERT_EQ(pair.client->send("x", 1), 1);
    ASSERT_TRUE(WaitFor([&] { return probe.adapter.group() == nullptr; }));
    EXPECT_EQ(group.size(), 0u);
    ASSERT_EQ(pair.client->send("y", 1), 1);
    for (int pass = 0; pass < 5; ++pass) l.loop.RunOnce(2'000'000);
    EXPECT_EQ(probe.readCount(), 1);
    EXPECT_EQ(probe.received(), "x");
}

TEST(SocketGroupTest, DestroyingAGroupReleasesItsMembers) {
    Socket s(Socket::Tcp);
    Probe probe(&s);
    {
        Loop l;
        SocketGroup group(l.loop);
        group.add(&probe.adapter);
        probe.adapter.wake();
    }
    EXPECT_EQ(probe.adapter.group(), nullptr);
    probe.adapter.wake();  // no group: nothing happens
}

TEST_F(TwoIdleMembers, AMemberWakeRunsOnlyItsOwnServiceOnce) {
    first.adapter.wake();
    first.adapter.wake();
    ASSERT_TRUE(WaitFor([&] { return first.serviceCount() >= 1; }));
    for (int pass = 0; pass < 3; ++pass) l.loop.RunOnce(0);
    EXPECT_EQ(first.serviceCount(), 1) << "two wakes before the pass run the service once";
    EXPECT_EQ(second.serviceCount(), 0);
}

}  // namespace
}  // namespace Telvar::Util

namespace Telvar::Util {
namespace {

// The owner closes a socket right after taking its adapter out of the group; the handle number
// is then reused by the next pair, which must be watched as a socket of its own.
TEST(SocketGroupTest, OwnerMayCloseTheSocketAsSoonAsRemoveReturns) {
    Loop l;
    SocketGroup group(l.loop);
    for (int round = 0; round < 100; ++round) {
        TcpPair pair;
        ASSERT_TRUE(pair.open());
        auto probe = std::make_unique<Probe>(pair.server.get());
        group.add(&probe->adapter);
        ASSERT_EQ(pair.client->send("r", 1), 1);
        ASSERT_TRUE(WaitFor([&] { return probe->received() == "r"; }));
        group.remove(&probe->adapter);
        probe.reset();
        pair.server->close(false);
    }
    // The group still serves a new member, whatever handle number it got.
    TcpPair pair;
    ASSERT_TRUE(pair.open());
    Probe probe(pair.server.get());
    group.add(&probe.adapter);
    ASSERT_EQ(pair.client->send("ok", 2), 2);
    EXPECT_TRUE(WaitFor([&] { return probe.received() == "ok"; }));
}

}  // namespace
}  // namespace Telvar::Util

namespace Telvar::Util {
namespace {

// A member with unsent bytes is served when its socket takes more, and only while it asks: a
// peer that reads nothing leaves the loop asleep instead of spinning on the member.
TEST(SocketGroupWriteTest, ServiceRunsOnWritabilityOnlyWhileWanted) {
    TcpPair pair;
    ASSERT_TRUE(pair.open());
    Probe writer(pair.client.get());
    Loop l;
    SocketGroup group(l.loop);
    group.add(&writer.adapter);

    // Fill the socket until the kernel takes no more; the peer does not read.
    std::vector<char> chunk(64 * 1024, 'x');
    while (pair.client->send(chunk.data(), int(chunk.size())) > 0) {
    }
    ASSERT_TRUE(pair.client->wouldBlock());
    writer.adapter.wantWritable(true);
    for (int pass = 0; pass < 20; ++pass) l.loop.RunOnce(1'000'000);
    EXPECT_EQ(writer.serviceCount(), 0) << "a full socket is not writable";
    EXPECT_EQ(l.loop.RunOnce(20'000'000), 0u) << "the loop sleeps while the peer reads nothing";

    // The peer reads everything: the member is served.
    std::vector<char> sink(256 * 1024);
    ASSERT_TRUE(WaitFor([&] {
        while (pair.server->receive(sink.data(), int(sink.size())) > 0) {
        }
        return writer.serviceCount() > 0;
    }));
    // Once the member no longer asks, a writable socket does not call it again.
    writer.adapter.wantWritable(false);
    const int served = writer.serviceCount();
    for (int pass = 0; pass < 20; ++pass) l.loop.RunOnce(1'000'000);
    EXPECT_EQ(writer.serviceCount(), served);
    group.remove(&writer.adapter);
}

// A connect in progress is reported to the owner once, when it has an outcome, refused or not.
TEST(SocketGroupWriteTest, AConnectsOutcomeIsReportedOnce) {
    Socket listener(Socket::Tcp);
    ASSERT_TRUE(listener.listen(0));
    const std::uint16_t open = listener.localAddress().port;
    Socket unused(Socket::Tcp);
    ASSERT_TRUE(unused.bind(0));
    const std::uint16_t closed = unused.localAddress().port;  // bound, not listening: refuses

    for (const std::uint16_t port : {open, closed}) {
        auto client = std::make_unique<Socket>(Socket::Tcp);
        client->setBlocking(false);
        Probe probe(client.get());
        Loop l;
        SocketGroup group(l.loop);
        int activity = 0;
        group.onActivity = [&] { ++activity; };
        group.add(&probe.adapter);
        const SocketAddress to(Telvar::Test::Loopback(), port);
        ASSERT_TRUE(client->connect(to));
        if (client->state() == Socket::Connecting) {
            ASSERT_TRUE(WaitFor([&] { return activity > 0; })) << port;
            // Without a step of the connect, the outcome is not reported again.
            for (int pass = 0; pass < 20; ++pass) l.loop.RunOnce(1'000'000);
            EXPECT_EQ(activity, 1) << port;
            client->connect(to);
        }
        EXPECT_EQ(client->state(), port == open ? Socket::Connected : Socket::Error) << port;
        EXPECT_EQ(probe.readCount(), 0) << port;
        group.remove(&probe.adapter);
        probe.adapter.setSocket(nullptr);
    }
}

}  // namespace
}  // namespace Telvar::Util
