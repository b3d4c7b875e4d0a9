/*
 * Implements the task list: each task owns a stopwatch started at construction, and run, called
 * from the owner's tick, polls every task in turn. A due task is restarted at its base period, or
 * stopped when one-shot, before its callback runs, so a callback that calls rearm or stop
 * overrides that default. Tasks found stopped are swept from the list in the same run.
 */
#include "panel/PanelRouteTasks.h"

#include <algorithm>

PanelRouteTasks::Task::Task(bool oneShot, std::int64_t periodNanoseconds,
                            std::function<void()> callback)
    : oneShot(oneShot),
      basePeriod(periodNanoseconds),
      timer(periodNanoseconds),
      callback(std::move(callback)) {
    timer.Start();
}

void PanelRouteTasks::Task::rearm(std::int64_t delayNanoseconds) {
    std::lock_guard guard(lock);
    timer.SetPeriod(delayNanoseconds);
    timer.Start();
}

void PanelRouteTasks::Task::stop() {
    std::lock_guard guard(lock);
    timer.Stop();
}

bool PanelRouteTasks::Task::isRunning() {
    std::lock_guard guard(lock);
    return timer.IsRunning();
}

bool PanelRouteTasks::Task::runDue() {
    std::lock_guard guard(lock);
    // Not yet due: still reports whether it runs, so a task stopped from outside is swept as well.
    if (!timer.Expired()) return timer.IsRunning();
    if (oneShot) {
        timer.Stop();
    } else {
        // Restoring basePeriod undoes any one-off delay from rearm: base 60 s and rearm(5 s) fire
        // after 5 s, then every 60 s.
        timer.SetPeriod(basePeriod);
        timer.Start();
    }
    callback();
    return timer.IsRunning();
}

PanelRouteTasks::Task* PanelRouteTasks::add(bool oneShot, std::int64_t periodNanoseconds,
                                            std::function<void()> callback) {
    std::lock_guard guard(lock);
    tasks.push_back(std::make_unique<Task>(oneShot, periodNanoseconds, std::move(callback)));
    return tasks.back().get();
}

void PanelRouteTasks::remove(Task* task) {
    std::lock_guard guard(lock);
    // The task is destroyed here; the pointer returned by add must not be used afterwards.
    std::erase_if(tasks, [task](const std::unique_ptr<Task>& t) { return t.get() == task; });
}

void PanelRouteTasks::run() {
    std::lock_guard guard(lock);
    // Runs on every pass of the main loop for every panel: the list is only swept when a task
    // has stopped.
    bool stopped = false;
    // stopped sits on the right of the `||` so it cannot short-circuit runDue: every task is
    // polled.
    for (std::size_t i = 0; i < tasks.size(); ++i) stopped = !tasks[i]->runDue() || stopped;
    if (stopped) {
        std::erase_if(tasks, [](const std::unique_ptr<Task>& t) { return !t->isRunning(); });
    }
}

std::size_t PanelRouteTasks::size() {
    std::lock_guard guard(lock);
    return tasks.size();
}
