/*
 * Checks the server message set against fixed byte sequences: a whole routing-state frame built
 * with TransmitBuffer and parsed back with ReceiveBuffer, fields at their defaults being left out
 * on encode and restored on decode, which codes each union struct's createBody accepts, and limits
 * on announced array lengths. Encode and Decode bind one fresh pcg::Buffer as both the read and
 * the write side of a message. Decode passes only when every byte was consumed. The last test
 * builds a reply from a request's frame and its parse, and checks that the request id and
 * addresses carry over.
 */
#include <gtest/gtest.h>

#include "protocol/MessageJson.h"
#include "protocol/server/TelvarProtocol.h"

namespace TelvarProtocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The first test both builds this frame and parses it, comparing byte for byte, so any change to
// the header, the addressing or the field encoding breaks it.
const Bytes WorkedFrame = {0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
                           0x1B, 0x00, 0x00, 0x00, 0x00, 0x01, 0x30, 0x13, 0x84, 0xFF, 0xFF,
                           0xFF, 0xFF, 0x2F, 0x01, 0x06, 0x09, 0x00, 0x19, 0x02, 0x2F, 0x2A};

// The same buffer serves as input and output, so the returned bytes are exactly what encode wrote.
// An encode failure is a non-fatal expectation, so the caller still gets whatever was produced.
Bytes Encode(pcg::Message& m) {
    pcg::Buffer b;
    m.bind(&b, &b);
    bool ok = true;
    m.encode(ok);
    EXPECT_TRUE(ok);
    return b.bytes();
}

// Returns true only if decoding succeeded and the read position reached the end. A valid encoding
// with one extra byte appended therefore fails, which lets the array-limit tests count truncated
// and overlong input alike as rejection.
template <typename T>
bool Decode(const Bytes& bytes, T& m) {
    pcg::Buffer b;
    b.assign(bytes);
    m.bind(&b, &b);
    bool ok = true;
    m.decode(ok);
    return ok && b.position() == b.size();
}

TEST(ServerProtocol, RoutingStateBroadcastIsTheWorkedFrame) {
    TransmitBuffer t(RoutingStateType, NoSequence);
    t.bodyAs<RoutingStateStruct>()->state = RoutingStateStruct::RouteUp;
    t.setSource("");
    t.setDestination("/*");
    ASSERT_TRUE(t.finish());
    EXPECT_EQ(t.frame.bytes(), WorkedFrame);

    pcg::Buffer frame;
    frame.assign(WorkedFrame);
    ReceiveBuffer r(frame);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.endsCleanly());
    ASSERT_NE(r.bodyAs<RoutingStateStruct>(), nullptr);
    // RouteUp was set before building, and the parse is compared with 6, so this pins RouteUp's
    // wire value. The text field was never set and must come back empty.
    EXPECT_EQ(r.bodyAs<RoutingStateStruct>()->state, 6);
    EXPECT_EQ(r.bodyAs<RoutingStateStruct>()->text, "");
}

TEST(ServerProtocol, DefaultsAreLeftOutAndRestored) {
    // All-default structs encode to nothing. Decoding nothing over a port preset to 1 yields
    // 32001, so decode restores defaults instead of keeping earlier values. Setting port to 32000
    // makes it differ from the default, so it is written.
    AddressingStruct addressing;
    EXPECT_EQ(Encode(addressing), Bytes{});
    AddressingStruct decoded;
    decoded.port = 1;
    ASSERT_TRUE(Decode({}, decoded));
    EXPECT_EQ(decoded.port, 32001u);
    EXPECT_EQ(decoded.address, "");

    addressing.port = 32000;
    EXPECT_EQ(Encode(addressing), (Bytes{0xF3, 0x67, 0x82, 0x7D, 0x00}));

    // RoutingListStruct's port defaults to 32000, unlike AddressingStruct's 32001. Its empty form
    // decodes to 32000, and it is 32001 that gets written as a field.
    RoutingListStruct route;
    EXPECT_EQ(Encode(route), (Bytes{0x03, 0x00, 0x59, 0x00, 0x60, 0x00}));
    route.port = 32001;
    EXPECT_EQ(Encode(route), (Bytes{0x03, 0x00, 0x43, 0x82, 0x7D, 0x01, 0x59, 0x00, 0x60, 0x00}));
    RoutingListStruct back;
    ASSERT_TRUE(Decode({0x03, 0x00, 0x59, 0x00, 0x60, 0x00}, back));
    EXPECT_EQ(back.port, 32000u);

    AckCommandStruct ack;
    ack.number = 5;
    ack.time = {0, 0};
    EXPECT_EQ(Encode(ack), (Bytes{0x03, 0x05, 0x29, 0x00}));
    // Time {0,0} is left out on encode, and decoding over {9,9} puts {0,0} back.
    AckCommandStruct ackBack;
    ackBack.time = {9, 9};
    ASSERT_TRUE(Decode({0x03, 0x05, 0x29, 0x00}, ackBack));
    EXPECT_EQ(ackBack.time, (pcg::Time{0, 0}));

    VersionResponseStruct version;
    version.major = 1;
    EXPECT_EQ(Encode(version), (Bytes{0x03, 0x01, 0x13, 0x00, 0x39, 0x00, 0x49, 0x00}));

    // Decoding a default-encoded struct over altered values must restore each default: -1 for f0
    // and f1, 3600000 for f6, 1 for f8 and f13.
    BACnetGlobalSettingsStruct global;
    EXPECT_EQ(Encode(global).front(), 0x23);  // fields 0 and 1 at -1 are left out
    BACnetGlobalSettingsStruct globalBack;
    globalBack.f0 = globalBack.f1 = 7;
    ASSERT_TRUE(Decode(Encode(global), globalBack));
    EXPECT_EQ(globalBack.f0, -1);
    EXPECT_EQ(globalBack.f1, -1);

    BACnetNotificationSettingsStruct notification;
    BACnetNotificationSettingsStruct notificationBack;
    notificationBack.f6 = 0;
    notificationBack.f8 = notificationBack.f13 = 0;
    ASSERT_TRUE(Decode(Encode(notification), notificationBack));
    EXPECT_EQ(notificationBack.f6, 3600000);
    EXPECT_EQ(notificationBack.f8, 1);
    EXPECT_EQ(notificationBack.f13, 1u);
}

TEST(ServerProtocol, InformationWithoutPropertiesStillWritesTheArray) {
    InformationStruct info;
    info.type = InformationNoneType;
    bool ok = true;
    // createBody reads the type set just before it and reports a code the union does not accept
    // through ok. It must run before the body is used or encoded.
    info.createBody(ok);
    ASSERT_TRUE(ok);
    info.objectId = 1;
    EXPECT_EQ(Encode(info), (Bytes{0x01, 0x0D, 0x13, 0x01, 0x3F, 0xFE, 0x10, 0x0F, 0x00}));
}

TEST(ServerProtocol, PointDetailsRoundTripEvenWhenEmpty) {
    InformationStruct info;
    info.type = InformationPointType;
    bool ok = true;
    info.createBody(ok);
    ASSERT_TRUE(ok);
    auto* point = info.bodyAs<InformationPointStruct>();
    point->loop = 3;
    point->address = 255;
    // 70000 exceeds 65535, so values wider than 16 bits must survive. Comparing the JSON of both
    // messages covers every field, not only the values.
    point->values = {1, 2, 70000};
    InformationStruct back;
    ASSERT_TRUE(Decode(Encode(info), back));
    ASSERT_NE(back.bodyAs<InformationPointStruct>(), nullptr);
    EXPECT_EQ(back.bodyAs<InformationPointStruct>()->values, point->values);
    EXPECT_EQ(pcg::messageToJson(back), pcg::messageToJson(info));
}

TEST(ServerProtocol, BodyTablesAcceptTheirCodesOnly) {
    const std::vector<int> envelope = {2,  3,  4,  9,  10, 30, 32, 33, 34, 35, 36, 37, 44, 45,
                                       46, 47, 48, 49, 52, 53, 54, 56, 57, 58, 59, 60, 61, 62};
    const std::vector<int> information = {11, 12, 13, 14, 15, 16, 17, 21,
                                          22, 23, 24, 25, 26, 28, 29};
    const std::vector<int> command = {38, 39, 40, 41, 42, 43};
    const std::vector<int> objectList = {5, 6, 7};
    // Tries codes 0 to 69 on one message object. Because m is reused, createBody must also clear a
    // body left by an earlier accepted code whenever a later code is refused.
    auto check = [](pcg::UnionMessage& m, const std::vector<int>& valid, const char* what) {
        for (int code = 0; code < 70; ++code) {
            m.type = static_cast<std::uint16_t>(code);
            bool ok = true;
            m.createBody(ok);
            const bool expected = std::find(valid.begin(), valid.end(), code) != valid.end();
            EXPECT_EQ(ok, expected) << what << " " << code;
            EXPECT_EQ(m.body != nullptr, expected) << what << " " << code;
        }
    };
    ProtocolMessage p;
    check(p, envelope, "envelope");
    InformationStruct i;
    check(i, information, "information");
    CommandStruct c;
    check(c, command, "command");
    ObjectListStruct o;
    check(o, objectList, "object list");
}

TEST(ServerProtocol, CommandWithAnEnvelopeCodeFailsToDecode) {
    // CommandStruct { type 44, body {} }
    CommandStruct command;
    // 44 is in the envelope list but not the command list, so the union refuses it while decoding.
    // The second input carries an accepted command code and decodes to Silence.
    EXPECT_FALSE(Decode({0x01, 0x2C, 0x1F}, command));
    CommandStruct fine;
    ASSERT_TRUE(Decode({0x01, 0x26, 0x1F, 0x01, 0x01}, fine));
    EXPECT_EQ(fine.bodyAs<SimpleCommandStruct>()->command, SimpleCommandStruct::Silence);
}

TEST(ServerProtocol, ArraysAboveTheirMaximumFail) {
    // ObjectListResponseStruct announcing 100001 entries.
    ObjectListResponseStruct list;
    EXPECT_FALSE(Decode({0x0E, 0x0F, 0x80, 0x01, 0x86, 0xA1}, list));
    // 100000 entries are allowed by the header; the missing bytes fail the decode instead.
    EXPECT_FALSE(Decode({0x0E, 0x0F, 0x80, 0x01, 0x86, 0xA0, 0x03, 0x01}, list));
    InitialStruct initial;
    // A prefix, 33 zero bytes and two trailing bytes form a message that must be refused.
    Bytes tooLong = {0x09, 0x00, 0x13, 0x01, 0x29, 0x00, 0x3E, 0x00, 0x21};
    tooLong.insert(tooLong.end(), 33, 0);
    tooLong.insert(tooLong.end(), {0x40, 0x00});
    EXPECT_FALSE(Decode(tooLong, initial));
    // A byte array of 0x40000000 in a short frame fails at once.
    BlobResponseStruct blob;
    EXPECT_FALSE(Decode({0x01, 0x00, 0x1E, 0x00, 0xC0, 0x00, 0x00, 0x00, 1, 2, 3}, blob));
}

TEST(ServerProtocol, ReplyCarriesTheRequestId) {
    // The request carries id 77. The reply is built from the request frame and its parse, which
    // fills reply.source with the request's source, "/tool". That value is copied into the
    // destination before the source is overwritten. Routing is read apart from the header, so
    // readRouting must succeed before routing.destination is checked.
    TransmitBuffer request(VersionRequestType, 77);
    request.setSource("/tool");
    request.setDestination("/server");
    ASSERT_TRUE(request.finish());
    ReceiveBuffer received(request.frame);
    ASSERT_TRUE(received.ok);
    TransmitBuffer reply(VersionResponseType, request.frame, received);
    reply.setDestination(reply.source);
    reply.setSource("/server");
    ASSERT_TRUE(reply.finish());
    ReceiveBuffer answer(reply.frame);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.id, 77u);
    EXPECT_EQ(answer.type, VersionResponseType);
    ASSERT_TRUE(answer.readRouting());
    EXPECT_EQ(answer.routing.destination, "/tool");
}

}  // namespace
}  // namespace TelvarProtocol
