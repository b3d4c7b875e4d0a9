// Treats the input as a run of envelopes (each behind a 2-byte length) from any publisher and
// checks the transport's receive path: every envelope that decodes re-encodes to the same bytes,
// the reassembly stays within its bounds, only admitted chunks are acknowledged, and every frame
// delivered equals what a trivial model assembles from the acknowledged chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cloud/CloudTransport.h"

namespace {

using Telvar::Cloud::ChunkReceiver;
using Telvar::Cloud::CloudTransport;
using Telvar::Cloud::Envelope;
using Bytes = std::vector<std::uint8_t>;

// Per sender: the current message number and chunk count, and the chunks taken for it.
struct Model {
    std::uint32_t number = 0;
    std::uint32_t count = 0;
    std::map<std::uint32_t, Bytes> chunks;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CloudTransport transport;
    std::size_t acks = 0;
    std::vector<std::pair<std::string, Bytes>> frames;
    transport.ownQueueName = [] { return std::string("00:11:22:33:44:55:01"); };
    transport.mqttPublish = [&](const std::string&, std::span<const std::uint8_t> b) {
        Envelope e;
        if (!Telvar::Cloud::DecodeEnvelope(b, e) || e.kind == Envelope::Data) std::abort();
        ++acks;
        return CloudTransport::Queued;
    };
    transport.onFrame = [&](const std::string& from, Bytes f) {
        frames.emplace_back(from, std::move(f));
    };
    std::map<std::string, Model> model;

    std::size_t at = 0;
    while (at + 2 <= size) {
        std::size_t length = data[at] | data[at + 1] << 8;
        at += 2;
        if (length > size - at) length = size - at;
        const std::span<const std::uint8_t> payload(data + at, length);
        at += length;

        Envelope e;
        const bool decoded = Telvar::Cloud::DecodeEnvelope(payload, e);
        if (decoded && e.encode() != Bytes(payload.begin(), payload.end())) std::abort();
        const std::size_t acksBefore = acks;
        const std::size_t framesBefore = frames.size();
        transport.dispatch(payload);
        if (transport.receiver.openMessages() > ChunkReceiver::MaxOpenMessages ||
            transport.receiver.heldBytes() > ChunkReceiver::MaxHeldBytes) {
            std::abort();
        }
        if (acks == acksBefore) continue;
        if (!decoded || e.kind != Envelope::Data || e.chunkIndex >= e.chunkCount ||
            acks != acksBefore + 1) {
            std::abort();
        }
        Model& m = model[std::string(e.sender)];
        if (m.number != e.messageNumber || m.count != e.chunkCount)
            m = {e.messageNumber, e.chunkCount, {}};
        m.chunks[e.chunkIndex] = Bytes(e.data.begin(), e.data.end());
        if (m.chunks.size() == m.count) {
            Bytes whole;
            for (const auto& [index, bytes] : m.chunks)
                whole.insert(whole.end(), bytes.begin(), bytes.end());
            if (frames.size() != framesBefore + 1 || frames.back().first != e.sender ||
                frames.back().second != whole) {
                std::abort();
            }
            m = {};
        } else if (frames.size() != framesBefore) {
            std::abort();
        }
    }
    return 0;
}
