#include "platform/EventLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <ctime>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/Clock.h"

namespace Telvar::Platform {

namespace {

constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::size_t kReadyBatch = 256;

// Kernels before 5.11 have no nanosecond wait; the loop then rounds up to whole milliseconds.
std::atomic<bool> finePrecisionWait{true};

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

EventLoop::EventLoop() : ready(kReadyBatch) {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) ThrowErrno("epoll_create1");
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        close(epollFd);
        ThrowErrno("eventfd");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // watch ids start at 1; 0 is the wake descriptor
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
        close(wakeFd);
        close(epollFd);
        ThrowErrno("epoll_ctl");
    }
}

EventLoop::~EventLoop() {
    stopping.store(true, std::memory_order_release);
    FreeDeferred();
    {
        std::lock_guard<std::mutex> guard(taskLock);
        queuedTasks.clear();
    }
    // Timers and watches outlive their loop only by mistake; forget them so their destructors
    // do not reach a freed loop.
    for (auto& [deadline, timer] : timers) timer->armed = false;
    timers.clear();
    for (auto& [id, watch] : watches) watch->id = 0;
    watches.clear();
    close(wakeFd);
    close(epollFd);
}

void EventLoop::BindThread() {
    std::thread::id none{};
    std::thread::id self = std::this_thread::get_id();
    loopThread.compare_exchange_strong(none, self, std::memory_order_acq_rel);
}

bool EventLoop::IsLoopThread() const {
    std::thread::id owner = loopThread.load(std::memory_order_acquire);
    return owner == std::thread::id{} || owner == std::this_thread::get_id();
}

void EventLoop::AssertOnLoopThread() const {
    assert(IsLoopThread() && "called off the loop thread");
}

void EventLoop::Run() {
    BindThread();
    while (!Stopping()) RunOnce(-1);
    // The thread that ran the loop is done with it: whoever joins that thread may take the loop's
    // objects down (or run the loop again).
    loopThread.store(std::thread::id{}, std::memory_order_release);
}

void EventLoop::Stop() {
    stopping.store(true, std::memory_order_release);
    Wake();
}

bool EventLoop::Post(Task task) {
    if (Stopping()) return false;
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> guard(taskLock);
        wasEmpty = queuedTasks.empty();
        queuedTasks.push_back(std::move(task));
    }
    // The loop's own thread is awake: its next pass finds the queue and does not wait, so a task
    // it posts to itself (a frame handed to the router, say) costs no write, wake-up and read of
    // the eventfd.
    if (wasEmpty && loopThread.load(std::memory_order_acquire) != std::this_thread::get_id()) {
        Wake();
    }
    return true;
}

void EventLoop::Wake() {
    std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can go wrong on an eventfd.
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
}

std::size_t EventLoop::RunOnce(std::int64_t timeoutNanoseconds) {
    BindThread();
    AssertOnLoopThread();
    if (!timers.empty()) {
        std::int64_t untilTimer = timers.begin()->first - MonotonicNanoseconds();
        if (untilTimer < 0) untilTimer = 0;
        if (timeoutNanoseconds < 0 || untilTimer < timeoutNanoseconds) {
            timeoutNanoseconds = untilTimer;
        }
    }
    {
        std::lock_guard<std::mutex> guard(taskLock);
        if (!queuedTasks.empty()) timeoutNanoseconds = 0;
    }
    int count = Wait(timeoutNanoseconds);
    if (count > 0 || timeoutNanoseconds != 0) wakeups.fetch_add(1, std::memory_order_relaxed);
    std::size_t ran = RunReady(count);
    ran += RunDueTimers();
    ran += RunTasks();
    return ran;
}

int EventLoop::WaitMilliseconds(std::int64_t timeoutNanoseconds) const {
    if (timeoutNanoseconds < 0) return -1;
    std::int64_t ms =
        (timeoutNanoseconds + kNanosecondsPerMillisecond - 1) / kNanosecondsPerMillisecond;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int EventLoop::Wait(std::int64_t timeoutNanoseconds) {
    int count;
    for (;;) {
        if (finePrecisionWait.load(std::memory_order_relaxed)) {
            timespec ts{};
            timespec* wait = nullptr;
            if (timeoutNanoseconds >= 0) {
                ts.tv_sec = static_cast<time_t>(timeoutNanoseconds / kNanosecondsPerSecond);
                ts.tv_nsec = static_cast<long>(timeoutNanoseconds % kNanosecondsPerSecond);
                wait = &ts;
            }
            count =
                epoll_pwait2(epollFd, ready.data(), static_cast<int>(ready.size()), wait, nullptr);
            if (count < 0 && errno == ENOSYS) {
                finePrecisionWait.store(false, std::memory_order_relaxed);
                continue;
            }
        } else {
            count = epoll_wait(epollFd, ready.data(), static_cast<int>(ready.size()),
                               WaitMilliseconds(timeoutNanoseconds));
        }
        if (count >= 0) return count;
        if (errno != EINTR) ThrowErrno("epoll_wait");
        return 0;
    }
}

std::size_t EventLoop::RunReady(int count) {
    std::size_t ran = 0;
    for (int i = 0; i < count; ++i) {
        std::uint64_t id = ready[static_cast<std::size_t>(i)].data.u64;
        std::uint32_t bits = ready[static_cast<std::size_t>(i)].events;
        if (id == 0) {
            std::uint64_t value;
            [[maybe_unused]] ssize_t n = read(wakeFd, &value, sizeof value);
            continue;
        }
        // A callback earlier in this batch may have removed this watch.
        auto it = watches.find(id);
        if (it == watches.end()) continue;
        IoWatch* watch = it->second;
        watch->onReady(bits);
        ++ran;
        FreeDeferred();
    }
    return ran;
}

std::size_t EventLoop::RunDueTimers() {
    std::size_t ran = 0;
    // Timers armed by these callbacks for "now" run in the next pass, after I/O has had a turn.
    std::int64_t now = MonotonicNanoseconds();
    while (!timers.empty() && timers.begin()->first <= now && !Stopping()) {
        Timer* timer = timers.begin()->second;
        timers.erase(timers.begin());
        timer->armed = false;
        timer->onFire();
        ++ran;
        FreeDeferred();
    }
    return ran;
}

std::size_t EventLoop::RunTasks() {
    std::vector<Task> batch;
    {
        std::lock_guard<std::mutex> guard(taskLock);
        batch.swap(queuedTasks);
    }
    std::size_t ran = 0;
    for (Task& task : batch) {
        if (Stopping()) break;
        task();
        ++ran;
        FreeDeferred();
    }
    return ran;
}

void EventLoop::FreeDeferred() {
    while (!deferred.empty()) {
        std::vector<std::function<void()>> batch;
        batch.swap(deferred);
        for (auto& free : batch) free();
    }
}

EventLoop::TimerQueue::iterator EventLoop::Schedule(std::int64_t deadline, Timer* timer) {
    AssertOnLoopThread();
    return timers.emplace(deadline, timer);
}

std::uint64_t EventLoop::AddWatch(IoWatch* watch, int fd, std::uint32_t events) {
    AssertOnLoopThread();
    std::uint64_t id = nextWatchId++;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) ThrowErrno("epoll_ctl add");
    watches.emplace(id, watch);
    watchOfFd[fd] = id;
    return id;
}

void EventLoop::ModifyWatch(std::uint64_t id, int fd, std::uint32_t events) {
    AssertOnLoopThread();
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev) != 0) ThrowErrno("epoll_ctl mod");
}

void EventLoop::RemoveWatch(std::uint64_t id, int fd) {
    AssertOnLoopThread();
    // The descriptor may already be closed by its owner, and its number given to a newer watch
    // (a watch freed late, after a reconnect): only the watch that owns the number removes it.
    const auto owner = watchOfFd.find(fd);
    if (owner != watchOfFd.end() && owner->second == id) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        watchOfFd.erase(owner);
    }
    watches.erase(id);
}

Timer::Timer(EventLoop& loop, std::function<void()> onFire)
    : loop(loop), onFire(std::move(onFire)) {}

Timer::~Timer() {
    Cancel();
}

void Timer::Arm(std::int64_t delayNanoseconds) {
    ArmAt(MonotonicNanoseconds() + (delayNanoseconds < 0 ? 0 : delayNanoseconds));
}

void Timer::ArmAt(std::int64_t deadlineNanoseconds) {
    Cancel();
    deadline = deadlineNanoseconds;
    slot = loop.Schedule(deadline, this);
    armed = true;
}

void Timer::Cancel() {
    if (!armed) return;
    loop.Unschedule(slot);
    armed = false;
}

IoWatch::IoWatch(EventLoop& loop, int fd, std::uint32_t events,
                 std::function<void(std::uint32_t)> onReady)
    : loop(loop), fd(fd), events(events), onReady(std::move(onReady)) {
    id = loop.AddWatch(this, fd, events);
}

IoWatch::~IoWatch() {
    Stop();
}

void IoWatch::Stop() {
    if (id != 0) loop.RemoveWatch(id, fd);
    id = 0;
}

void IoWatch::SetEvents(std::uint32_t newEvents) {
    if (newEvents == events || id == 0) return;
    events = newEvents;
    loop.ModifyWatch(id, fd, events);
}

}  // namespace Telvar::Platform
