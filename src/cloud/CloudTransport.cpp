/*
 * Joins the chunk sender and receiver, one message channel per topic and a bounded backlog into a
 * single transport. Outgoing frames go from a channel to the chunk sender and then to
 * publishEnvelope, which hands each envelope to the MQTT callable or parks it. Incoming payloads
 * go through dispatch to the receiver (data) or the sender (acknowledgements). pass() drives the
 * timed work of every part, and reset() forgets everything in flight at once.
 */
#include "cloud/CloudTransport.h"

namespace Telvar::Cloud {

CloudTransport::CloudTransport() {
    // Sender and receiver share this one publish path, so the receiver's acknowledgements and the
    // sender's chunks wait behind each other in the same backlog.
    auto publish = [this](const std::string& topic, std::span<const std::uint8_t> bytes) {
        publishEnvelope(topic, bytes);
    };
    // The owner's callables are looked up at each call, not captured here, so they may be set
    // after construction; an unset one gives an empty queue name or drops the event.
    auto name = [this] { return ownQueueName ? ownQueueName() : std::string(); };
    sender.publish = publish;
    sender.ownQueueName = name;
    sender.onDelivered = [this](const std::string& topic) {
        if (onDelivered) onDelivered(topic);
    };
    sender.onFailed = [this](const std::string& topic) {
        if (onFailed) onFailed(topic);
    };
    receiver.publish = publish;
    receiver.ownQueueName = name;
    receiver.onMessage = [this](const std::string& from, std::vector<std::uint8_t> frame) {
        if (onFrame) onFrame(from, std::move(frame));
    };
}

void CloudTransport::enqueue(const std::string& topic, std::vector<std::uint8_t> frame,
                             std::uint32_t id, int flags) {
    // Channels are created on first use and removed once they are empty, so the map holds only
    // topics that have frames in flight.
    auto& channel = channels[topic];
    if (!channel) channel = std::make_unique<MessageChannel>(topic, sender);
    channel->enqueue(std::move(frame), id, flags);
}

void CloudTransport::confirm(const std::string& topic, std::uint32_t id) {
    const auto it = channels.find(topic);
    if (it == channels.end()) return;
    it->second->confirm(id);
    if (it->second->empty()) channels.erase(it);
}

void CloudTransport::dispatch(std::span<const std::uint8_t> payload) {
    Envelope envelope;
    if (!DecodeEnvelope(payload, envelope)) return;
    // Partial messages of strangers would take reassembly room from the cloud, and an
    // acknowledgement from one would pass for the cloud's.
    if (acceptsSender && !acceptsSender(envelope.sender)) {
        // A refused envelope ends here: it is neither reassembled nor taken as an acknowledgement.
        if (onRefused) onRefused(envelope.sender);
        return;
    }
    // Any kind other than data or acknowledgement is dropped silently.
    if (envelope.kind == Envelope::Data) {
        receiver.receive(envelope);
    } else if (envelope.kind == Envelope::Acknowledgement) {
        sender.acknowledge(envelope);
    }
}

void CloudTransport::publishEnvelope(const std::string& topic,
                                     std::span<const std::uint8_t> bytes) {
    if (!mqttPublish) return;
    // While anything is parked, new envelopes go behind it, so the broker receives them in the
    // order they were made.
    if (backlog.empty()) {
        const int result = mqttPublish(topic, bytes);
        if (result != SendBufferFull) return;  // queued, or refused for good
    }
    // Past the 8 MiB bound the envelope is dropped: with 8 MiB minus 100 bytes parked, a 200-byte
    // envelope is lost and a 100-byte one still fits.
    if (backlogBytes + bytes.size() > MaxBacklogBytes) return;
    backlog.push_back({topic, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    backlogBytes += bytes.size();
}

bool CloudTransport::flushBacklog() {
    bool busy = false;
    while (!backlog.empty() && mqttPublish) {
        // Only a full send buffer keeps the head; anything else would refuse it for good.
        if (mqttPublish(backlog.front().topic, backlog.front().envelope) == SendBufferFull) break;
        backlogBytes -= backlog.front().envelope.size();
        backlog.pop_front();
        // The result reports that the backlog moved, which tells the caller to pass again.
        busy = true;
    }
    return busy;
}

bool CloudTransport::channelPass() {
    bool busy = false;
    for (auto it = channels.begin(); it != channels.end();) {
        MessageChannel& channel = *it->second;
        if (channel.confirmOverdue()) {
            busy = true;
            channel.dropHead();
            if (onConfirmTimeout) onConfirmTimeout(channel.channelTopic());
        }
        // A channel left empty by the drop is erased here, after onConfirmTimeout has been given
        // its topic.
        it = channel.empty() ? channels.erase(it) : std::next(it);
    }
    return busy;
}

bool CloudTransport::pass() {
    // Each part runs on every pass because the call stands to the left of ||, so a busy earlier
    // part never skips a later one.
    bool busy = sender.tick();
    busy = receiver.tick() || busy;
    busy = channelPass() || busy;
    busy = flushBacklog() || busy;
    return busy;
}

void CloudTransport::reset() {
    backlog.clear();
    backlogBytes = 0;
    sender.clear();
    receiver.clear();
    channels.clear();
}

}  // namespace Telvar::Cloud
