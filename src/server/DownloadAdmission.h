// Admits panel configuration downloads at most four at a time, in request order. A panel route
// asks with Enqueue when it wants to download; at each tick of the local server route finished
// downloads at the front leave the running list and waiting routes move up; each newly admitted
// route is told to start once the queue is consistent again.
//
// Owned by the local server route; Enqueue and Step run on the router's loop thread (`lock` is a
// thread check), and the queue never calls out inside its sections. Candidates must outlive their
// place in the queue: the owner forgets routes that left the router (Forget) before the next step,
// and Clear empties the queue when a new configuration arrives.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "panel/PanelRouteHost.h"
#include "platform/ThreadAffinity.h"

namespace Telvar::Network {

class DownloadAdmission {
public:
    using Candidate = PanelDownloadCandidate;

    static constexpr std::size_t MaxRunning = 4;

    // A route already waiting only gets its full flag added.
    void Enqueue(Candidate* candidate, bool full);
    void Step();
    void Clear();
    // Drops every item whose route `gone` reports as removed (by path and candidate), waiting or
    // running, without touching the candidate: a removed route may already be freed.
    void Forget(const std::function<bool(const std::string&, Candidate*)>& gone);

    std::size_t RunningCount();
    std::size_t WaitingCount();

private:
    struct Item {
        Candidate* candidate = nullptr;
        bool full = false;
        std::string path;
    };

    Telvar::Platform::ThreadAffinity lock;
    std::deque<Item> waiting;          // guarded by lock
    std::set<std::string> waitingSet;  // paths of the waiting items; guarded by lock
    std::deque<Item> running;          // guarded by lock
};

}  // namespace Telvar::Network
