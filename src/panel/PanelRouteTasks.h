// The panel route's periodic task list: tasks that fire once or repeatedly after a period,
// driven by the owner's tick. A task can be re-armed with a one-off delay, after which it returns
// to its base period. Used by one panel route on the router's loop thread: `run` from its tick
// and `rearm` from its notification handlers (each task's `lock` is a thread check).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ThreadAffinity.h"
#include "util/Stopwatch.h"

class PanelRouteTasks {
public:
    class Task {
    public:
        Task(bool oneShot, std::int64_t periodNanoseconds, std::function<void()> callback);
        // The next expiry comes after `delayNanoseconds`; later ones after the base period.
        void rearm(std::int64_t delayNanoseconds);
        void stop();
        bool isRunning();

    private:
        friend class PanelRouteTasks;
        // Fires the callback when due; false once the task has stopped.
        bool runDue();

        bool oneShot;
        std::int64_t basePeriod;
        Telvar::Util::Stopwatch timer;
        std::function<void()> callback;
        Telvar::Platform::ThreadAffinity lock;
    };

    // The task starts now; the pointer stays valid until the task stops and is removed by `run`.
    Task* add(bool oneShot, std::int64_t periodNanoseconds, std::function<void()> callback);
    void remove(Task* task);
    void run();
    std::size_t size();

private:
    std::vector<std::unique_ptr<Task>> tasks;  // guarded by lock
    Telvar::Platform::ThreadAffinity lock;
};
