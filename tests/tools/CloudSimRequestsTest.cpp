// cloud-sim's command language: each request line becomes the cloud frame of that request, with
// its target path and fields; lines that cannot make a frame are refused with a reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Requests.h"
#include "protocol/MessageJson.h"

namespace {

using CloudSim::BuildRequestFrame;
using CloudSim::ParseRequest;
using CloudSim::Request;

// One request line and what it must turn into: destination and gateway are compared with the
// parsed Request, and destination and body are also spliced into the full JSON expected back from
// the built frame.
struct Case {
    const char* line;
    const char* destination;
    // Empty when the line has no to= word.
    const char* gateway;
    const char* body;  // the frame's message body as JSON
};

TEST(CloudSimRequests, EveryRequestBecomesItsFrame) {
    const Case cases[] = {
        {"status", "/*", "", R"("type": 12, "body": {"type": 13, "body": {}})"},
        {"info path=/P1", "/P1", "", R"("type": 16, "body": {"type": 17, "body": {"code": 0}})"},
        {"info code=7", "/*", "", R"("type": 16, "body": {"type": 17, "body": {"code": 7}})"},
        {"silence path=/P1 to=gw-1", "/P1", "gw-1",
         R"("type": 21, "body": {"type": 23, "body": {}})"},
        {"reset", "/*", "", R"("type": 21, "body": {"type": 24, "body": {}})"},
        {"drill path=/P1", "/P1", "", R"("type": 21, "body": {"type": 25, "body": {}})"},
        {"disable path=/P1/3D1-5 value=1", "/P1/3D1-5", "",
         R"("type": 21, "body": {"type": 26, "body": {"value": 1}})"},
        {"activate value=255 path=/P1/ZN2", "/P1/ZN2", "",
         R"("type": 21, "body": {"type": 27, "body": {"value": 255}})"},
        {R"(ack number=4000000000 text="Door 3 \"east\"" path=/P1)", "/P1", "",
         R"("type": 21, "body": {"type": 28, "body": {"number": 4000000000, "text": "Door 3 \"east\""}})"},
        {"ack number=2", "/*", "",
         R"("type": 21, "body": {"type": 28, "body": {"number": 2, "text": ""}})"},
        {"broadcast path=/P2", "/P2", "", R"("type": 21, "body": {"type": 29, "body": {}})"},
    };
    // Each line goes through three steps: it is parsed, built into bytes, and decoded back to JSON
    // by frameToJson. The JSON is compared as one whole string, so frameToJson's field order and
    // spacing are part of what is checked.
    for (const Case& c : cases) {
        // Adds the request line to any failure reported inside this loop.
        SCOPED_TRACE(c.line);
        Request request;
        std::string error;
        ASSERT_TRUE(ParseRequest(c.line, request, error)) << error;
        EXPECT_EQ(request.destination, c.destination);
        EXPECT_EQ(request.gateway, c.gateway);
        std::vector<std::uint8_t> frame;
        // "site-7" and 42 come back as clientId and id in the expected JSON below.
        ASSERT_TRUE(BuildRequestFrame(request, "site-7", 42, frame, error)) << error;
        std::string json;
        ASSERT_TRUE(pcg::frameToJson(pcg::ProtocolKind::Cloud, frame, json, error)) << error;
        // Only destination and body vary from case to case. protocol 1, source "/" and number2 0
        // are the same for every request.
        EXPECT_EQ(json, std::string(R"({"protocol": 1, "source": "/", "destination": )") + "\"" +
                            c.destination +
                            R"(", "message": {"clientId": "site-7", "id": 42, "number2": 0, )" +
                            c.body + "}}");
    }
}

// Refusal is checked on ParseRequest alone. The error only has to contain the reason as a
// substring, so the wording around it may change.
TEST(CloudSimRequests, LinesThatMakeNoFrameAreRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "empty"},
        {"explode", "unknown request"},
        {"disable path=/P1", "needs value="},
        {"ack text=x", "needs number="},
        {"silence value=1", "takes no value="},
        {"silence path=P1", "must start with /"},
        {"silence to=a/#", "queue name"},
        {"silence to=", "queue name"},
        {"silence path=/a path=/b", "twice"},
        {"silence /P1", "KEY=VALUE"},
        {"silence =x", "KEY=VALUE"},
        {R"(ack number=1 text="open)", "not closed"},
    };
    // Each line must fail to parse, and its error must name the reason.
    for (const auto& [line, reason] : cases) {
        Request request;
        std::string error;
        EXPECT_FALSE(ParseRequest(line, request, error)) << line;
        EXPECT_NE(error.find(reason), std::string::npos) << line << ": " << error;
    }
    // Values that parse as words but do not fit their field.
    const std::pair<const char*, const char*> unfit[] = {
        {"disable value=256", "value"},
        {"activate value=-1", "value"},
        {"info code=x", "code"},
        {"ack number=4294967296", "number"},
    };
    // ParseRequest accepts these; the range and number checks happen only in BuildRequestFrame,
    // and the error names the field. Value 255 builds in the test above, but 256 and -1 do not.
    // The number 4294967296 (2^32) fails where 4000000000 builds.
    for (const auto& [line, field] : unfit) {
        Request request;
        std::string error;
        ASSERT_TRUE(ParseRequest(line, request, error)) << line << ": " << error;
        std::vector<std::uint8_t> frame;
        EXPECT_FALSE(BuildRequestFrame(request, "", 1, frame, error)) << line;
        EXPECT_NE(error.find(field), std::string::npos) << line << ": " << error;
    }
}

}  // namespace
