// Building and sorting cloud-protocol frames for the connector and the cloud client: the nested
// body of a union message, the finished frame with the envelope's client id and the routing
// trailer, the sub-type of a received frame and whether it is one of the cloud's requests. Plain
// functions on the caller's buffer; re-entrant.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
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

// The sub-type of a received union body; 0 for a frame whose body is not a union.
inline std::uint16_t SubTypeOf(const CloudProtocol::ReceiveBuffer& frame) {
    const auto* inner = dynamic_cast<const pcg::UnionMessage*>(frame.body.get());
    return inner != nullptr ? inner->type : 0;
}

// A frame the cloud sends to have something done or answered: the current status, information,
// and the commands (silence, reset, drill, disable, activate, acknowledge, broadcast information).
inline bool IsCloudRequest(const CloudProtocol::ReceiveBuffer& frame) {
    namespace CP = CloudProtocol;
    const std::uint16_t sub = SubTypeOf(frame);
    switch (frame.type) {
        case CP::SignalCurrentStatusType:
            return sub == CP::SignalCurrentStatusRequestType;
        case CP::InformationType:
            return sub == CP::InformationRequestType;
        case CP::CommandType: {
            constexpr std::uint16_t commands[] = {CP::CommandSilenceType,
                                                  CP::CommandResetType,
                                                  CP::CommandDrillType,
                                                  CP::CommandDisableType,
                                                  CP::CommandActivateType,
                                                  CP::CommandAckType,
                                                  CP::CommandBroadcastInformationType};
            return std::find(std::begin(commands), std::end(commands), sub) != std::end(commands);
        }
        default:
            return false;
    }
}

}  // namespace Telvar::Cloud
