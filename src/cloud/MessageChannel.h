// The frames bound for one destination topic, handed to the chunk sender one at a time: each is
// held until the far side confirms it with a reply frame or 20 s pass. Frames flagged "at once"
// bypass the queues (replies); "priority" frames go before the normal ones. Every queue of the
// topic is bounded, the chunk sender's link included: a frame past a bound is dropped and counted
// (ChunkSender::droppedCount), the frames already queued keep their order. Owned by the cloud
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
    // Answers sent at once that may wait on the topic's link. A party that acknowledges takes
    // each in a round trip; one that never does takes one per 9 s (three sendings 3 s apart).
    // 512 is as many as the cloud requests the bridge lets wait for their answers, so a burst of
    // answers to a party that acknowledges is never cut, while one that never acknowledges holds
    // at most that many small frames.
    static constexpr std::size_t MaxAtOnceWaiting = 512;
    // Bytes each of the two queues may hold. The priority queue carries the site's signals: the
    // current status of a thousand panels with dozens of conditions each is some tens of
    // thousands of frames of a few hundred bytes; the normal queue carries the panels'
    // definitions, a few MiB for a large panel. 32 MiB each holds a site's start-up while the
    // cloud confirms one frame at a time, and keeps a cloud that confirms nothing (on a topic
    // other than the telemetry queue, whose silence takes the link offline) from growing the
    // gateway without end.
    static constexpr std::size_t MaxQueuedBytes = 32u << 20;

    MessageChannel(std::string topic, ChunkSender& sender);

    // False when the frame was dropped because its queue is full.
    bool enqueue(std::vector<std::uint8_t> frame, std::uint32_t id, int flags);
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
    std::size_t& bytesOf(const std::deque<Entry>& queue) {
        return &queue == &priorityQueue ? priorityBytes : normalBytes;
    }
    void popHead(std::deque<Entry>& queue);
    // What a queued frame costs: its bytes and its entry, so many tiny frames count too.
    static std::size_t Cost(const std::vector<std::uint8_t>& frame) {
        return frame.size() + sizeof(Entry);
    }

    std::string topic;
    ChunkSender& sender;
    std::deque<Entry> normalQueue;
    std::deque<Entry> priorityQueue;
    std::size_t normalBytes = 0;
    std::size_t priorityBytes = 0;
    bool sendingPriority = false;
    Util::Stopwatch confirmTimer{ConfirmPeriod};
};

}  // namespace Telvar::Cloud
