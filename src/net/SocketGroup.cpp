#include "net/SocketGroup.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace Telvar::Util {

namespace {

// The receive thread also re-reads its members this often when nothing at all happens; every
// change is signalled, so this is only a backstop.
constexpr int BackstopMilliseconds = 1000;

}  // namespace

SocketGroupShared::SocketGroupShared() {
    eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (eventFd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

SocketGroupShared::~SocketGroupShared() {
    ::close(eventFd);
}

void SocketGroupShared::socketChanged() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(eventFd, &one, sizeof one);
}

void SocketGroupShared::wakeService() {
    std::lock_guard guard(wakeLock);
    wakeFlag = true;
    wakeSignal.notify_one();
}

SocketGroup::SocketGroup() : shared(std::make_shared<SocketGroupShared>()) {
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = shared->eventHandle();
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, shared->eventHandle(), &event) != 0) {
        int code = errno;
        ::close(epollFd);
        throw std::system_error(code, std::system_category(), "epoll_ctl");
    }
    receiveThread = std::thread(&SocketGroup::receiveLoop, this);
    serviceThread = std::thread(&SocketGroup::serviceLoop, this);
}

SocketGroup::~SocketGroup() {
    {
        std::lock_guard guard(shared->wakeLock);
        shared->running = false;
    }
    {
        std::lock_guard guard(membersLock);
        for (auto* adapter : members) adapter->leave();
        members.clear();
        refreshWatched();  // the former members' owners may close their sockets from now on
    }
    shared->wakeSignal.notify_all();
    shared->socketChanged();
    receiveThread.join();
    serviceThread.join();
    ::close(epollFd);
}

void SocketGroup::add(SocketAdapter* adapter) {
    if (!adapter) return;
    {
        std::lock_guard guard(membersLock);
        adapter->join(this, shared);
        members.insert(adapter);
    }
    shared->socketChanged();
}

void SocketGroup::remove(SocketAdapter* adapter) {
    std::lock_guard guard(membersLock);
    if (members.erase(adapter) == 0) return;
    // The owner may close the socket as soon as this returns, and its handle number may then be
    // reused by an unrelated socket; so the handle leaves the interest list now, not on the
    // receive thread's next pass.
    refreshWatched();
    adapter->leave();
    shared->socketChanged();
}

void SocketGroup::wake() {
    shared->wakeService();
}

std::size_t SocketGroup::size() {
    std::lock_guard guard(membersLock);
    return members.size();
}

void SocketGroup::refreshWatched() {
    // Held throughout: a handle read from a member must not be closed by its owner (after a
    // remove) while this pass still registers or drops it.
    std::lock_guard guard(membersLock);
    // Also held throughout: a member socket cannot release a handle between our reading it and
    // registering it, so a reused handle number is never registered for the wrong socket.
    std::lock_guard handles(SocketHandleLock());
    std::vector<std::pair<int, std::uint64_t>> wanted;
    for (auto* adapter : members) {
        std::uint64_t serial = 0;
        int handle = adapter->watchedHandle(serial);
        if (handle == Socket::NoHandle) continue;
        bool known = std::any_of(wanted.begin(), wanted.end(),
                                 [handle](const auto& entry) { return entry.first == handle; });
        if (!known && wanted.size() < MaxHandles) wanted.emplace_back(handle, serial);
    }
    std::sort(wanted.begin(), wanted.end());
    // A handle that was closed has already left the interest list; a handle number that came
    // back under a new serial belongs to a new socket and is registered again.
    for (const auto& entry : watched) {
        if (!std::binary_search(wanted.begin(), wanted.end(), entry)) {
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, entry.first, nullptr);
        }
    }
    for (const auto& entry : wanted) {
        if (std::binary_search(watched.begin(), watched.end(), entry)) continue;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = entry.first;
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, entry.first, &event) != 0 && errno == EEXIST) {
            ::epoll_ctl(epollFd, EPOLL_CTL_MOD, entry.first, &event);
        }
    }
    watched = std::move(wanted);
}

void SocketGroup::dispatchReadable(const std::vector<int>& ready) {
    std::lock_guard guard(membersLock);
    std::vector<SocketAdapter*> copy(members.begin(), members.end());
    for (auto* adapter : copy) {
        // A delegate may have removed (and its owner deleted) another member meanwhile.
        if (!members.count(adapter)) continue;
        std::uint64_t serial = 0;
        int handle = adapter->watchedHandle(serial);
        if (handle == Socket::NoHandle) continue;
        if (std::binary_search(ready.begin(), ready.end(), handle))
            adapter->readable.Invoke(adapter);
    }
}

void SocketGroup::receiveLoop() {
    std::vector<epoll_event> events(MaxHandles + 1);
    std::vector<int> ready;
    for (;;) {
        {
            std::lock_guard guard(shared->wakeLock);
            if (!shared->running) break;
        }
        refreshWatched();
        int count = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()),
                                 BackstopMilliseconds);
        ready.clear();
        for (int i = 0; i < count; ++i) {
            int handle = events[i].data.fd;
            if (handle == shared->eventHandle()) {
                std::uint64_t drained = 0;
                [[maybe_unused]] auto got = ::read(handle, &drained, sizeof drained);
            } else {
                ready.push_back(handle);
            }
        }
        if (ready.empty()) continue;
        std::sort(ready.begin(), ready.end());
        dispatchReadable(ready);
    }
}

void SocketGroup::serviceLoop() {
    for (;;) {
        {
            std::unique_lock guard(shared->wakeLock);
            shared->wakeSignal.wait(guard, [this] { return shared->wakeFlag || !shared->running; });
            if (!shared->running) return;
            shared->wakeFlag = false;
        }
        std::lock_guard guard(membersLock);
        std::vector<SocketAdapter*> copy(members.begin(), members.end());
        for (auto* adapter : copy) {
            if (members.count(adapter)) adapter->service.Invoke(adapter);
        }
    }
}

SocketGroupPool::SocketGroupPool() {
    for (int i = 0; i < GroupCount; ++i) groups.push_back(std::make_unique<SocketGroup>());
}

void SocketGroupPool::add(SocketAdapter* adapter) {
    std::lock_guard guard(lock);
    int index = nextIndex;
    nextIndex = (nextIndex + 1) % GroupCount;
    groups[index]->add(adapter);
}

void SocketGroupPool::remove(SocketAdapter* adapter) {
    std::lock_guard guard(lock);
    for (auto& group : groups) group->remove(adapter);
}

}  // namespace Telvar::Util
