/*
 * Submit queues a job under the mutex and starts the thread with the first job. Run takes jobs in
 * submission order and runs each with the mutex released, then posts the job's continuation to the
 * loop, guarded by the weak owner. Stop sets stopping, drops the queued Drop jobs, wakes and joins
 * the thread. Run returns only once the queue is empty, so Finish jobs still run before the join
 * completes.
 */
#include "platform/Worker.h"

#include "platform/EventLoop.h"

namespace Telvar::Platform {

Worker::Worker(EventLoop& owner, std::size_t limit) : loop(owner), maxQueued(limit) {}

Worker::~Worker() {
    Stop();
}

bool Worker::Submit(std::weak_ptr<const void> owner, Job job, OnStop onStop) {
    std::lock_guard guard(mutex);
    // The job being run is not counted, so with the default limit a 65th queued job is refused
    // while one more may be running.
    if (stopping || jobs.size() >= maxQueued) return false;
    jobs.push_back(Entry{std::move(owner), std::move(job), onStop});
    // After Stop, stopping refuses every job, so the thread is never restarted.
    if (!thread.joinable()) thread = std::thread([this] { Run(); });
    wake.notify_one();
    return true;
}

void Worker::Stop() {
    std::thread joined;
    {
        std::lock_guard guard(mutex);
        stopping = true;
        std::erase_if(jobs, [](const Entry& entry) { return entry.onStop == OnStop::Drop; });
        // The thread is moved out under the lock and joined outside it, since Run needs the mutex
        // to finish the remaining jobs.
        joined = std::move(thread);
    }
    wake.notify_one();
    if (joined.joinable()) joined.join();
}

std::size_t Worker::Pending() {
    std::lock_guard guard(mutex);
    return jobs.size() + (running ? 1 : 0);
}

bool Worker::Started() {
    std::lock_guard guard(mutex);
    return thread.joinable();
}

void Worker::Run() {
    std::unique_lock guard(mutex);
    for (;;) {
        wake.wait(guard, [this] { return stopping || !jobs.empty(); });
        // Stopping with an empty queue ends the thread; stopping with Finish jobs still queued
        // keeps it running them.
        if (jobs.empty()) return;
        Entry entry = std::move(jobs.front());
        jobs.pop_front();
        running = true;
        // Released during the job, so Submit, Pending and Started on the loop thread never wait
        // for a slow job.
        guard.unlock();
        // An empty job or an empty result posts nothing.
        Continuation next = entry.job ? entry.job() : Continuation();
        if (next) {
            loop.Post([owner = std::move(entry.owner), next = std::move(next)] {
                // The owner is checked when the loop runs the continuation, not when it is posted,
                // so an owner gone in between drops the result.
                if (!owner.expired()) next();
            });
        }
        guard.lock();
        running = false;
    }
}

}  // namespace Telvar::Platform
