/*
 * Turns a decoded server-protocol command body into a PanelRouteCommand value, sends that value to
 * a panel link and gives it a text form for the event log. from tries each known body type in turn
 * and fills only the fields its kind uses. The route calls from first, then sendTo with its
 * transaction id and describe for its event line. A point id that fails the XML text check
 * replaces the whole result with a bare Refused value.
 */
#include "panel/PanelRouteCommand.h"

#include "panel/PanelDataFormatter.h"
#include "protocol/server/TelvarProtocol.h"
#include "util/XmlDocument.h"

namespace TP = TelvarProtocol;
namespace Messages = Telvar::Panel::Network::Messages;

namespace {

// Indexed by the simple command number, which from accepts only up to 3, so describe can index it
// for any Simple value built there.
const char* const SimpleNames[] = {"refresh", "silence", "reset", "drill"};

}  // namespace

PanelRouteCommand PanelRouteCommand::from(const TP::CommandStruct& command,
                                          const std::string& subAddress) {
    PanelRouteCommand c;
    if (auto* simple = command.bodyAs<TP::SimpleCommandStruct>()) {
        // A number above 3 leaves kind None, which the route answers with result 0 without writing
        // to the panel.
        if (simple->command > 3) return c;
        c.kind = Simple;
        c.simple = Messages::PanelCommand(simple->command);
    } else if (auto* point = command.bodyAs<TP::PointCommandStruct>()) {
        // Action 0 becomes Enable and 1 Activate; any other action leaves kind None.
        if (point->action > 1) return c;
        c.kind = Point;
        c.point =
            point->action == 0 ? Messages::PointCommand::Enable : Messages::PointCommand::Activate;
        c.flag = point->value != 0;
        // The point is named by the sub-address below the route, not by a field of the body.
        c.pointId = PanelDataFormatter::pointIdFor(subAddress);
    } else if (auto* ack = command.bodyAs<TP::AckCommandStruct>()) {
        c.kind = Ack;
        c.point = Messages::PointCommand::Acknowledge;
        c.pointId = ack->text;
    } else if (auto* zone = command.bodyAs<TP::ZoneDisableCommandStruct>()) {
        c.kind = Zone;
        c.disable = zone->disable != 0;
        c.zone = zone->zone;
        c.input = zone->input != 0;
        c.output = zone->output != 0;
    }
    // A point id comes from the cloud or a peer server. One that XML cannot carry would leave
    // the panel a document it cannot read, and its command channel waiting for the rest.
    if (!Telvar::Util::IsXmlText(c.pointId)) {
        // A fresh value, so none of the fields parsed above reach sendTo or describe.
        PanelRouteCommand refused;
        refused.kind = Refused;
        return refused;
    }
    return c;
}

void PanelRouteCommand::sendTo(Telvar::Panel::Network::PanelLink& connection, unsigned tid) const {
    switch (kind) {
        case Simple:
            connection.sendCommand(simple, tid);
            break;
        case Point:
        case Ack:
            // Point and Ack share one panel request; for Ack the flag stays false.
            connection.sendPointCommand(point, tid, flag, pointId);
            break;
        case Zone:
            connection.sendZoneEnable(disable, tid, zone, input, output);
            break;
        case None:
        // None and Refused write nothing to the panel; the route answers them itself before
        // sending.
        case Refused:
            break;
    }
}

std::string PanelRouteCommand::describe() const {
    switch (kind) {
        case Simple:
            // Safe to index only because from rejects simple numbers above 3.
            return SimpleNames[int(simple)];
        case Point:
            return std::string(point == Messages::PointCommand::Enable
                                   ? (flag ? "disable " : "enable ")
                                   : (flag ? "activate " : "deactivate ")) +
                   pointId;
        case Ack:
            return "acknowledge " + pointId;
        case Zone:
            return (disable ? "disable zone " : "enable zone ") + std::to_string(zone);
        case Refused:
            return "with a text the panel protocol cannot carry";
        case None:
            break;
    }
    return "none";
}
