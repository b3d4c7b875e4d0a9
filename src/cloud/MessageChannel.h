// The frames bound for one destination topic, handed to the chunk sender one at a time: each is
// held until the far side confirms it with a reply frame or 20 s pass. Frames flagged "at once"
// bypass the queues (replies); "priority" frames go before the normal ones. Owned by the cloud
// transport on the cloud link's loop thread; the chunk sender must outlive it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "cloud/ChunkSender.h"
#include "util/Stopwatch.h"

namespace Telvar::Cloud {

class MessageChannel {
public:
    static constexpr int SendAtOnce = 1;
    static constexpr int Priority = 2;
    static constexpr std::int64_t ConfirmPeriod = Util::Seconds(20);

    MessageChannel(std::string topic, ChunkSender& sender);

    void enqueue(std::vector<std::uint8_t> frame, std::uint32_t id, int flags);
    // The far side confirmed frame `id`: the head in flight is released when it is that frame.
    void confirm(std::uint32_t id);
    void sendNext();
    // The head in flight has waited past its 20 s: it is dropped and the next one sent.
    bool confirmOverdue() const;
    void dropHead();

    bool empty() const { return normalQueue.empty() && priorityQueue.empty(); }
    const std::string& channelTopic() const { return topic; }

private:
    struct Entry {
        std::vector<std::uint8_t> frame;
        std::uint32_t id;
        int flags;
    };
    std::deque<Entry>& sendingQueue() { return sendingPriority ? priorityQueue : normalQueue; }

    std::string topic;
    ChunkSender& sender;
    std::deque<Entry> normalQueue;
    std::deque<Entry> priorityQueue;
    bool sendingPriority = false;
    Util::Stopwatch confirmTimer{ConfirmPeriod};
};

}  // namespace Telvar::Cloud
