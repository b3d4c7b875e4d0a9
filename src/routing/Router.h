// The message switch of the embedded server. Routes hand every frame they receive or produce to
// `submit`; the router decides from the routing trailer which route or routes get it, rewrites
// the trailer on the way and answers frames it cannot deliver. The router also accepts inbound TLS
// links, keeps them pending until they identify themselves, removes routes in two phases and runs
// the periodic tick of every route.
//
// Owned by the server object; owns the event loop of the link core, every route (through
// std::unique_ptr in the table, the unnamed list, the closing and freeing lists; the embedded
// server's own route is freed last), the pending connections and the socket groups of the links.
// Every call runs on the loop's thread: the thread that drives the loop (Run in the service, tick
// or RunOnce in tests and tools). Other threads reach the router only through loop().Post. A
// submitted frame is dispatched on a later pass, in submission order, never in the submitter's
// call; removed routes are freed after the frames queued before their removal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/Buffer.h"
#include "net/SocketGroup.h"
#include "platform/EventLoop.h"
#include "platform/ThreadAffinity.h"
#include "platform/Worker.h"
#include "routing/Messages.h"
#include "routing/ProtocolTransportLayer.h"
#include "routing/RouterServer.h"
#include "util/Stopwatch.h"

namespace Telvar::Network {

class Route;
class SignalSync;

class Router {
public:
    using RoutingState = TelvarProtocol::RoutingStateStruct;
    using RouteMap = std::map<std::string, Route*>;
    // Inbound connections that have not finished their handshake; a new one beyond this closes
    // the oldest. Far above the handful of peers a site links, far below what exhausts memory.
    static constexpr std::size_t kMaxPendingHandshakes = 16;

    Router(RouterServer* server, VersionCache* versionCache);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Installs the embedded server's own route (owned from now on) under the router's name.
    void setLocalRoute(std::unique_ptr<Route> route);
    Route* getLocalRoute() { return localRoute; }

    // Queues a copy of the frame for dispatch on a later pass of the loop.
    void submit(Route* from, const pcg::Buffer& frame);
    // Dispatches on the calling thread, for a route whose handling answers in line (the embedded
    // server's own handling may re-enter the router this way).
    void dispatchNow(Route* from, pcg::Buffer& frame) { dispatch(from, frame); }
    // Takes over a route: into the table under its path, or among the unnamed links while its
    // path is empty. A route it displaces from that path stays owned, unaddressed and unticked.
    void addRoute(std::unique_ptr<Route> route);
    // The same for a route of a derived type; returns it for the caller's further use.
    template <typename R>
    R* addRoute(std::unique_ptr<R> route) {
        R* added = route.get();
        addRoute(std::unique_ptr<Route>(std::move(route)));
        return added;
    }
    void setName(const std::string& name);
    std::string getName();
    void setDisplayName(const std::string& name);
    std::string getDisplayName();
    void removeRoutes(const RouteMap& routes);
    void queueRouteRemoval(const std::string& path);
    void broadcastRoutingState(Route* route, bool up);
    // Answers a frame that cannot be delivered with a routing state to its sender.
    void reject(pcg::Buffer& frame, RoutingState::State code);
    // The router's own answer to an object-list request addressed to it: the reply replaces the
    // frame's content (routing not yet swapped; the caller sends it back). A request addressed
    // below a route gets error 2; otherwise every route but the embedded server's own is listed
    // in path order. False when the answer does not encode.
    bool answerObjectList(pcg::Buffer& frame, const TelvarProtocol::ProtocolMessage& message);
    void acceptConnection(std::unique_ptr<Util::Socket> socket);
    bool findCachedVersion(const std::string& key, const std::string& value);
    void storeCachedVersion(const std::string& key, const std::string& value);
    // One pass for an owner that drives the loop itself (tests, tools): runs what the loop has
    // ready without waiting, then the routes' periodic work.
    void tick();
    // The routes' periodic work, for the loop's own timer.
    void tickRoutes();
    // True while some route must be stepped without waiting for an event.
    bool needsPolling();
    // Has the periodic work run again on a later pass of the loop (a posted empty task).
    void wake();
    // Called after every frame dispatched, job run and readiness event of the links, so an owner
    // that ticks only when something is due ticks after them too.
    void setActivityHook(std::function<void()> hook);
    const std::function<void()>& activityHook() const;
    Platform::EventLoop& loop() { return eventLoop; }
    // The loop's worker thread: parsing and fsync'd writes, their results posted back here.
    Platform::Worker& worker() { return jobWorker; }

    // A copy of the route table (path -> route; pointers do not own).
    RouteMap copyRoutes();
    Route* findRoute(const std::string& path);
    // The outbound links that have not learnt their peer's name yet.
    std::vector<Route*> copyUnnamedRoutes();
    // Re-keys a route in the table after it learnt its path in a handshake. False, with nothing
    // changed, when the route is no longer listed (it is being removed).
    bool renameRoute(Route* route, const std::string& oldPath, const std::string& newPath);
    // Removes an outbound link that has not learnt its peer's name (not in copyRoutes).
    void removeUnnamedRoute(Route* route);
    // Runs `job` on a later pass of the loop, in order with the frames submitted before it.
    void post(std::function<void()> job);

    // Inbound links: listen on a port (0 = ephemeral), and the port actually bound.
    bool listen(std::uint16_t port);
    std::uint16_t listeningPort();
    void pollListener();

    RouterServer* getServer() { return server; }
    SignalSync& getSignalSync() { return *signalSync; }
    // The group that serves every route's link; nullptr once the router is being destroyed.
    Util::SocketGroup* getSocketGroup() { return linkGroup.get(); }
    Platform::ThreadAffinity& getDispatchLock() { return dispatchLock; }
    std::size_t pendingCount();
    // Inbound connections accepted since construction.
    std::size_t acceptedCount() { return accepted.load(); }
    // Frames and jobs submitted and not yet handled (for tests).
    std::size_t inboxSize() { return inbox; }

private:
    struct Pending {
        Util::Stopwatch watch;
        std::unique_ptr<ProtocolTransportLayer> transport;
    };
    void dispatch(Route* from, pcg::Buffer& frame);
    void deliver(Route* route, pcg::Buffer& frame);
    void deliverLocal(pcg::Buffer& frame);
    bool onPendingFrame(ProtocolTransportLayer* transport, pcg::Buffer& frame);
    void completeHandshake(std::unique_ptr<Util::Socket> socket,
                           const TelvarProtocol::InitialStruct& initial);
    void dropPending(std::unique_ptr<ProtocolTransportLayer> transport);
    void retireRoute(Route* route);
    // Puts a route into the table under `path`; a different route found there is displaced.
    void place(const std::string& path, std::unique_ptr<Route> route);
    // Takes a route's owner out of the table (looked up under `path` first), the unnamed list or
    // the displaced routes; empty when none of them holds it.
    std::unique_ptr<Route> takeOwner(Route* route, const std::string& path);
    void finishRetiring();
    void expirePending();

    // First in, last out: the routes' timers and watches and the groups' watches belong to it.
    Platform::EventLoop eventLoop;
    // Stopped and joined in the destructor, before any route goes.
    Platform::Worker jobWorker{eventLoop};
    std::map<std::string, std::unique_ptr<Route>> routes;
    std::vector<Route*> tickList;    // tick's working list
    std::uint64_t tableChanges = 0;  // counts every change of `routes`
    // Outbound links that have not learnt their peer's name yet: not addressable, but ticked.
    std::vector<std::unique_ptr<Route>> unnamed;
    std::deque<Pending> pending;
    std::unique_ptr<Util::SocketGroup> pendingGroup;
    std::unique_ptr<Util::SocketGroup> linkGroup;
    std::string name;
    std::string displayName;
    Route* localRoute = nullptr;  // owned where every route is (normally the table)
    // Routes that lost their path to another route: not addressed or ticked, freed with the
    // router.
    std::vector<std::unique_ptr<Route>> displaced;
    std::unique_ptr<SignalSync> signalSync;
    RouterServer* server;
    VersionCache* versionCache;
    std::vector<std::string> retiredNames;        // queued removals, taken by the next tick
    std::vector<std::unique_ptr<Route>> closing;  // removed, not yet closed
    std::vector<std::unique_ptr<Route>> freeing;  // closed, freed on a later pass
    Platform::ThreadAffinity dispatchLock{eventLoop};
    bool running = true;
    std::atomic<std::size_t> accepted{0};
    bool deliveringLocal = false;  // nesting guard
    std::size_t inbox = 0;         // submitted, not yet handled
    std::function<void()> activity;
    std::unique_ptr<Platform::IoWatch> listenWatch;
    std::unique_ptr<Util::Socket> listener;
    std::uint16_t listenPort = 0;
};

}  // namespace Telvar::Network
