// The embedded server on a loop thread of its own, as the service runs it: the periodic work runs
// when a stopwatch expires (here the 5 s link password check, on the test clock), work posted
// from another thread runs on the loop, and Stop ends Run.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/Clock.h"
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

}  // namespace
