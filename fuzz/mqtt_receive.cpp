// Feeds arbitrary broker bytes to a connected MQTT engine, whole and in pieces whose size the
// input picks, and checks that both ways end alike: the same messages delivered, the same error,
// the receive buffer within its bound, and nothing sent once the engine has failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cloud/MqttEngine.h"

namespace {

using Telvar::Cloud::MqttEngine;

struct Run {
    MqttEngine engine;
    std::vector<std::vector<std::uint8_t>> delivered;
    std::size_t written = 0;

    Run() {
        engine.setPublishHandler([this](std::span<const std::uint8_t> p) {
            if (!engine.ok()) std::abort();  // nothing is delivered after an error
            delivered.emplace_back(p.begin(), p.end());
        });
        engine.queueConnect("00:11:22:33:44:55:01", "gateway", "secret");
        engine.queueSubscribe("00:11:22:33:44:55:01");
        drain(100);
    }

    void drain(std::int64_t now) {
        for (auto s = engine.pendingOutput(now); !s.empty(); s = engine.pendingOutput(now)) {
            written += s.size();
            engine.wrote(s.size(), now);
        }
    }

    void feed(const std::uint8_t* data, std::size_t size) {
        engine.feed({data, size});
        if (engine.bufferedReceiveBytes() > MqttEngine::ReceiveBufferSize) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 97;
    data += 1;
    size -= 1;

    Run whole;
    whole.feed(data, size);
    Run pieces;
    for (std::size_t at = 0; at < size; at += chunk) {
        pieces.feed(data + at, size - at < chunk ? size - at : chunk);
    }
    if (whole.engine.error() != pieces.engine.error() || whole.delivered != pieces.delivered) {
        std::abort();
    }
    // Acknowledgements, resends and pings go out while the engine is up, and nothing after.
    for (std::int64_t now : {100, 131, 500}) {
        const bool wasOk = pieces.engine.ok();
        const std::size_t before = pieces.written;
        pieces.drain(now);
        if (!wasOk && pieces.written != before) std::abort();
    }
    return 0;
}
