/*
 * Holds the frames for one topic in a priority queue and a normal queue and gives them to the
 * chunk sender one at a time. It moves on when the head in flight is confirmed or overdue; frames
 * marked "at once" go straight to the sender.
 */
#include "cloud/MessageChannel.h"

namespace Telvar::Cloud {

MessageChannel::MessageChannel(std::string channelTopic, ChunkSender& chunkSender)
    : topic(std::move(channelTopic)), sender(chunkSender) {
    confirmTimer.Start();
}

bool MessageChannel::enqueue(std::vector<std::uint8_t> frame, std::uint32_t id, int flags) {
    if (flags & SendAtOnce) {
        // At-once frames skip both queues and confirmation; they are bounded only by what already
        // waits at the chunk sender for this topic.
        if (sender.waiting(topic) >= MaxAtOnceWaiting) {
            sender.countDropped();
            return false;
        }
        sender.send(topic, std::move(frame));
        return true;
    }
    std::deque<Entry>& queue = (flags & Priority) ? priorityQueue : normalQueue;
    std::size_t& bytes = bytesOf(queue);
    // The check is written as a subtraction so the sum cannot overflow; a queue's bytes never
    // exceed MaxQueuedBytes, so the subtraction cannot wrap.
    if (Cost(frame) > MaxQueuedBytes - bytes) {
        sender.countDropped();
        return false;
    }
    const bool wasEmpty = empty();
    bytes += Cost(frame);
    queue.push_back({std::move(frame), id, flags});
    // Only an idle channel starts sending; otherwise the new frame waits until the head is
    // confirmed or times out.
    if (wasEmpty) sendNext();
    return true;
}

void MessageChannel::sendNext() {
    if (empty()) return;
    // The priority queue wins whenever it holds a frame, including one queued while a normal frame
    // was in flight.
    sendingPriority = !priorityQueue.empty();
    sender.send(topic, sendingQueue().front().frame);
    confirmTimer.Start();
}

void MessageChannel::confirm(std::uint32_t id) {
    auto& queue = sendingQueue();
    // A stale or repeated id leaves the head in place.
    if (queue.empty() || queue.front().id != id) return;
    popHead(queue);
    sendNext();
}

bool MessageChannel::confirmOverdue() const {
    return !empty() && confirmTimer.Expired();
}

void MessageChannel::dropHead() {
    auto& queue = sendingQueue();
    if (!queue.empty()) popHead(queue);
    sendNext();
}

void MessageChannel::popHead(std::deque<Entry>& queue) {
    bytesOf(queue) -= Cost(queue.front().frame);
    queue.pop_front();
}

}  // namespace Telvar::Cloud
