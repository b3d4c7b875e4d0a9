// Acknowledges every incoming data chunk and reassembles complete cloud frames per sender. All
// input is untrusted: chunk counts, message sizes, the number of senders with an open message and
// the bytes held in all of them are bounded before anything is stored, and a chunk that would pass
// a bound is dropped unacknowledged (the sender's resend brings it again). Owned by the cloud
// transport and driven on the cloud link's loop thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cloud/Envelope.h"
#include "util/Stopwatch.h"

namespace Telvar::Cloud {

class ChunkReceiver {
public:
    static constexpr std::int64_t IdlePeriod = Util::Seconds(3);
    static constexpr std::size_t MaxMessageBytes = 4u << 20;
    // Chunks of a largest message from a sender with the longest name.
    static constexpr std::size_t MaxChunkCount =
        MaxMessageBytes / (Envelope::MaxSize - Envelope::FixedSize - Envelope::MaxSenderLength) + 1;
    static constexpr std::size_t MaxOpenMessages = 64;
    static constexpr std::size_t MaxHeldBytes = 16u << 20;

    std::function<void(const std::string& topic, std::span<const std::uint8_t> envelope)> publish;
    std::function<void(const std::string& sender, std::vector<std::uint8_t> frame)> onMessage;
    std::function<std::string()> ownQueueName;

    // An envelope of kind Data.
    void receive(const Envelope& chunk);
    // Forgets messages idle for 3 s; true when one was forgotten.
    bool tick();
    void clear();

    std::size_t openMessages() const { return assemblies.size(); }
    std::size_t heldBytes() const { return held; }

private:
    struct InboundAssembly {
        std::uint32_t messageNumber = 0;
        std::vector<std::optional<std::vector<std::uint8_t>>> slots;
        std::size_t bytes = 0;
        std::size_t filled = 0;
        Util::Stopwatch idleTimer{IdlePeriod};
    };

    bool admit(const Envelope& chunk);
    void startOver(InboundAssembly& a, const Envelope& chunk);
    void acknowledge(const Envelope& chunk);
    void empty(InboundAssembly& a);

    std::map<std::string, InboundAssembly, std::less<>> assemblies;
    std::size_t held = 0;
};

}  // namespace Telvar::Cloud
