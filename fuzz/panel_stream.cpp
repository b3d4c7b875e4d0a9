// Feeds arbitrary bytes to the panel stream framing in chunks chosen by the input itself and checks
// that every cut message is a whole element and the buffer stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "panel/PanelStream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Telvar::Panel::Network::PanelStream;
    if (size == 0) return 0;
    // The first byte picks the chunk length, so splits at every offset get explored.
    const std::size_t chunk = 1 + data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    PanelStream stream;
    std::string message;
    while (left > 0) {
        std::size_t n = left < chunk ? left : chunk;
        stream.append(bytes, n);
        bytes += n;
        left -= n;
        while (stream.next(message)) {
            if (message.size() < 2 || message.front() != '<' || message.back() != '>') abort();
        }
        if (stream.buffered().size() >= PanelStream::maxBuffered + chunk) abort();
    }
    return 0;
}
