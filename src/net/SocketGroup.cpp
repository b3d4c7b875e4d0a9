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

SocketGroup::~SocketGroup() {
    while (!members.empty()) remove(members.begin()->first);
}

void SocketGroup::add(SocketAdapter* adapter) {
    if (!adapter) return;
    eventLoop.AssertOnLoopThread();
    if (members.contains(adapter)) return;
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

void SocketGroup::refresh(SocketAdapter* adapter) {
    eventLoop.AssertOnLoopThread();
    auto it = members.find(adapter);
    if (it == members.end()) return;
    Member& member = it->second;
    std::uint64_t serial = 0;
    const int handle = adapter->watchedHandle(serial);
    if (handle == member.handle && serial == member.serial) return;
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
        if (registrations.size() >= std::size_t(MaxHandles)) return;
        Registration fresh;
        fresh.serial = serial;
        fresh.watch =
            std::make_unique<Platform::IoWatch>(eventLoop, handle, EPOLLIN | EPOLLRDHUP,
                                                [this, handle](std::uint32_t) { onReady(handle); });
        reg = registrations.emplace(handle, std::move(fresh)).first;
    }
    reg->second.adapters.push_back(adapter);
    member.handle = handle;
    member.serial = serial;
}

void SocketGroup::onReady(int handle) {
    auto reg = registrations.find(handle);
    if (reg == registrations.end()) return;
    const std::uint64_t serial = reg->second.serial;
    const std::vector<SocketAdapter*> ready = reg->second.adapters;
    for (SocketAdapter* adapter : ready) {
        // An earlier delegate may have removed this member or replaced its socket.
        auto it = members.find(adapter);
        if (it == members.end() || it->second.handle != handle || it->second.serial != serial) {
            continue;
        }
        adapter->readable.Invoke(adapter);
    }
    if (onActivity) onActivity();
}

}  // namespace Telvar::Util
