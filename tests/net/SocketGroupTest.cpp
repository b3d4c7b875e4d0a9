#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "NetTestSupport.h"
#include "net/SocketGroup.h"

namespace Telvar::Util {
namespace {

using Telvar::Test::TcpPair;
using Telvar::Test::WaitFor;

// An adapter that records what the group's threads did with it.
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

TEST(SocketGroupTest, TwoSocketsTalkFromGroupThreads) {
    TcpPair pair;
    ASSERT_TRUE(pair.open());
    Probe server(pair.server.get());
    Probe client(pair.client.get());
    server.echo = true;
    SocketGroup group;
    group.add(&server.adapter);
    group.add(&client.adapter);
    EXPECT_EQ(server.adapter.group(), &group);

    const std::string text = "0123456789";
    ASSERT_EQ(pair.client->send(text.data(), static_cast<int>(text.size())), 10);
    ASSERT_TRUE(WaitFor([&] { return client.received() == text; }));
    EXPECT_EQ(server.received(), text);
    EXPECT_NE(server.readableThread, std::this_thread::get_id());
    group.remove(&server.adapter);
    group.remove(&client.adapter);
    EXPECT_EQ(server.adapter.group(), nullptr);
}

TEST(SocketGroupTest, OneWakeRunsEveryMembersServiceDelegates) {
    Socket a(Socket::Tcp), b(Socket::Tcp);
    Probe first(&a), second(&b);
    SocketGroup group;
    group.add(&first.adapter);
    group.add(&second.adapter);
    first.adapter.wake();
    ASSERT_TRUE(WaitFor([&] { return first.serviceCount() >= 1 && second.serviceCount() >= 1; }));
    EXPECT_NE(first.serviceThread, std::this_thread::get_id());
    EXPECT_EQ(first.readCount(), 0);
}

TEST(SocketGroupTest, ASocketThatConnectsAfterJoiningIsWatched) {
    TcpPair pair;  // outlives the probe, which ends up holding its server end
    ASSERT_TRUE(pair.open());
    Socket listener(Socket::Tcp);
    ASSERT_TRUE(listener.listen(0));
    auto client = std::make_unique<Socket>(Socket::Tcp);
    Probe probe(client.get());
    SocketGroup group;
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
    SocketGroup group;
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
    SocketGroup group;
    group.add(&probe.adapter);
    ASSERT_EQ(pair.client->send("x", 1), 1);
    ASSERT_TRUE(WaitFor([&] { return probe.adapter.group() == nullptr; }));
    EXPECT_EQ(group.size(), 0u);
    ASSERT_EQ(pair.client->send("y", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(probe.readCount(), 1);
    EXPECT_EQ(probe.received(), "x");
}

TEST(SocketGroupTest, DestroyingAGroupReleasesItsMembers) {
    Socket s(Socket::Tcp);
    Probe probe(&s);
    {
        SocketGroup group;
        group.add(&probe.adapter);
        probe.adapter.wake();
    }
    EXPECT_EQ(probe.adapter.group(), nullptr);
    probe.adapter.wake();  // no group: nothing happens
}

TEST(SocketGroupTest, PoolSpreadsMembersRoundRobin) {
    SocketGroupPool pool;
    std::vector<std::unique_ptr<SocketAdapter>> adapters;
    for (int i = 0; i < 11; ++i) {
        adapters.push_back(std::make_unique<SocketAdapter>());
        pool.add(adapters.back().get());
    }
    for (int i = 0; i < 10; ++i) {
        for (int j = i + 1; j < 10; ++j) EXPECT_NE(adapters[i]->group(), adapters[j]->group());
    }
    EXPECT_EQ(adapters[10]->group(), adapters[0]->group());
    pool.remove(adapters[3].get());
    EXPECT_EQ(adapters[3]->group(), nullptr);
    // An adapter destroyed while still a member leaves its group first.
    adapters[4].reset();
}

}  // namespace
}  // namespace Telvar::Util

namespace Telvar::Util {
namespace {

// The owner closes a socket right after taking its adapter out of the group, while the receive
// thread is busy re-reading the members; the handle number is then reused by the next pair. Run
// under ThreadSanitizer this shows whether the group still touches a handle after remove().
TEST(SocketGroupTest, OwnerMayCloseTheSocketAsSoonAsRemoveReturns) {
    SocketGroup group;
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
