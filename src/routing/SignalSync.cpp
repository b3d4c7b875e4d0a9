/*
 * Works off a queue of signal jobs, one route each, on the router's loop thread.
 * `requestSignalsOf` (a route coming up) and `remoteRequest` (another server's request arriving
 * through `onFrame`) queue jobs that each wait `kJobDelay`. `tick` takes the front job once due,
 * first folding duplicates into it, then advances it one step per call through the `steps` table,
 * each step returning the next. The `finished` set collects routes that reported a complete pass
 * or went down, which ends an `AwaitComplete` wait early; `answerTimer` bounds that wait. `forget`
 * nulls a route's pointers, and `tick` then drops the affected jobs.
 */
#include "routing/SignalSync.h"

#include <iterator>

#include "routing/Route.h"
#include "routing/Router.h"

namespace Telvar::Network {

namespace {
// A queued job is not taken before this much time has passed since it was queued.
constexpr std::int64_t kJobDelay = Util::Seconds(10);
// Longest wait in `AwaitComplete` for a server link's own complete marker.
constexpr std::int64_t kAnswerWait = Util::Seconds(60);
// Compared with a server link's type code in `begin`: a link of this type is not awaited.
constexpr std::uint32_t kClientApplicationType = 0x1000001;

bool EndsWithEverything(const std::string& s) {
    return s.size() >= 2 && s.compare(s.size() - 2, 2, "/*") == 0;
}

// a covers b: both end in "/*" and b without it starts with a without it.
bool Covers(const std::string& a, const std::string& b) {
    if (!EndsWithEverything(a) || !EndsWithEverything(b)) return false;
    const std::string pa = a.substr(0, a.size() - 2);
    const std::string pb = b.substr(0, b.size() - 2);
    return pb.compare(0, pa.size(), pa) == 0;
}
}  // namespace

SignalSync::SignalSync(Router& router) : router(router), answerTimer(kAnswerWait) {}

std::size_t SignalSync::queuedJobs() {
    std::lock_guard guard(lock);
    return jobs.size();
}

bool SignalSync::busy() {
    std::lock_guard guard(lock);
    return current.has_value() || !jobs.empty();
}

bool SignalSync::readyLocked() {
    // A forgotten current route counts as ready, so the next tick clears it.
    if (current && !current->route) return true;
    switch (step) {
        case Step::Idle:
            return !jobs.empty() && jobs.front().delay.Expired();
        case Step::AwaitComplete:
            return false;
        default:
            return true;
    }
}

// A route that goes down also ends any wait for its complete marker, but only while jobs are
// queued.
void SignalSync::routeStateChanged(Route* route, bool up) {
    if (up) {
        requestSignalsOf(route);
        return;
    }
    std::lock_guard guard(lock);
    if (!jobs.empty()) {
        finished.insert(route);
        answerTimer.Start();
    }
}

void SignalSync::requestSignalsOf(Route* route) {
    std::lock_guard guard(lock);
    Job job;
    job.requester = std::make_shared<RoutingAddress>();
    job.requester->source = "/*";
    const std::string name = router.getName();
    // The local route is named by the router's name alone; any other route by that name plus its
    // path.
    job.requester->destination = route == router.getLocalRoute() ? name : name + route->getPath();
    job.route = route;
    job.delay = Util::Stopwatch(kJobDelay);
    job.delay.Start();
    const std::string destination = job.requester->destination + "/*";
    jobs.push_back(std::move(job));
    pcg::Buffer frame = BuildSignalRequest(route->nextMessageId(), 0, {"/*", destination});
    route->forward(frame);
}

bool SignalSync::onFrame(Route* from, const pcg::Buffer& frame, const RoutingAddress& routing) {
    const int type = FrameType(frame);
    std::uint16_t value = 0;
    if (!DecodeFirstU16(frame, type, value)) return false;
    // A request from another server only queues jobs. It returns false, so the frame is not
    // consumed.
    if (type == TelvarProtocol::SignalRequestType && from && from->kind() == Route::KindPassive) {
        remoteRequest(from, routing);
        return false;
    }
    // A pass-complete marker ends an `AwaitComplete` wait on `from`; it is consumed only while
    // jobs are queued.
    if (type == TelvarProtocol::SignalResponseType && value == PassComplete) {
        std::lock_guard guard(lock);
        if (!jobs.empty()) {
            finished.insert(from);
            return true;
        }
    }
    return false;
}

void SignalSync::remoteRequest(Route* from, const RoutingAddress& routing) {
    std::lock_guard guard(lock);
    const Router::RouteMap table = router.copyRoutes();
    for (const auto& [path, route] : table) {
        if (route == from) continue;
        Job job;
        job.requester = std::make_shared<RoutingAddress>();
        job.requester->source = routing.source;
        // The local route's job has an empty destination. Server links queue at the back and all
        // other routes at the front, so local routes are worked first.
        job.requester->destination = route == router.getLocalRoute() ? std::string() : path;
        job.route = route;
        job.delay = Util::Stopwatch(kJobDelay);
        job.delay.Start();
        if (route->isServerLink()) {
            jobs.push_back(std::move(job));
        } else {
            jobs.push_front(std::move(job));
        }
    }
}

void SignalSync::forget(Route* route) {
    std::lock_guard guard(lock);
    if (current && current->route == route) current->route = nullptr;
    for (Job& job : jobs) {
        if (job.route == route) job.route = nullptr;
    }
    finished.erase(route);
}

void SignalSync::sendResponse(Marker state, const Job& job) {
    if (!job.route) return;
    RoutingAddress address;
    address.source = job.requester->destination;
    address.destination =
        !job.requester->source.empty() && state != PassComplete ? job.requester->source : "/*";
    const std::uint16_t fromPanel = job.route->kind() == Route::KindPanel ? 1 : 0;
    pcg::Buffer frame = BuildSignalResponse(job.route->nextMessageId(), state, fromPanel, address);
    job.route->forward(frame);
}

void SignalSync::mergeDuplicates() {
    // Erasing inside a deque may move the front job itself: hold its requester, never a
    // reference to the job.
    const std::shared_ptr<RoutingAddress> a = jobs.front().requester;
    for (auto it = std::next(jobs.begin()); it != jobs.end();) {
        if (it->requester->destination != a->destination) {
            ++it;
            continue;
        }
        const std::string& sa = a->source;
        const std::string& sb = it->requester->source;
        if (sa == sb || Covers(sa, sb)) {
            it = jobs.erase(it);
        } else if (Covers(sb, sa)) {
            jobs.pop_front();
            return;
        } else {
            ++it;
        }
    }
}

void SignalSync::tick() {
    std::lock_guard guard(lock);
    // The current job's route was forgotten: drop the job, along with any forgotten jobs now at
    // the front.
    if (current && !current->route) {
        current.reset();
        while (!jobs.empty() && !jobs.front().route) jobs.pop_front();
        if (jobs.empty()) finished.clear();
        step = Step::Idle;
    }
    const Step before = step;
    const std::size_t waiting = jobs.size();
    stepLocked();
    // A step that moved on may be followed by the next at once: the router's periodic work runs
    // again on the next pass. A step that stays waits for an event or a stopwatch instead.
    if ((step != before || jobs.size() != waiting) && readyLocked()) router.wake();
}

// What each step of the current job does, in the order of Step (Idle has no job).
const SignalSync::StepFunction SignalSync::steps[] = {
    nullptr,
    &SignalSync::begin,
    &SignalSync::awaitComplete,
    &SignalSync::reportDown,
    &SignalSync::announce,
    &SignalSync::republish,
    &SignalSync::refresh,
    &SignalSync::endRoute,
    &SignalSync::finish,
};

void SignalSync::stepLocked() {
    // The table needs exactly one entry per `Step`, in declaration order.
    static_assert(std::size(steps) == static_cast<std::size_t>(Step::Finish) + 1);
    if (step == Step::Idle) {
        step = takeNextJob();
        return;
    }
    const bool last = jobs.empty();
    const StepFunction function = steps[static_cast<std::size_t>(step)];
    // Every step other than `Idle` has a current job with a live route, because the cleanup in
    // `tick` runs before this.
    step = (this->*function)(*current->route, last);
}

SignalSync::Step SignalSync::takeNextJob() {
    // The front job's delay gates the merge as well as the take.
    if (jobs.empty() || !jobs.front().delay.Expired()) return Step::Idle;
    mergeDuplicates();
    current = std::move(jobs.front());
    jobs.pop_front();
    if (!current->route) {
        current.reset();
        return Step::Idle;
    }
    return Step::Begin;
}

SignalSync::Step SignalSync::begin(Route& r, bool last) {
    const bool local = &r == router.getLocalRoute();
    // The pass-complete marker goes out early for the local route, and for a server link when it
    // is the last job. `finish` sends it for the remaining routes.
    if (local || (last && r.isServerLink())) sendResponse(PassComplete, *current);
    if (!r.isConnected()) return Step::ReportDown;
    // Another server link republishes its own signals, so the job waits for its complete marker or
    // for `answerTimer`.
    if (r.isServerLink() && r.getTypeCode() != kClientApplicationType) {
        answerTimer.Start();
        return Step::AwaitComplete;
    }
    return Step::Announce;
}

SignalSync::Step SignalSync::awaitComplete(Route& r, bool) {
    return finished.count(&r) || answerTimer.Expired() ? Step::Announce : Step::AwaitComplete;
}

SignalSync::Step SignalSync::reportDown(Route& r, bool) {
    // `republishState` returning false keeps this step, and it is retried on the next tick.
    return r.republishState(0, current->requester.get()) ? Step::Finish : Step::ReportDown;
}

// A connected server link has republished its own signals (it was awaited); everything else,
// a link that is down included, frames its signals with the markers.
SignalSync::Step SignalSync::announce(Route& r, bool) {
    const int kind = r.kind();
    const bool link = kind == Route::KindActive || kind == Route::KindPassive;
    // A connected server link has already republished while it was awaited, so it needs no
    // markers.
    if (link && r.isServerLink() && r.isConnected()) return Step::Finish;
    sendResponse(RouteFollows, *current);
    return Step::Republish;
}

SignalSync::Step SignalSync::republish(Route& r, bool) {
    return r.republishState(1, current->requester.get()) ? Step::Refresh : Step::Republish;
}

SignalSync::Step SignalSync::refresh(Route& r, bool) {
    return r.requestRefresh(current->requester.get()) ? Step::EndRoute : Step::Refresh;
}

SignalSync::Step SignalSync::endRoute(Route&, bool) {
    sendResponse(RouteDone, *current);
    return Step::Finish;
}

SignalSync::Step SignalSync::finish(Route& r, bool last) {
    // Server links were given their pass-complete marker in `begin`, so only the other routes send
    // it here.
    if (last && !r.isServerLink()) sendResponse(PassComplete, *current);
    current.reset();
    if (jobs.empty()) finished.clear();
    return Step::Idle;
}

}  // namespace Telvar::Network
