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

private:
    struct Job {
        std::shared_ptr<RoutingAddress> requester;
        Route* route = nullptr;
        Util::Stopwatch delay;
    };
    // The state field of the markers that frame a job's signals.
    enum Marker : std::uint16_t { RouteFollows = 0, RouteDone = 1, PassComplete = 2 };
    // Where the current job stands. Each tick takes one step; a step that waits stays put.
    enum class Step {
        Idle,           // no job: take the first one once its delay has passed
        Begin,          // the job's route is known: announce completion early where due
        AwaitComplete,  // another server republishes its own signals: wait for its complete
        ReportDown,     // the route is not connected: report its state instead of signals
        Announce,       // say that the route's signals follow (not for a connected link)
        Republish,      // the route republishes its state
        Refresh,        // the route re-sends its current signals
        EndRoute,       // say that the route's signals are over
        Finish,         // complete the pass after the last job, drop the job
    };

    void remoteRequest(Route* from, const RoutingAddress& routing);
    void sendResponse(Marker state, const Job& job);
    void mergeDuplicates();
    void stepLocked();
    // True when the next tick would take a step; false while nothing is queued or the current
    // step waits for a job's delay, an answer or a route, which a stopwatch or an event ends.
    bool readyLocked();
    Step takeNextJob();
    // One step of the current job on its route; `last` when no other job waits. Returns the
    // step to take on the next tick (the same one while it waits).
    using StepFunction = Step (SignalSync::*)(Route& route, bool last);
    static const StepFunction steps[];
    Step begin(Route& route, bool last);
    Step awaitComplete(Route& route, bool last);
    Step reportDown(Route& route, bool last);
    Step announce(Route& route, bool last);
    Step republish(Route& route, bool last);
    Step refresh(Route& route, bool last);
    Step endRoute(Route& route, bool last);
    Step finish(Route& route, bool last);

    std::optional<Job> current;
    std::deque<Job> jobs;
    Step step = Step::Idle;
    Router& router;
    std::set<Route*> finished;
    Util::Stopwatch answerTimer;
    Platform::ThreadAffinity lock{LoopOf(router)};
};

}  // namespace Telvar::Network
