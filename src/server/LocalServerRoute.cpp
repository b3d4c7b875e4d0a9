/*
 * Answers frames addressed to the embedded server itself and links that endpoint to the cloud
 * bridge. `send` first offers each frame to `frameArrived` and then answers object-list requests
 * from the route table. Any other frame is decoded once into a `Request` and handed under the
 * route lock to the handler for its type in `handlers`. That handler leaves either an answer in
 * `reply` or a routing state in `rejection`, and the result goes out only after the lock is
 * released. `CloudHost` gives the bridge the route's counter, path, router table and panel routes,
 * and `tick` drives download admission and the bridge.
 */
#include "server/LocalServerRoute.h"

#include "cloud/CloudClient.h"
#include "net/PeerKeyStore.h"
#include "net/SocketAddress.h"
#include "panel/PanelRoute.h"
#include "platform/DataFolders.h"
#include "platform/Version.h"
#include "protocol/server/TelvarProtocol.h"
#include "routing/LocalIdentity.h"
#include "routing/Messages.h"
#include "routing/Router.h"
#include "routing/SignalSync.h"
#include "server/EmbeddedServer.h"
#include "util/FormatText.h"

using namespace Telvar::Network;
namespace TP = TelvarProtocol;

namespace {

// Builds the answer to a request of the given type into its reply; `fill` sets the body. False
// when the answer does not encode.
template <typename Request, typename Fill>
bool Reply(Request& request, std::uint16_t type, Fill fill) {
    // The answer is built against the incoming frame and its decoded form. If that fails,
    // `request.reply` stays empty and, with no rejection set, `send` sends nothing back at all.
    TP::TransmitBuffer answer(type, request.frame, request.received);
    if (!answer.ok) return false;
    fill(answer);
    if (!answer.finish()) return false;
    // `request.reply` refers to the buffer local to `send`, so this assignment is what
    // `replyToSender` later sends.
    request.reply = answer.frame;
    return true;
}

// Typed pointer into the answer's body; the fill lambdas write their fields through it.
template <typename Body>
Body* ReplyBody(TP::TransmitBuffer& answer) {
    return answer.bodyAs<Body>();
}

}  // namespace

// Used in the constructor's initializer to give the base `Route` its type code.
std::uint32_t LocalServerRoute::TypeCodeOfKind(int kind) {
    return LocalRouteType(kind);
}

// What the cloud bridge reaches through this route: its message counter, its path, the router's
// table and its signal resynchronisation, the panel routes. Loop thread only, like the route.
class LocalServerRoute::CloudHost final : public CloudBridgeHost {
public:
    explicit CloudHost(LocalServerRoute& route) : route(route) {}

    // Post-increment: with the counter at 7 this returns 7 and leaves 8 for the next message.
    std::uint32_t NextMessageId() override { return route.messageCounter++; }
    std::string OwnPath() override { return route.getPath(); }
    void Forward(pcg::Buffer& frame) override { route.forward(frame); }
    // Marks every route in the table as changed for signal resynchronisation, this route included,
    // but returns only the other routes' paths.
    std::vector<std::string> ResynchroniseAllRoutes() override {
        std::vector<std::string> paths;
        for (const auto& [path, other] : route.router.copyRoutes()) {
            route.router.getSignalSync().routeStateChanged(other, true);
            if (other != &route) paths.push_back(path);
        }
        return paths;
    }
    // False when the path is missing or belongs to a route of another kind; `version` is then left
    // as it was.
    bool PanelVersion(const std::string& path, std::string& version) override {
        PanelRoute* panel = dynamic_cast<PanelRoute*>(route.router.findRoute(path));
        if (panel == nullptr) return false;
        version = panel->databaseVersion();
        return true;
    }
    void RepublishPanel(const std::string& path) override {
        if (auto* panel = dynamic_cast<PanelRoute*>(route.router.findRoute(path))) {
            panel->publishConfiguration();
        }
    }
    std::vector<std::string> PanelPaths() override {
        std::vector<std::string> paths;
        for (const auto& [path, other] : route.router.copyRoutes()) {
            if (dynamic_cast<PanelRoute*>(other) != nullptr) paths.push_back(path);
        }
        return paths;
    }
    // Troubles from the bridge carry an empty sub-address, so code 42 is kept under the key "42_".
    void RaiseTrouble(std::uint32_t code, const std::string& text, bool active) override {
        route.RaiseTrouble(code, "", text, active);
    }

private:
    LocalServerRoute& route;
};

// `cloudHost` is declared before `bridge`, so it already exists when the bridge is given a
// reference to it.
LocalServerRoute::LocalServerRoute(int kind, EmbeddedServer* server, Router& router,
                                   const std::string& name, bool acceptConnections,
                                   std::optional<Telvar::Cloud::TelemetrySettings> telemetry)
    : Route(int(TypeCodeOfKind(kind)), "", router, name, false),
      appKind(kind),
      server(server),
      acceptConnections(acceptConnections),
      cloudHost(std::make_unique<CloudHost>(*this)),
      bridge(std::make_unique<CloudBridge>(*cloudHost, kind, std::move(telemetry))) {
    // What the cloud link reports is taken up by the route's tick; on the service's loop a
    // report wakes that work at once instead of waiting for the next event.
    bridge->makeClient = [&router](const std::string& user, const std::string& password,
                                   int appKind, const std::string& displayName,
                                   const Telvar::Cloud::TelemetrySettings& settings) {
        // Each client the bridge creates gets a wake callback. It posts to the router's loop, so
        // the activity hook runs on the loop thread rather than the cloud link's thread.
        auto client = std::make_unique<Telvar::Cloud::CloudClient>(user, password, appKind,
                                                                   displayName, settings);
        client->connector.wakeOwner = [&router] {
            router.loop().Post([&router] {
                // The hook is looked up when the posted task runs and is skipped if none is set.
                if (const auto& hook = router.activityHook()) hook();
            });
        };
        return client;
    };
    // Paired with the `Remove` in the destructor, so the server stops calling this route once it
    // is destroyed.
    server->routingChangedEvent.Add(this, &LocalServerRoute::OnRoutingChanged);
}

LocalServerRoute::~LocalServerRoute() {
    server->routingChangedEvent.Remove(this);
}

void LocalServerRoute::send(pcg::Buffer& frame) {
    // A registered handler that returns true takes the frame entirely: no answer and no rejection
    // are sent from here.
    if (frameArrived.Invoke(frame)) return;
    if (AnswerObjectListRequest(frame)) return;
    pcg::Buffer reply;
    TP::ReceiveBuffer received(frame);
    Request request{frame, received, reply, std::nullopt};
    // The lock covers only the handling; rejecting or replying happens after it is released, so
    // router calls are never made inside this route's section.
    bool answered = false;
    {
        std::lock_guard guard(lock);
        answered = HandleLocked(request);
    }
    // A rejection wins over an answer; every handler that sets one also returns false.
    if (request.rejection) {
        router.reject(frame, *request.rejection);
    } else if (answered) {
        replyToSender(reply);
    }
}

bool LocalServerRoute::AnswerObjectListRequest(pcg::Buffer& frame) {
    // The listing reads every route's display name, which takes that route's lock; it is built
    // without holding this route's lock so two route locks are never nested.
    if (Telvar::Network::FrameType(frame) != TP::ObjectListType) return false;
    // The cheap type check above filters most frames before this full decode; the sub-type must
    // also be a request, or the frame falls through to the handler table.
    TP::ReceiveBuffer received(frame);
    if (!received.ok || received.type != TP::ObjectListType) return false;
    const auto* list = received.bodyAs<TP::ObjectListStruct>();
    if (!list || list->type != TP::ObjectListRequestType) return false;
    // The router writes the answer into `frame` itself, which is then returned to its sender; if
    // it cannot answer, the sender gets `NotAccepted`.
    if (router.answerObjectList(frame, received)) {
        replyToSender(frame);
    } else {
        router.reject(frame, RoutingState::NotAccepted);
    }
    // True in both branches, so `send` does no further handling of the frame.
    return true;
}

// One row per message type the server's own endpoint takes; any other type is not supported.
const LocalServerRoute::Handler LocalServerRoute::handlers[] = {
    {TP::ObjectListType, &LocalServerRoute::AnswerObjectListError},
    {TP::RequestInformationType, &LocalServerRoute::AnswerInformationRequest},
    {TP::CommandType, &LocalServerRoute::RunAdminCommand},
    {TP::ServerConfigurationType, &LocalServerRoute::TakeServerConfiguration},
    {TP::ServerConfigurationRequestType, &LocalServerRoute::AnswerConfigurationRequest},
    {TP::VersionRequestType, &LocalServerRoute::AnswerVersionRequest},
    {TP::MaintenanceRequestType, &LocalServerRoute::RunMaintenanceRequest},
    // Cloud traffic (and answers to what the cloud asked); dropped without a cloud link.
    {TP::InformationType, &LocalServerRoute::PassToCloud},
    {TP::SignalType, &LocalServerRoute::PassToCloud},
    {TP::SignalResponseType, &LocalServerRoute::PassToCloud},
    {TP::SignalSetNormalType, &LocalServerRoute::PassToCloud},
    {TP::SignalClearType, &LocalServerRoute::PassToCloud},
    {TP::CommandResponseType, &LocalServerRoute::PassToCloud},
    {TP::RoutingStateType, &LocalServerRoute::PassToCloud},
    // Taken without an answer.
    {TP::SignalRequestType, &LocalServerRoute::Ignore},
    {TP::ServerConfigurationResponseType, &LocalServerRoute::Ignore},
    {TP::MaintenanceResponseType, &LocalServerRoute::Ignore},
};

// A frame that did not decode is refused with `NotAccepted`, and a type with no row in `handlers`
// with `NotSupported`. Otherwise the first matching row's handler decides and its return value
// means "answered".
bool LocalServerRoute::HandleLocked(Request& request) {
    if (!request.received.ok) {
        request.rejection = RoutingState::NotAccepted;
        return false;
    }
    for (const Handler& handler : handlers) {
        if (handler.type == request.received.type) return (this->*handler.handle)(request);
    }
    request.rejection = RoutingState::NotSupported;
    return false;
}

bool LocalServerRoute::AnswerObjectListError(Request& request) {
    // Requests (sub-type 5) never reach here: send answers them from the route table. An error
    // is not answered with another error: two servers would pass it back and forth for ever.
    const auto* list = request.received.bodyAs<TP::ObjectListStruct>();
    if (list && list->type == TP::ObjectListErrorType) return false;
    // Any other sub-type is answered with an error of code 1.
    return Reply(request, TP::ObjectListType, [](auto& answer) {
        auto* list = ReplyBody<TP::ObjectListStruct>(answer);
        bool ok = true;
        list->type = TP::ObjectListErrorType;
        list->createBody(ok);
        // Each body lookup is checked, so the error code is written only when an error body was
        // actually created.
        if (auto* error = list->template bodyAs<TP::ObjectListErrorStruct>()) error->error = 1;
    });
}

bool LocalServerRoute::AnswerInformationRequest(Request& request) {
    request.received.readRouting();
    // An empty destination means the request is for the server itself, which gets the server
    // information. Any other destination gets an information answer of the error type with error
    // 1.
    const bool forServer = request.received.routing.destination.empty();
    return Reply(request, TP::InformationType, [&](auto& answer) {
        auto* info = ReplyBody<TP::InformationStruct>(answer);
        bool ok = true;
        info->objectId = getTypeCode();
        info->name = displayName(false);
        info->type = forServer ? TP::InformationTelvarServerType : TP::InformationErrorType;
        info->createBody(ok);
        if (auto* error = info->template bodyAs<TP::InformationErrorStruct>()) error->error = 1;
        // Only a body that exists for the type chosen above is filled.
        if (auto* body = info->template bodyAs<TP::InformationTelvarServerStruct>()) {
            body->computerName = Telvar::Platform::ComputerName();
            body->addresses = LocalAddressListText();
            body->hostText = CloudAlternateHostText();
            body->version = ProgramVersionText();
        }
    });
}

// Only admin command 0 is taken; a missing body or any other command is refused with
// `NotSupported`.
bool LocalServerRoute::RunAdminCommand(Request& request) {
    auto* command = request.received.bodyAs<TP::CommandStruct>();
    auto* admin = command ? command->bodyAs<TP::AdminStruct>() : nullptr;
    if (!admin || admin->command != 0) {
        request.rejection = RoutingState::NotSupported;
        return false;
    }
    Telvar::Util::PeerKeyStore* keys = server->PeerKeys();
    // Seen keys are adopted before saving, so the stored set includes them. The new-key flag is
    // cleared only after the save.
    keys->adoptSeenKeys();
    keys->save();
    keys->clearNewKeySeen();
    return Reply(request, TP::CommandResponseType,
                 [](auto& answer) { ReplyBody<TP::CommandResponseStruct>(answer)->result = 0; });
}

// A missing body or configuration number 0 is refused with `NotAccepted`, and nothing is applied.
// Queued downloads are cleared before the new configuration takes effect, and the response carries
// an empty body.
bool LocalServerRoute::TakeServerConfiguration(Request& request) {
    auto* configuration = request.received.bodyAs<TP::ServerConfigurationStruct>();
    if (!configuration || configuration->number == 0) {
        request.rejection = RoutingState::NotAccepted;
        return false;
    }
    admission.Clear();
    ApplyConfiguration(*configuration);
    return Reply(request, TP::ServerConfigurationResponseType, [](auto&) {});
}

bool LocalServerRoute::AnswerConfigurationRequest(Request& request) {
    return Reply(request, TP::ServerConfigurationType, [&](auto& answer) {
        server->ExportConfiguration(*ReplyBody<TP::ServerConfigurationStruct>(answer));
    });
}

bool LocalServerRoute::AnswerVersionRequest(Request& request) {
    return Reply(request, TP::VersionResponseType, [&](auto& answer) {
        const auto version = Telvar::Platform::FileVersion();
        auto* body = ReplyBody<TP::VersionResponseStruct>(answer);
        body->major = version.major;
        body->minor = version.minor;
        body->build = version.revision;  // the fourth component; the third is not sent
        body->databaseVersion = server->DatabaseVersion();
    });
}

// Command 0 forgets the target route and answers 0. Any other command, or a missing body, changes
// nothing and answers 1; an answer is sent either way.
bool LocalServerRoute::RunMaintenanceRequest(Request& request) {
    auto* maintenance = request.received.bodyAs<TP::MaintenanceRequestStruct>();
    const bool forget = maintenance && maintenance->command == 0;
    if (forget) server->ForgetRoute(maintenance->target);
    return Reply(request, TP::MaintenanceResponseType, [&](auto& answer) {
        ReplyBody<TP::MaintenanceResponseStruct>(answer)->result = forget ? 0 : 1;
    });
}

// Returns false, so the sender gets neither an answer nor a rejection from this route.
bool LocalServerRoute::PassToCloud(Request& request) {
    bridge->OnServerFrame(request.frame);
    return false;
}

bool LocalServerRoute::Ignore(Request&) {
    return false;
}

// Settings are applied and saved before listening, renaming and `sendInitial`, so the initial
// state goes out with the new display name.
void LocalServerRoute::ApplyConfiguration(TP::ServerConfigurationStruct& msg) {
    server->ApplyServerConfiguration(msg);
    server->SaveSettings();
    // The range check makes the narrowing cast exact. Port 0 or 70000 leaves listening as it was,
    // as does a route created without `acceptConnections`.
    if (msg.addressing.port != 0 && msg.addressing.port <= 65535 && acceptConnections) {
        router.listen(std::uint16_t(msg.addressing.port));
    }
    setDisplayName(msg.addressing.deviceName);
    sendInitial();
}

void LocalServerRoute::RaiseTrouble(std::uint32_t code, const std::string& subAddress,
                                    const std::string& text, bool active) {
    const std::string key = Telvar::Util::FormatText("{0}_{1}", {code, subAddress});
    const bool known = troubles.contains(key);
    // Raising a trouble that is already active, or clearing one that is not, does nothing, so each
    // change is signalled once.
    if (active == known) return;
    raiseSignal("", getTypeCode(), displayName(false), code, subAddress, text, active, nullptr,
                false);
    if (active) {
        // The map is updated after the signal, and `republishState` re-raises exactly these
        // entries.
        troubles[key] = Trouble{code, subAddress, text};
    } else {
        troubles.erase(key);
    }
}

// The first argument is ignored. Each active trouble is raised again towards `requester`, then the
// routing state is broadcast; the result is always true.
bool LocalServerRoute::republishState(int, const RoutingAddress* requester) {
    for (const auto& [key, trouble] : troubles) {
        raiseSignal("", getTypeCode(), displayName(false), trouble.code, trouble.subAddress,
                    trouble.text, true, requester, false);
    }
    router.broadcastRoutingState(this, true);
    return true;
}

void LocalServerRoute::tick() {
    // Routes gone from the table are dropped first, so `admission.Step` never calls a route that
    // was removed. The bridge ticks last and takes up what the cloud link reported.
    ForgetRemovedDownloads();
    admission.Step();
    Route::tick();
    bridge->Tick();
}

std::string LocalServerRoute::CloudAddressText() {
    std::lock_guard guard(lock);
    return bridge->AddressText();
}

std::string LocalServerRoute::CloudAlternateHostText() {
    std::lock_guard guard(lock);
    return bridge->AlternateHostText();
}

std::string LocalServerRoute::CloudBrokerHostText() {
    std::lock_guard guard(lock);
    const Telvar::Cloud::CloudClient* client = bridge->Client();
    // An empty string when no cloud client exists.
    return client != nullptr ? client->BrokerHostText() : std::string();
}

std::uint64_t LocalServerRoute::CloudRefusedMessages() {
    std::lock_guard guard(lock);
    const Telvar::Cloud::CloudClient* client = bridge->Client();
    // Zero when no cloud client exists.
    return client != nullptr ? client->RefusedMessages() : 0;
}

void LocalServerRoute::EnqueueDownload(PanelRoute* route, bool full) {
    admission.Enqueue(route, full);
}

void LocalServerRoute::ForgetRemovedDownloads() {
    // The dispatch lock keeps the route table unchanged while candidates are checked against it.
    std::lock_guard guard(router.getDispatchLock());
    // Only the table is read: a route that left it may already be freed.
    admission.Forget([this](const std::string& path, DownloadAdmission::Candidate* candidate) {
        // A candidate is dropped when its path finds no route or a different object; only the
        // pointers are compared.
        return dynamic_cast<DownloadAdmission::Candidate*>(router.findRoute(path)) != candidate;
    });
}

bool LocalServerRoute::CloudVersionDiffers(const std::string& path, const std::string& version) {
    std::lock_guard guard(lock);
    return bridge->CloudVersionDiffers(path, version);
}

void LocalServerRoute::BeginDefinitionBatch(const std::string& path, const std::string& version) {
    std::lock_guard guard(lock);
    bridge->BeginDefinitionBatch(path, version);
}
