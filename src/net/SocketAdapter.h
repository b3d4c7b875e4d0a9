// A socket as a socket group sees it: the current socket, the readable and service callback
// lists, and the group that serves the adapter. The group runs the readable delegates on its
// event loop when the socket has data, and the service delegates on the loop's next pass after
// wake() and whenever the socket can take more bytes while the owner asked for that
// (wantWritable). Used on the group's loop thread only.
// The adapter owns its socket (deleted with the adapter); setSocket hands the old one back to the
// caller. The delegate lists are filled before the adapter joins a group.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "net/Socket.h"
#include "util/Delegate.h"

namespace Telvar::Util {

class SocketGroup;
class SocketGroupShared;

class SocketAdapter {
public:
    SocketAdapter() = default;
    explicit SocketAdapter(Socket* s) : current(s) {}
    SocketAdapter(const SocketAdapter&) = delete;
    SocketAdapter& operator=(const SocketAdapter&) = delete;
    // Leaves its group (if any) and deletes its socket.
    virtual ~SocketAdapter();

    virtual Socket* socket();
    // Replaces the socket; the caller owns the old one from now on. Null detaches.
    virtual void setSocket(Socket* s);

    // Asks the group that serves this adapter to run the service delegates.
    void wake();
    // While set, the group also runs the service delegates each time the socket can take more
    // bytes: an owner with unsent bytes sets it, and clears it once they are out.
    void wantWritable(bool want);
    bool wantsWritable() const { return writeWanted.load(); }
    SocketGroup* group() const { return owner.load(); }

    Delegate<void, SocketAdapter*> readable;
    Delegate<void, SocketAdapter*> service;

private:
    friend class SocketGroup;
    // Handle and serial of the current socket when it is connected or connecting (`connecting`
    // tells which), else NoHandle.
    int watchedHandle(std::uint64_t& serial, bool& connecting);
    void join(SocketGroup* group, std::shared_ptr<SocketGroupShared> shared);
    void leave();

    std::mutex socketLock;  // guards current and shared; never held while calling out
    Socket* current = nullptr;
    std::shared_ptr<SocketGroupShared> shared;
    std::atomic<SocketGroup*> owner{nullptr};
    std::atomic<bool> writeWanted{false};
};

}  // namespace Telvar::Util
