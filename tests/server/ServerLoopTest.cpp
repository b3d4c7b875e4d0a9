// The embedded server on a loop thread of its own, as the service runs it: the periodic work runs
// when a stopwatch expires (here the 5 s link password check, on the test clock), work posted
// from another thread runs on the loop, and Stop ends Run.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/Clock.h"
#include "routing/Router.h"
#include "routing/SignalSync.h"
#include "server/EmbeddedServer.h"
#include "support/ManualClock.h"
#include "support/TestEnv.h"

using namespace Telvar::Network;

namespace {

// Waits on real time for a condition another thread makes true.
bool Eventually(const std::function<bool()>& condition) {
    const auto limit = Telvar::Platform::SystemMonotonicNanoseconds() + 20'000'000'000LL;
    while (!condition()) {
        if (Telvar::Platform::SystemMonotonicNanoseconds() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

struct ServerOnItsThread : ::testing::Test {
    ServerOnItsThread() {
        const auto folder = Telvar::Test::TestRoot() / "server loop";
        std::filesystem::remove_all(folder);
        EmbeddedServer::Setup setup;
        setup.kind = 7;
        setup.dataFolder = folder.string();
        setup.listenPort = 0;
        setup.readPassword = [this] {
            ++passwordReads;
            return std::string("secret");
        };
        server = std::make_unique<EmbeddedServer>(setup);
        server->Start();
        loopThread = std::thread([this] { server->Run(); });
    }
    ~ServerOnItsThread() override {
        server->Stop();
        loopThread.join();
        server.reset();
    }
    // True once a task posted now has run on the loop.
    bool LoopAnswers() {
        auto done = std::make_shared<std::atomic<bool>>(false);
        if (!server->Loop().Post([done] { *done = true; })) return false;
        return Eventually([&] { return done->load(); });
    }
    // Runs `work` on the loop and gives back what it returned.
    bool OnLoop(const std::function<bool()>& work) {
        auto result = std::make_shared<std::atomic<int>>(-1);
        if (!server->Loop().Post([result, work] { *result = work() ? 1 : 0; })) return false;
        if (!Eventually([&] { return result->load() >= 0; })) return false;
        return result->load() == 1;
    }

    Telvar::Test::ManualClock clock;
    std::atomic<int> passwordReads{0};
    std::unique_ptr<EmbeddedServer> server;
    std::thread loopThread;
};

TEST_F(ServerOnItsThread, ThePasswordCheckRunsWhenItsStopwatchExpiresAndNotBefore) {
    ASSERT_TRUE(LoopAnswers());
    const int before = passwordReads.load();
    clock.AdvanceSeconds(4);
    server->Loop().Wake();
    ASSERT_TRUE(LoopAnswers());
    EXPECT_EQ(passwordReads.load(), before) << "the 5 s check ran early";
    clock.AdvanceSeconds(2);
    server->Loop().Wake();
    EXPECT_TRUE(Eventually([&] { return passwordReads.load() == before + 1; }));
}

// Work queued for the periodic pass (a removal, the steps of a signal resynchronisation) wakes
// the loop with a task: the loop never polls for it, and it still runs to the end with no other
// event to carry it.
TEST_F(ServerOnItsThread, QueuedRemovalsAndResynchronisationStepsWakeTheLoopInsteadOfPolling) {
    Router& router = server->GetRouter();
    ASSERT_TRUE(OnLoop([&] {
        std::lock_guard guard(router.getDispatchLock());
        server->Settings().routeTypes["/Peer"] = 0x1000002;
        server->ForgetRoute("/Peer");
        return !router.needsPolling();
    })) << "a queued removal must not make the loop poll";

    ASSERT_TRUE(OnLoop([&] {
        router.getSignalSync().requestSignalsOf(router.getLocalRoute());
        return router.getSignalSync().busy() && !router.needsPolling();
    }));
    clock.AdvanceSeconds(11);  // past the job's 10 s delay
    server->Loop().Wake();
    EXPECT_TRUE(Eventually([&] { return OnLoop([&] { return !router.getSignalSync().busy(); }); }))
        << "the resynchronisation stopped between steps";
}

}  // namespace
