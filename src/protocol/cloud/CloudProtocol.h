// The cloud protocol (protocol number 1): the messages exchanged with the cloud service. Same
// codec and frame as the server protocol; receivers read only the envelope. Signals and the
// property texts share their structs with the server protocol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/Frame.h"
#include "codec/Message.h"
#include "protocol/server/TelvarProtocol.h"

namespace CloudProtocol {

// TransmitBuffer and ReceiveBuffer below take this as their protocol-number template argument.
constexpr std::uint32_t ProtocolNumber = 1;
// Items one information response may carry; a longer list does not encode or decode.
constexpr std::uint32_t MaxInformationItems = 10000;

// The envelope and all nested unions draw their codes from this one numbering, so no sub-code
// repeats a top-level code. Each value appears in exactly one createBody table in
// CloudProtocol.cpp. Codes 1, 8, 19 and 20 are not used.
enum TypeCode : std::uint16_t {
    MessageAckType = 2,
    HeartbeatType = 3,
    RegistrationType = 4,
    RegistrationRequestType = 5,
    RegistrationResponseType = 6,
    PanelDefinitionsType = 7,
    SignalType = 9,
    SignalSetNormalType = 10,
    SignalClearType = 11,
    SignalCurrentStatusType = 12,
    SignalCurrentStatusRequestType = 13,
    SignalCurrentStatusStartType = 14,
    SignalCurrentStatusEndType = 15,
    InformationType = 16,
    InformationRequestType = 17,
    InformationResponseType = 18,
    CommandType = 21,
    CommandResponseType = 22,
    CommandSilenceType = 23,
    CommandResetType = 24,
    CommandDrillType = 25,
    CommandDisableType = 26,
    CommandActivateType = 27,
    CommandAckType = 28,
    CommandBroadcastInformationType = 29,
    BlobType = 30,
    BlobRequestType = 31,
    BlobResponseType = 32,
};

using pcg::FieldVisitor;
using pcg::Message;
using pcg::UnionMessage;

// Declares each struct's visitFields override. It is undefined at the end of this header so it
// does not leak into files that include it.
#define VL_FIELDS void visitFields(FieldVisitor& v) override

// The envelope. Unlike the server protocol the type code comes after three header fields.
class ProtocolMessage : public UnionMessage {
public:
    using UnionMessage::UnionMessage;
    // This is a mask, not a bit index: test it with number2 & ConfirmsDelivery.
    static constexpr std::uint32_t ConfirmsDelivery = 1;  // bit of number2
    std::string clientId;
    std::uint32_t id = 0;
    std::uint32_t number2 = 0;
    void createBody(bool& ok) override;
    VL_FIELDS;
};

using RoutingInfo = pcg::RoutingInfo;
using TransmitBuffer = pcg::TransmitBuffer<ProtocolMessage, RoutingInfo, ProtocolNumber>;
using ReceiveBuffer = pcg::ReceiveBuffer<ProtocolMessage, RoutingInfo, ProtocolNumber>;

using SignalStruct = TelvarProtocol::SignalStruct;
using SignalSetNormalStruct = TelvarProtocol::SignalSetNormalStruct;
using SignalClearStruct = TelvarProtocol::SignalClearStruct;
using InformationResponsePropertyDataStruct = TelvarProtocol::InformationAudioStruct;

// This struct has no fields; the envelope's type code alone carries the acknowledgement.
struct MessageAckStruct : Message {};

struct HeartbeatStruct : Message {
    std::string computerName;
    std::string addresses;  // IPv4 addresses joined with ", "
    std::string hostText;
    std::string version;  // four dotted numbers
    // Starts at 1, so a message built without setting f4, or read from JSON without an f4 key,
    // carries 1.
    std::uint32_t f4 = 1;
    VL_FIELDS;
};

struct RegistrationRequestStruct : Message {
    std::uint32_t typeCode = 0;
    std::string displayName;
    std::string userName;
    // visitFields marks this field Secret, so the JSON form hides it by default.
    std::string password;
    VL_FIELDS;
};

struct RegistrationResponseStruct : Message {
    std::uint32_t result = 0;  // 0 accepted, anything else: credentials refused
    std::string clientId;
    std::string brokerHost;
    VL_FIELDS;
};

// Its body is either a RegistrationRequestStruct or a RegistrationResponseStruct, and the type
// code decides which one.
class RegistrationStruct : public UnionMessage {
public:
    void createBody(bool& ok) override;
    VL_FIELDS;
};

struct PanelDefinitionsDataStruct : Message {
    std::string definition;
    VL_FIELDS;
};

struct PanelDefinitionsStruct : Message {
    // The list visit caps this at 1000 entries.
    std::vector<PanelDefinitionsDataStruct> definitions;
    VL_FIELDS;
};

struct SignalCurrentStatusRequestStruct : Message {};
struct SignalCurrentStatusStartStruct : Message {
    std::uint16_t code = 0;
    VL_FIELDS;
};
struct SignalCurrentStatusEndStruct : Message {};

// A union over request, start and end; of the three, only the start carries a field, a 16-bit
// code.
class SignalCurrentStatusStruct : public UnionMessage {
public:
    void createBody(bool& ok) override;
    VL_FIELDS;
};

struct InformationRequestStruct : Message {
    std::uint8_t code = 0;
    VL_FIELDS;
};

struct InformationResponseDataStruct : Message {
    std::string name;  // object path
    std::uint32_t objectId = 0;
    std::string text;  // display name
    // Each entry is the server protocol's InformationAudioStruct, which holds three unnamed
    // strings.
    std::vector<InformationResponsePropertyDataStruct> properties;
    VL_FIELDS;
};

struct InformationResponseStruct : Message {
    std::vector<InformationResponseDataStruct> items;
    VL_FIELDS;
};

class InformationStruct : public UnionMessage {
public:
    void createBody(bool& ok) override;
    VL_FIELDS;
};

struct CommandResponseStruct : Message {
    std::uint8_t result = 0;
    VL_FIELDS;
};
// These four commands declare no fields, so the sub-type code alone says which command is meant.
struct CommandSilenceStruct : Message {};
struct CommandResetStruct : Message {};
struct CommandDrillStruct : Message {};
struct CommandBroadcastInformation : Message {};
struct CommandDisableStruct : Message {
    std::uint8_t value = 0;
    VL_FIELDS;
};
struct CommandActivateStruct : Message {
    std::uint8_t value = 0;
    VL_FIELDS;
};
struct CommandAckStruct : Message {
    std::uint32_t number = 0;
    std::string text;
    VL_FIELDS;
};

// Chooses among the command sub-codes 22 to 29.
class CommandStruct : public UnionMessage {
public:
    void createBody(bool& ok) override;
    VL_FIELDS;
};

struct BlobRequestStruct : Message {};
struct BlobResponseStruct : Message {
    std::uint8_t result = 0;
    // result above is one byte, while the server protocol's blob response uses a 16-bit result.
    std::vector<std::uint8_t> data;
    VL_FIELDS;
};

class BlobStruct : public UnionMessage {
public:
    void createBody(bool& ok) override;
    VL_FIELDS;
};

#undef VL_FIELDS

}  // namespace CloudProtocol
