/*
 * Tests the conversion between frames and JSON for both protocol kinds. The cases cover one worked
 * frame, every sample frame from SampleFrames, bad JSON and broken frames, cut-off messages,
 * single-byte mutations and the fuzz corpora. checkFrameRoundTrip carries the property most cases
 * check. The cut-off case instead decodes the message bytes directly through an envelope from
 * makeEnvelope, without the frame header.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "SampleFrames.h"
#include "protocol/MessageJson.h"
#include "support/TestEnv.h"

namespace ProtocolTest {
namespace {

using pcg::Bytes;
using pcg::ProtocolKind;

// Must stay equal to the worked frame in FrameCommandTest.
const Bytes WorkedFrame = {0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
                           0x1B, 0x00, 0x00, 0x00, 0x00, 0x01, 0x30, 0x13, 0x84, 0xFF, 0xFF,
                           0xFF, 0xFF, 0x2F, 0x01, 0x06, 0x09, 0x00, 0x19, 0x02, 0x2F, 0x2A};
const std::string WorkedJson =
    R"({"protocol": 6, "source": "", "destination": "/*", "message": {"type": 48, "id": 4294967295, "body": {"state": 6, "text": ""}}})";

const ProtocolKind Kinds[] = {ProtocolKind::Server, ProtocolKind::Cloud};

TEST(FrameJson, WorkedFrameBothWays) {
    std::string json, error;
    // The same pair must convert exactly in both directions.
    ASSERT_TRUE(pcg::frameToJson(ProtocolKind::Server, WorkedFrame, json, error)) << error;
    EXPECT_EQ(json, WorkedJson);
    Bytes bytes;
    ASSERT_TRUE(pcg::frameFromJson(ProtocolKind::Server, WorkedJson, bytes, error)) << error;
    EXPECT_EQ(bytes, WorkedFrame);
}

TEST(FrameJson, EveryStructRoundTripsThroughBytesAndJson) {
    for (auto kind : Kinds) {
        const auto samples = SampleFrames(kind);
        // SampleFrames drops any code path that fails to encode, so equal counts mean every path
        // produced a frame.
        EXPECT_EQ(samples.size(), CodePaths(kind).size());
        for (const auto& sample : samples) {
            std::string json, error;
            // The trailing true keeps secret fields readable. Without it, as the next test shows,
            // the JSON could not be encoded back.
            ASSERT_TRUE(pcg::frameToJson(kind, sample.bytes, json, error, true))
                << sample.name << ": " << error;
            Bytes back;
            ASSERT_TRUE(pcg::frameFromJson(kind, json, back, error))
                << sample.name << ": " << error;
            EXPECT_EQ(back, sample.bytes) << sample.name;
            std::string problem;
            EXPECT_TRUE(
                pcg::checkFrameRoundTrip(kind, sample.bytes.data(), sample.bytes.size(), problem))
                << sample.name << ": " << problem;
        }
    }
}

TEST(FrameJson, SecretsAreHiddenUnlessAsked) {
    for (const auto& sample : SampleFrames(ProtocolKind::Server)) {
        // Only the sample for code 2 is checked; if it were missing, the loop would check nothing.
        if (sample.name != "server-2") continue;
        std::string json, error;
        ASSERT_TRUE(pcg::frameToJson(ProtocolKind::Server, sample.bytes, json, error));
        EXPECT_NE(json.find(R"("accessDigest": "<hidden>")"), std::string::npos) << json;
        Bytes back;
        // The placeholder is not hex, so encoding the hidden JSON is refused with the field named.
        EXPECT_FALSE(pcg::frameFromJson(ProtocolKind::Server, json, back, error));
        EXPECT_EQ(error, "message.body.accessDigest is not a hex string");
    }
}

TEST(FrameJson, BadInputIsReportedNotEncoded) {
    struct Case {
        ProtocolKind kind;
        std::string json;
        std::string error;
    } cases[] = {
        {ProtocolKind::Server, "{", ""},
        {ProtocolKind::Server, R"({"protocol": 1, "message": {}})", "protocol must be 6"},
        {ProtocolKind::Cloud, R"({"protocol": 1, "message": {"type": 99}})",
         "message.body has no struct for this type code"},
        {ProtocolKind::Server, R"({"protocol": 6, "message": {"type": 48, "body": {"state": -1}}})",
         "message.body.state is not an unsigned number in range"},
        {ProtocolKind::Server,
         R"({"protocol": 6, "message": {"type": 48, "body": {"state": 70000}}})",
         "message.body.state is not an unsigned number in range"},
        {ProtocolKind::Server, R"({"protocol": 6, "message": {"type": 48, "body": {"stat": 1}}})",
         "message.body.stat is not a field of this struct"},
        {ProtocolKind::Server, R"({"protocol": 6, "extra": 1, "message": {}})",
         "extra is not a frame key"},
    };
    // Each case must fail with a non-empty error. Where an expected text is given it must match
    // exactly; the first case, cut-off JSON, accepts any message.
    for (const auto& c : cases) {
        Bytes bytes;
        std::string error;
        EXPECT_FALSE(pcg::frameFromJson(c.kind, c.json, bytes, error)) << c.json;
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error) << c.json;
        }
        EXPECT_FALSE(error.empty());
    }
}

TEST(FrameJson, FramesThatDoNotHoldTogetherAreRejected) {
    auto mutate = [](std::size_t at, std::uint8_t value) {
        Bytes b = WorkedFrame;
        b[at] = value;
        return b;
    };
    // Two cut-short copies and five single-byte changes, each breaking one rule of the frame.
    const Bytes bad[] = {
        Bytes(WorkedFrame.begin(), WorkedFrame.begin() + 15),
        Bytes(WorkedFrame.begin(), WorkedFrame.end() - 1),
        mutate(7, 1),      // protocol
        mutate(3, 0x22),   // total length
        mutate(11, 0x1A),  // routing offset inside the message
        mutate(15, 1),     // reserved
        mutate(17, 47),    // type with no body of these fields
    };
    for (const auto& bytes : bad) {
        std::string json, error;
        // frameToJson must refuse every one and say why.
        EXPECT_FALSE(pcg::frameToJson(ProtocolKind::Server, bytes, json, error));
        EXPECT_FALSE(error.empty());
    }
}

// Cutting a message anywhere either fails or leaves a shorter message that encodes to exactly
// the bytes kept (only optional trailing fields were cut).
TEST(FrameJson, TruncatedMessagesFailOrLoseOnlyOptionalFields) {
    for (auto kind : Kinds) {
        for (const auto& sample : SampleFrames(kind)) {
            pcg::Buffer whole;
            whole.assign(sample.bytes);
            // Cuts run from an empty message up to, but not including, the routing offset, so
            // routing and trailer bytes are never part of the message.
            const std::size_t end = pcg::frameRoutingOffset(whole);
            for (std::size_t cut = pcg::FrameHeaderSize; cut < end; ++cut) {
                pcg::Buffer message;
                // The message buffer holds only the bytes after the frame header.
                message.write(sample.bytes.data() + pcg::FrameHeaderSize,
                              cut - pcg::FrameHeaderSize);
                auto envelope = pcg::makeEnvelope(kind);
                envelope->bind(&message, &message);
                bool ok = true;
                envelope->decode(ok);
                // A cut that fails to decode is acceptable; only a successful decode is checked.
                if (!ok) continue;
                pcg::Buffer again;
                // The envelope is rebound to a fresh buffer before encoding, so the re-encoded
                // bytes can be compared with the cut bytes.
                envelope->bind(&again, &again);
                envelope->encode(ok);
                EXPECT_EQ(again.bytes(), message.bytes()) << sample.name << " cut at " << cut;
            }
        }
    }
}

// Every sample frame with each byte replaced in turn: whatever still decodes keeps the
// round-trip property, and nothing else crashes or allocates wildly.
TEST(FrameJson, SingleByteMutationsKeepTheRoundTripProperty) {
    for (auto kind : Kinds) {
        for (const auto& sample : SampleFrames(kind)) {
            for (std::size_t at = 0; at < sample.bytes.size(); ++at) {
                const std::uint8_t b = sample.bytes[at];
                // There are five replacements per byte: zero, 0x7F, 0xFF, the top bit flipped, and
                // one more, which wraps 0xFF to 0.
                for (std::uint8_t value :
                     {std::uint8_t{0}, std::uint8_t{0x7F}, std::uint8_t{0xFF},
                      static_cast<std::uint8_t>(b ^ 0x80), static_cast<std::uint8_t>(b + 1)}) {
                    Bytes mutated = sample.bytes;
                    mutated[at] = value;
                    std::string problem;
                    // ASSERT stops the test at the first mutation that breaks the property.
                    ASSERT_TRUE(
                        pcg::checkFrameRoundTrip(kind, mutated.data(), mutated.size(), problem))
                        << sample.name << " byte " << at << " = " << int(value) << ": " << problem;
                }
            }
        }
    }
}

// The committed fuzz corpora replayed as ordinary tests. VL_WRITE_CORPUS=<dir> also writes the
// sample frames there as seeds.
TEST(FrameJson, FuzzCorpusReplays) {
    namespace fs = std::filesystem;
    for (auto kind : Kinds) {
        const std::string name = kind == ProtocolKind::Server ? "server_frame" : "cloud_frame";
        // Seeds are written before the replay, one file per sample, each named after its sample.
        if (const char* out = std::getenv("VL_WRITE_CORPUS")) {
            fs::create_directories(fs::path(out) / name);
            for (const auto& s : SampleFrames(kind)) {
                std::ofstream f(fs::path(out) / name / s.name, std::ios::binary);
                f.write(reinterpret_cast<const char*>(s.bytes.data()),
                        static_cast<std::streamsize>(s.bytes.size()));
            }
        }
        const fs::path dir = Telvar::Test::SourcePath("fuzz/corpus/" + name);
        // A kind without a committed corpus folder is skipped.
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            std::ifstream f(entry.path(), std::ios::binary);
            const Bytes bytes((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
            std::string problem;
            // Each corpus file must keep the round-trip property, whether or not it decodes.
            EXPECT_TRUE(pcg::checkFrameRoundTrip(kind, bytes.data(), bytes.size(), problem))
                << entry.path() << ": " << problem;
        }
    }
}

}  // namespace
}  // namespace ProtocolTest
