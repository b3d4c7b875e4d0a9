// Keeps the live routes in line with the configured routing entries after every routing change.
// Runs on the main-loop thread with the router's dispatchLock held, so no route ticks or
// dispatches while routes are created or changed here; what joins or leaves a socket group is
// done right after the lock is released (RunDeferredRouteWork): opening a server link or a panel
// route, and moving a panel route to a new address.
#include <functional>
#include <set>
#include <vector>

#include "net/SocketAddress.h"
#include "panel/PanelLink.h"
#include "panel/PanelRoute.h"
#include "routing/ActiveRoute.h"
#include "routing/Router.h"
#include "server/EmbeddedServer.h"
#include "server/LocalServerRoute.h"

using namespace Telvar::Network;
using Telvar::Panel::Network::PanelLink;

namespace {

bool IsServerLinkType(std::int32_t type) {
    return type == RouteTypeServerLink || type == RouteTypeServer;
}

bool IsPanelType(std::int32_t type) {
    return type >= RouteTypeFirstPanel && type <= RouteTypeLastPanel;
}

// A configured host name is compared by name: the connection's copy carries the address the name
// resolved to, which would otherwise make every reload look like a move and drop the session.
bool SameEndpoint(const Telvar::Util::SocketAddress& current,
                  const Telvar::Util::SocketAddress& configured) {
    if (current.port != configured.port || current.host != configured.host) return false;
    return !configured.host.empty() || current.ip == configured.ip;
}

void UpdatePanelRoute(PanelRoute& route, const RoutingConfiguration& entry,
                      std::vector<std::function<void()>>& deferred) {
    PanelLink& connection = route.getConnection();
    if (connection.userCode() != entry.password) {
        route.setUserCode(entry.password);
        // A session that is open or being opened logs in again, on a fresh socket, with the new
        // code; an idle connection simply uses it at its next login.
        if (connection.state() > PanelLink::Waiting) {
            connection.setState(PanelLink::Waiting);
        }
    }
    if (!SameEndpoint(connection.endpoint(), entry.address)) {
        PanelRoute* moved = &route;
        deferred.push_back([moved, address = entry.address] { moved->setEndpoint(address); });
    }
}

}  // namespace

void LocalServerRoute::OnRoutingChanged(Router::RouteMap& routeCopy,
                                        std::deque<RoutingConfiguration>& routing) {
    setDisplayName(server->Settings().deviceName);
    std::set<std::string> claimed;
    std::set<Route*> keptUnnamed;
    for (const RoutingConfiguration& entry : routing) {
        const bool serverLink = IsServerLinkType(entry.type);
        if (!serverLink && !IsPanelType(entry.type)) continue;
        if (serverLink && entry.address.ip == 0 && entry.address.host.empty()) continue;
        // Configuration writers give distinct paths; a repeated one keeps the first entry's route.
        // Server links whose peer is not named yet all share the empty path.
        if (!entry.uriPrefix.empty() && !claimed.insert(entry.uriPrefix).second) continue;
        auto found = routeCopy.find(entry.uriPrefix);
        if (found == routeCopy.end()) {
            if (serverLink) {
                // A link whose peer has not told its name yet is not in the table; it is the
                // same link while it calls the same endpoint, and making another would call the
                // peer twice.
                if (entry.uriPrefix.empty()) {
                    if (Route* link = UnnamedLinkTo(entry.address, keptUnnamed)) {
                        keptUnnamed.insert(link);
                        continue;
                    }
                }
                // Opening the link joins a socket group.
                deferredRouteWork.push_back([this, entry] {
                    router.addRoute(std::make_unique<ActiveRoute>(entry.type, "", entry.address,
                                                                  router, entry.uriPrefix));
                });
            } else {
                deferredRouteWork.push_back([this, entry] {
                    router.addRoute(std::make_unique<PanelRoute>(router, std::uint32_t(entry.type),
                                                                 entry.uriPrefix, entry.address,
                                                                 entry.password, ""));
                });
            }
            continue;
        }
        // Address changes of server links take effect only when the route is made again; a path
        // held by a route of another kind is claimed and left as it is.
        if (!serverLink && found->second->kind() == Route::KindPanel) {
            if (auto* panel = dynamic_cast<PanelRoute*>(found->second)) {
                UpdatePanelRoute(*panel, entry, deferredRouteWork);
            }
        }
        routeCopy.erase(found);
    }
    // A link that never learnt its peer's name is not in the route table; one that no entry
    // claims any more (removed, or edited to another address) stops dialling here.
    for (Route* route : router.copyUnnamedRoutes()) {
        if (route->kind() == Route::KindActive && !keptUnnamed.contains(route)) {
            router.removeUnnamedRoute(route);
        }
    }
    RefreshCloudClient();
}

Route* LocalServerRoute::UnnamedLinkTo(const Telvar::Util::SocketAddress& address,
                                       const std::set<Route*>& taken) {
    for (Route* route : router.copyUnnamedRoutes()) {
        auto* link = dynamic_cast<ActiveRoute*>(route);
        if (link && !taken.contains(route) && SameEndpoint(link->peerAddress(), address)) {
            return route;
        }
    }
    return nullptr;
}

void LocalServerRoute::RunDeferredRouteWork() {
    std::vector<std::function<void()>> work;
    work.swap(deferredRouteWork);
    for (auto& job : work) job();
}

// Every routing change starts the cloud link afresh while an account is configured; the stored
// cloud identity is forgotten only when the account itself changed.
void LocalServerRoute::RefreshCloudClient() {
    const ServerSettings& settings = server->Settings();
    std::lock_guard guard(lock);
    bridge->Refresh(settings.cloudUserName, settings.cloudPassword, displayName(false));
}
