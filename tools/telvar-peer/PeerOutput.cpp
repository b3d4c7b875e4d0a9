#include "PeerOutput.h"

#include <cstdio>

#include "protocol/MessageJson.h"
#include "routing/Addressing.h"
#include "routing/Messages.h"

namespace TelvarPeer {

namespace {
std::mutex printLock;
// A peer that sends a frame per message id could otherwise grow the record without end.
constexpr std::size_t MaxRemembered = 100000;
}  // namespace

void PrintLine(const std::string& line) {
    std::lock_guard guard(printLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

void PeerTap::expectAnswers(std::uint32_t id) {
    std::lock_guard guard(sentLock);
    if (sent.size() >= MaxRemembered) sent.erase(sent.begin());
    sent.insert(id);
}

bool PeerTap::onFrame(const pcg::Buffer& frame) {
    using namespace Telvar::Network;
    RoutingAddress address;
    ReadRouting(frame, address);
    // The route a frame came from: the component after this server's own name in its source.
    const std::string own = router ? router->getName() : std::string();
    std::string rest = address.source;
    if (!own.empty() && rest.compare(0, own.size(), own) == 0) rest.erase(0, own.size());
    const std::string from = FirstComponent(rest);

    std::string json;
    std::string error;
    if (!pcg::frameToJson(pcg::ProtocolKind::Server, frame.bytes(), json, error)) json = "null";
    PrintLine("{\"event\": \"frame\", \"route\": " + JsonText(from) + ", \"frame\": " + json + "}");
    std::uint16_t state = 0;
    if (DecodeFirstU16(frame, TelvarProtocol::RoutingStateType, state) &&
        (state == TelvarProtocol::RoutingStateStruct::RouteDown ||
         state == TelvarProtocol::RoutingStateStruct::RouteUp) &&
        address.destination == "/*" && !from.empty()) {
        PrintLine("{\"event\": \"link\", \"route\": " + JsonText(from) + ", \"state\": \"" +
                  (state == TelvarProtocol::RoutingStateStruct::RouteUp ? "up" : "down") + "\"}");
    }

    // A frame this peer addressed to itself carries its own name as the whole source.
    int type = 0;
    std::uint32_t id = 0;
    if (address.source == own || !FrameTypeAndId(frame, type, id)) return false;
    std::lock_guard guard(sentLock);
    return sent.contains(id);
}

}  // namespace TelvarPeer
