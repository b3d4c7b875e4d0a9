// The cloud message transport of one connector: the chunk sender and receiver, one message
// channel per destination topic and the backlog of envelopes the MQTT client had no room for.
// The owner (the cloud connector) wires the callables, feeds every MQTT payload of its queue to
// dispatch(), and runs pass() once per loop pass. A gateway names the one party it takes envelopes
// from (the cloud service); a cloud serving many gateways leaves that open. Everything runs on the
// cloud link's loop thread; no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ChunkReceiver.h"
#include "cloud/ChunkSender.h"
#include "cloud/MessageChannel.h"

namespace Telvar::Cloud {

class CloudTransport {
public:
    // Results of the MQTT publish callable, as the MQTT client gives them.
    static constexpr int Queued = 0;
    static constexpr int SendBufferFull = 3;
    // Envelopes parked beyond this many bytes are dropped; the sender's resends recover them.
    static constexpr std::size_t MaxBacklogBytes = 8u << 20;

    CloudTransport();
    CloudTransport(const CloudTransport&) = delete;
    CloudTransport& operator=(const CloudTransport&) = delete;

    // Publishes one envelope on the MQTT client; empty while there is no client.
    std::function<int(const std::string& topic, std::span<const std::uint8_t> envelope)>
        mqttPublish;
    std::function<std::string()> ownQueueName;
    // A whole frame reassembled from `sender`.
    std::function<void(const std::string& sender, std::vector<std::uint8_t> frame)> onFrame;
    std::function<void(const std::string& topic)> onDelivered;
    std::function<void(const std::string& topic)> onFailed;
    // A channel's head went unconfirmed for 20 s (it has been dropped).
    std::function<void(const std::string& topic)> onConfirmTimeout;
    // When set, envelopes from any other sender are dropped before anything is stored,
    // acknowledged or counted as delivery, and reported here.
    std::function<bool(std::string_view sender)> acceptsSender;
    std::function<void(std::string_view sender)> onRefused;

    // A frame for `topic` with the send flags of MessageChannel.
    void enqueue(const std::string& topic, std::vector<std::uint8_t> frame, std::uint32_t id,
                 int flags);
    // A reply from `topic` confirmed frame `id`; a channel left empty is removed.
    void confirm(const std::string& topic, std::uint32_t id);
    // One MQTT payload from the own queue; undecodable payloads, unknown kinds and envelopes from
    // senders that are not accepted are dropped.
    void dispatch(std::span<const std::uint8_t> payload);
    // Resends, reassembly timeouts, confirmation timeouts and the backlog; true when busy.
    bool pass();
    // Going offline: everything in flight is forgotten; message numbers keep counting.
    void reset();

    ChunkSender sender;
    ChunkReceiver receiver;
    std::size_t backlogSize() const { return backlog.size(); }
    std::size_t channelCount() const { return channels.size(); }

private:
    struct Parked {
        std::string topic;
        std::vector<std::uint8_t> envelope;
    };
    void publishEnvelope(const std::string& topic, std::span<const std::uint8_t> bytes);
    bool flushBacklog();
    bool channelPass();

    std::map<std::string, std::unique_ptr<MessageChannel>> channels;
    std::deque<Parked> backlog;
    std::size_t backlogBytes = 0;
};

}  // namespace Telvar::Cloud
