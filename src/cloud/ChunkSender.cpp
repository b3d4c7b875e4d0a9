/*
 * Splits each outgoing frame into encoded data envelopes, publishes them on the frame's topic and
 * retires chunks as acknowledgements arrive. Frames queue per topic in pending; startNext moves
 * the front one into inFlight, transmit publishes whatever is still unacknowledged, and a complete
 * acknowledgement or tick's final expiry passes the turn to the next frame.
 */
#include "cloud/ChunkSender.h"

#include <algorithm>

namespace Telvar::Cloud {

ChunkSender::OutboundLink& ChunkSender::link(const std::string& topic) {
    auto [it, added] = links.try_emplace(topic);
    if (added) {
        it->second.topic = topic;
        it->second.resendTimer.Start();
    }
    return it->second;
}

void ChunkSender::send(const std::string& topic, std::vector<std::uint8_t> frame) {
    OutboundLink& l = link(topic);
    l.pending.push_back(std::move(frame));
    if (l.inFlight.empty()) startNext(l);
}

std::size_t ChunkSender::waiting(const std::string& topic) const {
    const auto it = links.find(topic);
    return it != links.end() ? it->second.pending.size() : 0;
}

void ChunkSender::startNext(OutboundLink& l) {
    if (l.pending.empty()) return;
    // The number advances even when the frame is dropped below.
    const std::uint32_t number = ++nextMessageNumber;
    const std::string name = ownQueueName ? ownQueueName() : std::string();
    const std::vector<std::uint8_t>& frame = l.pending.front();
    l.inFlight.clear();
    // A name that no envelope can carry drops the frame; the link still runs its sendings.
    if (!name.empty() && name.size() <= Envelope::MaxSenderLength) {
        const std::size_t chunk = Envelope::MaxSize - Envelope::FixedSize - name.size();
        // E.g. with 1000 payload bytes per envelope, 2500 bytes give three chunks (1000, 1000,
        // 500), 2000 bytes give three with an empty last one, and an empty frame gives one empty
        // chunk.
        const std::size_t count = frame.size() / chunk + 1;  // an exact multiple ends empty
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t begin = i * chunk;
            const std::size_t end = std::min(begin + chunk, frame.size());
            Envelope e{Envelope::Data,
                       name,
                       number,
                       static_cast<std::uint32_t>(count),
                       static_cast<std::uint32_t>(i),
                       std::span<const std::uint8_t>(frame.data() + begin, end - begin)};
            l.inFlight.push_back({number, static_cast<std::uint32_t>(i), e.encode()});
        }
    }
    l.pending.pop_front();
    // transmit takes one sending off, so two resends remain after the first publication.
    l.sendsLeft = Sendings;
    transmit(l);
}

void ChunkSender::transmit(OutboundLink& l) {
    for (const Chunk& c : l.inFlight) {
        if (publish) publish(l.topic, c.bytes);
    }
    l.resendTimer.Start();
    --l.sendsLeft;
}

void ChunkSender::acknowledge(const Envelope& ack) {
    OutboundLink& l = link(std::string(ack.sender));
    // Any acknowledgement delays the next resend by a full period, so a message still being
    // acknowledged is not sent again meanwhile.
    l.resendTimer.Start();
    std::erase_if(l.inFlight, [&](const Chunk& c) {
        return c.messageNumber == ack.messageNumber && c.chunkIndex == ack.chunkIndex;
    });
    if (l.inFlight.empty()) {
        if (onDelivered) onDelivered(l.topic);
        startNext(l);
    }
}

bool ChunkSender::tick() {
    bool busy = false;
    for (auto it = links.begin(); it != links.end();) {
        OutboundLink& l = it->second;
        if (l.inFlight.empty() && l.pending.empty()) {
            it = links.erase(it);
            continue;
        }
        if (l.resendTimer.Expired()) {
            busy = true;
            // With three sendings, copies go out at 0, 3 and 6 s and the failure is declared at
            // about 9 s, as late as tick's calls allow.
            if (l.sendsLeft > 0) {
                transmit(l);
            } else {
                l.inFlight.clear();
                if (onFailed) onFailed(l.topic);
                startNext(l);
            }
        }
        ++it;
    }
    return busy;
}

}  // namespace Telvar::Cloud
