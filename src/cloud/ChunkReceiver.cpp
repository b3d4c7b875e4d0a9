/*
 * Collects data envelopes per sender into slots and joins them into one frame once every slot has
 * arrived. receive runs admit first, then stores the chunk, acknowledges it and, on completion,
 * hands the frame to onMessage. tick forgets idle assemblies and erases emptied ones. held stays
 * the sum of every assembly's bytes, kept in step by receive, empty and clear.
 */
#include "cloud/ChunkReceiver.h"

namespace Telvar::Cloud {

// Bounds checked before anything is stored for the chunk.
bool ChunkReceiver::admit(const Envelope& chunk) {
    // A count of zero fails here too, since every index is then out of range.
    if (chunk.chunkIndex >= chunk.chunkCount || chunk.chunkCount > MaxChunkCount) return false;
    const auto it = assemblies.find(chunk.sender);
    const InboundAssembly* a = it != assemblies.end() ? &it->second : nullptr;
    if (!a && assemblies.size() >= MaxOpenMessages) return false;
    // A chunk of another message or count makes receive start the assembly over, so the sender's
    // held bytes count as freed; e.g. 10 MB held, 2 MB of it this sender's, a new 1 MB chunk of
    // the same message checks 3 MB per message and 11 MB in total.
    const bool sameMessage = a && !a->slots.empty() && a->messageNumber == chunk.messageNumber &&
                             a->slots.size() == chunk.chunkCount;
    std::size_t messageBytes = sameMessage ? a->bytes : 0;
    std::size_t heldElsewhere = held - (a ? a->bytes : 0);
    if (sameMessage && a->slots[chunk.chunkIndex]) {
        messageBytes -= a->slots[chunk.chunkIndex]->size();
    }
    messageBytes += chunk.data.size();
    return messageBytes <= MaxMessageBytes && heldElsewhere + messageBytes <= MaxHeldBytes;
}

// Leaves messageNumber and the timer as they are; an assembly without slots is what tick erases.
void ChunkReceiver::empty(InboundAssembly& a) {
    held -= a.bytes;
    a.bytes = 0;
    a.filled = 0;
    a.slots.clear();
}

void ChunkReceiver::startOver(InboundAssembly& a, const Envelope& chunk) {
    empty(a);
    a.messageNumber = chunk.messageNumber;
    a.slots.resize(chunk.chunkCount);
}

void ChunkReceiver::acknowledge(const Envelope& chunk) {
    const std::string name = ownQueueName ? ownQueueName() : std::string();
    const Envelope ack{Envelope::Acknowledgement, name, chunk.messageNumber, chunk.chunkCount,
                       chunk.chunkIndex,          {}};
    const std::vector<std::uint8_t> bytes = ack.encode();
    if (!bytes.empty() && publish) publish(std::string(chunk.sender), bytes);
}

void ChunkReceiver::receive(const Envelope& chunk) {
    if (!admit(chunk)) return;
    const std::string sender(chunk.sender);
    auto [it, added] = assemblies.try_emplace(sender);
    InboundAssembly& a = it->second;
    if (a.slots.empty() || a.messageNumber != chunk.messageNumber ||
        a.slots.size() != chunk.chunkCount) {
        startOver(a, chunk);
    }
    auto& slot = a.slots[chunk.chunkIndex];
    // A resent chunk replaces the stored copy and is acknowledged again, since its first
    // acknowledgement may have been lost.
    if (slot) {
        a.bytes -= slot->size();
        held -= slot->size();
    } else {
        ++a.filled;
    }
    slot.emplace(chunk.data.begin(), chunk.data.end());
    a.bytes += slot->size();
    held += slot->size();
    a.idleTimer.Start();
    acknowledge(chunk);
    if (a.filled == a.slots.size()) {
        std::vector<std::uint8_t> frame;
        frame.reserve(a.bytes);
        for (const auto& s : a.slots) frame.insert(frame.end(), s->begin(), s->end());
        // Emptied before onMessage runs, so the frame's bytes no longer count toward held while it
        // is handled.
        empty(a);
        if (onMessage) onMessage(sender, std::move(frame));
    }
}

bool ChunkReceiver::tick() {
    bool busy = false;
    for (auto it = assemblies.begin(); it != assemblies.end();) {
        InboundAssembly& a = it->second;
        if (a.idleTimer.Expired() && !a.slots.empty()) {
            empty(a);
            busy = true;
        }
        it = a.slots.empty() ? assemblies.erase(it) : std::next(it);
    }
    return busy;
}

void ChunkReceiver::clear() {
    assemblies.clear();
    held = 0;
}

}  // namespace Telvar::Cloud
