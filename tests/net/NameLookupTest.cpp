// Name lookups answer through the loop, never inside the call that started them, and a lookup
// that was cancelled, restarted or destroyed never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <optional>
#include <vector>

#include "NetTestSupport.h"
#include "net/NameLookup.h"
#include "platform/EventLoop.h"

namespace Telvar::Util {
namespace {

constexpr std::int64_t kSlice = 5'000'000;  // one loop pass waits at most 5 ms

std::uint32_t Dotted(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

struct NameLookupTest : ::testing::Test {
    // Runs the loop until the condition holds (the resolver answers on its own thread).
    bool RunUntil(const std::function<bool()>& condition) {
        return Telvar::Test::WaitFor([&] {
            loop.RunOnce(kSlice);
            return condition();
        });
    }
    Platform::EventLoop loop;
};

TEST_F(NameLookupTest, AnswersOnALaterPassOfTheLoop) {
    struct Case {
        const char* host;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"10.1.2.3", Dotted("10.1.2.3")},  // dotted text: no resolver, still a later pass
        {"localhost", Dotted("127.0.0.1")},
        {"", 0},  // nothing to look up: not found
    };
    for (const Case& c : cases) {
        NameLookup lookup(loop);
        std::optional<std::uint32_t> answer;
        lookup.Start(c.host, [&](std::uint32_t ip) { answer = ip; });
        EXPECT_FALSE(answer.has_value()) << c.host;
        EXPECT_TRUE(lookup.Busy());
        ASSERT_TRUE(RunUntil([&] { return answer.has_value(); })) << c.host;
        EXPECT_EQ(*answer, c.expected) << c.host;
        EXPECT_FALSE(lookup.Busy());
    }
}

TEST_F(NameLookupTest, OnlyTheLatestLookupAnswers) {
    std::vector<std::uint32_t> answers;
    NameLookup lookup(loop);
    lookup.Start("localhost", [&](std::uint32_t ip) { answers.push_back(ip); });
    lookup.Start("10.9.8.7", [&](std::uint32_t ip) { answers.push_back(ip); });
    ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
    // Time for the first lookup's late answer, which must be dropped.
    for (int pass = 0; pass < 20; ++pass) loop.RunOnce(kSlice);
    EXPECT_EQ(answers, std::vector<std::uint32_t>{Dotted("10.9.8.7")});

    lookup.Start("localhost", [&](std::uint32_t ip) { answers.push_back(ip); });
    lookup.Cancel();
    EXPECT_FALSE(lookup.Busy());
    for (int pass = 0; pass < 20; ++pass) loop.RunOnce(kSlice);
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(NameLookupTest, ALookupDestroyedBeforeItsAnswerIsNeverCalled) {
    int calls = 0;
    for (int i = 0; i < 20; ++i) {
        auto lookup = std::make_unique<NameLookup>(loop);
        lookup->Start(i % 2 ? "localhost" : "127.0.0.1", [&](std::uint32_t) { ++calls; });
        lookup.reset();
    }
    for (int pass = 0; pass < 40; ++pass) loop.RunOnce(kSlice);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace Telvar::Util
