// Frames of every struct of both message sets, with every field away from its default, for
// round-trip tests and as seeds of the fuzz corpus.
#pragma once

#include <string>
#include <vector>

#include "protocol/MessageJson.h"

namespace ProtocolTest {

struct Sample {
    std::string name;  // e.g. "server-37-40"
    pcg::Bytes bytes;
};

// Sets every field of a struct to a value derived from its index (never the default); arrays get
// two elements; `type` fields take the next code of `codes` (the fallback for nested unions).
void FillMessage(pcg::Message& message, std::vector<std::uint16_t> codes,
                 std::uint16_t fallbackCode);

std::vector<Sample> SampleFrames(pcg::ProtocolKind kind);

// The codes each union struct accepts, keyed by the envelope code that carries the union.
std::vector<std::vector<std::uint16_t>> CodePaths(pcg::ProtocolKind kind);

}  // namespace ProtocolTest
