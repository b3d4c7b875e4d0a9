// One worker thread for the work an event loop must not wait for: parsing a downloaded panel file,
// a write that ends in fsync. A job runs on the worker thread and returns what is to happen next;
// that continuation is posted back to the owner's event loop and runs on the loop thread.
//
// Owned by the object that owns the loop (the router), which stops and joins the worker before
// the loop goes. Submit and Stop are called on the loop thread; jobs run one at a time, in the
// order submitted (so writes of one file keep their order). A job must capture only what it owns
// (copies, moved buffers), never the object that submitted it: that object may be gone by then.
// A continuation runs only while the `owner` handle given to Submit is alive (checked on the loop
// thread, where owners are destroyed), so the result of a job whose owner left is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Telvar::Platform {

class EventLoop;

class Worker {
public:
    using Continuation = std::function<void()>;
    using Job = std::function<Continuation()>;

    // Jobs waiting at most: four admitted downloads of two files each, settings and record
    // writes; a full queue refuses rather than grows.
    static constexpr std::size_t DefaultMaxQueued = 64;

    explicit Worker(EventLoop& owner, std::size_t maxQueued = DefaultMaxQueued);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // What Stop does with a job still queued: a parse may go, a file write must be made.
    enum class OnStop { Drop, Finish };

    // Queues a job (the thread starts with the first one). False when the queue is full or the
    // worker has stopped: the job is dropped unrun and the caller decides what to do instead.
    bool Submit(std::weak_ptr<const void> owner, Job job, OnStop onStop = OnStop::Drop);
    // Drops the queued jobs that may go, runs the ones that must finish, and joins the thread.
    // Their continuations run only if the loop still runs them (a stopping loop drops them).
    void Stop();

    // Jobs queued or running.
    std::size_t Pending();
    // The worker's thread has started (it starts with the first job).
    bool Started();

private:
    struct Entry {
        std::weak_ptr<const void> owner;
        Job job;
        OnStop onStop = OnStop::Drop;
    };

    void Run();

    EventLoop& loop;
    const std::size_t maxQueued;
    std::mutex mutex;  // guards the fields below: the seam between the loop and the worker
    std::condition_variable wake;
    std::deque<Entry> jobs;
    bool running = false;  // a job is being run
    bool stopping = false;
    std::thread thread;
};

}  // namespace Telvar::Platform
