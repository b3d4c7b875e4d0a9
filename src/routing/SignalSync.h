// Brings parties up to date with the current signals: when a route comes up it is asked for its
// signals, and when another server asks (a SignalRequestStruct over a passive route) every route
// republishes its signals to the asker. Jobs are worked off one at a time by the router's tick,
// framed by SignalResponseStruct markers (0 = this route's signals follow, 1 = end of them,
// 2 = the whole pass is complete).
//
// Owned by the router; every call runs on the router's loop thread (`lock` is a thread check).
// Frames are handed to routes' forward inside its sections (forward only queues into the
// router).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "codec/Buffer.h"
#include "platform/ThreadAffinity.h"
#include "routing/Messages.h"
#include "util/Stopwatch.h"

namespace Telvar::Network {

class Route;
class Router;
const Platform::EventLoop& LoopOf(Router& router);

class SignalSync {
public:
    explicit SignalSync(Router& router);

    void routeStateChanged(Route* route, bool up);
    void requestSignalsOf(Route* route);
    // The router's hook for types 33 and 34; true when the frame was consumed.
    bool onFrame(Route* from, const pcg::Buffer& frame, const RoutingAddress& routing);
    void forget(Route* route);
    void tick();

    std::size_t queuedJobs();
    bool busy();
    // True when the next tick would take a step; false while nothing is queued or the current
    // step waits for a job's delay or for an answer, which a stopwatch or an event ends.
    bool needsPolling();

private:
    struct Job {
        std::shared_ptr<RoutingAddress> requester;
        Route* route = nullptr;
        Util::Stopwatch delay;
    };

    void remoteRequest(Route* from, const RoutingAddress& routing);
    void sendResponse(std::uint16_t state, const Job& job);
    void mergeDuplicates();
    void stepLocked();

    std::optional<Job> current;
    std::deque<Job> jobs;
    int step = 0;
    Router& router;
    std::set<Route*> finished;
    Util::Stopwatch answerTimer;
    Platform::ThreadAffinity lock{LoopOf(router)};
};

}  // namespace Telvar::Network
