// Keeps a worker busy with one job that waits until the test lets it go, so a test can see what
// the loop does while a long job (a big file's parse) runs, and what arrives after it. Used on the
// test's thread; release it (or let it go out of scope) before the worker's owner stops it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/Worker.h"

namespace Telvar::Test {

class HeldWorker {
public:
    explicit HeldWorker(Platform::Worker& worker) {
        held = worker.Submit(token, [gate = gate] {
            std::unique_lock guard(gate->mutex);
            gate->entered = true;
            gate->changed.notify_all();
            gate->changed.wait(guard, [&] { return gate->open; });
            return Platform::Worker::Continuation();
        });
    }
    ~HeldWorker() { Release(); }
    HeldWorker(const HeldWorker&) = delete;
    HeldWorker& operator=(const HeldWorker&) = delete;

    bool Held() const { return held; }
    // Waits until the worker has taken the holding job up (nothing queued before it is left).
    void WaitRunning() {
        std::unique_lock guard(gate->mutex);
        gate->changed.wait(guard, [&] { return gate->entered; });
    }
    void Release() {
        {
            std::lock_guard guard(gate->mutex);
            gate->open = true;
        }
        gate->changed.notify_all();
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<const int> token = std::make_shared<const int>(0);
    bool held = false;
};

}  // namespace Telvar::Test
