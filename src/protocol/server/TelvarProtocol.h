// The server protocol (protocol number 6): the messages that servers of the product family
// exchange through their routers. Each struct declares its fields once in visitFields (see
// codec/Message.h); encoding, decoding and the JSON form all follow from that declaration.
//
// Structs are plain values, used by one thread at a time; a union struct owns its body.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/Frame.h"
#include "codec/Message.h"

namespace TelvarProtocol {

// Each incoming frame's header is checked against this number. A frame with another number, or
// with any type other than InitialType, is treated as ordinary traffic, and it is not routed until
// the peer has proved the access digest on the current connection.
constexpr std::uint32_t ProtocolNumber = 6;
// When an Initial frame fails to decode, the NotAccepted reply's id starts at this value before
// FrameTypeAndId reads the frame's own id into it. If the frame's id cannot be read, the reply
// goes out under this value.
constexpr std::uint32_t NoSequence = 0xFFFFFFFF;  // id of heartbeats and routing states

// Type codes: one numbering for the envelope and the union structs inside it.
enum TypeCode : std::uint16_t {
    // The numbering has gaps (for example 8, 18 to 20, 27, 31, 50 and 51). The envelope and the
    // union structs share one numbering, so a new type must take a code that no entry already
    // uses.
    InitialType = 2,
    FinalType = 3,
    ObjectListType = 4,
    ObjectListRequestType = 5,
    ObjectListErrorType = 6,
    ObjectListResponseType = 7,
    RequestInformationType = 9,
    InformationType = 10,
    InformationErrorType = 11,
    WriteSuccessType = 12,
    InformationNoneType = 13,
    ClientInformationType = 14,
    InformationPanelType = 15,
    InformationModuleType = 16,
    InformationPointType = 17,
    InformationZoneType = 21,
    InformationOstrelSensorType = 22,
    BACnetGlobalSettingsType = 23,
    BACnetDeviceSettingsType = 24,
    BACnetNotificationSettingsType = 25,
    BACnetObjectSettingsType = 26,
    InformationAudioType = 28,
    InformationTelvarServerType = 29,
    MultipleInformationResponseType = 30,
    SignalType = 32,
    SignalRequestType = 33,
    SignalResponseType = 34,
    SignalSetNormalType = 35,
    SignalClearType = 36,
    CommandType = 37,
    SimpleCommandType = 38,
    PointCommandType = 39,
    AckCommandType = 40,
    ZoneDisableCommandType = 41,
    BACnetCommandType = 42,
    AdminType = 43,
    CommandResponseType = 44,
    BlobRequestType = 45,
    BlobResponseType = 46,
    HeartbeatType = 47,
    RoutingStateType = 48,
    ServerConfigurationType = 49,
    ServerConfigurationRequestType = 52,
    ServerConfigurationResponseType = 53,
    AudioServerConfigurationType = 54,
    AudioServerConfigurationRequestType = 56,
    AudioServerConfigurationResponseType = 57,
    VersionRequestType = 58,
    VersionResponseType = 59,
    MaintenanceRequestType = 60,
    MaintenanceResponseType = 61,
    DatabaseImportCommandType = 62,
};

using pcg::FieldVisitor;
using pcg::Message;
using pcg::Time;
using pcg::UnionMessage;

// Each struct that uses this macro only declares its visitFields override, which lists its fields
// in wire order. The macro is undefined after the last struct, so the short name does not leak
// into files that include this header.
#define VL_FIELDS void visitFields(FieldVisitor& v) override

// ---- Envelope and trailer

class ProtocolMessage : public UnionMessage {
public:
    using UnionMessage::UnionMessage;
    std::uint32_t id = 0;
    void createBody(bool& ok) override;
    VL_FIELDS;
};

using RoutingInfo = pcg::RoutingInfo;
using TransmitBuffer = pcg::TransmitBuffer<ProtocolMessage, RoutingInfo, ProtocolNumber>;
using ReceiveBuffer = pcg::ReceiveBuffer<ProtocolMessage, RoutingInfo, ProtocolNumber>;

// ---- Link handshake and supervision

struct InitialStruct : Message {
    std::string name;
    // This is copied into the route's type code on a good handshake. If either this code or the
    // local route's code is a server type code, no password-mismatch signal is raised for the
    // route.
    std::uint32_t typeCode = 0;
    // This becomes the route's label. If both the label and the path are empty, the route's
    // display name falls back to an IP address text.
    std::string displayName;
    // A digest of any other length, or one the router server does not match, leaves the frame
    // unrouted and the link unauthenticated. The handshake deadline (10 s) then records the
    // password trouble, drops the connection and blocks further attempts for the rest of the
    // connection window.
    std::vector<std::uint8_t> accessDigest;  // 32 bytes
    std::uint8_t flags = 0;                  // bit 0: raise no communication-state signals
    VL_FIELDS;
};

// This message has no fields. Before sending it, a route discards every frame still queued for
// transmission, so nothing queued earlier follows it onto the link.
struct FinalStruct : Message {};

// A connected route sends one of these each time its heartbeat stopwatch expires. Bytes received
// from the peer restart the peer's receive stopwatch; when that stopwatch expires, the route opens
// a new connection window.
struct HeartbeatStruct : Message {
    Time sentAt;
    VL_FIELDS;
};

struct RoutingStateStruct : Message {
    // No state uses the value 1. A peer's Initial that cannot be decoded is answered with
    // NotAccepted, addressed with an empty name and the local router's name.
    enum State : std::uint16_t {
        NoSuchRoute = 0,
        NotConnected = 2,
        NotAccepted = 3,
        NotSupported = 4,
        RouteDown = 5,
        RouteUp = 6,
    };
    std::uint16_t state = 0;
    std::string text;
    VL_FIELDS;
};

// ---- Signals

struct SignalStruct : Message {
    std::uint32_t routeNumber = 0;
    std::string sourceName;
    std::uint32_t code = 0;
    std::string detail;
    std::string text;
    Time time;
    std::uint8_t active = 0;
    std::uint8_t flag = 0;
    VL_FIELDS;
};

struct SignalRequestStruct : Message {
    std::uint16_t code = 0;
    VL_FIELDS;
};

struct SignalResponseStruct : Message {
    std::uint16_t state = 0;
    std::uint16_t fromPanel = 0;
    VL_FIELDS;
};

struct SignalSetNormalStruct : Message {
    std::uint16_t code = 0;
    VL_FIELDS;
};

struct SignalClearStruct : Message {
    // Any other scope value leaves the clearing to number and text.
    std::uint16_t scope = 0;  // 1: every signal of the sending route
    std::uint32_t number = 0;
    std::string text;
    VL_FIELDS;
};

// ---- Commands

struct SimpleCommandStruct : Message {
    enum Command : std::uint16_t { Refresh = 0, Silence = 1, Reset = 2, Drill = 3 };
    std::uint16_t command = 0;
    VL_FIELDS;
};

struct PointCommandStruct : Message {
    enum Action : std::uint16_t { EnableDisable = 0, Activate = 1 };
    std::uint16_t action = 0;
    std::uint8_t value = 0;
    VL_FIELDS;
};

struct AckCommandStruct : Message {
    std::uint32_t number = 0;
    Time time;  // omitted on the wire when seconds = 0
    std::string text;
    VL_FIELDS;
};

struct ZoneDisableCommandStruct : Message {
    std::uint8_t disable = 0;
    std::uint32_t zone = 0;
    std::uint8_t input = 0;
    std::uint8_t output = 0;
    VL_FIELDS;
};

struct BACnetCommandStruct : Message {
    std::uint16_t command = 0;
    VL_FIELDS;
};

struct AdminStruct : Message {
    // Other command values are not described here.
    std::uint16_t command = 0;  // 0: adopt the peer keys seen since start-up
    VL_FIELDS;
};

class CommandStruct : public UnionMessage {
public:
    void createBody(bool& ok) override;
    VL_FIELDS;
};

struct CommandResponseStruct : Message {
    static constexpr std::uint16_t Executed = 0;
    // Refused by the panel, or not put to it: it holds a text the panel protocol cannot carry.
    static constexpr std::uint16_t Refused = 1;
    static constexpr std::uint16_t NoAnswer = 4;  // the panel did not answer within 10 s
    std::uint16_t result = Executed;
    VL_FIELDS;
};

// ---- Data transfer and administration

struct BlobRequestStruct : Message {};

struct BlobResponseStruct : Message {
    std::uint16_t result = 0;
    std::vector<std::uint8_t> data;
    VL_FIELDS;
};

struct VersionRequestStruct : Message {};

struct VersionResponseStruct : Message {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::string serial;
    std::string databaseVersion;
    VL_FIELDS;
};

struct MaintenanceRequestStruct : Message {
    std::uint16_t command = 0;  // 0: forget the route named by target
    std::string target;
    std::vector<std::uint8_t> digest;  // 32 bytes
    VL_FIELDS;
};

struct MaintenanceResponseStruct : Message {
    std::uint16_t result = 0;  // 0 done, 1 not supported
    VL_FIELDS;
};

struct DatabaseImportCommandStruct : Message {
    std::string path;
    VL_FIELDS;
};

// ---- Server configuration

struct AddressingStruct : Message {
    // The server's own addressing defaults to 32001, one above the default port of each route in
    // the routing list.
    static constexpr std::uint32_t DefaultPort = 32001;
    std::string address;
    std::string subnetMask;
    std::string gateway;
    std::uint32_t port = DefaultPort;
    std::string dns1;
    std::string dns2;
    std::string reserved;
    std::string deviceName;
    std::string uriPrefix;
    VL_FIELDS;
};

struct RoutingListStruct : Message {
    // Each route in the routing list starts from this port unless its own entry sets another.
    static constexpr std::uint32_t DefaultPort = 32000;
    std::uint32_t routeType = 0;
    std::string userName;
    std::string password;
    std::string host;
    std::uint32_t port = DefaultPort;
    std::string uriPrefix;
    std::uint8_t noOffline = 0;
    VL_FIELDS;
};

struct ServerConfigurationStruct : Message {
    std::uint32_t number = 0;
    std::string identifier;
    // Both server and audio server configurations embed this struct by value, so changing
    // AddressingStruct's fields changes both messages.
    AddressingStruct addressing;
    std::vector<RoutingListStruct> routes;
    std::string userName;
    std::string password;
    VL_FIELDS;
};

struct ServerConfigurationRequestStruct : Message {
    std::uint16_t code = 0;
    VL_FIELDS;
};

struct ServerConfigurationResponseStruct : Message {
    std::uint16_t code = 0;
    VL_FIELDS;
};

// Three unnamed texts; also the layout of SIP connections and of cloud property data.
struct InformationAudioStruct : Message {
    std::string f0;
    std::string f1;
    std::string f2;
    VL_FIELDS;
};
using SIPConnectionsStruct = InformationAudioStruct;

struct AudioServerConfigurationStruct : Message {
    std::string name;
    AddressingStruct addressing;
    std::vector<InformationAudioStruct> channels;
    VL_FIELDS;
};

struct AudioServerConfigurationRequestStruct : Message {
    std::uint16_t code = 0;
    VL_FIELDS;
};

struct AudioServerConfigurationResponseStruct : Message {
    std::uint16_t code = 0;
    VL_FIELDS;
};

// ---- Information family

struct RequestInformationStruct : Message {
    std::uint16_t code = 0;  // 1: the whole subtree as MultipleInformationResponseStruct
    VL_FIELDS;
};

struct PropertyDataItemStruct : Message {
    std::string name;
    std::string value;
    std::int32_t number = 0;
    std::uint8_t flag = 0;
    VL_FIELDS;
};

class InformationStruct : public UnionMessage {
public:
    std::uint32_t objectId = 0;
    std::string name;
    // Each item is a full message with its own name, value, signed number and flag, and keeps its
    // place in the list.
    std::vector<PropertyDataItemStruct> properties;
    void createBody(bool& ok) override;
    VL_FIELDS;
};

struct InformationErrorStruct : Message {
    std::uint16_t error = 0;
    VL_FIELDS;
};

struct WriteSuccessStruct : Message {};
struct InformationNoneStruct : Message {};

struct ClientInformationStruct : Message {
    std::string f0;
    std::uint32_t f1 = 0;
    std::string f2;
    std::string f3;
    std::string f4;
    std::vector<std::uint32_t> f5;
    VL_FIELDS;
};

struct InformationPanelStruct : Message {
    std::string address;  // dotted IPv4
    std::uint32_t port = 0;
    std::string userCode;
    std::string versionId;
    std::string databaseVersion;
    VL_FIELDS;
};

struct InformationModuleStruct : Message {
    std::uint8_t moduleType = 0;
    std::uint32_t moduleValue = 0;
    VL_FIELDS;
};

struct InformationPointPhotoStruct : Message {
    std::array<std::string, 8> texts;
    VL_FIELDS;
};

struct InformationPointHeatStruct : Message {
    std::array<std::string, 6> texts;
    VL_FIELDS;
};

struct InformationPointCOStruct : Message {
    std::array<std::string, 9> texts;
    VL_FIELDS;
};

struct InformationPointStruct : Message {
    std::uint8_t loop = 0;
    std::uint8_t address = 0;
    std::uint8_t kind = 0;
    std::vector<std::uint32_t> values;
    std::string text1;
    std::string text2;
    std::string text3;
    InformationPointPhotoStruct photo;
    InformationPointHeatStruct heat;
    InformationPointCOStruct co;
    VL_FIELDS;
};

struct InformationZoneStruct : Message {
    std::string f0;
    std::string f1;
    std::uint8_t f2 = 0;
    std::uint8_t f3 = 0;
    // Array index i holds wire field i + 4, so texts[0] is field 4 and texts[22] is field 26,
    // which gives 23 entries.
    std::array<std::string, 23> texts;  // fields 4..26
    VL_FIELDS;
};

struct InformationOstrelSensorStruct : Message {
    // Here the array index equals the field number, so texts[15] is field 15 and f16 follows it.
    std::array<std::string, 16> texts;  // fields 0..15
    std::uint8_t f16 = 0;
    VL_FIELDS;
};

struct BACnetGlobalSettingsStruct : Message {
    // Both fields default to -1 rather than 0, so an unset value stays distinct from a zero sent
    // on purpose.
    std::int32_t f0 = -1;
    std::int32_t f1 = -1;
    std::uint32_t f2 = 0;
    std::string f3;
    // numbers[i] is wire field i + 4, so numbers[5] is field 9. All six entries are
    // value-initialised to zero.
    std::array<std::uint32_t, 6> numbers{};  // fields 4..9
    VL_FIELDS;
};

struct BACnetDeviceSettingsStruct : Message {
    std::string f0;
    std::uint32_t f1 = 0;
    std::uint32_t f2 = 0;
    std::string f3;
    // numbers[i] is field 4 + i, so fields 6 and 7 default to 10000 while fields 4 and 5 start at
    // zero.
    std::array<std::uint32_t, 4> numbers{0, 0, 10000, 10000};  // fields 4..7
    // flags[i] is field 8 + i, so fields 8 and 9 default to 1 and fields 10 and 11 to 0.
    std::array<std::uint8_t, 4> flags{1, 1, 0, 0};             // fields 8..11
    VL_FIELDS;
};

struct BACnetNotificationSettingsStruct : Message {
    std::string f0;
    std::uint32_t f1 = 0;
    std::uint32_t f2 = 0;
    std::string f3;
    std::uint32_t f4 = 0;
    std::uint8_t f5 = 0;
    std::int32_t f6 = 3600000;
    std::uint8_t f7 = 0;
    std::uint8_t f8 = 1;
    std::uint32_t f9 = 0;
    std::uint32_t f10 = 0;
    std::uint32_t f11 = 0;
    std::uint8_t f12 = 0;
    std::uint32_t f13 = 1;
    std::uint8_t f14 = 0;
    VL_FIELDS;
};

struct BACnetObjectSettingsStruct : Message {
    std::string f0;
    std::uint32_t f1 = 0;
    std::uint32_t f2 = 0;
    std::string f3;
    std::uint32_t f4 = 0;
    VL_FIELDS;
};

struct InformationTelvarServerStruct : Message {
    std::string computerName;
    std::string addresses;  // IPv4 addresses joined with ", "
    std::string hostText;
    std::string version;  // four dotted numbers
    VL_FIELDS;
};

struct InformationListResponseStruct : Message {
    // Each item is a union struct that owns its body, so copying the vector copies every body
    // along with its objectId, name and properties.
    std::vector<InformationStruct> items;
    VL_FIELDS;
};

struct ObjectListEntryStruct : Message {
    std::uint32_t objectId = 0;
    std::string name;
    std::string text;
    VL_FIELDS;
};

struct ObjectListRequestStruct : Message {};

struct ObjectListErrorStruct : Message {
    std::uint16_t error = 0;
    VL_FIELDS;
};

struct ObjectListResponseStruct : Message {
    std::vector<ObjectListEntryStruct> entries;
    VL_FIELDS;
};

class ObjectListStruct : public UnionMessage {
public:
    void createBody(bool& ok) override;
    VL_FIELDS;
};

// This is the reply to a RequestInformationStruct with code 1: one message carries both the object
// list and the information of the whole subtree.
struct MultipleInformationResponseStruct : Message {
    std::uint16_t code = 0;
    ObjectListResponseStruct objects;
    InformationListResponseStruct information;
    VL_FIELDS;
};

#undef VL_FIELDS

}  // namespace TelvarProtocol
