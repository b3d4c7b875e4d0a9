// Decodes arbitrary bytes as a cloud protocol frame; whatever decodes must re-encode to a stable
// frame with the same message and survive a trip through the JSON form.
#include "FrameFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return FuzzFrame(pcg::ProtocolKind::Cloud, data, size);
}
