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

// ---- Requests from the router

namespace {

// The sub-address below this route in a destination that starts with the route's own component.
std::string SubAddressOf(const std::string& destination, const std::string& routePath) {
    if (!routePath.empty() && destination.rfind(routePath, 0) == 0 &&
        (destination.size() == routePath.size() || destination[routePath.size()] == '/')) {
        return destination.substr(routePath.size());
    }
    return destination;
}

// An answer to `request` of the given type, routed back the way the request came; `fill` sets
// its body. False when the request or the answer does not encode.
template <typename Fill>
bool BuildAnswer(const pcg::Buffer& request, std::uint16_t type, pcg::Buffer& out, Fill fill) {
    pcg::Buffer copy = request;
    TP::ReceiveBuffer received(copy);
    if (!received.ok) return false;
    TP::TransmitBuffer answer(type, copy, received);
    if (!answer.ok) return false;
    fill(answer);
    if (!answer.finish()) return false;
    out = answer.frame;
    return true;
}

}  // namespace

void PanelRoute::answerCommand(const pcg::Buffer& request, std::uint16_t result) {
    pcg::Buffer answer;
    if (!BuildAnswer(request, TP::CommandResponseType, answer, [result](TP::TransmitBuffer& a) {
            a.bodyAs<TP::CommandResponseStruct>()->result = result;
        })) {
        return;
    }
    replyToSender(answer);
}

PanelRouteInfo PanelRoute::routeInfoLocked() {
    PanelRouteInfo info;
    Telvar::Util::SocketAddress endpoint = connection->endpoint();
    info.routeNumber = panelTypeCode(connection->panelSerial());
    info.address = Telvar::Util::ipToString(endpoint.ip);
    if (info.address.empty()) info.address = endpoint.host;
    info.port = endpoint.port;
    // The user code opens the panel to whoever reads the answer; it is not handed out.
    info.versionId = versionId;
    info.dbVersion = dbVersion;
    return info;
}

// Signals, answers and other panels' published configurations reach every route as broadcasts
// and a panel takes none of them (send drops them): the router leaves the panels out of those,
// which would otherwise cost every panel a copy and a decoding of every frame of every other
// panel. The database-version record counts only the routes that take publications.
bool PanelRoute::takesBroadcast(int type) {
    switch (type) {
        case TP::InformationType:
        case TP::SignalType:
        case TP::SignalRequestType:
        case TP::SignalResponseType:
        case TP::RoutingStateType:
        case TP::MaintenanceResponseType:
            return false;
        default:
            return true;
    }
}

void PanelRoute::send(pcg::Buffer& frame) {
    TP::ReceiveBuffer received(frame);
    if (!received.ok) {
        router.reject(frame, TP::RoutingStateStruct::NotAccepted);
        return;
    }
    received.readRouting();
    const std::string destination = received.routing.destination;
    pcg::Buffer answer;
    bool answered = false;
    switch (received.type) {
        case TP::ObjectListType: {
            auto* list = received.bodyAs<TP::ObjectListStruct>();
            if (!list || list->type != TP::ObjectListRequestType) {
                if (destination != "/*") router.reject(frame, TP::RoutingStateStruct::NotSupported);
                return;
            }
            std::lock_guard guard(lock);
            answered = BuildAnswer(frame, TP::ObjectListType, answer, [&](TP::TransmitBuffer& a) {
                PanelDataFormatter(configDb.get())
                    .answerObjectList(*a.bodyAs<TP::ObjectListStruct>(), destination);
            });
            break;
        }
        case TP::RequestInformationType: {
            auto* request = received.bodyAs<TP::RequestInformationStruct>();
            const bool multiple = request && request->code == 1;
            std::lock_guard guard(lock);
            const PanelRouteInfo info = routeInfoLocked();
            const PanelDataFormatter formatter(configDb.get());
            if (multiple) {
                answered = BuildAnswer(
                    frame, TP::MultipleInformationResponseType, answer, [&](TP::TransmitBuffer& a) {
                        formatter.answerMultiple(*a.bodyAs<TP::MultipleInformationResponseStruct>(),
                                                 destination, info, dsDb.get());
                    });
            } else {
                answered = BuildAnswer(frame, TP::InformationType, answer, [&](auto& a) {
                    formatter.answerInformation(*a.template bodyAs<TP::InformationStruct>(),
                                                destination, info, dsDb.get());
                });
            }
            break;
        }
        case TP::SignalType:
        case TP::SignalRequestType:
        case TP::SignalResponseType:
        case TP::RoutingStateType:
        case TP::MaintenanceResponseType:
            return;
        case TP::CommandType:
            return handleCommand(frame, received);
        case TP::VersionRequestType:
            answered = BuildAnswer(frame, TP::VersionResponseType, answer, [&](auto& a) {
                fillVersion(*a.template bodyAs<TP::VersionResponseStruct>());
            });
            break;
        case TP::MaintenanceRequestType:
            answered = BuildAnswer(frame, TP::MaintenanceResponseType, answer, [](auto& a) {
                a.template bodyAs<TP::MaintenanceResponseStruct>()->result = 1;
            });
            break;
        default:
            // A broadcast is not a request: other panels' publications reach every route, and
            // answering each with a rejection would cost traffic by the square of the panels.
            if (destination != "/*") router.reject(frame, TP::RoutingStateStruct::NotSupported);
            return;
    }
    if (answered) replyToSender(answer);
}

void PanelRoute::fillVersion(TP::VersionResponseStruct& body) {
    std::lock_guard guard(lock);
    int numbers[3] = {0, 0, 0};
    std::sscanf(versionId.substr(0, 64).c_str(), "%d.%d.%d", &numbers[0], &numbers[1], &numbers[2]);
    body.major = std::uint32_t(numbers[0]);
    body.minor = std::uint32_t(numbers[1]);
    body.build = std::uint32_t(numbers[2]);
    body.serial = VersionSerialOf(connection->panelSerial());
}

void PanelRoute::handleCommand(pcg::Buffer& frame, TP::ReceiveBuffer& received) {
    if (connection->state() != PanelLink::LoggedIn) {
        router.reject(frame, TP::RoutingStateStruct::NotConnected);
        return;
    }
    auto* command = received.bodyAs<TP::CommandStruct>();
    PanelRouteCommand request;
    if (command) {
        const std::string sub = SubAddressOf(received.routing.destination, getPath());
        request = PanelRouteCommand::from(*command, sub);
    }
    if (request.kind == PanelRouteCommand::None) {
        answerCommand(frame, 0);
        return;
    }
    if (request.kind == PanelRouteCommand::Refused) {
        LogEvent(getPath(), "command refused: " + request.describe());
        answerCommand(frame, TP::CommandResponseStruct::Refused);
        return;
    }
    std::uint16_t tid = 0;
    {
        std::lock_guard guard(lock);
        tid = commandCounter++;
        PendingCommand& pending = pendingCommands[tid];
        pending.frame = frame;
        pending.age = Telvar::Util::Stopwatch(CommandTimeout);
        pending.age.Start();
        // The zone command is written without the route lock, the others under it.
        if (request.kind != PanelRouteCommand::Zone) request.sendTo(*connection, tid);
    }
    if (request.kind == PanelRouteCommand::Zone) request.sendTo(*connection, tid);
    LogEvent(getPath(),
             "command " + request.describe() + " sent (tid " + std::to_string(tid) + ")");
}

void PanelRoute::onCommandResponse(PanelLink&, unsigned tid, unsigned error, std::string&) {
    pcg::Buffer request;
    {
        std::lock_guard guard(lock);
        if (tid > 0xFFFF) return;
        auto it = pendingCommands.find(std::uint16_t(tid));
        if (it == pendingCommands.end()) return;
        request = it->second.frame;
        pendingCommands.erase(it);
    }
    // A panel that reports an error did not carry the command out: the requester must not
    // hear that it did.
    const std::uint16_t result =
        error == 0 ? TP::CommandResponseStruct::Executed : TP::CommandResponseStruct::Refused;
    LogEvent(getPath(), "command answered by the panel (tid " + std::to_string(tid) + ", error " +
                            std::to_string(error) + ")");
    answerCommand(request, result);
}
