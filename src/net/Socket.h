// Polled TCP or UDP socket over one POSIX handle, with the state machine and first-error
// recording that every owner relies on. It has no lock of its own: one thread drives it, except
// that a socket group reads its state and handle (atomics) and is told of every change through
// the group signal set by setChangeSignal. The TLS subclass serialises its own work.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/SocketAddress.h"

namespace Telvar::Util {

// Something a socket pokes whenever its handle or state changes, so a waiting socket group can
// re-read its members (implemented by the group).
class SocketChangeSignal {
public:
    virtual ~SocketChangeSignal() = default;
    virtual void socketChanged() = 0;
};

// Held by a socket group while it registers handles with the kernel, and by every socket while it
// makes or releases a handle: handle numbers are reused at once, so a number a group is still
// dropping must not meanwhile come back as a new socket's. One lock for the whole process,
// because a new socket belongs to no group yet.
std::mutex& SocketHandleLock();

class Socket {
public:
    enum SocketState {
        Error = 0,
        Unopened = 1,
        Idle = 2,
        Connecting = 3,
        Connected = 4,
        Listening = 5
    };
    enum Kind { Udp = 0, Tcp = 1 };
    static constexpr int NoHandle = -1;

    Socket();  // TCP, Unopened, no handle: the target of accept
    explicit Socket(int kind);
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    virtual ~Socket();

    virtual bool listen(std::uint16_t port);
    virtual bool accept(Socket& target);
    virtual bool connect(const SocketAddress& to);
    virtual bool bind(std::uint16_t port);
    virtual int send(const void* data, int len);
    virtual int receive(void* buffer, int size);
    virtual int sendTo(const void* data, int len, const SocketAddress& to);
    virtual int receiveFrom(void* buffer, int size, SocketAddress& from);
    virtual bool isReadable();
    virtual bool isWritable();
    virtual bool close(bool reopen);
    // Bytes this object holds for the peer beyond what the kernel took (a TLS record the socket
    // did not take whole); the owner waits for writability until they are out.
    virtual bool hasPendingOutput() { return false; }
    // False while bytes handed to send would not be taken whatever the socket's writability (a
    // TLS handshake under way, which arriving bytes advance).
    virtual bool readyForData() { return state() == Connected; }
    // Bytes this object already took from the kernel that the owner has not read (a TLS record
    // that a send, or a readiness check, opened on its way). The handle no longer reports them, so
    // an owner that waits for readability must read them first.
    virtual bool hasBufferedInput() { return false; }

    bool setBlocking(bool b);
    bool isBlocking() const { return blocking; }
    int lastError();
    // True when the last send/receive/accept/connect call of this socket ended in would-block
    // (the result -1 or false then means "try again", not a failure).
    bool wouldBlock() const { return lastWouldBlock; }
    bool isAcceptPending();

    SocketState state() const { return static_cast<SocketState>(currentState.load()); }
    int kind() const { return socketKind; }
    int handle() const { return fd.load(); }
    // Changes with every new handle, so a watcher can tell a reused handle number apart.
    std::uint64_t handleSerial() const { return serial.load(); }
    const SocketAddress& localAddress() const { return local; }
    const SocketAddress& remoteAddress() const { return remote; }

    // Installs (or clears, with nullptr) the signal poked on every handle or state change.
    void setChangeSignal(std::shared_ptr<SocketChangeSignal> signal);

protected:
    void setState(SocketState s);
    // Records errno (or the given code) as the socket's error unless it means would-block or an
    // error is already recorded.
    void recordError(int code);
    void recordLastError();
    bool pollHandle(short events);

private:
    void createHandle();
    void adoptHandle(int handle, bool nonBlocking);
    void fillLocalAddress();
    void notifyChange();

    std::atomic<int> fd{NoHandle};
    std::atomic<std::uint64_t> serial{0};
    int socketKind = Tcp;
    std::atomic<int> currentState{Unopened};
    int lastErrorCode = 0;
    bool lastWouldBlock = false;
    bool blocking = true;
    SocketAddress local;
    SocketAddress remote;
    std::mutex changeLock;  // guards changeSignal only
    std::shared_ptr<SocketChangeSignal> changeSignal;
};

}  // namespace Telvar::Util
