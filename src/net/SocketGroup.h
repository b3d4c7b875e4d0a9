// Serves many socket adapters on one event loop: each member's connected socket is watched for
// readiness, its readable delegates run when data (or a hang-up) arrives, and its service
// delegates run on the loop's next pass after wake() and when the socket can take more bytes
// while the member wants that (SocketAdapter::wantWritable). A socket still connecting is
// watched until the connect has an outcome (success or failure); the group then runs onActivity
// once, so the owner takes the next connect step instead of polling for it. Nothing here runs a
// thread or takes a lock: the group, its members and their sockets belong to the loop thread, which
// is the only thread that may call add, remove or wake, or change a member's socket.
//
// A member's socket tells the group of every handle or state change the moment it happens (see
// SocketChangeSignal), so a closed handle leaves the epoll set before its number can be reused.
// A delegate may add or remove members of its own group; a removed adapter is never touched
// again once remove() has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "net/SocketAdapter.h"
#include "platform/EventLoop.h"

namespace Telvar::Util {

class SocketGroup;

// The change signal a member's socket pokes; it names the member, so the group re-reads only it.
class SocketGroupShared : public SocketChangeSignal {
public:
    SocketGroupShared(SocketGroup* group, SocketAdapter* adapter)
        : group(group), adapter(adapter) {}
    void socketChanged() override;
    void wakeService();

private:
    friend class SocketGroup;
    SocketGroup* group;  // cleared when the member leaves
    SocketAdapter* adapter;
};

class SocketGroup {
public:
    static constexpr int MaxHandles = 8192;

    explicit SocketGroup(Platform::EventLoop& loop);
    SocketGroup(const SocketGroup&) = delete;
    SocketGroup& operator=(const SocketGroup&) = delete;
    virtual ~SocketGroup();

    void add(SocketAdapter* adapter);
    void remove(SocketAdapter* adapter);
    // Runs every member's service delegates on the loop's next pass.
    void wake();
    std::size_t size() const { return members.size(); }
    Platform::EventLoop& loop() { return eventLoop; }
    // Runs after the readable delegates of each readiness event (the owner's follow-up work).
    std::function<void()> onActivity;

private:
    friend class SocketGroupShared;
    // One epoll registration per handle; two adapters may share a socket.
    struct Registration {
        std::uint64_t serial = 0;
        std::unique_ptr<Platform::IoWatch> watch;  // none while nothing is to be waited for
        std::vector<SocketAdapter*> adapters;
        bool connectReported = false;  // the outcome of a connect went to the owner already
    };
    struct Member {
        int handle = Socket::NoHandle;
        std::uint64_t serial = 0;
        bool serviceDue = false;
        bool connecting = false;
    };

    // Brings the member's registration in line with its socket's current handle.
    void refresh(SocketAdapter* adapter);
    void detach(SocketAdapter* adapter, Member& member);
    // Brings the registration's epoll interest in line with what its members wait for.
    void updateEvents(int handle);
    void onReady(int handle, std::uint32_t events);
    void wakeMember(SocketAdapter* adapter);
    void runService();

    Platform::EventLoop& eventLoop;
    std::map<SocketAdapter*, Member> members;
    std::map<int, Registration> registrations;
    std::size_t dueCount = 0;
    Platform::Timer serviceTimer;
};

}  // namespace Telvar::Util
