// The body of both frame fuzz targets: anything that decodes must keep the round-trip property.
// The input is tried as a whole frame, and also as message bytes behind a valid header, so that
// mutations are not all spent on header words.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/MessageJson.h"

inline void CheckFrame(pcg::ProtocolKind kind, const std::uint8_t* data, std::size_t size) {
    std::string problem;
    if (!pcg::checkFrameRoundTrip(kind, data, size, problem)) {
        std::fprintf(stderr, "round trip failed: %s\n", problem.c_str());
        std::abort();
    }
}

inline int FuzzFrame(pcg::ProtocolKind kind, const std::uint8_t* data, std::size_t size) {
    CheckFrame(kind, data, size);
    // Header of a frame without trailer: total length and routing offset 0.
    std::vector<std::uint8_t> framed(pcg::FrameHeaderSize, 0);
    framed[7] = static_cast<std::uint8_t>(pcg::protocolNumber(kind));
    framed.insert(framed.end(), data, data + size);
    CheckFrame(kind, framed.data(), framed.size());
    return 0;
}
