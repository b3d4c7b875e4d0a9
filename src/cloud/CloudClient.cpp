/*
 * Gives the cloud link a typed interface: frames arriving from the connector are decoded and
 * routed by type and sub-type to handler slots, and each outgoing message kind is built into a
 * transmit frame and handed to the connector. Every Send* method goes through the one Send
 * template, which refuses to build while offline, lets a filler lambda populate the body, finishes
 * the frame with the client id and source, and uses the default telemetry queue unless a reply
 * topic is given. Replies reuse the request's id and topic; other messages draw a fresh id from
 * the connector.
 */
#include "cloud/CloudClient.h"

#include <algorithm>

#include "cloud/CloudFrames.h"
#include "cloud/MessageChannel.h"

namespace Telvar::Cloud {

namespace CP = CloudProtocol;

namespace {

// Flags value for ordinary traffic, next to MessageChannel::Priority and
// MessageChannel::SendAtOnce used below.
constexpr int Normal = 0;

// One table entry: a frame type, an optional sub-type, and the index into handlers that receives
// matching frames.
struct Route {
    std::uint16_t type;
    std::uint16_t subType;  // 0 for types without a union body
    int slot;
};

// Dispatch scans these in order and stops at the first match; every CommandType entry names a
// sub-type, so a command of any other sub-type matches nothing and is ignored.
constexpr Route Routes[] = {
    {CP::HeartbeatType, 0, CloudClient::Heartbeat},
    {CP::RegistrationType, CP::RegistrationRequestType, CloudClient::RegistrationRequest},
    {CP::PanelDefinitionsType, 0, CloudClient::PanelDefinitions},
    {CP::SignalType, 0, CloudClient::Signal},
    {CP::SignalSetNormalType, 0, CloudClient::SignalSetNormal},
    {CP::SignalClearType, 0, CloudClient::SignalClear},
    {CP::SignalCurrentStatusType, CP::SignalCurrentStatusRequestType,
     CloudClient::CurrentStatusRequest},
    {CP::SignalCurrentStatusType, CP::SignalCurrentStatusStartType,
     CloudClient::CurrentStatusStart},
    {CP::SignalCurrentStatusType, CP::SignalCurrentStatusEndType, CloudClient::CurrentStatusEnd},
    {CP::InformationType, CP::InformationRequestType, CloudClient::InformationRequest},
    {CP::InformationType, CP::InformationResponseType, CloudClient::InformationResponse},
    {CP::CommandType, CP::CommandResponseType, CloudClient::CommandResponse},
    {CP::CommandType, CP::CommandSilenceType, CloudClient::Silence},
    {CP::CommandType, CP::CommandResetType, CloudClient::Reset},
    {CP::CommandType, CP::CommandDrillType, CloudClient::Drill},
    {CP::CommandType, CP::CommandDisableType, CloudClient::Disable},
    {CP::CommandType, CP::CommandActivateType, CloudClient::Activate},
    {CP::CommandType, CP::CommandAckType, CloudClient::Acknowledge},
    {CP::CommandType, CP::CommandBroadcastInformationType, CloudClient::BroadcastInformation},
};

}  // namespace

CloudClient::CloudClient(std::string protectedUser, std::string protectedPassword, int kind,
                         std::string displayName, TelemetrySettings settings)
    : connector(std::move(protectedUser), std::move(protectedPassword), kind,
                std::move(displayName), std::move(settings)) {
    // Both callbacks capture this, so the connector must not call them once this client is gone.
    connector.onMessage = [this](const std::string& sender, std::vector<std::uint8_t> bytes) {
        Dispatch(sender, std::move(bytes));
    };
    connector.onOnlineChange = [this](bool online) {
        // Forwarded only when a listener is set; with onOnline unset the change goes unreported.
        if (onOnline) onOnline(online);
    };
}

void CloudClient::Dispatch(const std::string& sender, std::vector<std::uint8_t> bytes) {
    pcg::Buffer buffer;
    // Bytes that do not fit a buffer or do not parse as a frame are dropped without any reply.
    if (!buffer.assign(bytes)) return;
    CP::ReceiveBuffer frame(buffer);
    if (!frame.ok) return;
    const std::uint16_t subType = SubTypeOf(frame);
    for (const Route& route : Routes) {
        if (route.type != frame.type || (route.subType != 0 && route.subType != subType)) continue;
        // A matched route with no handler installed still ends the search, so a later entry never
        // sees the frame.
        if (handlers[route.slot]) handlers[route.slot](sender, frame);
        return;
    }
}

// Returns true only when the frame was built and handed to the connector; false when offline, when
// fill rejects the body, or when finishing yields no bytes.
template <typename Fill>
bool CloudClient::Send(std::uint16_t type, std::uint32_t id, const std::string& source,
                       const std::string& topic, int flags, Fill fill) {
    // Offline frames are dropped here, before anything is built.
    if (connector.state() != CloudConnector::Online) return false;
    CP::TransmitBuffer frame(type, id);
    if (!fill(frame)) return false;
    std::vector<std::uint8_t> bytes = FinishFrame(frame, connector.clientId(), source, "/*");
    if (bytes.empty()) return false;
    // An empty topic means the configured telemetry queue.
    connector.send(topic.empty() ? connector.settings().telemetryQueue : topic, std::move(bytes),
                   id, flags);
    return true;
}

void CloudClient::SendRoutePaths(const std::vector<std::string>& texts) {
    Send(CP::PanelDefinitionsType, connector.nextId(), "/", {}, Normal, [&](auto& frame) {
        auto* body = frame.template bodyAs<CP::PanelDefinitionsStruct>();
        if (body == nullptr) return false;
        // One definition entry per text, in the given order.
        for (const std::string& text : texts) body->definitions.emplace_back().definition = text;
        return true;
    });
}

void CloudClient::SendSignal(const std::string& source, std::uint32_t routeNumber,
                             const std::string& sourceName, std::uint32_t code,
                             const std::string& detail, const std::string& text, std::uint64_t time,
                             bool active, bool flag) {
    // Signal-related frames (signal, set-normal, clear, current status) use
    // MessageChannel::Priority, while route paths and panel definitions use Normal.
    Send(CP::SignalType, connector.nextId(), source, {}, MessageChannel::Priority,
         [&](auto& frame) {
             auto* body = frame.template bodyAs<CP::SignalStruct>();
             if (body == nullptr) return false;
             body->routeNumber = routeNumber;
             body->sourceName = sourceName;
             body->code = code;
             body->detail = detail;
             body->text = text;
             body->time = pcg::Time{time, 0};
             body->active = active ? 1 : 0;
             body->flag = flag ? 1 : 0;
             return true;
         });
}

void CloudClient::SendSignalSetNormal(const std::string& source, std::uint16_t code) {
    Send(CP::SignalSetNormalType, connector.nextId(), source, {}, MessageChannel::Priority,
         [&](auto& frame) {
             auto* body = frame.template bodyAs<CP::SignalSetNormalStruct>();
             if (body != nullptr) body->code = code;
             return body != nullptr;
         });
}

void CloudClient::SendSignalClear(const std::string& source, std::uint16_t scope,
                                  std::uint32_t number, const std::string& text) {
    Send(CP::SignalClearType, connector.nextId(), source, {}, MessageChannel::Priority,
         [&](auto& frame) {
             auto* body = frame.template bodyAs<CP::SignalClearStruct>();
             if (body == nullptr) return false;
             body->scope = scope;
             body->number = number;
             body->text = text;
             return true;
         });
}

void CloudClient::SendCurrentStatusStart(const std::string& source, std::uint16_t code) {
    Send(CP::SignalCurrentStatusType, connector.nextId(), source, {}, MessageChannel::Priority,
         [&](auto& frame) {
             // NestedBody yields the body for the given sub-type or null; on null, fill returns
             // false and Send sends nothing.
             auto* body =
                 NestedBody<CP::SignalCurrentStatusStruct, CP::SignalCurrentStatusStartStruct>(
                     frame, CP::SignalCurrentStatusStartType);
             if (body != nullptr) body->code = code;
             return body != nullptr;
         });
}

void CloudClient::SendCurrentStatusEnd(const std::string& source) {
    Send(CP::SignalCurrentStatusType, connector.nextId(), source, {}, MessageChannel::Priority,
         [&](auto& frame) {
             // The end marker carries no fields; obtaining a body of the end sub-type is all fill
             // has to do.
             return NestedBody<CP::SignalCurrentStatusStruct, CP::SignalCurrentStatusEndStruct>(
                        frame, CP::SignalCurrentStatusEndType) != nullptr;
         });
}

void CloudClient::SendInformationResponse(
    const std::string& topic, std::uint32_t id, const std::string& source, bool include,
    std::uint32_t objectId, const std::string& text,
    const std::vector<CP::InformationResponsePropertyDataStruct>& properties) {
    // A reply: the request's id and topic are reused and the frame goes with
    // MessageChannel::SendAtOnce; with include false the response carries no items.
    Send(CP::InformationType, id, source, topic, MessageChannel::SendAtOnce, [&](auto& frame) {
        auto* body = NestedBody<CP::InformationStruct, CP::InformationResponseStruct>(
            frame, CP::InformationResponseType);
        if (body == nullptr) return false;
        if (include) {
            auto& item = body->items.emplace_back();
            item.name.push_back('/');  // GCC 12 misreads assigning "/" here
            item.objectId = objectId;
            item.text = text;
            item.properties = properties;
        }
        return true;
    });
}

bool CloudClient::SendPanelDefinitions(const std::string& source,
                                       const std::vector<InformationItem>& items) {
    // A panel may publish more objects than one message carries: one message per full share.
    bool sent = true;
    // E.g. if the share were 100, 250 items go as three messages of 100, 100 and 50 items, each
    // with its own id; no items means no message and a true result.
    for (std::size_t first = 0; first < items.size(); first += CP::MaxInformationItems) {
        const std::size_t end = std::min(items.size(), first + CP::MaxInformationItems);
        // Send comes first in the expression so every share is attempted even after a failure; the
        // result is true only when all of them were sent.
        sent = Send(CP::InformationType, connector.nextId(), source, {}, Normal,
                    [&](auto& frame) {
                        auto* body =
                            NestedBody<CP::InformationStruct, CP::InformationResponseStruct>(
                                frame, CP::InformationResponseType);
                        if (body == nullptr) return false;
                        body->items.reserve(end - first);
                        for (std::size_t i = first; i < end; ++i) {
                            const InformationItem& from = items[i];
                            auto& item = body->items.emplace_back();
                            item.name = from.name;
                            item.objectId = from.objectId;
                            item.text = from.text;
                            item.properties = from.properties;
                        }
                        return true;
                    }) &&
               sent;
    }
    return sent;
}

void CloudClient::SendCommandResponse(const std::string& topic, std::uint32_t id,
                                      const std::string& source, std::uint8_t result) {
    // Like the information reply, a command response reuses the request's id and topic.
    Send(CP::CommandType, id, source, topic, MessageChannel::SendAtOnce, [&](auto& frame) {
        auto* body = NestedBody<CP::CommandStruct, CP::CommandResponseStruct>(
            frame, CP::CommandResponseType);
        if (body != nullptr) body->result = result;
        return body != nullptr;
    });
}

void CloudClient::RememberPublishedVersion(const std::string& path, const std::string& version) {
    // An unchanged version leaves the connector untouched, so markDirty is called only on a real
    // change.
    if (connector.property(path) == version) return;
    connector.setProperty(path, version);
    connector.markDirty();
}

std::string CloudClient::ConnectionTroubleText() const {
    // Empty while online; the fixed connection-trouble text otherwise.
    return connector.online() ? std::string() : std::string(ConnectionTrouble);
}

std::string CloudClient::AlternateHostText() const {
    const std::string& host = connector.settings().host;
    // The default host reads as empty, so only a configured alternate is shown.
    return host != TelemetrySettings::DefaultHost ? host : std::string();
}

}  // namespace Telvar::Cloud
