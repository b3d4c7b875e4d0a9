// A receive thread and a service thread that serve many socket adapters at once. The receive
// thread sleeps in epoll until a member's connected socket is readable or the member set (or a
// member socket) changes, then runs the readable delegates of the ready members; so it reacts at
// once and costs nothing while idle. The service thread sleeps until wake() and then runs every
// member's service delegates. membersLock (recursive) is held while delegates run; a delegate may
// add or remove members of its own group. A removed adapter is never touched again once remove()
// has returned.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/SocketAdapter.h"

namespace Telvar::Util {

// State shared between a group and the adapters and sockets that can poke it, so a poke that
// races with the group's destruction lands on a live object.
class SocketGroupShared : public SocketChangeSignal {
public:
    SocketGroupShared();
    ~SocketGroupShared() override;
    void socketChanged() override;  // wakes the receive thread
    void wakeService();
    int eventHandle() const { return eventFd; }

    std::mutex wakeLock;
    std::condition_variable wakeSignal;
    bool wakeFlag = false;  // guarded by wakeLock
    bool running = true;    // guarded by wakeLock

private:
    int eventFd = -1;
};

class SocketGroup {
public:
    static constexpr int MaxHandles = 8192;

    SocketGroup();  // starts both threads; throws std::system_error when it cannot
    SocketGroup(const SocketGroup&) = delete;
    SocketGroup& operator=(const SocketGroup&) = delete;
    virtual ~SocketGroup();

    void add(SocketAdapter* adapter);
    void remove(SocketAdapter* adapter);
    void wake();
    std::size_t size();

private:
    void receiveLoop();
    void serviceLoop();
    // Brings the epoll interest list in line with the members' connected sockets.
    void refreshWatched();
    void dispatchReadable(const std::vector<int>& ready);

    std::recursive_mutex membersLock;
    std::set<SocketAdapter*> members;  // guarded by membersLock
    std::shared_ptr<SocketGroupShared> shared;
    int epollFd = -1;
    std::vector<std::pair<int, std::uint64_t>> watched;  // handle, serial; guarded by membersLock
    std::thread receiveThread;
    std::thread serviceThread;
};

// Ten groups used round-robin, so a process serves many links with twenty threads.
class SocketGroupPool {
public:
    static constexpr int GroupCount = 10;

    SocketGroupPool();
    void add(SocketAdapter* adapter);
    void remove(SocketAdapter* adapter);

private:
    int nextIndex = 0;
    std::mutex lock;
    std::vector<std::unique_ptr<SocketGroup>> groups;
};

}  // namespace Telvar::Util
