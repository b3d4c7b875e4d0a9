/*
 * Checks cloud messages encoded through TransmitBuffer and read back through ReceiveBuffer. An
 * empty client id is still written, and an empty text is left off the wire yet decodes as empty.
 * Both registration strings survive the round trip, and type codes without a body struct make
 * createBody fail.
 */
#include <gtest/gtest.h>

#include "protocol/cloud/CloudProtocol.h"

namespace CloudProtocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(CloudProtocol, EnvelopeWritesAnEmptyClientId) {
    TransmitBuffer t(MessageAckType, 5);
    t.setDestination("");
    ASSERT_TRUE(t.finish());
    const Bytes bytes = t.frame.bytes();
    // Cloud frames carry protocol number 1.
    EXPECT_EQ(pcg::frameProtocol(t.frame), 1u);
    // clientId "", id 5, number2 0, type 2, empty body
    EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.begin() + 25),
              (Bytes{0x09, 0x00, 0x13, 0x05, 0x23, 0x00, 0x31, 0x02, 0x4F}));
}

TEST(CloudProtocol, InformationResponseLeavesOutAnEmptyText) {
    TransmitBuffer t(InformationType, 1);
    auto* info = t.bodyAs<InformationStruct>();
    ASSERT_NE(info, nullptr);
    info->type = InformationResponseType;
    bool ok = true;
    // createBody chooses the body struct from the type just set, so type must be assigned first.
    info->createBody(ok);
    ASSERT_TRUE(ok);
    auto& item = info->bodyAs<InformationResponseStruct>()->items.emplace_back();
    item.name = "/p";
    item.objectId = 1;
    ASSERT_TRUE(t.finish());
    const Bytes bytes = t.frame.bytes();
    // ... body header, union type 18, body header, items[1], name "/p", objectId 1, properties[0]
    const Bytes tail = {0x4F, 0x01, 0x12, 0x1F, 0x0E, 0x0F, 0x01, 0x09,
                        0x02, 0x2F, 0x70, 0x13, 0x01, 0x3E, 0x0F, 0x00};
    // Only the end of the frame is compared.
    EXPECT_EQ(Bytes(bytes.end() - tail.size(), bytes.end()), tail);

    ReceiveBuffer r(t.frame);
    ASSERT_TRUE(r.ok);
    const auto& back = r.bodyAs<InformationStruct>()->bodyAs<InformationResponseStruct>()->items;
    ASSERT_EQ(back.size(), 1u);
    // A text absent from the bytes decodes as empty.
    EXPECT_EQ(back[0].text, "");
    EXPECT_TRUE(back[0].properties.empty());
}

TEST(CloudProtocol, RegistrationResponseDecodesBothStrings) {
    TransmitBuffer t(RegistrationType, 3);
    auto* registration = t.bodyAs<RegistrationStruct>();
    registration->type = RegistrationResponseType;
    bool ok = true;
    registration->createBody(ok);
    ASSERT_TRUE(ok);
    auto* response = registration->bodyAs<RegistrationResponseStruct>();
    response->clientId = "site-1";
    response->brokerHost = "broker.example";
    ASSERT_TRUE(t.finish());
    ReceiveBuffer r(t.frame);
    ASSERT_TRUE(r.ok);
    auto* back = r.bodyAs<RegistrationStruct>()->bodyAs<RegistrationResponseStruct>();
    ASSERT_NE(back, nullptr);
    // result was never set and decodes as zero.
    EXPECT_EQ(back->result, 0u);
    EXPECT_EQ(back->clientId, "site-1");
    EXPECT_EQ(back->brokerHost, "broker.example");
}

TEST(CloudProtocol, UnknownCodesFail) {
    // For each of these codes a bare message has no body struct, so ok turns false.
    for (int code : {0, 1, 5, 6, 8, 13, 19, 20, 22, 31, 33}) {
        ProtocolMessage m;
        m.type = static_cast<std::uint16_t>(code);
        bool ok = true;
        m.createBody(ok);
        EXPECT_FALSE(ok) << code;
    }
    CommandStruct c;
    // 30 is an envelope code in the cloud CodePaths but not a command body code.
    c.type = 30;
    bool ok = true;
    c.createBody(ok);
    EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace CloudProtocol
