// A server-protocol command as the panel request it becomes: refresh, silence, reset and drill;
// point enable, activate and acknowledge; zone enable. Plain value, built and sent by the panel
// route on the router's loop thread.
#pragma once

#include <string>

#include "panel/PanelLink.h"

namespace TelvarProtocol {
class CommandStruct;
}

struct PanelRouteCommand {
    enum Kind { None, Simple, Point, Ack, Zone, Refused };

    // subAddress: the command's destination below the route (empty for the panel itself). Kind
    // None for commands the panel has no request for; Refused for a point id that is not text
    // XML allows (a control character, a NUL, malformed UTF-8), which never reaches the panel.
    static PanelRouteCommand from(const TelvarProtocol::CommandStruct& command,
                                  const std::string& subAddress);
    void sendTo(Telvar::Panel::Network::PanelLink& connection, unsigned tid) const;
    // For the operator's event lines.
    std::string describe() const;

    Kind kind = None;
    Telvar::Panel::Network::Messages::PanelCommand simple{};
    Telvar::Panel::Network::Messages::PointCommand point{};
    bool flag = false;
    std::string pointId;
    bool disable = false;
    unsigned zone = 0;
    bool input = false;
    bool output = false;
};
