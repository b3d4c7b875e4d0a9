// Round trip of the TFTP packet parser: whatever parses must encode to a packet that parses to
// the same wire form again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "panel/tftp/TftpMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = Telvar::Util::parseMessage(data, size);
    if (!packet) return 0;
    if (!packet->valid) abort();
    auto wire = packet->encode();
    auto again = Telvar::Util::parseMessage(wire.data(), wire.size());
    if (!again || again->opcode != packet->opcode || again->encode() != wire) abort();
    return 0;
}
