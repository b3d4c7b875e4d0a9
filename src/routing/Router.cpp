#include "routing/Router.h"

#include <algorithm>
#include <unordered_set>

#include "protocol/server/TelvarProtocol.h"
#include "routing/Addressing.h"
#include "routing/LinkSockets.h"
#include "routing/Route.h"
#include "routing/SignalSync.h"

namespace Telvar::Network {

namespace {
constexpr std::int64_t kPendingTimeout = Util::Seconds(10);

// A peer's name becomes a route path: exactly one component, and not the broadcast address.
bool IsRoutePath(const std::string& name) {
    return name.size() >= 2 && name[0] == '/' && name.find('/', 1) == std::string::npos &&
           name != "/*";
}
}  // namespace

Router::Router(RouterServer* server, VersionCache* versionCache)
    : pendingGroup(std::make_unique<Util::SocketGroup>(eventLoop)),
      linkGroup(std::make_unique<Util::SocketGroup>(eventLoop)),
      signalSync(std::make_unique<SignalSync>(*this)),
      server(server),
      versionCache(versionCache) {}

Router::~Router() {
    // Queued frames and removals are dropped with the loop, never run on freed routes.
    eventLoop.Stop();
    jobWorker.Stop();
    running = false;
    std::unique_ptr<Route> local;
    std::vector<std::unique_ptr<Route>> all;
    {
        std::lock_guard guard(dispatchLock);
        if (localRoute) local = takeOwner(localRoute, name);
        for (auto& [path, route] : routes) all.push_back(std::move(route));
        for (auto* list : {&closing, &freeing, &unnamed, &displaced}) {
            for (auto& route : *list) all.push_back(std::move(route));
            list->clear();
        }
        routes.clear();
    }
    for (auto& route : all) route->close();
    if (local) local->close();
    std::deque<Pending> abandoned;
    {
        std::lock_guard guard(dispatchLock);
        abandoned.swap(pending);
    }
    abandoned.clear();
    pendingGroup.reset();
    linkGroup.reset();
    listenWatch.reset();
    all.clear();
    local.reset();
    std::lock_guard guard(dispatchLock);
    listener.reset();
}

void Router::setLocalRoute(std::unique_ptr<Route> route) {
    std::lock_guard guard(dispatchLock);
    localRoute = route.get();
    route->setPath(name);
    place(name, std::move(route));
}

void Router::place(const std::string& path, std::unique_ptr<Route> route) {
    std::unique_ptr<Route>& slot = routes[path];
    if (slot) displaced.push_back(std::move(slot));
    slot = std::move(route);
    ++tableChanges;
}

std::unique_ptr<Route> Router::takeOwner(Route* route, const std::string& path) {
    std::unique_ptr<Route> owner;
    auto listed = routes.find(path);
    if (listed == routes.end() || listed->second.get() != route) {
        listed = std::find_if(routes.begin(), routes.end(),
                              [route](const auto& entry) { return entry.second.get() == route; });
    }
    if (listed != routes.end()) {
        owner = std::move(listed->second);
        routes.erase(listed);
        ++tableChanges;
        return owner;
    }
    for (auto* list : {&unnamed, &displaced}) {
        auto it =
            std::find_if(list->begin(), list->end(),
                         [route](const std::unique_ptr<Route>& r) { return r.get() == route; });
        if (it != list->end()) {
            owner = std::move(*it);
            list->erase(it);
            return owner;
        }
    }
    return owner;
}

void Router::submit(Route* from, const pcg::Buffer& frame) {
    eventLoop.AssertOnLoopThread();
    ++inbox;
    eventLoop.Post([this, from, copy = frame]() mutable {
        --inbox;
        dispatch(from, copy);
        if (activity) activity();
    });
}

void Router::post(std::function<void()> job) {
    ++inbox;
    eventLoop.Post([this, job = std::move(job)] {
        --inbox;
        job();
        if (activity) activity();
    });
}

std::vector<Route*> Router::copyUnnamedRoutes() {
    std::lock_guard guard(dispatchLock);
    std::vector<Route*> copy;
    copy.reserve(unnamed.size());
    for (const auto& route : unnamed) copy.push_back(route.get());
    return copy;
}

void Router::addRoute(std::unique_ptr<Route> route) {
    std::lock_guard guard(dispatchLock);
    const std::string path = route->getPath();
    if (path.empty()) {
        unnamed.push_back(std::move(route));
        return;
    }
    place(path, std::move(route));
}

void Router::setName(const std::string& newName) {
    std::lock_guard guard(dispatchLock);
    if (localRoute) {
        std::lock_guard routeGuard(localRoute->routeLock());
        std::unique_ptr<Route> local = takeOwner(localRoute, name);
        localRoute->setPath(newName);
        if (local) place(newName, std::move(local));
    }
    name = newName;
}

std::string Router::getName() {
    std::lock_guard guard(dispatchLock);
    return name;
}

void Router::setDisplayName(const std::string& text) {
    std::lock_guard guard(dispatchLock);
    displayName = text;
}

std::string Router::getDisplayName() {
    std::lock_guard guard(dispatchLock);
    return displayName;
}

Router::RouteMap Router::copyRoutes() {
    std::lock_guard guard(dispatchLock);
    RouteMap copy;
    for (const auto& [path, route] : routes) copy.emplace_hint(copy.end(), path, route.get());
    return copy;
}

Route* Router::findRoute(const std::string& path) {
    std::lock_guard guard(dispatchLock);
    auto it = routes.find(path);
    return it == routes.end() ? nullptr : it->second.get();
}

bool Router::renameRoute(Route* route, const std::string& oldPath, const std::string& newPath) {
    std::lock_guard guard(dispatchLock);
    auto it = routes.find(oldPath);
    const bool listed = it != routes.end() && it->second.get() == route;
    const bool waiting = std::any_of(unnamed.begin(), unnamed.end(),
                                     [route](const auto& r) { return r.get() == route; });
    // A route removed meanwhile must not come back into the table it is being freed from.
    if (!listed && !waiting) return false;
    std::unique_ptr<Route> owner = takeOwner(route, oldPath);
    place(newPath, std::move(owner));
    return true;
}

void Router::removeRoutes(const RouteMap& candidates) {
    std::lock_guard guard(dispatchLock);
    for (const auto& [path, route] : candidates) {
        auto it = routes.find(path);
        if (it != routes.end() && it->second->isRemovable()) retireRoute(it->second.get());
    }
}

void Router::removeUnnamedRoute(Route* route) {
    std::lock_guard guard(dispatchLock);
    const bool waiting = std::any_of(unnamed.begin(), unnamed.end(),
                                     [route](const auto& r) { return r.get() == route; });
    if (waiting && route->isRemovable()) retireRoute(route);
}

void Router::queueRouteRemoval(const std::string& path) {
    std::lock_guard guard(dispatchLock);
    retiredNames.push_back(path);
    wake();
}

// An empty task: once it has run, the owner's activity hook runs the periodic work, which takes
// up what was queued for it. Nothing waits for a timer or a poll.
void Router::wake() {
    post([] {});
}

void Router::broadcastRoutingState(Route* route, bool up) {
    const std::string source = route == localRoute ? std::string() : route->getPath();
    submit(route,
           BuildRoutingState(TelvarProtocol::NoSequence,
                             up ? RoutingState::RouteUp : RoutingState::RouteDown, {source, "/*"}));
}

bool Router::answerObjectList(pcg::Buffer& frame, const TelvarProtocol::ProtocolMessage& message) {
    namespace TP = TelvarProtocol;
    TP::TransmitBuffer answer(TP::ObjectListType, frame, message);
    auto* list = answer.bodyAs<TP::ObjectListStruct>();
    if (!answer.ok || !list) return false;
    bool ok = true;
    if (!answer.destination.empty()) {
        list->type = TP::ObjectListErrorType;
        list->createBody(ok);
        if (auto* error = list->bodyAs<TP::ObjectListErrorStruct>()) error->error = 2;
    } else {
        list->type = TP::ObjectListResponseType;
        list->createBody(ok);
        if (auto* response = list->bodyAs<TP::ObjectListResponseStruct>()) {
            std::lock_guard guard(dispatchLock);
            for (const auto& [path, route] : routes) {
                if (route.get() == localRoute) continue;
                TP::ObjectListEntryStruct entry;
                entry.objectId = route->getTypeCode();
                entry.name = path;
                entry.text = route->displayName(false);
                response->entries.push_back(std::move(entry));
            }
        }
    }
    if (!ok || !answer.finish()) return false;
    frame = answer.frame;
    return true;
}

void Router::reject(pcg::Buffer& frame, RoutingState::State code) {
    std::lock_guard guard(dispatchLock);
    RoutingAddress address;
    if (!ReadRouting(frame, address)) return;
    auto it = routes.find(FirstComponent(address.source));
    if (it == routes.end() || !it->second->isConnected()) return;
    int type = 0;
    std::uint32_t id = TelvarProtocol::NoSequence;
    FrameTypeAndId(frame, type, id);
    frame = BuildRoutingState(id, code, {"", address.source});
    submit(it->second.get(), frame);
}

bool Router::findCachedVersion(const std::string& key, const std::string& value) {
    return versionCache && versionCache->findCachedVersion(key, value);
}

void Router::storeCachedVersion(const std::string& key, const std::string& value) {
    if (versionCache) versionCache->storeCachedVersion(key, value);
}

void Router::dispatch(Route* from, pcg::Buffer& frame) {
    std::lock_guard guard(dispatchLock);
    RoutingAddress address;
    if (!ReadRouting(frame, address)) return;
    if (FrameProtocol(frame) != TelvarProtocol::ProtocolNumber) {
        if (from) from->setVersionTrouble(true);
        reject(frame, RoutingState::NotAccepted);
        return;
    }
    const AddressStep step = ConsumeDestination(name, address.source, address.destination);
    if (step.drop) return;
    const int type = FrameType(frame);
    if (type == TelvarProtocol::FinalType) {
        if (from) {
            from->getTransport().closeSocket();
            from->getTransport().refreshConnected();
            from->setCommunicationState(false);
        }
        return;
    }
    const RoutingAddress rewritten{step.source, step.destination};
    if ((type == TelvarProtocol::SignalRequestType || type == TelvarProtocol::SignalResponseType) &&
        signalSync->onFrame(from, frame, rewritten)) {
        return;
    }
    if (!WriteRouting(frame, rewritten)) return;
    if (step.broadcast) {
        if (!name.empty() && PathContains(name, step.source)) return;
        // Every route listed now gets it, in the table's order, even if a send changes the
        // table (removed routes are freed after this event). The routes are taken as pointers:
        // copying a thousand paths per signal would cost more than delivering it.
        std::vector<Route*> targets;
        targets.reserve(routes.size());
        for (const auto& entry : routes) {
            if (entry.second->takesBroadcast(type)) targets.push_back(entry.second.get());
        }
        for (Route* route : targets) {
            pcg::Buffer copy = frame;
            route->send(copy);
        }
        return;
    }
    auto it = routes.find(step.key);
    if (it != routes.end()) {
        if (it->second->isConnected()) {
            it->second->send(frame);
        } else {
            reject(frame, RoutingState::NotConnected);
        }
        return;
    }
    if (step.consumed == step.source || step.toRouter ||
        type == TelvarProtocol::RequestInformationType || type == TelvarProtocol::ObjectListType) {
        deliverLocal(frame);
    } else {
        reject(frame, RoutingState::NoSuchRoute);
    }
}

void Router::deliverLocal(pcg::Buffer& frame) {
    if (!localRoute) return;
    if (deliveringLocal) {
        // The embedded server's handling dispatches synchronously; a second delivery into it
        // while one is running would recurse without end.
        reject(frame, RoutingState::NoSuchRoute);
        return;
    }
    deliveringLocal = true;
    localRoute->send(frame);
    deliveringLocal = false;
}

void Router::acceptConnection(std::unique_ptr<Util::Socket> socket) {
    if (!running) return;
    ++accepted;
    auto transport = std::make_unique<ProtocolTransportLayer>(this, &Router::onPendingFrame);
    transport->setFrameLimit(kMaxPendingFrameSize);
    transport->attachSocket(std::move(socket));
    ProtocolTransportLayer* raw = transport.get();
    std::unique_ptr<ProtocolTransportLayer> oldest;
    {
        std::lock_guard guard(dispatchLock);
        // Each connection in its handshake costs a TLS engine and its buffer: a peer that opens
        // many and never finishes them makes room by losing its oldest.
        if (pending.size() >= kMaxPendingHandshakes) {
            oldest = std::move(pending.front().transport);
            pending.pop_front();
        }
        Pending entry;
        entry.watch = Util::Stopwatch(kPendingTimeout);
        entry.watch.Start();
        entry.transport = std::move(transport);
        pending.push_back(std::move(entry));
    }
    if (oldest) dropPending(std::move(oldest));
    pendingGroup->add(raw);
}

void Router::dropPending(std::unique_ptr<ProtocolTransportLayer> transport) {
    pendingGroup->remove(transport.get());
    transport->destroySocket();
}

std::size_t Router::pendingCount() {
    std::lock_guard guard(dispatchLock);
    return pending.size();
}

bool Router::onPendingFrame(ProtocolTransportLayer* transport, pcg::Buffer& frame) {
    std::shared_ptr<ProtocolTransportLayer> owned;
    {
        std::lock_guard guard(dispatchLock);
        auto it = std::find_if(pending.begin(), pending.end(), [transport](const Pending& p) {
            return p.transport.get() == transport;
        });
        if (it == pending.end()) return false;
        owned = std::move(it->transport);
        pending.erase(it);
    }
    pendingGroup->remove(transport);
    std::unique_ptr<Util::Socket> socket = transport->takeSocket();
    TelvarProtocol::InitialStruct initial;
    const bool valid = DecodeInitial(frame, initial) && initial.accessDigest.size() == 32 &&
                       server && server->AccessDigestEquals(initial.accessDigest.data()) &&
                       IsRoutePath(initial.name);
    if (!valid && socket) {
        // Closed without an answer: the peer learns nothing about the digest.
        socket->close(false);
        socket.reset();
    }
    // The rest runs on a later pass: the transport is destroyed outside its own callback. Tasks
    // are copyable, so the socket travels in a shared holder.
    auto held = std::make_shared<std::unique_ptr<Util::Socket>>(std::move(socket));
    post([this, owned, held, initial]() mutable {
        owned.reset();
        if (*held) completeHandshake(std::move(*held), initial);
    });
    return true;
}

void Router::completeHandshake(std::unique_ptr<Util::Socket> socket,
                               const TelvarProtocol::InitialStruct& initial) {
    std::unique_lock guard(dispatchLock);
    Route* attached = nullptr;
    auto it = routes.find(initial.name);
    const bool quiet = (initial.flags & 1) != 0;
    if (it == routes.end()) {
        auto route = std::make_unique<PassiveRoute>(int(initial.typeCode), initial.displayName,
                                                    *this, initial.name);
        route->setQuiet(quiet);
        if (!server->RegisterRoute(route.get(), true)) {
            socket->close(false);
            return;
        }
        attached = addRoute(std::move(route));
        attached->attachSocket(std::move(socket));
    } else {
        Route* route = it->second.get();
        if (route->getTransport().socketConnected() || route->kind() != Route::KindPassive) {
            socket->close(false);
            return;
        }
        route->attachSocket(std::move(socket));
        route->setCommunicationState(false);
        route->setQuiet(quiet);
        server->RegisterRoute(route, false);
        attached = route;
    }
    guard.unlock();
    attached->sendInitial();
}

// Removal runs in three steps: the route leaves the table here; finishRetiring closes it and
// only then forgets it in the signal resynchronisation, so that no login or handshake on a live
// link can register it again; the loop frees it once the frames queued before it are handled.
// The embedded server's own route is never retired: it lives as long as the router.
void Router::retireRoute(Route* route) {
    std::lock_guard guard(dispatchLock);
    if (route == localRoute) return;
    std::unique_ptr<Route> owner = takeOwner(route, route->getPath());
    if (!owner) return;
    ++tableChanges;
    route->clearSignals("", 1, 0, "");
    // Closed by the periodic work of this pass, or of the one this wakes.
    if (closing.empty()) wake();
    closing.push_back(std::move(owner));
}

void Router::finishRetiring() {
    std::vector<std::unique_ptr<Route>> batch;
    {
        std::lock_guard guard(dispatchLock);
        batch.swap(closing);
    }
    for (std::unique_ptr<Route>& owner : batch) {
        Route* route = owner.get();
        route->close();
        route->removeFromPool();
        signalSync->forget(route);
        // Frames it sent before it closed are dispatched first, and may register it with the
        // signal resynchronisation again: it is forgotten once more just before it is freed.
        freeing.push_back(std::move(owner));
        post([this, route] {
            signalSync->forget(route);
            auto it = std::find_if(freeing.begin(), freeing.end(),
                                   [route](const auto& r) { return r.get() == route; });
            if (it != freeing.end()) freeing.erase(it);
        });
    }
}

void Router::expirePending() {
    std::unique_ptr<ProtocolTransportLayer> expired;
    {
        std::lock_guard guard(dispatchLock);
        auto it = std::find_if(pending.begin(), pending.end(),
                               [](const Pending& p) { return p.watch.Expired(); });
        if (it == pending.end()) return;
        expired = std::move(it->transport);
        pending.erase(it);
    }
    dropPending(std::move(expired));
}

void Router::setActivityHook(std::function<void()> hook) {
    activity = hook;
    pendingGroup->onActivity = hook;
    linkGroup->onActivity = hook;
}

const std::function<void()>& Router::activityHook() const {
    return activity;
}

const Platform::EventLoop& LoopOf(Router& router) {
    return router.loop();
}

bool Router::needsPolling() {
    std::lock_guard guard(dispatchLock);
    // Inbound connections still shaking hands advance on their bytes and expire by stopwatch;
    // removals and the signal resynchronisation wake the loop with a task of their own.
    for (const auto& [path, route] : routes) {
        if (route->needsPolling()) return true;
    }
    for (const auto& route : unnamed) {
        if (route->needsPolling()) return true;
    }
    return false;
}

void Router::tick() {
    eventLoop.RunOnce(0);
    tickRoutes();
}

void Router::tickRoutes() {
    expirePending();
    {
        std::lock_guard guard(dispatchLock);
        // A tick may change the table, so the routes are taken first. While the table stays as
        // it was (nearly every pass) each is ticked without being looked up again, which matters
        // with a thousand panels; after a change only those still listed are ticked. The list
        // keeps its storage from pass to pass.
        tickList.clear();
        for (const auto& entry : routes) tickList.push_back(entry.second.get());
        const std::uint64_t taken = tableChanges;
        std::uint64_t seen = taken;
        std::unordered_set<Route*> listed;
        for (Route* route : tickList) {
            if (tableChanges != seen) {
                listed.clear();
                for (const auto& entry : routes) listed.insert(entry.second.get());
                seen = tableChanges;
            }
            if (seen != taken && !listed.contains(route)) continue;
            route->tick();
        }
        const std::vector<Route*> waiting = copyUnnamedRoutes();
        for (Route* route : waiting) {
            const bool still = std::any_of(unnamed.begin(), unnamed.end(),
                                           [route](const auto& r) { return r.get() == route; });
            if (still) route->tick();
        }
        for (const std::string& path : retiredNames) {
            auto it = routes.find(path);
            if (it != routes.end()) retireRoute(it->second.get());
        }
        retiredNames.clear();
    }
    finishRetiring();
    if (localRoute && localRoute->isListening()) pollListener();
    signalSync->tick();
}

bool Router::listen(std::uint16_t port) {
    std::lock_guard guard(dispatchLock);
    listenPort = port;
    if (!listener) listener = CreateLinkSocket(server);
    listenWatch.reset();
    listener->close(false);
    if (!listener->listen(port)) return false;
    // A connection waiting to be accepted is an event like bytes on a link.
    listenWatch = std::make_unique<Platform::IoWatch>(eventLoop, listener->handle(), EPOLLIN,
                                                      [this](std::uint32_t) {
                                                          if (activity) activity();
                                                      });
    return true;
}

std::uint16_t Router::listeningPort() {
    std::lock_guard guard(dispatchLock);
    return listener ? listener->localAddress().port : 0;
}

void Router::pollListener() {
    std::unique_ptr<Util::Socket> accepted;
    {
        std::lock_guard guard(dispatchLock);
        if (!listener) return;
        if (listener->state() != Util::Socket::Listening) {
            listenWatch.reset();
            if (!listener->listen(listenPort)) return;
            listenWatch = std::make_unique<Platform::IoWatch>(eventLoop, listener->handle(),
                                                              EPOLLIN, [this](std::uint32_t) {
                                                                  if (activity) activity();
                                                              });
        }
        if (!listener->isAcceptPending()) return;
        accepted = AcceptLink(*listener, server);
    }
    if (accepted) acceptConnection(std::move(accepted));
}

}  // namespace Telvar::Network
