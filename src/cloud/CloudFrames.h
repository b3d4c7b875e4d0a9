// Building cloud-protocol frames for the connector and the cloud client: the nested body of a
// union message, and the finished frame with the envelope's client id and the routing trailer.
// Plain functions on the caller's buffer; re-entrant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/cloud/CloudProtocol.h"

namespace Telvar::Cloud {

// Selects `subType` in the union body of the frame and returns that body as Body; nullptr when
// the frame's body is not a Union or the sub-type makes no Body.
template <typename Union, typename Body>
Body* NestedBody(CloudProtocol::TransmitBuffer& frame, std::uint16_t subType) {
    auto* outer = frame.bodyAs<Union>();
    if (outer == nullptr) return nullptr;
    outer->type = subType;
    bool ok = true;
    outer->createBody(ok);
    return ok ? outer->template bodyAs<Body>() : nullptr;
}

// The frame's bytes with `clientId` in the envelope and the given routing; empty when it does
// not encode.
inline std::vector<std::uint8_t> FinishFrame(CloudProtocol::TransmitBuffer& frame,
                                             const std::string& clientId, const std::string& source,
                                             const std::string& destination) {
    frame.message.clientId = clientId;
    frame.setSource(source);
    frame.setDestination(destination);
    if (!frame.finish()) return {};
    return frame.frame.bytes();
}

}  // namespace Telvar::Cloud
