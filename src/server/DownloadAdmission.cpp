/*
 * Keeps download requests in a waiting queue keyed by route path and a running list capped at
 * MaxRunning. Enqueue adds each path once, Step retires finished downloads from the front and
 * admits waiting items in order, and Forget and Clear drop items without calling their candidates.
 */
#include "server/DownloadAdmission.h"

#include <vector>

namespace Telvar::Network {

void DownloadAdmission::Enqueue(Candidate* candidate, bool full) {
    const std::string path = candidate->getPath();
    std::lock_guard guard(lock);
    // waitingSet mirrors the paths in waiting, so a repeat request only ORs its full flag into the
    // queued item.
    if (waitingSet.contains(path)) {
        for (Item& item : waiting) {
            if (item.path == path) item.full = item.full || full;
        }
        return;
    }
    waiting.push_back(Item{candidate, full, path});
    waitingSet.insert(path);
}

void DownloadAdmission::Step() {
    std::vector<Item> admitted;
    {
        std::lock_guard guard(lock);
        // Only the front is checked: a finished download behind a running one keeps its place.
        while (!running.empty() && !running.front().candidate->downloadBusy()) running.pop_front();
        while (!waiting.empty() && running.size() < MaxRunning) {
            Item item = waiting.front();
            waiting.pop_front();
            waitingSet.erase(item.path);
            running.push_back(item);
            admitted.push_back(item);
        }
    }
    // Candidates are started after the lock is released, so queueDownload may call back into this
    // queue.
    for (const Item& item : admitted) item.candidate->queueDownload(item.full);
}

void DownloadAdmission::Clear() {
    std::lock_guard guard(lock);
    running.clear();
    waiting.clear();
    waitingSet.clear();
}

void DownloadAdmission::Forget(const std::function<bool(const std::string&, Candidate*)>& gone) {
    std::lock_guard guard(lock);
    auto leaves = [&](const Item& item) { return gone(item.path, item.candidate); };
    // gone is asked twice for each waiting item, here and in erase_if, so it must answer the same
    // both times.
    for (const Item& item : waiting) {
        if (leaves(item)) waitingSet.erase(item.path);
    }
    std::erase_if(waiting, leaves);
    std::erase_if(running, leaves);
}

std::size_t DownloadAdmission::RunningCount() {
    std::lock_guard guard(lock);
    return running.size();
}

std::size_t DownloadAdmission::WaitingCount() {
    std::lock_guard guard(lock);
    return waiting.size();
}

}  // namespace Telvar::Network
