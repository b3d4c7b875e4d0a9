/*
 * Keeps an adapter's socket and its group link consistent. The group's shared signal is installed
 * on whichever socket is current, so that socket's changes reach the group. It is taken off when
 * the socket is replaced or the adapter leaves. socketLock guards only the pointers; each call out
 * to the group happens after it is released.
 */
#include "net/SocketAdapter.h"

#include "net/SocketGroup.h"

namespace Telvar::Util {

SocketAdapter::~SocketAdapter() {
    // Leaving first takes the handle out of the group's watch while its number still names this
    // socket; deleting the socket comes after.
    if (SocketGroup* g = owner.load()) g->remove(this);
    delete current;
}

Socket* SocketAdapter::socket() {
    std::lock_guard guard(socketLock);
    return current;
}

void SocketAdapter::setSocket(Socket* s) {
    std::shared_ptr<SocketGroupShared> signal;
    {
        std::lock_guard guard(socketLock);
        if (current && current != s) current->setChangeSignal(nullptr);
        current = s;
        if (current) current->setChangeSignal(shared);
        signal = shared;
    }
    if (signal) signal->socketChanged();
}

void SocketAdapter::wake() {
    std::shared_ptr<SocketGroupShared> signal;
    {
        std::lock_guard guard(socketLock);
        signal = shared;
    }
    if (signal) signal->wakeService();
}

void SocketAdapter::wantWritable(bool want) {
    // Only a real change pokes the group, which then adds or drops EPOLLOUT for this adapter.
    if (writeWanted.exchange(want) == want) return;
    std::shared_ptr<SocketGroupShared> signal;
    {
        std::lock_guard guard(socketLock);
        signal = shared;
    }
    if (signal) signal->socketChanged();
}

int SocketAdapter::watchedHandle(std::uint64_t& serial, bool& connecting) {
    std::lock_guard guard(socketLock);
    if (!current) return Socket::NoHandle;
    const Socket::SocketState state = current->state();
    if (state != Socket::Connected && state != Socket::Connecting) return Socket::NoHandle;
    connecting = state == Socket::Connecting;
    serial = current->handleSerial();
    return current->handle();
}

void SocketAdapter::join(SocketGroup* group, std::shared_ptr<SocketGroupShared> signal) {
    std::lock_guard guard(socketLock);
    shared = std::move(signal);
    if (current) current->setChangeSignal(shared);
    owner = group;
}

void SocketAdapter::leave() {
    std::lock_guard guard(socketLock);
    if (current) current->setChangeSignal(nullptr);
    shared.reset();
    owner = nullptr;
}

}  // namespace Telvar::Util
