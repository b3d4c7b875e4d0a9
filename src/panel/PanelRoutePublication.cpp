#include "panel/PanelRoute.h"

#include <cstdio>
#include <memory>

#include "net/SocketGroup.h"
#include "panel/PanelDataFormatter.h"
#include "panel/PanelRouteCommand.h"
#include "panel/PanelRouteParts.h"
#include "panel/PanelSignals.h"
#include "panel/db/ProductCatalog.h"
#include "platform/Random.h"
#include "platform/Worker.h"
#include "protocol/server/TelvarProtocol.h"
#include "routing/Router.h"
#include "routing/SignalSync.h"
#include "util/EventLog.h"

namespace TP = TelvarProtocol;
using Telvar::Network::RoutingAddress;
using Telvar::Panel::Network::PanelEvent;
using Telvar::Util::Seconds;
using TelvarProtocol::SignalStruct;
using namespace PanelRouteParts;

// ---- Publication

void PanelRoute::publishConfiguration() {
    // Frames are gathered while the lock is held and forwarded once it is released, so forward
    // never runs under the route's lock.
    std::vector<pcg::Buffer> frames;
    {
        std::lock_guard guard(lock);
        if (!configDb) {
            // The pending flag makes the next configurationArrived publish even when the version
            // is already cached.
            publishPending = true;
            return;
        }
        if (configDb->root()) publishNodeLocked(*configDb->root(), frames);
    }
    for (pcg::Buffer& frame : frames) forward(frame);
    LogEvent(getPath(), "configuration published (" + std::to_string(frames.size()) + " objects)");
}

// Recursion is post-order: a panel or device is published only after everything below it; other
// node kinds are not descended into.
void PanelRoute::publishNodeLocked(const Telvar::PanelDB::ConfigTreeElem& node,
                                   std::vector<pcg::Buffer>& frames) {
    using Node = Telvar::PanelDB::ConfigTreeElem;
    using Telvar::PanelDB::ReadU8;
    // Nodes below a group or zone are never reached, since the walk stops here.
    if (node.kind == Node::Group || node.kind == Node::Zone) return;
    if (node.kind == Node::Panel || node.kind == Node::Device) {
        for (const auto& child : node.children) {
            if (child) publishNodeLocked(*child, frames);
        }
    }
    if (node.kind == Node::Device) {
        for (std::size_t i = 0, count = node.pointCount(); i < count; ++i) {
            publishPointLocked(node, node.point(i), frames);
        }
    }
    // The message number is taken before it is known whether the node will be sent, so skipped
    // nodes still use one up.
    TP::TransmitBuffer tb(TP::InformationType, nextMessageId());
    auto* info = tb.bodyAs<TP::InformationStruct>();
    if (!info) return;
    // The body starts as an error answer, and sendPublishedLocked drops it unless a describe call
    // replaces it; node kinds other than panel and device are never described, so they are never
    // sent.
    SetBody<TP::InformationErrorStruct>(*info, TP::InformationErrorType);
    const PanelDataFormatter formatter(configDb.get());
    std::string sub;
    if (node.kind == Node::Panel) {
        formatter.describePanel(*info, routeInfoLocked());
    } else if (node.kind == Node::Device) {
        // Bytes 27 and 28 of the device's data are read as its type and number, which also build
        // its sub-path.
        const int type = ReadU8(node.data, 27);
        const int number = ReadU8(node.data, 28);
        formatter.describeModule(*info, type, number);
        sub = PanelDataFormatter::devicePath(type, number);
    }
    sendPublishedLocked(tb, sub, frames);
}

void PanelRoute::publishPointLocked(const Telvar::PanelDB::ConfigTreeElem& device,
                                    const Telvar::PanelDB::ConfigPoint& point,
                                    std::vector<pcg::Buffer>& frames) {
    using Telvar::PanelDB::ReadU8;
    const int type = ReadU8(device.data, 27);
    const int number = ReadU8(device.data, 28);
    // Every point entry takes a message number, published or not.
    TP::TransmitBuffer tb(TP::InformationType, nextMessageId());
    // An absent point returns here with its message number already spent.
    if (!PanelDataFormatter::pointPresent(type, point.data)) return;
    auto* info = tb.bodyAs<TP::InformationStruct>();
    if (!info) return;
    SetBody<TP::InformationErrorStruct>(*info, TP::InformationErrorType);
    const PanelDataFormatter formatter(configDb.get());
    const int pointNumber = ReadU8(point.data, 21);
    // Entries before kFirstSubPointEntry are plain points with sub-number -1; later entries read
    // it from byte 22.
    const int subNumber =
        point.entry < Telvar::PanelDB::kFirstSubPointEntry ? -1 : ReadU8(point.data, 22);
    formatter.describePoint(*info, type, number, pointNumber, subNumber, dsDb.get());
    sendPublishedLocked(tb, PanelDataFormatter::pointPath(type, number, pointNumber, subNumber),
                        frames);
}

// A node the formatter could not describe (the answer is still an error) is not published.
void PanelRoute::sendPublishedLocked(TP::TransmitBuffer& tb, const std::string& sub,
                                     std::vector<pcg::Buffer>& frames) {
    auto* info = tb.bodyAs<TP::InformationStruct>();
    if (!info || info->type == TP::InformationErrorType) return;
    // The source is the route's path plus the node's sub-path, which is empty for the panel
    // itself.
    tb.setSource(path + sub);
    tb.setDestination("/*");
    // A frame that fails to finish is left out without a log line, and is not counted.
    if (tb.finish()) frames.push_back(tb.frame);
}
