#include "routing/SignalSync.h"

#include "routing/Route.h"
#include "routing/Router.h"

namespace Telvar::Network {

namespace {
constexpr std::int64_t kJobDelay = Util::Seconds(10);
constexpr std::int64_t kAnswerWait = Util::Seconds(60);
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

bool SignalSync::needsPolling() {
    std::lock_guard guard(lock);
    if (current && !current->route) return true;
    switch (step) {
        case 0:
            return !jobs.empty() && jobs.front().delay.Expired();
        case 2:
            return false;
        default:
            return true;
    }
}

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
    if (type == TelvarProtocol::SignalRequestType && from && from->kind() == Route::KindPassive) {
        remoteRequest(from, routing);
        return false;
    }
    if (type == TelvarProtocol::SignalResponseType && value == 2) {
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

void SignalSync::sendResponse(std::uint16_t state, const Job& job) {
    if (!job.route) return;
    RoutingAddress address;
    address.source = job.requester->destination;
    address.destination =
        !job.requester->source.empty() && state != 2 ? job.requester->source : "/*";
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
    if (current && !current->route) {
        current.reset();
        while (!jobs.empty() && !jobs.front().route) jobs.pop_front();
        if (jobs.empty()) finished.clear();
        step = 0;
    }
    stepLocked();
}

void SignalSync::stepLocked() {
    const bool last = jobs.empty();
    Route* r = current ? current->route : nullptr;
    switch (step) {
        case 0:
            if (jobs.empty() || !jobs.front().delay.Expired()) return;
            mergeDuplicates();
            current = std::move(jobs.front());
            jobs.pop_front();
            if (!current->route) {
                current.reset();
                return;
            }
            step = 1;
            return;
        case 1: {
            const bool local = r == router.getLocalRoute();
            if (local || (last && r->isServerLink())) sendResponse(2, *current);
            if (!r->isConnected()) {
                step = 3;
            } else if (r->isServerLink() && r->getTypeCode() != kClientApplicationType) {
                answerTimer.Start();
                step = 2;
            } else {
                step = 4;
            }
            return;
        }
        case 2:
            if (finished.count(r) || answerTimer.Expired()) step = 4;
            return;
        case 3:
            if (r->republishState(0, current->requester.get())) step = 9;
            return;
        case 4: {
            const int kind = r->kind();
            if (kind != Route::KindActive && kind != Route::KindPassive) {
                sendResponse(0, *current);
                step = 6;
            } else if (r->isServerLink() && r->isConnected()) {
                step = 9;
            } else {
                sendResponse(0, *current);
                step = 6;
            }
            return;
        }
        case 6:
            if (r->republishState(1, current->requester.get())) step = 7;
            return;
        case 7:
            if (r->requestRefresh(current->requester.get())) step = 8;
            return;
        case 8:
            sendResponse(1, *current);
            step = 9;
            return;
        case 9:
            if (last && !r->isServerLink()) sendResponse(2, *current);
            current.reset();
            if (jobs.empty()) finished.clear();
            step = 0;
            return;
        default:
            step = 0;
            return;
    }
}

}  // namespace Telvar::Network
