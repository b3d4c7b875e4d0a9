// Cuts outgoing cloud frames into envelopes, publishes them, waits for the acknowledgement of every
// chunk and sends the whole message again, three sendings in all, before declaring it failed. One
// outbound link per destination topic, one message in flight per link. Owned by the cloud
// transport and driven on the cloud link's loop thread; no locks. The callables must not clear
// this sender while it calls them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "cloud/Envelope.h"
#include "util/Stopwatch.h"

namespace Telvar::Cloud {

class ChunkSender {
public:
    static constexpr std::int64_t ResendPeriod = Util::Seconds(3);
    static constexpr int Sendings = 3;

    std::function<void(const std::string& topic, std::span<const std::uint8_t> envelope)> publish;
    std::function<std::string()> ownQueueName;
    std::function<void(const std::string& topic)> onFailed;
    std::function<void(const std::string& topic)> onDelivered;

    void send(const std::string& topic, std::vector<std::uint8_t> frame);
    // An envelope of kind Acknowledgement from the party its sender names.
    void acknowledge(const Envelope& ack);
    // Resends and failures that are due, idle links removed; true when something was sent.
    bool tick();
    // Forgets every link; message numbers keep counting.
    void clear() { links.clear(); }

    std::uint32_t lastMessageNumber() const { return nextMessageNumber; }
    std::size_t linkCount() const { return links.size(); }
    // Frames waiting their turn on the link for `topic` (the one in flight not counted).
    std::size_t waiting(const std::string& topic) const;
    // Frames the channels dropped because their queue was full, since construction. Kept here
    // because channels come and go with their traffic while the sender lasts.
    std::uint64_t droppedCount() const { return dropped; }
    void countDropped() { ++dropped; }

private:
    struct Chunk {
        std::uint32_t messageNumber;
        std::uint32_t chunkIndex;
        std::vector<std::uint8_t> bytes;
    };
    struct OutboundLink {
        std::string topic;
        std::vector<Chunk> inFlight;
        int sendsLeft = Sendings - 1;
        Util::Stopwatch resendTimer{ResendPeriod};
        std::deque<std::vector<std::uint8_t>> pending;
    };

    OutboundLink& link(const std::string& topic);
    void startNext(OutboundLink& link);
    void transmit(OutboundLink& link);

    std::map<std::string, OutboundLink> links;
    std::uint32_t nextMessageNumber = 0;
    std::uint64_t dropped = 0;
};

}  // namespace Telvar::Cloud
