/*
 * Gives each cloud-protocol message its field layout and chooses the body of each union message.
 * Every visitFields reports a struct's fields in order to a FieldVisitor, each with an index, an
 * optional name and flags such as Secret or Optional, plus a maximum for lists and byte arrays.
 * Each union's createBody passes a static table of type codes and body factories, together with
 * the current type, to pcg::createBodyFrom. The envelope's table holds only the top-level codes;
 * Registration, SignalCurrentStatus, Information, Command and Blob each choose again among their
 * own sub-codes.
 */
#include "protocol/cloud/CloudProtocol.h"

namespace CloudProtocol {

using pcg::BodyKind;
using pcg::makeBody;
using pcg::Optional;
using pcg::Secret;

// These caps go to the list and bytes visits below: at most 1000 panel definitions, at most 1000
// properties per information item, and at most 0x40000000 (2^30) bytes of blob data.
constexpr std::uint32_t MaxDefinitions = 1000;
constexpr std::uint32_t MaxProperties = 1000;
constexpr std::uint32_t MaxBlob = 0x40000000;

// Sub-codes such as RegistrationRequestType are not in this table; the nested union's own
// createBody chooses those. The table is a function-local static, so it is built on the first call
// and reused after that.
void ProtocolMessage::createBody(bool& ok) {
    static const BodyKind kinds[] = {
        {MessageAckType, makeBody<MessageAckStruct>},
        {HeartbeatType, makeBody<HeartbeatStruct>},
        {RegistrationType, makeBody<RegistrationStruct>},
        {PanelDefinitionsType, makeBody<PanelDefinitionsStruct>},
        {SignalType, makeBody<SignalStruct>},
        {SignalSetNormalType, makeBody<SignalSetNormalStruct>},
        {SignalClearType, makeBody<SignalClearStruct>},
        {SignalCurrentStatusType, makeBody<SignalCurrentStatusStruct>},
        {InformationType, makeBody<InformationStruct>},
        {CommandType, makeBody<CommandStruct>},
        {BlobType, makeBody<BlobStruct>},
    };
    pcg::createBodyFrom(kinds, type, *this, body, ok);
}

void ProtocolMessage::visitFields(FieldVisitor& v) {
    v.str({0, "clientId"}, clientId);
    v.u32({1, "id"}, id);
    v.u32({2, "number2"}, number2);
    // The 3 puts the type code and body after clientId, id and number2, which take indices 0 to 2.
    pcg::visitTypeAndBody(v, *this, 3);
}

void HeartbeatStruct::visitFields(FieldVisitor& v) {
    v.str({0, "computerName"}, computerName);
    v.str({1, "addresses"}, addresses);
    v.str({2, "hostText"}, hostText);
    v.str({3, "version"}, version);
    // f4 has no name, so the JSON form shows it as "f4". The struct initialises it to 1, so a JSON
    // object without that key leaves it at 1.
    v.u32({4}, f4);
}

void RegistrationRequestStruct::visitFields(FieldVisitor& v) {
    v.u32({0, "typeCode"}, typeCode);
    v.str({1, "displayName"}, displayName);
    v.str({2, "userName"}, userName);
    // Because this field is Secret, the JSON form prints "<hidden>" here unless secrets are asked
    // for.
    v.str({3, "password", Secret}, password);
}

void RegistrationResponseStruct::visitFields(FieldVisitor& v) {
    v.u32({0, "result"}, result);
    v.str({1, "clientId"}, clientId);
    v.str({2, "brokerHost"}, brokerHost);
}

void RegistrationStruct::createBody(bool& ok) {
    static const BodyKind kinds[] = {
        {RegistrationRequestType, makeBody<RegistrationRequestStruct>},
        {RegistrationResponseType, makeBody<RegistrationResponseStruct>},
    };
    pcg::createBodyFrom(kinds, type, *this, body, ok);
}

void RegistrationStruct::visitFields(FieldVisitor& v) {
    pcg::visitTypeAndBody(v, *this);
}

void PanelDefinitionsDataStruct::visitFields(FieldVisitor& v) {
    v.str({0, "definition"}, definition);
}

void PanelDefinitionsStruct::visitFields(FieldVisitor& v) {
    // ListOf wraps the vector only for this visit, and the list visit accepts at most
    // MaxDefinitions entries.
    pcg::ListOf list(definitions);
    v.list({0, "definitions"}, list, MaxDefinitions);
}

void SignalCurrentStatusStartStruct::visitFields(FieldVisitor& v) {
    v.u16({0, "code"}, code);
}

void SignalCurrentStatusStruct::createBody(bool& ok) {
    static const BodyKind kinds[] = {
        {SignalCurrentStatusRequestType, makeBody<SignalCurrentStatusRequestStruct>},
        {SignalCurrentStatusStartType, makeBody<SignalCurrentStatusStartStruct>},
        {SignalCurrentStatusEndType, makeBody<SignalCurrentStatusEndStruct>},
    };
    pcg::createBodyFrom(kinds, type, *this, body, ok);
}

void SignalCurrentStatusStruct::visitFields(FieldVisitor& v) {
    pcg::visitTypeAndBody(v, *this);
}

void InformationRequestStruct::visitFields(FieldVisitor& v) {
    v.u8({0, "code"}, code);
}

void InformationResponseDataStruct::visitFields(FieldVisitor& v) {
    v.str({0, "name"}, name);
    v.u32({1, "objectId"}, objectId);
    v.str({2, "text", Optional}, text);
    pcg::ListOf list(properties);
    // Each property is the server protocol's InformationAudioStruct, which has three unnamed
    // strings, so they appear in JSON as f0, f1 and f2.
    v.list({3, "properties"}, list, MaxProperties);
}

void InformationResponseStruct::visitFields(FieldVisitor& v) {
    pcg::ListOf list(items);
    // This uses the header's public cap (10000), not a cap local to this file.
    v.list({0, "items"}, list, MaxInformationItems);
}

void InformationStruct::createBody(bool& ok) {
    static const BodyKind kinds[] = {
        {InformationRequestType, makeBody<InformationRequestStruct>},
        {InformationResponseType, makeBody<InformationResponseStruct>},
    };
    pcg::createBodyFrom(kinds, type, *this, body, ok);
}

void InformationStruct::visitFields(FieldVisitor& v) {
    pcg::visitTypeAndBody(v, *this);
}

void CommandResponseStruct::visitFields(FieldVisitor& v) {
    v.u8({0, "result"}, result);
}

void CommandDisableStruct::visitFields(FieldVisitor& v) {
    v.u8({0, "value"}, value);
}

void CommandActivateStruct::visitFields(FieldVisitor& v) {
    v.u8({0, "value"}, value);
}

void CommandAckStruct::visitFields(FieldVisitor& v) {
    v.u32({0, "number"}, number);
    v.str({1, "text"}, text);
}

void CommandStruct::createBody(bool& ok) {
    static const BodyKind kinds[] = {
        {CommandResponseType, makeBody<CommandResponseStruct>},
        {CommandSilenceType, makeBody<CommandSilenceStruct>},
        {CommandResetType, makeBody<CommandResetStruct>},
        {CommandDrillType, makeBody<CommandDrillStruct>},
        {CommandDisableType, makeBody<CommandDisableStruct>},
        {CommandActivateType, makeBody<CommandActivateStruct>},
        {CommandAckType, makeBody<CommandAckStruct>},
        {CommandBroadcastInformationType, makeBody<CommandBroadcastInformation>},
    };
    pcg::createBodyFrom(kinds, type, *this, body, ok);
}

void CommandStruct::visitFields(FieldVisitor& v) {
    pcg::visitTypeAndBody(v, *this);
}

void BlobResponseStruct::visitFields(FieldVisitor& v) {
    v.u8({0, "result"}, result);
    // result is a u8 here but a u16 in the server protocol's BlobResponseStruct, so the two
    // protocols cannot share this struct.
    v.bytes({1, "data"}, data, MaxBlob);
}

void BlobStruct::createBody(bool& ok) {
    static const BodyKind kinds[] = {
        {BlobRequestType, makeBody<BlobRequestStruct>},
        {BlobResponseType, makeBody<BlobResponseStruct>},
    };
    pcg::createBodyFrom(kinds, type, *this, body, ok);
}

void BlobStruct::visitFields(FieldVisitor& v) {
    pcg::visitTypeAndBody(v, *this);
}

}  // namespace CloudProtocol
