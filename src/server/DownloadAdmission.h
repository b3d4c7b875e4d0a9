// Admits panel configuration downloads at most four at a time, in request order. A panel route
// asks with Enqueue when it wants to download; at each tick of the local server route finished
// downloads at the front leave the running list and waiting routes move up; each newly admitted
// route is told to start after the queue's lock is released.
//
// Owned by the local server route. Enqueue runs on the router thread or the main-loop thread,
// Step on the main-loop thread; the queue has its own (recursive) lock and never calls out while
// holding it. Candidates must outlive their place in the queue; panel routes are removed by
// Clear when the configuration changes.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>

namespace Telvar::Network {

class DownloadAdmission {
public:
    // What the queue needs from a panel route.
    class Candidate {
    public:
        virtual ~Candidate() = default;
        virtual std::string getPath() = 0;
        // True while the admitted download is still running.
        virtual bool downloadBusy() = 0;
        // Starts the download (full: the configuration file as well).
        virtual void queueDownload(bool full) = 0;
    };

    static constexpr std::size_t MaxRunning = 4;

    // A route already waiting only gets its full flag added.
    void Enqueue(Candidate* candidate, bool full);
    void Step();
    void Clear();

    std::size_t RunningCount();
    std::size_t WaitingCount();

private:
    struct Item {
        Candidate* candidate = nullptr;
        bool full = false;
        std::string path;
    };

    std::recursive_mutex lock;
    std::deque<Item> waiting;          // guarded by lock
    std::set<std::string> waitingSet;  // paths of the waiting items; guarded by lock
    std::deque<Item> running;          // guarded by lock
};

}  // namespace Telvar::Network
