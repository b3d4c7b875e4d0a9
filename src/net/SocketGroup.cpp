/*
 * Multiplexes adapters' sockets onto the event loop with one IoWatch per distinct handle. members
 * maps each adapter to the handle and serial it is registered under. registrations maps each
 * handle to the adapters sharing it, its serial and its watch. Socket changes arrive through
 * SocketGroupShared as refresh calls, which re-register the adapter and recompute events.
 * Readiness arrives through onReady, which runs the delegates, and service requests set serviceDue
 * and arm a zero-delay timer that runService drains.
 */
#include "net/SocketGroup.h"

#include <sys/epoll.h>

#include <algorithm>

namespace Telvar::Util {

void SocketGroupShared::socketChanged() {
    if (group) group->refresh(adapter);
}

void SocketGroupShared::wakeService() {
    if (group) group->wakeMember(adapter);
}

SocketGroup::SocketGroup(Platform::EventLoop& loop)
    : eventLoop(loop), serviceTimer(loop, [this] { runService(); }) {}

// Each removal detaches the handle and clears the adapter's signal, so no socket pokes this group
// once it is gone.
SocketGroup::~SocketGroup() {
    while (!members.empty()) remove(members.begin()->first);
}

void SocketGroup::add(SocketAdapter* adapter) {
    if (!adapter) return;
    eventLoop.AssertOnLoopThread();
    if (members.contains(adapter)) return;
    // An adapter is in one group at a time. It is joined with a new shared signal, then registered
    // at once from its socket's current state.
    if (SocketGroup* other = adapter->group(); other && other != this) other->remove(adapter);
    members.emplace(adapter, Member{});
    adapter->join(this, std::make_shared<SocketGroupShared>(this, adapter));
    refresh(adapter);
}

void SocketGroup::remove(SocketAdapter* adapter) {
    eventLoop.AssertOnLoopThread();
    auto it = members.find(adapter);
    if (it == members.end()) return;
    // The owner may close the socket as soon as this returns: its handle leaves the epoll set
    // now, while the number still names it.
    detach(adapter, it->second);
    // Keeps dueCount equal to the number of members whose serviceDue is set.
    if (it->second.serviceDue) --dueCount;
    members.erase(it);
    adapter->leave();
}

void SocketGroup::wake() {
    for (auto& [adapter, member] : members) {
        if (!member.serviceDue) {
            member.serviceDue = true;
            ++dueCount;
        }
    }
    if (dueCount > 0) serviceTimer.Arm(0);
}

void SocketGroup::wakeMember(SocketAdapter* adapter) {
    eventLoop.AssertOnLoopThread();
    auto it = members.find(adapter);
    if (it == members.end() || it->second.serviceDue) return;
    it->second.serviceDue = true;
    ++dueCount;
    if (!serviceTimer.Armed()) serviceTimer.Arm(0);
}

// The due set is taken and cleared before any delegate runs. A delegate that wakes its adapter
// again is therefore served on a later pass.
void SocketGroup::runService() {
    std::vector<SocketAdapter*> due;
    due.reserve(dueCount);
    for (auto& [adapter, member] : members) {
        if (!member.serviceDue) continue;
        member.serviceDue = false;
        due.push_back(adapter);
    }
    dueCount = 0;
    for (SocketAdapter* adapter : due) {
        // A delegate may have removed (and its owner deleted) another member meanwhile.
        if (members.contains(adapter)) adapter->service.Invoke(adapter);
    }
}

// The last adapter to leave a handle erases its registration, and with it the watch.
void SocketGroup::detach(SocketAdapter* adapter, Member& member) {
    if (member.handle == Socket::NoHandle) return;
    auto reg = registrations.find(member.handle);
    member.handle = Socket::NoHandle;
    member.serial = 0;
    if (reg == registrations.end()) return;
    auto& list = reg->second.adapters;
    list.erase(std::remove(list.begin(), list.end(), adapter), list.end());
    if (list.empty()) registrations.erase(reg);
}

// Same handle and serial means only the connecting flag or the wanted events changed; a flip of
// connecting re-arms the connect report. Otherwise the member leaves its old registration and,
// given a watched handle, joins the one for it.
void SocketGroup::refresh(SocketAdapter* adapter) {
    eventLoop.AssertOnLoopThread();
    auto it = members.find(adapter);
    if (it == members.end()) return;
    Member& member = it->second;
    std::uint64_t serial = 0;
    bool connecting = false;
    const int handle = adapter->watchedHandle(serial, connecting);
    if (handle == member.handle && serial == member.serial) {
        if (member.connecting != connecting) {
            member.connecting = connecting;
            auto reg = registrations.find(handle);
            if (reg != registrations.end()) reg->second.connectReported = false;
        }
        updateEvents(handle);
        return;
    }
    detach(adapter, member);
    if (handle == Socket::NoHandle) return;
    auto reg = registrations.find(handle);
    if (reg != registrations.end() && reg->second.serial != serial) {
        // The number came back under a new socket: whatever was registered under it is gone.
        for (SocketAdapter* stale : reg->second.adapters) {
            auto other = members.find(stale);
            if (other != members.end()) other->second.handle = Socket::NoHandle;
        }
        registrations.erase(reg);
        reg = registrations.end();
    }
    if (reg == registrations.end()) {
        // Past MaxHandles distinct handles, the member stays unregistered and unwatched until a
        // later refresh finds room.
        if (registrations.size() >= std::size_t(MaxHandles)) return;
        Registration fresh;
        fresh.serial = serial;
        reg = registrations.emplace(handle, std::move(fresh)).first;
    }
    reg->second.adapters.push_back(adapter);
    reg->second.connectReported = false;
    member.handle = handle;
    member.serial = serial;
    member.connecting = connecting;
    updateEvents(handle);
}

// The events are the union over the handle's adapters. A connecting member wants EPOLLOUT only
// until the outcome was reported. A connected member wants input and peer hang-up, plus EPOLLOUT
// while it wants writability. Example: one connected adapter wanting writability gives
// EPOLLIN|EPOLLRDHUP|EPOLLOUT.
void SocketGroup::updateEvents(int handle) {
    auto reg = registrations.find(handle);
    if (reg == registrations.end()) return;
    Registration& registration = reg->second;
    bool waits = false;
    std::uint32_t events = 0;
    for (SocketAdapter* adapter : registration.adapters) {
        auto member = members.find(adapter);
        if (member == members.end()) continue;
        if (member->second.connecting) {
            if (!registration.connectReported) {
                waits = true;
                events |= EPOLLOUT;
            }
            continue;
        }
        waits = true;
        events |= EPOLLIN | EPOLLRDHUP;
        if (adapter->wantsWritable()) events |= EPOLLOUT;
    }
    // A failed connect keeps reporting an error; the handle leaves the set until its socket
    // changes, so an owner that steps the connect a little later does not make the loop spin.
    if (!waits) {
        registration.watch.reset();
    } else if (!registration.watch) {
        registration.watch = std::make_unique<Platform::IoWatch>(
            eventLoop, handle, events,
            [this, handle](std::uint32_t ready) { onReady(handle, ready); });
    } else if (registration.watch->Events() != events) {
        registration.watch->SetEvents(events);
    }
}

// The adapter list is copied because delegates may change registrations meanwhile. A connecting
// member gets no delegate; the event only marks the connect as reported. A connected member gets
// readable for anything beyond plain EPOLLOUT, and service on EPOLLOUT while it still wants
// writability.
void SocketGroup::onReady(int handle, std::uint32_t events) {
    auto reg = registrations.find(handle);
    if (reg == registrations.end()) return;
    const std::uint64_t serial = reg->second.serial;
    const std::vector<SocketAdapter*> ready = reg->second.adapters;
    // An earlier delegate may have removed a member or replaced its socket.
    auto current = [&](SocketAdapter* adapter) -> Member* {
        auto it = members.find(adapter);
        if (it == members.end() || it->second.handle != handle || it->second.serial != serial) {
            return nullptr;
        }
        return &it->second;
    };
    bool connectEnded = false;
    for (SocketAdapter* adapter : ready) {
        Member* member = current(adapter);
        if (!member) continue;
        if (member->connecting) {
            connectEnded = true;
            continue;
        }
        if (events & ~std::uint32_t(EPOLLOUT)) adapter->readable.Invoke(adapter);
        if ((events & EPOLLOUT) && adapter->wantsWritable() && current(adapter)) {
            adapter->service.Invoke(adapter);
        }
    }
    if (connectEnded) {
        reg = registrations.find(handle);
        // Only if the number still belongs to the same socket, since a delegate may have replaced
        // it.
        if (reg != registrations.end() && reg->second.serial == serial) {
            reg->second.connectReported = true;
            updateEvents(handle);
        }
    }
    if (onActivity) onActivity();
}

}  // namespace Telvar::Util
