// Stands where a lock stood before the link core ran on one event loop: the objects it guards
// belong to one thread, and debug builds stop when another thread reaches them. Lockable, so a
// scope that once took the lock now states the thread it expects; release builds do nothing.
//
// Bound to a loop, it asks the loop (any thread before the loop first runs, its thread after);
// unbound, it belongs to the first thread that reaches it.
#pragma once

#include <atomic>
#include <cassert>
#include <thread>

#include "platform/EventLoop.h"

namespace Telvar::Platform {

class ThreadAffinity {
public:
    ThreadAffinity() = default;
    explicit ThreadAffinity(const EventLoop& loop) : loop(&loop) {}
    ThreadAffinity(const ThreadAffinity&) = delete;
    ThreadAffinity& operator=(const ThreadAffinity&) = delete;

    void lock() { Check(); }
    bool try_lock() {
        Check();
        return true;
    }
    void unlock() {}

private:
    void Check() {
#ifndef NDEBUG
        if (loop) {
            loop->AssertOnLoopThread();
            return;
        }
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id none{};
        owner.compare_exchange_strong(none, self);
        assert(owner.load() == self && "reached off its owner's thread");
#endif
    }

    [[maybe_unused]] const EventLoop* loop = nullptr;  // read only by debug builds
    std::atomic<std::thread::id> owner{};
};

}  // namespace Telvar::Platform
