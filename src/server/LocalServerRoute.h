// The embedded server's own endpoint in its router. Frames addressed to the server itself are
// handed to `send`, which answers the protocol's service requests (information, version,
// configuration, maintenance, administration) and passes signals, information and command
// results on to the cloud. The route keeps the server's own active troubles and admits panel
// configuration downloads at most four at a time.
//
// Owned by the router (deleted with it, last). Everything runs on the router's loop thread:
// `send`, `tick` and the cloud bridge's handlers (the cloud link's own thread reaches it only
// through tasks posted to that loop). The route's `lock` is a thread check; replies are built
// inside its sections and submitted after them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "panel/PanelRouteHost.h"
#include "routing/Route.h"
#include "routing/Router.h"
#include "server/CloudBridge.h"
#include "server/DownloadAdmission.h"
#include "server/RoutingConfiguration.h"
#include "util/Delegate.h"

namespace Telvar::Network {
class EmbeddedServer;
}

class LocalServerRoute : public Telvar::Network::Route, public PanelRouteHost {
public:
    using RoutingState = TelvarProtocol::RoutingStateStruct;
    static constexpr std::uint32_t ConnectionTroubleCode = 0x100001c;
    static constexpr std::uint32_t ConfigurationTroubleCode = 0x100001d;

    // Route type of the local route of an application kind (0 for unknown kinds).
    static std::uint32_t TypeCodeOfKind(int kind);

    // `telemetry`: the cloud link's broker (unset: config.xml's, see CloudBridge).
    LocalServerRoute(int kind, Telvar::Network::EmbeddedServer* server,
                     Telvar::Network::Router& router, const std::string& name,
                     bool acceptConnections,
                     std::optional<Telvar::Cloud::TelemetrySettings> telemetry);
    ~LocalServerRoute() override;

    int kind() const override { return KindServer; }
    void send(pcg::Buffer& frame) override;
    void tick() override;
    bool isListening() override { return acceptConnections; }
    bool republishState(int ignored, const Telvar::Network::RoutingAddress* requester) override;
    bool open() override { return true; }
    bool close() override { return true; }
    bool isConnected() override { return true; }
    bool isRemovable() override { return false; }

    void ApplyConfiguration(TelvarProtocol::ServerConfigurationStruct& msg);
    void RaiseTrouble(std::uint32_t code, const std::string& subAddress, const std::string& text,
                      bool active);
    std::string CloudAddressText();
    std::string CloudAlternateHostText();
    // The broker host the cloud link uses, and the messages it refused (not from the cloud).
    std::string CloudBrokerHostText();
    std::uint64_t CloudRefusedMessages();
    // Drops from the download admission every panel route that is no longer in the router's
    // table, before anything in the queue is called again.
    void ForgetRemovedDownloads();

    // PanelRouteHost: what the panel routes of this server ask for.
    void EnqueueDownload(PanelRoute* route, bool full) override;
    // False while no cloud client exists, so panel routes work unchanged without a cloud link.
    bool CloudVersionDiffers(const std::string& path, const std::string& version) override;
    void BeginDefinitionBatch(const std::string& path, const std::string& version) override;

    // Registered on the server's routing-change event: keeps the live routes in line with the
    // configured entries and claims them from the copy of the route table.
    void OnRoutingChanged(Telvar::Network::Router::RouteMap& routeCopy,
                          std::deque<Telvar::Network::RoutingConfiguration>& routing);
    // Creates, keeps or drops the cloud client after a routing change.
    void RefreshCloudClient();
    // Runs the route changes that OnRoutingChanged left for later (opening a server link or a
    // panel route, moving a panel route to a new address), once the reconciliation has finished
    // walking the route table.
    void RunDeferredRouteWork();

    // Sees every frame that reaches the server before it is handled; a handler that returns true
    // takes the frame, which is then not handled here. For tools that talk to other servers
    // through this route. Called on the router's loop thread; register before frames flow.
    Telvar::Util::Delegate<bool, const pcg::Buffer&> frameArrived;

    Telvar::Network::DownloadAdmission& Admission() { return admission; }
    std::size_t TroubleCount() const { return troubles.size(); }

    struct Trouble {
        std::uint32_t code = 0;
        std::string subAddress;
        std::string text;
    };
    // Active troubles by key (code in decimal, "_", sub-address).
    const std::map<std::string, Trouble>& Troubles() const { return troubles; }
    int AppKind() const { return appKind; }
    // The bridge to the cloud and its client (nullptr without a cloud account).
    Telvar::Network::CloudBridge& Cloud() { return *bridge; }

private:
    std::vector<std::function<void()>> deferredRouteWork;
    // Answers an object-list request from the route table; false for any other frame.
    bool AnswerObjectListRequest(pcg::Buffer& frame);
    // An outbound server link without a name yet that calls this endpoint and is not among
    // `taken`, or nullptr.
    Telvar::Network::Route* UnnamedLinkTo(const Telvar::Util::SocketAddress& address,
                                          const std::set<Telvar::Network::Route*>& taken);
    // A frame for the server itself, decoded once, and what its handling decided: an answer in
    // `reply` (the handler returns true) or a routing state for the sender in `rejection`.
    struct Request {
        pcg::Buffer& frame;
        TelvarProtocol::ReceiveBuffer& received;
        pcg::Buffer& reply;
        std::optional<RoutingState::State> rejection;
    };
    struct Handler {
        std::uint16_t type;
        bool (LocalServerRoute::*handle)(Request& request);
    };
    static const Handler handlers[];
    // Hands one request to the handler of its type. Route lock held.
    bool HandleLocked(Request& request);
    bool AnswerObjectListError(Request& request);
    bool AnswerInformationRequest(Request& request);
    bool RunAdminCommand(Request& request);
    bool TakeServerConfiguration(Request& request);
    bool AnswerConfigurationRequest(Request& request);
    bool AnswerVersionRequest(Request& request);
    bool RunMaintenanceRequest(Request& request);
    bool PassToCloud(Request& request);
    bool Ignore(Request& request);
    class CloudHost;

    int appKind;
    Telvar::Network::EmbeddedServer* server;
    Telvar::Network::DownloadAdmission admission;
    bool acceptConnections;
    std::map<std::string, Trouble> troubles;
    std::unique_ptr<CloudHost> cloudHost;
    std::unique_ptr<Telvar::Network::CloudBridge> bridge;
};
