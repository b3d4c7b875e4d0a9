// One party of the cloud transport in broker tests: our MQTT client and a cloud transport wired
// together as the connector wires them (the transport publishes through the client, every
// payload of the party's queue goes to the transport). The test sets transport.onFrame and
// drives transport.pass() on the loop's thread; the loop and the anchors outlive the party.
#pragma once

#include <span>
#include <string>

#include "cloud/CloudTransport.h"
#include "cloud/MqttClient.h"
#include "net/TrustAnchors.h"
#include "platform/EventLoop.h"

namespace Telvar::Test {

struct CloudParty {
    std::string name;
    Cloud::MqttClient client;
    Cloud::CloudTransport transport;

    // `identityFolder` holds the party's TLS identity (made on first use).
    CloudParty(Platform::EventLoop& loop, const Util::TrustAnchors& anchors, std::string queueName,
               const std::string& identityFolder)
        : name(std::move(queueName)), client(loop, identityFolder, &anchors) {
        transport.ownQueueName = [this] { return name; };
        transport.mqttPublish = [this](const std::string& topic,
                                       std::span<const std::uint8_t> bytes) {
            return client.publish(topic, bytes);
        };
        client.onMessage = [this](std::span<const std::uint8_t> payload) {
            transport.dispatch(payload);
        };
    }
    CloudParty(const CloudParty&) = delete;
    CloudParty& operator=(const CloudParty&) = delete;
};

}  // namespace Telvar::Test
