/*
 * Gives the server protocol's messages their wire and JSON layout. Each visitFields reports a
 * struct's fields in order to a FieldVisitor with an index, an optional name and Secret or
 * Optional flags; it also passes a maximum for lists and arrays, and a default for some optional
 * fields. Union types choose their body in createBody by passing a static table of type codes and
 * factories to pcg::createBodyFrom. ProtocolMessage and InformationStruct visit their type and
 * body directly, while the other unions go through visitTypeAndBody. SignalStruct,
 * SignalSetNormalStruct, SignalClearStruct and InformationAudioStruct also serve the cloud
 * protocol.
 */
#include "protocol/server/TelvarProtocol.h"

namespace TelvarProtocol {

using pcg::BodyKind;
using pcg::makeBody;
using pcg::Optional;
using pcg::Secret;

// Array maxima of the decoders.
constexpr std::uint32_t DigestSize = 32;
// MaxBlob caps blob data at 2^30 bytes. The other maxima cap element counts, for example 1024
// routes per server configuration and 64 client numbers.
constexpr std::uint32_t MaxBlob = 0x40000000;
constexpr std::uint32_t MaxRoutes = 1024;
constexpr std::uint32_t MaxChannels = 500;
constexpr std::uint32_t MaxProperties = 1000;
constexpr std::uint32_t MaxClientNumbers = 64;
constexpr std::uint32_t MaxPointValues = 65536;
constexpr std::uint32_t MaxListEntries = 100000;

// Lists every top-level code of this protocol. The command, information and object-list sub-codes
// are chosen in CommandStruct, InformationStruct and ObjectListStruct.
void ProtocolMessage::createBody(bool& ok) {
    static const BodyKind kinds[] = {
        {InitialType, makeBody<InitialStruct>},
        {FinalType, makeBody<FinalStruct>},
        {ObjectListType, makeBody<ObjectListStruct>},
        {RequestInformationType, makeBody<RequestInformationStruct>},
        {InformationType, makeBody<InformationStruct>},
        {MultipleInformationResponseType, makeBody<MultipleInformationResponseStruct>},
        {SignalType, makeBody<SignalStruct>},
        {SignalRequestType, makeBody<SignalRequestStruct>},
        {SignalResponseType, makeBody<SignalResponseStruct>},
        {SignalSetNormalType, makeBody<SignalSetNormalStruct>},
        {SignalClearType, makeBody<SignalClearStruct>},
        {CommandType, makeBody<CommandStruct>},
        {CommandResponseType, makeBody<CommandResponseStruct>},
        {BlobRequestType, makeBody<BlobRequestStruct>},
        {BlobResponseType, makeBody<BlobResponseStruct>},
        {HeartbeatType, makeBody<HeartbeatStruct>},
        {RoutingStateType, makeBody<RoutingStateStruct>},
        {ServerConfigurationType, makeBody<ServerConfigurationStruct>},
        {ServerConfigurationRequestType, makeBody<ServerConfigurationRequestStruct>},
        {ServerConfigurationResponseType, makeBody<ServerConfigurationResponseStruct>},
        {AudioServerConfigurationType, makeBody<AudioServerConfigurationStruct>},
        {AudioServerConfigurationRequestType, makeBody<AudioServerConfigurationRequestStruct>},
        {AudioServerConfigurationResponseType, makeBody<AudioServerConfigurationResponseStruct>},
        {VersionRequestType, makeBody<VersionRequestStruct>},
        {VersionResponseType, makeBody<VersionResponseStruct>},
        {MaintenanceRequestType, makeBody<MaintenanceRequestStruct>},
        {MaintenanceResponseType, makeBody<MaintenanceResponseStruct>},
        {DatabaseImportCommandType, makeBody<DatabaseImportCommandStruct>},
    };
    pcg::createBodyFrom(kinds, type, *this, body, ok);
}

void ProtocolMessage::visitFields(FieldVisitor& v) {
    // In the cloud envelope, header fields come before the type code; here the type comes first
    // and the body is visited explicitly at index 2. type is visited before body, and createBody
    // reads type to choose the body.
    v.u16({0, "type"}, type);
    v.u32({1, "id"}, id);
    v.body({2, "body"}, *this, body);
}

void InitialStruct::visitFields(FieldVisitor& v) {
    v.str({0, "name"}, name);
    v.u32({1, "typeCode"}, typeCode);
    v.str({2, "displayName"}, displayName);
    // This field is Secret and capped at DigestSize (32) bytes, so JSON prints "<hidden>" unless
    // secrets are requested.
    v.bytes({3, "accessDigest", Secret}, accessDigest, DigestSize);
    v.u8({4, "flags"}, flags);
}

void HeartbeatStruct::visitFields(FieldVisitor& v) {
    // In JSON, a time appears as [seconds, second word].
    v.time({0, "sentAt"}, sentAt);
}

void RoutingStateStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "state"}, state);
    v.str({1, "text", Optional}, text);
}

// The cloud protocol also uses this struct, as well as SignalSetNormalStruct and
// SignalClearStruct. Changing their fields therefore changes both protocols' wire forms.
void SignalStruct::visitFields(FieldVisitor& v) {
    v.u32({0, "routeNumber"}, routeNumber);
    v.str({1, "sourceName"}, sourceName);
    v.u32({2, "code"}, code);
    v.str({3, "detail"}, detail);
    v.str({4, "text"}, text);
    v.time({5, "time"}, time);
    v.u8({6, "active"}, active);
    v.u8({7, "flag"}, flag);
}

void SignalRequestStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "code"}, code);
}

void SignalResponseStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "state"}, state);
    v.u16({1, "fromPanel"}, fromPanel);
}

void SignalSetNormalStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "code"}, code);
}

void SignalClearStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "scope"}, scope);
    v.u32({1, "number"}, number);
    v.str({2, "text"}, text);
}

void SimpleCommandStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "command"}, command);
}

void PointCommandStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "action"}, action);
    v.u8({1, "value"}, value);
}

void AckCommandStruct::visitFields(FieldVisitor& v) {
    v.u32({0, "number"}, number);
    v.time({1, "time", Optional}, time);
    v.str({2, "text"}, text);
}

void ZoneDisableCommandStruct::visitFields(FieldVisitor& v) {
    v.u8({0, "disable"}, disable);
    v.u32({1, "zone"}, zone);
    v.u8({2, "input"}, input);
    v.u8({3, "output"}, output);
}

void BACnetCommandStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "command"}, command);
}

void AdminStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "command"}, command);
}

// The six command sub-codes; ProtocolMessage itself only knows CommandType.
void CommandStruct::createBody(bool& ok) {
    static const BodyKind kinds[] = {
        {SimpleCommandType, makeBody<SimpleCommandStruct>},
        {PointCommandType, makeBody<PointCommandStruct>},
        {AckCommandType, makeBody<AckCommandStruct>},
        {ZoneDisableCommandType, makeBody<ZoneDisableCommandStruct>},
        {BACnetCommandType, makeBody<BACnetCommandStruct>},
        {AdminType, makeBody<AdminStruct>},
    };
    pcg::createBodyFrom(kinds, type, *this, body, ok);
}

void CommandStruct::visitFields(FieldVisitor& v) {
    pcg::visitTypeAndBody(v, *this);
}

void CommandResponseStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "result"}, result);
}

void BlobResponseStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "result"}, result);
    v.bytes({1, "data"}, data, MaxBlob);
}

void VersionResponseStruct::visitFields(FieldVisitor& v) {
    v.u32({0, "major"}, major);
    v.u32({1, "minor"}, minor);
    v.u32({2, "build", Optional}, build);
    v.str({3, "serial"}, serial);
    v.str({4, "databaseVersion"}, databaseVersion);
}

void MaintenanceRequestStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "command"}, command);
    v.str({1, "target", Optional}, target);
    // Like InitialStruct's accessDigest, this field is Secret and holds at most DigestSize bytes.
    v.bytes({2, "digest", Secret}, digest, DigestSize);
}

void MaintenanceResponseStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "result"}, result);
}

void DatabaseImportCommandStruct::visitFields(FieldVisitor& v) {
    v.str({0, "path"}, path);
}

void AddressingStruct::visitFields(FieldVisitor& v) {
    v.str({0, "address", Optional}, address);
    // Every field here is Optional. The indices jump from 0 to 101 through 108.
    v.str({101, "subnetMask", Optional}, subnetMask);
    v.str({102, "gateway", Optional}, gateway);
    // DefaultPort is passed as this optional field's default; RoutingListStruct's port uses the
    // same default.
    v.u32({103, "port", Optional}, port, DefaultPort);
    v.str({104, "dns1", Optional}, dns1);
    v.str({105, "dns2", Optional}, dns2);
    v.str({106, "reserved", Optional}, reserved);
    v.str({107, "deviceName", Optional}, deviceName);
    v.str({108, "uriPrefix", Optional}, uriPrefix);
}

void RoutingListStruct::visitFields(FieldVisitor& v) {
    v.u32({0, "routeType"}, routeType);
    v.str({1, "userName", Optional}, userName);
    // Flags combine with |, so this password is both optional and hidden in JSON.
    v.str({2, "password", Optional | Secret}, password);
    v.str({3, "host", Optional}, host);
    v.u32({4, "port", Optional}, port, DefaultPort);
    // uriPrefix is the only string in this struct without Optional.
    v.str({5, "uriPrefix"}, uriPrefix);
    v.u8({6, "noOffline"}, noOffline);
}

void ServerConfigurationStruct::visitFields(FieldVisitor& v) {
    v.u32({0, "number"}, number);
    v.str({1, "identifier"}, identifier);
    // addressing is visited as a nested message, and routes holds at most MaxRoutes (1024)
    // entries.
    v.nested({2, "addressing"}, addressing);
    pcg::ListOf list(routes);
    v.list({3, "routes"}, list, MaxRoutes);
    v.str({4, "userName", Optional}, userName);
    v.str({5, "password", Optional | Secret}, password);
}

void ServerConfigurationRequestStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "code"}, code);
}

void ServerConfigurationResponseStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "code"}, code);
}

void InformationAudioStruct::visitFields(FieldVisitor& v) {
    // These strings have no names, so JSON shows them as f0, f1 and f2. The cloud protocol reuses
    // this struct for its information properties.
    v.str({0}, f0);
    v.str({1}, f1);
    v.str({2}, f2);
}

void AudioServerConfigurationStruct::visitFields(FieldVisitor& v) {
    v.str({0, "name"}, name);
    v.nested({1, "addressing"}, addressing);
    pcg::ListOf list(channels);
    // At most MaxChannels (500) channels.
    v.list({2, "channels"}, list, MaxChannels);
}

void AudioServerConfigurationRequestStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "code"}, code);
}

void AudioServerConfigurationResponseStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "code"}, code);
}

void RequestInformationStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "code"}, code);
}

void PropertyDataItemStruct::visitFields(FieldVisitor& v) {
    v.str({0, "name"}, name);
    v.str({1, "value"}, value);
    // number is the item's only signed field.
    v.i32({2, "number"}, number);
    v.u8({3, "flag"}, flag);
}

// Fifteen information sub-codes. The chosen body sits between name and the properties list in
// InformationStruct::visitFields.
void InformationStruct::createBody(bool& ok) {
    static const BodyKind kinds[] = {
        {InformationErrorType, makeBody<InformationErrorStruct>},
        {WriteSuccessType, makeBody<WriteSuccessStruct>},
        {InformationNoneType, makeBody<InformationNoneStruct>},
        {ClientInformationType, makeBody<ClientInformationStruct>},
        {InformationPanelType, makeBody<InformationPanelStruct>},
        {InformationModuleType, makeBody<InformationModuleStruct>},
        {InformationPointType, makeBody<InformationPointStruct>},
        {InformationZoneType, makeBody<InformationZoneStruct>},
        {InformationOstrelSensorType, makeBody<InformationOstrelSensorStruct>},
        {BACnetGlobalSettingsType, makeBody<BACnetGlobalSettingsStruct>},
        {BACnetDeviceSettingsType, makeBody<BACnetDeviceSettingsStruct>},
        {BACnetNotificationSettingsType, makeBody<BACnetNotificationSettingsStruct>},
        {BACnetObjectSettingsType, makeBody<BACnetObjectSettingsStruct>},
        {InformationAudioType, makeBody<InformationAudioStruct>},
        {InformationTelvarServerType, makeBody<InformationTelvarServerStruct>},
    };
    pcg::createBodyFrom(kinds, type, *this, body, ok);
}

void InformationStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "type"}, type);
    v.u32({1, "objectId"}, objectId);
    v.str({2, "name", Optional}, name);
    v.body({3, "body"}, *this, body);
    pcg::ListOf list(properties);
    // properties takes index 16 while body takes 3, so the indices skip. The list holds up to
    // MaxProperties (1000) entries whichever body was chosen.
    v.list({16, "properties"}, list, MaxProperties);
}

void InformationErrorStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "error"}, error);
}

void ClientInformationStruct::visitFields(FieldVisitor& v) {
    v.str({0}, f0);
    v.u32({1}, f1);
    v.str({2}, f2);
    v.str({3}, f3);
    v.str({4}, f4);
    // A u32 array of at most MaxClientNumbers (64) values.
    v.u32s({5}, f5, MaxClientNumbers);
}

void InformationPanelStruct::visitFields(FieldVisitor& v) {
    // These members have C++ names but no JSON names, so JSON shows them as f0 to f4. userCode, at
    // index 2, is Secret and prints as "<hidden>".
    v.str({0}, address);
    v.u32({1}, port);
    v.str({2, nullptr, Secret}, userCode);
    v.str({3}, versionId);
    v.str({4}, databaseVersion);
}

void InformationModuleStruct::visitFields(FieldVisitor& v) {
    v.u8({0, "moduleType"}, moduleType);
    v.u32({1, "moduleValue"}, moduleValue);
}

void InformationPointPhotoStruct::visitFields(FieldVisitor& v) {
    // The run of texts starts at index 0.
    pcg::strRun(v, 0, texts);
}

void InformationPointHeatStruct::visitFields(FieldVisitor& v) {
    pcg::strRun(v, 0, texts);
}

void InformationPointCOStruct::visitFields(FieldVisitor& v) {
    pcg::strRun(v, 0, texts);
}

void InformationPointStruct::visitFields(FieldVisitor& v) {
    v.u8({0, "loop"}, loop);
    v.u8({1, "address"}, address);
    v.u8({2, "kind"}, kind);
    v.u32s({3, "values"}, values, MaxPointValues);
    v.str({4, "text1"}, text1);
    v.str({5, "text2"}, text2);
    v.str({6, "text3"}, text3);
    // values holds up to MaxPointValues (65536) u32s. The nested records at indices 7 to 9 have no
    // names, so they appear in JSON as f7, f8 and f9.
    v.nested({7}, photo);
    v.nested({8}, heat);
    v.nested({9}, co);
}

void InformationZoneStruct::visitFields(FieldVisitor& v) {
    v.str({0}, f0);
    v.str({1}, f1);
    v.u8({2}, f2);
    v.u8({3}, f3);
    // The run of texts starts at index 4, after the four unnamed scalars.
    pcg::strRun(v, 4, texts);
}

void InformationOstrelSensorStruct::visitFields(FieldVisitor& v) {
    pcg::strRun(v, 0, texts);
    // f16 comes after a text run that starts at index 0.
    v.u8({16}, f16);
}

void BACnetGlobalSettingsStruct::visitFields(FieldVisitor& v) {
    // Both optional i32 fields take -1 as their default.
    v.i32({0, nullptr, Optional}, f0, -1);
    v.i32({1, nullptr, Optional}, f1, -1);
    v.u32({2}, f2);
    v.str({3}, f3);
    pcg::u32Run(v, 4, numbers);
}

void BACnetDeviceSettingsStruct::visitFields(FieldVisitor& v) {
    v.str({0}, f0);
    v.u32({1}, f1);
    v.u32({2}, f2);
    v.str({3}, f3);
    pcg::u32Run(v, 4, numbers);
    // numbers starts at index 4 and flags at index 8.
    pcg::u8Run(v, 8, flags);
}

void BACnetNotificationSettingsStruct::visitFields(FieldVisitor& v) {
    v.str({0}, f0);
    v.u32({1}, f1);
    v.u32({2}, f2);
    v.str({3}, f3);
    v.u32({4}, f4);
    v.u8({5}, f5);
    // Optional fields pass their default as the last argument: 3600000 here, and 1 for f8 and f13.
    v.i32({6, nullptr, Optional}, f6, 3600000);
    v.u8({7}, f7);
    v.u8({8, nullptr, Optional}, f8, 1);
    v.u32({9}, f9);
    v.u32({10}, f10);
    v.u32({11}, f11);
    v.u8({12}, f12);
    v.u32({13, nullptr, Optional}, f13, 1);
    v.u8({14}, f14);
}

void BACnetObjectSettingsStruct::visitFields(FieldVisitor& v) {
    v.str({0}, f0);
    v.u32({1}, f1);
    v.u32({2}, f2);
    v.str({3}, f3);
    v.u32({4}, f4);
}

void InformationTelvarServerStruct::visitFields(FieldVisitor& v) {
    // The same four strings as the cloud protocol's HeartbeatStruct, without that struct's fifth
    // field f4.
    v.str({0, "computerName"}, computerName);
    v.str({1, "addresses"}, addresses);
    v.str({2, "hostText"}, hostText);
    v.str({3, "version"}, version);
}

void InformationListResponseStruct::visitFields(FieldVisitor& v) {
    pcg::ListOf list(items);
    // Capped at MaxListEntries (100000) entries, the same cap as the object-list entries.
    v.list({0, "items"}, list, MaxListEntries);
}

void ObjectListEntryStruct::visitFields(FieldVisitor& v) {
    v.u32({0, "objectId"}, objectId);
    v.str({1, "name"}, name);
    v.str({2, "text"}, text);
}

void ObjectListErrorStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "error"}, error);
}

void ObjectListResponseStruct::visitFields(FieldVisitor& v) {
    pcg::ListOf list(entries);
    v.list({0, "entries"}, list, MaxListEntries);
}

// ProtocolMessage lists only ObjectListType; the object-list sub-codes are chosen here.
void ObjectListStruct::createBody(bool& ok) {
    static const BodyKind kinds[] = {
        {ObjectListRequestType, makeBody<ObjectListRequestStruct>},
        {ObjectListErrorType, makeBody<ObjectListErrorStruct>},
        {ObjectListResponseType, makeBody<ObjectListResponseStruct>},
    };
    pcg::createBodyFrom(kinds, type, *this, body, ok);
}

void ObjectListStruct::visitFields(FieldVisitor& v) {
    pcg::visitTypeAndBody(v, *this);
}

void MultipleInformationResponseStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "code"}, code);
    v.nested({1, "objects"}, objects);
    v.nested({2, "information"}, information);
}

}  // namespace TelvarProtocol
