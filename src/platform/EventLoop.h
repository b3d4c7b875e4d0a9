// One event loop: an epoll set of file descriptors, a timer queue on the replaceable clock, tasks
// posted from other threads, and objects freed after the event that removed them.
//
// The thread that runs the loop (Run, or RunOnce from a test) is its loop thread: every Timer and
// IoWatch of a loop, and everything their callbacks touch, belongs to that thread alone and needs
// no lock. Post, Stop and Wake are the only calls other threads may make. A loop with nothing due
// sleeps in one wait whose timeout is the nearest timer; it never polls.
//
// Callbacks may arm, cancel, create and destroy timers and watches, including their own. An
// object removed inside a callback that may still be on the stack is handed to DeferredDelete.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Telvar::Platform {

class Timer;
class IoWatch;

class EventLoop {
public:
    using Task = std::function<void()>;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs passes on the calling thread until Stop. Returns at once when Stop came first.
    void Run();
    // One pass: waits at most timeoutNanoseconds for readiness, a posted task or the nearest
    // timer (0: no wait; negative: until one of them), then runs what is ready and due. Returns
    // the number of callbacks and tasks run.
    std::size_t RunOnce(std::int64_t timeoutNanoseconds);

    // Any thread. Ends Run after the current pass; tasks posted from then on are dropped, and
    // tasks still queued are destroyed with the loop, never run.
    void Stop();
    bool Stopping() const { return stopping.load(std::memory_order_acquire); }
    // Any thread. Queues a task for the loop thread, in order; false when the loop is stopping
    // (the task is dropped).
    bool Post(Task task);
    // Any thread. Ends the current wait, so the loop reads the clock again (tests that move a
    // manual clock while the loop sleeps).
    void Wake();

    // Frees an object after the callback that is running now has returned.
    template <class T>
    void DeferredDelete(std::unique_ptr<T> object) {
        if (object) deferred.emplace_back([p = object.release()] { delete p; });
    }

    bool IsLoopThread() const;
    // Debug builds stop here when called off the loop thread; release builds do nothing.
    void AssertOnLoopThread() const;

    // Passes that woke from a wait (readiness, task or timer); lets benchmarks and tests see that
    // an idle loop sleeps.
    std::uint64_t Wakeups() const { return wakeups.load(std::memory_order_relaxed); }
    std::size_t ArmedTimers() const { return timers.size(); }

private:
    friend class Timer;
    friend class IoWatch;
    using TimerQueue = std::multimap<std::int64_t, Timer*>;

    TimerQueue::iterator Schedule(std::int64_t deadline, Timer* timer);
    void Unschedule(TimerQueue::iterator it) { timers.erase(it); }
    std::uint64_t AddWatch(IoWatch* watch, int fd, std::uint32_t events);
    void ModifyWatch(std::uint64_t id, int fd, std::uint32_t events);
    void RemoveWatch(std::uint64_t id, int fd);

    int WaitMilliseconds(std::int64_t timeoutNanoseconds) const;
    int Wait(std::int64_t timeoutNanoseconds);
    std::size_t RunReady(int count);
    std::size_t RunTasks();
    std::size_t RunDueTimers();
    void FreeDeferred();
    void BindThread();

    int epollFd = -1;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> wakeups{0};
    std::atomic<std::thread::id> loopThread{};

    std::mutex taskLock;  // guards queuedTasks only: the seam with other threads
    std::vector<Task> queuedTasks;

    TimerQueue timers;
    std::unordered_map<std::uint64_t, IoWatch*> watches;
    std::unordered_map<int, std::uint64_t> watchOfFd;  // the live watch of each descriptor
    std::uint64_t nextWatchId = 1;
    std::vector<epoll_event> ready;
    std::vector<std::function<void()>> deferred;
};

// A one-shot timer on the loop's clock. Owned by one object on the loop thread; destroying it
// cancels it.
class Timer {
public:
    Timer(EventLoop& loop, std::function<void()> onFire);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Fires once, delayNanoseconds from now (re-arming moves an armed timer).
    void Arm(std::int64_t delayNanoseconds);
    void ArmAt(std::int64_t deadlineNanoseconds);
    void Cancel();
    bool Armed() const { return armed; }
    std::int64_t Deadline() const { return deadline; }

private:
    friend class EventLoop;
    EventLoop& loop;
    std::function<void()> onFire;
    EventLoop::TimerQueue::iterator slot;
    bool armed = false;
    std::int64_t deadline = 0;
};

// Readiness of one file descriptor, reported to a callback with the epoll event bits. The owner
// keeps the descriptor open while the watch lives; destroying the watch removes it from the set.
class IoWatch {
public:
    IoWatch(EventLoop& loop, int fd, std::uint32_t events,
            std::function<void(std::uint32_t)> onReady);
    ~IoWatch();
    IoWatch(const IoWatch&) = delete;
    IoWatch& operator=(const IoWatch&) = delete;

    void SetEvents(std::uint32_t events);
    // Stops watching, also from inside its own callback; call it before the descriptor is
    // closed, so that the loop never names a number another thread may have taken since.
    void Stop();
    std::uint32_t Events() const { return events; }
    int Fd() const { return fd; }

private:
    friend class EventLoop;
    EventLoop& loop;
    int fd;
    std::uint32_t events;
    std::function<void(std::uint32_t)> onReady;
    std::uint64_t id = 0;
};

}  // namespace Telvar::Platform
