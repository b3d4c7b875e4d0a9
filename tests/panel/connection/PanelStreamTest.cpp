#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/PanelStream.h"

namespace Telvar::Panel::Network {
namespace {

std::vector<std::string> Feed(PanelStream& stream, const std::string& bytes) {
    stream.append(bytes.data(), bytes.size());
    std::vector<std::string> out;
    std::string message;
    while (stream.next(message)) out.push_back(message);
    return out;
}

const std::string kHeartbeat =
    "<?xml version=\"1.0\"?><heartbeat><pserial>QX10001234567</pserial></heartbeat>";
const std::string kRefreshEnd = "<?xml version=\"1.0\"?><refreshend/>";
const std::string kInfo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><info><msg>Login Successful</msg></info>";

// The stream fed whole, byte by byte and split in two at every offset yields `expected`.
void ExpectCutEverywhere(const std::string& stream, const std::vector<std::string>& expected) {
    PanelStream whole;
    EXPECT_EQ(Feed(whole, stream), expected);
    EXPECT_TRUE(whole.buffered().empty());

    PanelStream byByte;
    std::vector<std::string> got;
    for (char c : stream) {
        for (auto& m : Feed(byByte, std::string(1, c))) got.push_back(m);
    }
    EXPECT_EQ(got, expected);

    for (std::size_t split = 0; split <= stream.size(); ++split) {
        PanelStream s;
        auto first = Feed(s, stream.substr(0, split));
        auto second = Feed(s, stream.substr(split));
        first.insert(first.end(), second.begin(), second.end());
        EXPECT_EQ(first, expected) << "split at " << split;
        EXPECT_TRUE(s.buffered().empty());
    }
}

TEST(PanelStream, CutsBackToBackMessagesInOrder) {
    ExpectCutEverywhere(kHeartbeat + kRefreshEnd + kInfo,
                        {"<heartbeat><pserial>QX10001234567</pserial></heartbeat>", "<refreshend/>",
                         "<info><msg>Login Successful</msg></info>"});
}

// A message without a declaration followed by one with a declaration in the same read: the
// first is a message, not garbage to skip on the way to the declaration.
TEST(PanelStream, KeepsAWholeMessageAheadOfADeclaration) {
    const std::string bare = "<heartbeat><pserial>QX1</pserial></heartbeat>";
    ExpectCutEverywhere(
        bare + kRefreshEnd + "<silenced/>" + kInfo,
        {bare, "<refreshend/>", "<silenced/>", "<info><msg>Login Successful</msg></info>"});
    // Garbage around it is still dropped, and a message cut short by the declaration with it.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"x<a/>y" + kRefreshEnd, {"<a/>", "<refreshend/>"}},
        {"<event><id>1</id>" + kRefreshEnd, {"<refreshend/>"}},
        {"<event>" + kRefreshEnd + "</event>", {"<refreshend/>"}},
    };
    for (const auto& [input, expected] : cases) {
        PanelStream stream;
        EXPECT_EQ(Feed(stream, input), expected) << input;
    }
}

TEST(PanelStream, FramesEdgeCases) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"garbage\r\n" + kRefreshEnd, {"<refreshend/>"}},
        {"<silenced>yes</silenced>", {"<silenced>yes</silenced>"}},
        {"  <a><b>1</b></a>", {"<a><b>1</b></a>"}},
        {"<?xml version=\"1.0\"?>", {}},
        {"<?xml version=\"1.0\"", {}},
        {"<event><a/>", {}},
        // A start tag with attributes never meets its end tag.
        {"<event id=\"1\"></event>", {}},
        // A closing tag inside the declaration is never taken for the end of a later message.
        {"<?xml </x><x>1", {}},
        {"<?xml </x><x>1</x>", {"<x>1</x>"}},
    };
    for (const auto& [input, expected] : cases) {
        PanelStream stream;
        EXPECT_EQ(Feed(stream, input), expected) << input;
    }
}

TEST(PanelStream, DropsBytesAfterAZeroByte) {
    PanelStream stream;
    const char bytes[] = "<a>1</a>\0<b>2</b>";
    stream.append(bytes, sizeof bytes - 1);
    std::string m;
    EXPECT_TRUE(stream.next(m));
    EXPECT_EQ(m, "<a>1</a>");
    EXPECT_FALSE(stream.next(m));
}

TEST(PanelStream, ClearsARunawayBufferAtTheLimit) {
    PanelStream stream;
    std::string garbage(PanelStream::maxBuffered - 1, 'x');
    EXPECT_TRUE(Feed(stream, garbage).empty());
    EXPECT_EQ(stream.buffered().size(), PanelStream::maxBuffered - 1);
    EXPECT_TRUE(Feed(stream, "x").empty());
    EXPECT_TRUE(stream.buffered().empty());
    // The stream recovers for the next message.
    EXPECT_EQ(Feed(stream, kRefreshEnd), std::vector<std::string>{"<refreshend/>"});

    PanelStream unterminated;
    EXPECT_TRUE(Feed(unterminated, "<event id=\"7\">" + std::string(10000, 'y')).empty());
    EXPECT_TRUE(unterminated.buffered().empty());
}

}  // namespace
}  // namespace Telvar::Panel::Network
