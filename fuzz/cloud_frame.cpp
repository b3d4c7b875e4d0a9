// Decodes arbitrary bytes as a cloud protocol frame; whatever decodes must re-encode to a stable
// frame with the same message and survive a trip through the JSON form.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/MessageJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string problem;
    if (!pcg::checkFrameRoundTrip(pcg::ProtocolKind::Cloud, data, size, problem)) {
        std::fprintf(stderr, "round trip failed: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
