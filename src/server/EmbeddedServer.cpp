#include "server/EmbeddedServer.h"

#include <algorithm>
#include <filesystem>

#include "net/Socket.h"
#include "platform/Clock.h"
#include "platform/DataFolders.h"
#include "protocol/server/TelvarProtocol.h"
#include "server/CheckedTextFile.h"
#include "server/ClientFile.h"
#include "server/LocalServerRoute.h"
#include "util/Deadlines.h"
#include "util/Sha256.h"
#include "util/Text.h"

namespace Telvar::Network {

namespace {

constexpr const char* IdentityName = "serverlocal";

std::string DataFolderOf(const EmbeddedServer::Setup& setup) {
    if (setup.dataFolder.empty()) return Platform::DataFolder(setup.kind);
    std::filesystem::create_directories(setup.dataFolder);
    return setup.dataFolder;
}

// The settings file's name with its extension replaced.
std::string ReplaceExtension(const std::string& path, const std::string& extension) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return path + extension;
    }
    return path.substr(0, dot) + extension;
}

}  // namespace

EmbeddedServer::EmbeddedServer(int kind, bool acceptConnections, std::string entropy)
    : EmbeddedServer(Setup{
          kind, acceptConnections, std::move(entropy), {}, ServerSettings::DefaultPort, {}, {}}) {}

EmbeddedServer::EmbeddedServer(Setup setup)
    : kind(setup.kind),
      dataFolder(DataFolderOf(setup)),
      settings(dataFolder + "/settings.dat"),
      identity(IdentityName, settings.path),
      peerKeys(ReplaceExtension(settings.path, ".sky")),
      clientFolder(Platform::DataFolder(Platform::KindClient)),
      clientFileEntropy(std::move(setup.clientFileEntropy)),
      readPassword(std::move(setup.readPassword)) {
    settings.address.port = setup.listenPort;
    passwordWatch.Start();
    peerKeys.load();
    // A missing identity is not fatal: server links then find the store unusable.
    identity.ensure();
    CheckAccessDigest(true);
    ownedRouter = std::make_unique<Router>(this, this);
    router = ownedRouter.get();
    dbVersions.SetPath(dataFolder + "/dbversion.dat");
    dbVersions.SetRouteLister([this] { return CommunicatingRoutes(); });
    dbVersions.Load();
    // Every panel that publishes marks its version. A save waits 5 s on the loop, taking
    // every mark made meanwhile with it, and is then printed and written (fsync) by the worker:
    // with many panels the file is tens of megabytes, and a save per publication would stall
    // the loop or queue the panels' parses behind it.
    recordSaveTimer = std::make_unique<Platform::Timer>(router->loop(), [this] { SaveRecord(); });
    dbVersions.SetSaver([this] {
        if (!recordSaveTimer->Armed()) recordSaveTimer->Arm(RecordSaveDelay);
    });
    auto local = std::make_unique<LocalServerRoute>(
        kind, this, *router, "", setup.acceptConnections, std::move(setup.telemetry));
    localRoute = local.get();
    router->setLocalRoute(std::move(local));
    if (localRoute->isListening()) router->listen(setup.listenPort);
}

EmbeddedServer::~EmbeddedServer() {
    // A save still waiting is handed to the worker, which makes it before it stops; the record
    // itself is dropped, not saved again. The router then stops and deletes every route.
    recordSaveTimer.reset();
    SaveRecord();
    dbVersions.Clear();
    ownedRouter.reset();
}

void EmbeddedServer::SaveRecord() {
    std::function<void()> save = dbVersions.TakeSave();
    if (!save) return;
    const bool queued = router->worker().Submit(
        writerToken,
        [save] {
            save();
            return Platform::Worker::Continuation();
        },
        Platform::Worker::OnStop::Finish);
    if (!queued) save();
}

void EmbeddedServer::Start() {
    std::uint16_t port = 0;
    {
        std::lock_guard guard(router->getDispatchLock());
        settings.LoadSettings();
        port = settings.address.port;
    }
    if (port != 0 && localRoute->isListening()) router->listen(port);
}

void EmbeddedServer::Tick() {
    router->loop().RunOnce(0);
    Periodic();
}

// The periodic work runs when something may have become due: after every event of the links (a
// frame, a job, bytes), when a stopwatch expires, and every millisecond only while some route
// waits for what no event reports. An idle gateway sleeps until the next stopwatch.
void EmbeddedServer::Run() {
    Platform::EventLoop& loop = router->loop();
    Util::Deadlines deadlines;
    std::unique_ptr<Platform::Timer> periodic;
    bool running = false;
    auto armAt = [&](std::int64_t deadline) {
        if (!periodic->Armed() || periodic->Deadline() > deadline) periodic->ArmAt(deadline);
    };
    periodic = std::make_unique<Platform::Timer>(loop, [&] {
        running = true;
        Periodic();
        running = false;
        const std::int64_t now = Platform::MonotonicNanoseconds();
        if (router->needsPolling()) {
            periodic->ArmAt(now + Util::Milliseconds(1));
        } else if (const std::int64_t next = deadlines.Next(now); next >= 0) {
            periodic->ArmAt(next);
        }
    });
    deadlines.onEarlier = [&](std::int64_t deadline) {
        if (!running) armAt(deadline);
    };
    // The pass armed for a deadline nobody waits for any more waits for the next one instead.
    deadlines.onEarliestWithdrawn = [&](std::int64_t withdrawn, std::int64_t next) {
        if (running || !periodic->Armed() || periodic->Deadline() != withdrawn) return;
        if (next >= 0) periodic->ArmAt(next);
    };
    router->setActivityHook([&] { armAt(Platform::MonotonicNanoseconds()); });
    Util::ThreadDeadlineSink() = &deadlines;
    // Started before the loop had this thread, it announced no deadline.
    passwordWatch.Start();
    periodic->Arm(0);
    loop.Run();
    Util::ThreadDeadlineSink() = nullptr;
    router->setActivityHook({});
}

void EmbeddedServer::Poke() {
    router->loop().AssertOnLoopThread();
    if (auto& hook = router->activityHook()) hook();
}

void EmbeddedServer::Stop() {
    router->loop().Stop();
}

void EmbeddedServer::Periodic() {
    {
        std::lock_guard guard(router->getDispatchLock());
        if (passwordWatch.Expired()) {
            CheckAccessDigest(false);
            passwordWatch.Start();
        }
    }
    ApplyPendingSettings(false);
    router->tickRoutes();
}

void EmbeddedServer::CheckAccessDigest(bool initial) {
    std::string password = readPassword
                               ? readPassword()
                               : ClientFile::ReadDatabasePassword(clientFolder, clientFileEntropy);
    if (password.empty()) return;
    const auto digest = Util::Sha256Digest(password.data(), password.size());
    Util::Wipe(password);
    const bool changed = digest != accessDigest;
    accessDigest = digest;
    if (initial || !changed) return;
    std::lock_guard guard(router->getDispatchLock());
    DropServerLinks(ServerLinks(false));
}

// Links that have not learnt their peer's name are outside the route table but dial all the same.
std::vector<Route*> EmbeddedServer::ServerLinks(bool activeOnly) {
    std::vector<Route*> links;
    for (const auto& [path, route] : router->copyRoutes()) {
        const int routeKind = route->kind();
        if (routeKind == Route::KindActive || (!activeOnly && routeKind == Route::KindPassive)) {
            links.push_back(route);
        }
    }
    for (Route* route : router->copyUnnamedRoutes()) links.push_back(route);
    return links;
}

void EmbeddedServer::DropServerLinks(const std::vector<Route*>& routes) {
    for (Route* route : routes) {
        // Closing the TLS socket also resets its session, so the next handshake is fresh. The
        // transport closes it under its own lock: a receive thread may be dropping it too.
        route->getTransport().closeSocket();
        route->getTransport().refreshConnected();
    }
}

void EmbeddedServer::ApplyPendingSettings(bool force) {
    // Route changes that join or leave socket groups run once the dispatchLock below is released.
    struct DeferredRouteWork {
        LocalServerRoute* route;
        ~DeferredRouteWork() {
            if (route) route->RunDeferredRouteWork();
        }
    } deferred{localRoute};
    std::vector<Route*> activeRoutes;
    {
        std::lock_guard guard(router->getDispatchLock());
        if (force || settings.networkChanged) {
            settings.networkChanged = false;
            router->setDisplayName(settings.deviceName);
            if (settings.uriPrefix != router->getName()) previousRouterPath = router->getName();
            router->setName(settings.uriPrefix);
        }
        if (force || settings.routingChanged) {
            settings.routingChanged = false;
            Router::RouteMap copy = router->copyRoutes();
            std::deque<RoutingConfiguration> routing = settings.routing;
            routingChangedEvent.Invoke(copy, routing);
            for (const auto& [path, type] : settings.routeTypes) {
                auto found = copy.find(path);
                if (found != copy.end()) {
                    copy.erase(found);
                } else if (!router->findRoute(path)) {
                    router->addRoute(std::make_unique<PassiveRoute>(type, "", *router, path));
                }
            }
            router->removeRoutes(copy);
            // A removed panel must not wait for, or hold, a download slot.
            localRoute->ForgetRemovedDownloads();
        }
        if (previousRouterPath.empty()) return;
        activeRoutes = ServerLinks(true);
        previousRouterPath.clear();
    }
    DropServerLinks(activeRoutes);
}

void EmbeddedServer::ApplyConfiguration(TelvarProtocol::ServerConfigurationStruct& msg) {
    std::lock_guard guard(router->getDispatchLock());
    localRoute->ApplyConfiguration(msg);
}

void EmbeddedServer::ExportConfiguration(TelvarProtocol::ServerConfigurationStruct& msg) {
    std::lock_guard guard(router->getDispatchLock());
    settings.ExportConfiguration(msg);
}

bool EmbeddedServer::ApplyServerConfiguration(
    const TelvarProtocol::ServerConfigurationStruct& msg) {
    std::lock_guard guard(router->getDispatchLock());
    return settings.ApplyServerConfiguration(msg);
}

bool EmbeddedServer::SaveSettings() {
    std::lock_guard guard(router->getDispatchLock());
    return settings.SaveSettings();
}

std::string EmbeddedServer::DatabaseVersion() {
    std::lock_guard guard(router->getDispatchLock());
    return settings.dbVersion;
}

std::map<std::string, std::int32_t> EmbeddedServer::RouteTypes() {
    std::lock_guard guard(router->getDispatchLock());
    return settings.routeTypes;
}

void EmbeddedServer::PanelStates(std::map<std::string, bool>& states) {
    std::lock_guard guard(router->getDispatchLock());
    for (const auto& [path, route] : router->copyRoutes()) {
        if (route->kind() == Route::KindPanel) states[path] = route->getCommunicationState();
    }
}

void EmbeddedServer::ForgetRoute(const std::string& path) {
    std::lock_guard guard(router->getDispatchLock());
    if (settings.routeTypes.erase(path) == 0) return;
    router->queueRouteRemoval(path);
    settings.SaveRouteNumbers();
}

std::string EmbeddedServer::CloudAddressText() {
    return localRoute->CloudAddressText();
}

std::string EmbeddedServer::CloudAlternateHostText() {
    return localRoute->CloudAlternateHostText();
}

std::string EmbeddedServer::CloudBrokerHostText() {
    return localRoute->CloudBrokerHostText();
}

std::uint64_t EmbeddedServer::CloudRefusedMessages() {
    return localRoute->CloudRefusedMessages();
}

void EmbeddedServer::CopyAccessDigest(std::uint8_t* out) {
    std::lock_guard guard(router->getDispatchLock());
    std::copy(accessDigest.begin(), accessDigest.end(), out);
}

bool EmbeddedServer::AccessDigestEquals(const std::uint8_t* digest) {
    std::lock_guard guard(router->getDispatchLock());
    // Without a link password the digest is all zeros, which any peer can send: no link is
    // admitted until a password is known.
    const bool known = std::any_of(accessDigest.begin(), accessDigest.end(),
                                   [](std::uint8_t byte) { return byte != 0; });
    return known && std::equal(accessDigest.begin(), accessDigest.end(), digest);
}

bool EmbeddedServer::RegisterRoute(Route* route, bool isNew) {
    std::lock_guard guard(router->getDispatchLock());
    const std::string path = route->getPath();
    const bool known = settings.routeTypes.contains(path);
    if (isNew) {
        // A second route under a known path is a duplicate; the caller drops it.
        if (known) return false;
        settings.routeTypes[path] = static_cast<std::int32_t>(route->getTypeCode());
    } else {
        if (known) return true;
        settings.routeTypes[path] = static_cast<std::int32_t>(route->getTypeCode());
    }
    settings.SaveRouteNumbers();
    return true;
}

void EmbeddedServer::NameRoutingEntry(const Util::SocketAddress& address, const std::string& path) {
    Util::SocketAddress target = address;
    if (target.host == Util::SocketAddress::LocalHostName) {
        target.host.clear();
        Util::localHostAddress(target);
    }
    std::lock_guard guard(router->getDispatchLock());
    for (RoutingConfiguration& entry : settings.routing) {
        // An entry given by host name is the link that dialled that name.
        const bool same =
            target.host.empty() ? entry.address.ip == target.ip : entry.address.host == target.host;
        if (entry.address.port == target.port && same) {
            entry.uriPrefix = path;
            return;
        }
    }
}

bool EmbeddedServer::FirstUnnamedRoutingAddress(Util::SocketAddress& address) {
    std::lock_guard guard(router->getDispatchLock());
    for (const RoutingConfiguration& entry : settings.routing) {
        if (entry.uriPrefix.empty()) {
            address = entry.address;
            return true;
        }
    }
    return false;
}

bool EmbeddedServer::findCachedVersion(const std::string& key, const std::string& value) {
    return dbVersions.IsCurrent(key, value);
}

void EmbeddedServer::storeCachedVersion(const std::string& key, const std::string& value) {
    dbVersions.MarkCurrent(key, value);
}

// The routes a published configuration reaches. Panels take no other panel's publication, so
// they are left out: otherwise every panel that logs in after a version was recorded would make
// that record stale, and the next login of the panel it belongs to would download its whole
// configuration again.
std::vector<std::string> EmbeddedServer::CommunicatingRoutes() {
    std::vector<std::string> paths;
    std::lock_guard guard(router->getDispatchLock());
    for (const auto& [path, route] : router->copyRoutes()) {
        if (route->getCommunicationState() &&
            route->takesBroadcast(TelvarProtocol::InformationType)) {
            paths.push_back(path);
        }
    }
    return paths;
}

}  // namespace Telvar::Network
