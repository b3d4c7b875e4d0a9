/*
 * Tests the frame codec end to end. A Transmit buffer builds a TestEnvelope from a body type and
 * id; addresses go in with setSource and setDestination, and finish() writes the frame. A Receive
 * buffer decodes the envelope when it is constructed, but the routing trailer is read only by a
 * separate readRouting call. The free functions rewriteRouting, replaceTrailer, extractTrailer and
 * readRouting work on raw frames, and each of them refuses a routing offset that points into the
 * 16-byte header.
 */
#include <gtest/gtest.h>

#include "codec/Frame.h"

namespace pcg {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A minimal envelope of the same shape as the real ones: type, id, body.
struct StateBody : Message {
    std::uint16_t state = 0;
    std::string text;
    // The numbers 0 and 1 are the field indexes. text is marked Optional; state carries no flag.
    void visitFields(FieldVisitor& v) override {
        v.u16({0, "state"}, state);
        v.str({1, "text", Optional}, text);
    }
};

struct TestEnvelope : UnionMessage {
    using UnionMessage::UnionMessage;
    std::uint32_t id = 0;
    // The body is chosen from the table by type. 48 is its only entry, so any other type leaves ok
    // false (see UnknownTypeFailsBothWays).
    void createBody(bool& ok) override {
        static const BodyKind kinds[] = {{48, makeBody<StateBody>}};
        createBodyFrom(kinds, type, *this, body, ok);
    }
    // Fields are visited in the order type, id, body, and the same order serves both encoding and
    // decoding.
    void visitFields(FieldVisitor& v) override {
        v.u16({0, "type"}, type);
        v.u32({1, "id"}, id);
        v.body({2, "body"}, *this, body);
    }
};

using Transmit = TransmitBuffer<TestEnvelope, RoutingInfo, 6>;
using Receive = ReceiveBuffer<TestEnvelope, RoutingInfo, 6>;

const Bytes WorkedFrame = {0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
                           0x1B, 0x00, 0x00, 0x00, 0x00, 0x01, 0x30, 0x13, 0x84, 0xFF, 0xFF,
                           0xFF, 0xFF, 0x2F, 0x01, 0x06, 0x09, 0x00, 0x19, 0x02, 0x2F, 0x2A};

TEST(Frame, BuildsTheRoutingStateBroadcast) {
    // The arguments are the body type and then the message id.
    Transmit t(48, 0xFFFFFFFF);
    t.bodyAs<StateBody>()->state = 6;
    t.setSource("");
    t.setDestination("/*");
    ASSERT_TRUE(t.finish());
    EXPECT_EQ(t.frame.bytes(), WorkedFrame);
    // Finishing again gives the same frame, not a second message or trailer.
    ASSERT_TRUE(t.finish());
    EXPECT_EQ(t.frame.bytes(), WorkedFrame);
}

TEST(Frame, ReceiveDecodesEnvelopeAndTrailer) {
    Buffer frame;
    frame.assign(WorkedFrame);
    // Decoding runs in the constructor, and ok reports its result.
    Receive r(frame);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.endsCleanly());
    EXPECT_EQ(r.type, 48);
    EXPECT_EQ(r.id, 0xFFFFFFFFu);
    ASSERT_NE(r.bodyAs<StateBody>(), nullptr);
    EXPECT_EQ(r.bodyAs<StateBody>()->state, 6);
    // The trailer is not decoded by the constructor, so it must be read here before routing is
    // filled.
    ASSERT_TRUE(r.readRouting());
    EXPECT_EQ(r.routing.source, "");
    EXPECT_EQ(r.routing.destination, "/*");
}

TEST(Frame, UnknownTypeFailsBothWays) {
    Transmit t(47, 1);
    EXPECT_FALSE(t.ok);
    EXPECT_FALSE(t.finish());
    Bytes bytes = WorkedFrame;
    // This byte holds the envelope type, so writing 47 makes it a type the body table does not
    // know.
    bytes[17] = 47;
    Buffer frame;
    frame.assign(bytes);
    Receive r(frame);
    EXPECT_FALSE(r.ok);
}

TEST(Frame, WithoutAddressesThereIsNoTrailer) {
    Transmit t(48, 7);
    ASSERT_TRUE(t.finish());
    // When no address has been set, finish() adds no trailer, and both the total length and the
    // routing offset stay 0.
    EXPECT_EQ(frameTotalLength(t.frame), 0u);
    EXPECT_EQ(frameRoutingOffset(t.frame), 0u);
    Buffer trailer;
    extractTrailer(t.frame, trailer);
    EXPECT_EQ(trailer.size(), 0u);
}

TEST(Frame, ReaddressingKeepsOneTrailer) {
    Buffer frame;
    frame.assign(WorkedFrame);
    ASSERT_TRUE(rewriteRouting(frame, "/server1", "/panel/2"));
    // The second rewrite replaces the first trailer rather than adding one: 27 bytes of message
    // plus 8 for "/a" and "/b".
    ASSERT_TRUE(rewriteRouting(frame, "/a", "/b"));
    EXPECT_EQ(frameTotalLength(frame), frame.size());
    EXPECT_EQ(frameRoutingOffset(frame), 27u);
    EXPECT_EQ(frame.size(), 27u + 8u);
    RoutingInfo routing;
    ASSERT_TRUE(readRouting(frame, routing));
    EXPECT_EQ(routing.source, "/a");
    EXPECT_EQ(routing.destination, "/b");
}

TEST(Frame, EmptyAddressesAreStillWritten) {
    Transmit t(48, 1);
    t.setDestination("");
    ASSERT_TRUE(t.finish());
    const Bytes bytes = t.frame.bytes();
    // An empty destination still produces a trailer, and the empty source is encoded in it as
    // well.
    EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{0x09, 0x00, 0x19, 0x00}));
}

TEST(Frame, ReplyCarriesTheRequestIdAndRouting) {
    Buffer request;
    request.assign(WorkedFrame);
    rewriteRouting(request, "/client", "/server");
    Receive r(request);
    ASSERT_TRUE(r.ok);
    // Setting the id after decoding shows that the reply takes its id from the Receive object, not
    // by reparsing the request bytes.
    r.id = 1234;
    Transmit reply(48, request, r);
    EXPECT_EQ(reply.message.id, 1234u);
    EXPECT_EQ(reply.source, "/client");
    EXPECT_EQ(reply.destination, "/server");
}

TEST(Frame, TrailerEdgeCases) {
    Buffer shortFrame;
    shortFrame.assign(Bytes(10, 0));
    Buffer trailer;
    trailer.assign({0x09, 0x00, 0x19, 0x00});
    // A 10-byte frame is shorter than the header, so it is left unchanged.
    replaceTrailer(shortFrame, trailer);
    EXPECT_EQ(shortFrame.size(), 10u);

    Buffer empty;
    Buffer out;
    out.assign({1});
    // An empty frame clears out rather than leaving its old byte.
    extractTrailer(empty, out);
    EXPECT_EQ(out.size(), 0u);

    // Routing offset equal to the total length: an empty trailer that does not decode.
    Bytes bytes(WorkedFrame.begin(), WorkedFrame.begin() + 27);
    // Sets the total length to 27, so it matches the routing offset and the trailer is empty.
    bytes[3] = 27;
    Buffer noTrailer;
    noTrailer.assign(bytes);
    RoutingInfo routing;
    EXPECT_FALSE(readRouting(noTrailer, routing));

    Buffer header;
    writeFrameHeader(header, 1);
    EXPECT_EQ(header.bytes(), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The buffer already holds a header, so the protocol stays 1.
    writeFrameHeader(header, 6);  // not empty: left alone
    EXPECT_EQ(frameProtocol(header), 1u);
}

// A routing offset inside the 16-byte header would make the trailer overwrite the header (or be
// read out of it): such a frame is refused and left as it was, at every offset from 1 to 15.
TEST(Frame, RoutingOffsetInsideTheHeaderIsRefused) {
    Buffer trailer;
    trailer.assign({0x09, 0x00, 0x19, 0x00});
    // Offset 0 is skipped because it means "no trailer", as WithoutAddressesThereIsNoTrailer
    // shows.
    for (std::uint8_t offset = 1; offset < FrameHeaderSize; ++offset) {
        SCOPED_TRACE(int(offset));
        Bytes bytes = WorkedFrame;
        bytes[11] = offset;
        Buffer frame;
        frame.assign(bytes);
        Buffer out;
        extractTrailer(frame, out);
        EXPECT_EQ(out.size(), 0u);
        RoutingInfo routing;
        EXPECT_FALSE(readRouting(frame, routing));
        EXPECT_FALSE(replaceTrailer(frame, trailer));
        EXPECT_EQ(frame.bytes(), bytes);
        EXPECT_FALSE(rewriteRouting(frame, "/a", "/b"));
        EXPECT_EQ(frame.bytes(), bytes);
    }
}

}  // namespace
}  // namespace pcg
