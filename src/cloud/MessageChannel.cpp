#include "cloud/MessageChannel.h"

namespace Telvar::Cloud {

MessageChannel::MessageChannel(std::string channelTopic, ChunkSender& chunkSender)
    : topic(std::move(channelTopic)), sender(chunkSender) {
    confirmTimer.Start();
}

void MessageChannel::enqueue(std::vector<std::uint8_t> frame, std::uint32_t id, int flags) {
    if (flags & SendAtOnce) {
        sender.send(topic, std::move(frame));
        return;
    }
    const bool wasEmpty = empty();
    ((flags & Priority) ? priorityQueue : normalQueue).push_back({std::move(frame), id, flags});
    if (wasEmpty) sendNext();
}

void MessageChannel::sendNext() {
    if (empty()) return;
    sendingPriority = !priorityQueue.empty();
    sender.send(topic, sendingQueue().front().frame);
    confirmTimer.Start();
}

void MessageChannel::confirm(std::uint32_t id) {
    auto& queue = sendingQueue();
    if (queue.empty() || queue.front().id != id) return;
    queue.pop_front();
    sendNext();
}

bool MessageChannel::confirmOverdue() const {
    return !empty() && confirmTimer.Expired();
}

void MessageChannel::dropHead() {
    auto& queue = sendingQueue();
    if (!queue.empty()) queue.pop_front();
    sendNext();
}

}  // namespace Telvar::Cloud
