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
    std::vector<pcg::Buffer> frames;
    {
        std::lock_guard guard(lock);
        if (!configDb) {
            publishPending = true;
            return;
        }
        if (configDb->root()) publishNodeLocked(*configDb->root(), nullptr, frames);
    }
    for (pcg::Buffer& frame : frames) forward(frame);
    LogEvent(getPath(), "configuration published (" + std::to_string(frames.size()) + " objects)");
}

void PanelRoute::publishNodeLocked(const Telvar::PanelDB::ConfigTreeElem& node,
                                   const Telvar::PanelDB::ConfigTreeElem* parent,
                                   std::vector<pcg::Buffer>& frames) {
    using Node = Telvar::PanelDB::ConfigTreeElem;
    using Telvar::PanelDB::ReadU8;
    if (node.kind == Node::Group || node.kind == Node::Zone) return;
    if (node.kind == Node::Panel || node.kind == Node::Device) {
        for (const auto& child : node.children) {
            if (child) publishNodeLocked(*child, &node, frames);
        }
    }
    TP::TransmitBuffer tb(TP::InformationType, nextMessageId());
    auto* info = tb.bodyAs<TP::InformationStruct>();
    if (!info) return;
    SetBody<TP::InformationErrorStruct>(*info, TP::InformationErrorType);
    const PanelDataFormatter formatter(configDb.get());
    std::string sub;
    if (node.kind == Node::Panel) {
        formatter.describePanel(*info, routeInfoLocked());
    } else if (node.kind == Node::Device) {
        const int type = ReadU8(node.data, 27);
        const int number = ReadU8(node.data, 28);
        formatter.describeModule(*info, type, number);
        sub = PanelDataFormatter::devicePath(type, number);
    } else if (node.kind == Node::Point && parent && parent->kind == Node::Device) {
        const int type = ReadU8(parent->data, 27);
        const int number = ReadU8(parent->data, 28);
        if (!PanelDataFormatter::pointPresent(type, node.data)) return;
        const int point = ReadU8(node.data, 21);
        const int subNumber =
            node.entry < Telvar::PanelDB::kFirstSubPointEntry ? -1 : ReadU8(node.data, 22);
        formatter.describePoint(*info, type, number, point, subNumber, dsDb.get());
        sub = PanelDataFormatter::pointPath(type, number, point, subNumber);
    }
    if (info->type == TP::InformationErrorType) return;
    tb.setSource(path + sub);
    tb.setDestination("/*");
    if (tb.finish()) frames.push_back(tb.frame);
}
