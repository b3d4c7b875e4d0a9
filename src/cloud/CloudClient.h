// The cloud link's face towards the rest of the gateway: twenty handler slots for incoming cloud
// frames and the online change, and one send operation per outgoing message. Owns the cloud
// connector. The owner (the local server route) fills the slots, calls Start, and calls Tick
// from its own thread: handlers and the online change run there, inside Tick. Send operations
// may be called from that thread; they only post to the connector's loop.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cloud/CloudConnector.h"
#include "protocol/cloud/CloudProtocol.h"

namespace Telvar::Cloud {

class CloudClient {
public:
    enum Slot : int {
        Heartbeat = 0,
        RegistrationRequest,
        PanelDefinitions,
        Signal,
        SignalSetNormal,
        SignalClear,
        CurrentStatusRequest,
        CurrentStatusStart,
        CurrentStatusEnd,
        InformationRequest,
        InformationResponse,
        CommandResponse,
        Silence,
        Reset,
        Drill,
        Disable,
        Activate,
        Acknowledge,
        BroadcastInformation,
        FrameSlots,  // 19: the online change
    };
    static constexpr const char* ConnectionTrouble = "Unable to Communicate with Vigilon";

    using FrameHandler =
        std::function<void(const std::string& sender, CloudProtocol::ReceiveBuffer&)>;

    struct InformationItem {
        std::string name;
        std::uint32_t objectId = 0;
        std::string text;
        std::vector<CloudProtocol::InformationResponsePropertyDataStruct> properties;
    };

    CloudClient(std::string protectedUser, std::string protectedPassword, int kind,
                std::string displayName, TelemetrySettings settings);
    CloudClient(const CloudClient&) = delete;
    CloudClient& operator=(const CloudClient&) = delete;

    std::array<FrameHandler, FrameSlots> handlers;
    std::function<void(bool online)> onOnline;  // slot 19

    void Start() { connector.Start(); }
    void Tick() { connector.Tick(); }
    bool IsOnline() const { return connector.online(); }

    void SendRoutePaths(const std::vector<std::string>& texts);
    void SendSignal(const std::string& source, std::uint32_t routeNumber,
                    const std::string& sourceName, std::uint32_t code, const std::string& detail,
                    const std::string& text, std::uint64_t time, bool active, bool flag);
    void SendSignalSetNormal(const std::string& source, std::uint16_t code);
    void SendSignalClear(const std::string& source, std::uint16_t scope, std::uint32_t number,
                         const std::string& text);
    void SendCurrentStatusStart(const std::string& source, std::uint16_t code);
    void SendCurrentStatusEnd(const std::string& source);
    // Replies: the request's id, sent at once to `topic` (the telemetry queue when empty).
    void SendInformationResponse(
        const std::string& topic, std::uint32_t id, const std::string& source, bool include,
        std::uint32_t objectId, const std::string& text,
        const std::vector<CloudProtocol::InformationResponsePropertyDataStruct>& properties);
    // In messages of at most MaxInformationItems items each. True when every one of them was
    // handed to the link (online, encoded); false when any was dropped.
    bool SendPanelDefinitions(const std::string& source, const std::vector<InformationItem>& items);
    void SendCommandResponse(const std::string& topic, std::uint32_t id, const std::string& source,
                             std::uint8_t result);

    // Records the database version whose definitions the cloud holds for `path`; a change is
    // saved with the connector's store.
    void RememberPublishedVersion(const std::string& path, const std::string& version);
    std::string PublishedVersion(const std::string& path) const { return connector.property(path); }
    // The paths of every stored published version.
    std::vector<std::string> PublishedPaths() const { return connector.propertyKeys(); }

    std::string ConnectionTroubleText() const;
    std::string ConfigurationTroubleText() const { return connector.statusText(); }
    std::string AddressText() const { return connector.queueName(); }
    std::string AlternateHostText() const;
    std::string BrokerHostText() const { return connector.brokerInUse(); }
    std::uint64_t RefusedMessages() const { return connector.refusedMessages(); }
    int credentialsDiffer(const std::string& user, const std::string& password) const {
        return connector.credentialsDiffer(user, password);
    }
    static void deleteStore(int kind) { CloudConnector::deleteStore(kind); }

    CloudConnector connector;

private:
    void Dispatch(const std::string& sender, std::vector<std::uint8_t> bytes);
    // Finishes and sends a frame; `fill` sets its body and returns false when it cannot. False
    // when the frame was not handed to the connector.
    template <typename Fill>
    bool Send(std::uint16_t type, std::uint32_t id, const std::string& source,
              const std::string& topic, int flags, Fill fill);
};

}  // namespace Telvar::Cloud
