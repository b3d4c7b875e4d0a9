/*
 * Implements the socket state machine over a Linux descriptor. Construction makes a handle and
 * leaves a TCP socket Idle, or a UDP socket straight in Connected. listen and accept, or connect,
 * move a TCP socket on to Listening, Connecting or Connected, and close brings it back to Idle,
 * with a fresh handle if asked. Every handle or state change pokes the installed change signal so
 * a watching group re-reads the socket. Making, accepting and releasing a handle all hold the
 * process-wide SocketHandleLock.
 */
#include "net/Socket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Telvar::Util {

namespace {

// Starts at 1, so no adopted handle ever gets the serial 0 that a socket has before its first
// handle.
std::atomic<std::uint64_t> nextSerial{1};

// EINPROGRESS counts as well, so a non-blocking connect that has not finished reads as "try
// again", not as an error.
bool isWouldBlock(int code) {
    return code == EWOULDBLOCK || code == EAGAIN || code == EINPROGRESS;
}

}  // namespace

Socket::Socket() = default;

// Any kind other than Udp becomes Tcp. The state is stored directly because no signal can be
// installed yet; createHandle may then move it to Error or, for UDP, Connected.
Socket::Socket(int kind) : socketKind(kind == Udp ? Udp : Tcp) {
    currentState = Idle;
    createHandle();
}

Socket::~Socket() {
    Socket::close(false);
}

void Socket::setChangeSignal(std::shared_ptr<SocketChangeSignal> signal) {
    std::lock_guard guard(changeLock);
    changeSignal = std::move(signal);
}

// The signal is copied under the lock and poked outside it, so the callee may call setChangeSignal
// without blocking on changeLock.
void Socket::notifyChange() {
    std::shared_ptr<SocketChangeSignal> signal;
    {
        std::lock_guard guard(changeLock);
        signal = changeSignal;
    }
    if (signal) signal->socketChanged();
}

void Socket::setState(SocketState s) {
    if (currentState.exchange(s) != s) notifyChange();
}

// Would-block only raises the flag and leaves the state alone. Otherwise the first error wins:
// once the state is Error, later codes are dropped until close resets the state.
void Socket::recordError(int code) {
    if (isWouldBlock(code)) {
        lastWouldBlock = true;
        return;
    }
    if (state() == Error) return;
    lastErrorCode = code;
    setState(Error);
}

void Socket::recordLastError() {
    recordError(errno);
}

int Socket::lastError() {
    return lastErrorCode;
}

std::mutex& SocketHandleLock() {
    static std::mutex lock;
    return lock;
}

// On failure the state becomes Error with errno recorded. A TCP handle gets the remembered
// blocking mode, and a UDP socket is usable at once.
void Socket::createHandle() {
    int h = NoHandle;
    {
        std::lock_guard creating(SocketHandleLock());
        h = socketKind == Tcp ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)
                              : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    }
    if (h < 0) {
        recordLastError();
        return;
    }
    adoptHandle(h, false);
    if (socketKind == Tcp) {
        setBlocking(blocking);
    } else {
        setState(Connected);
    }
}

void Socket::adoptHandle(int h, bool nonBlocking) {
    if (socketKind == Tcp) {
        // Small protocol messages must not wait behind delayed acknowledgements.
        int one = 1;
        ::setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (nonBlocking) blocking = false;
    serial = nextSerial.fetch_add(1);
    fd = h;
    notifyChange();
}

// The mode is remembered even without a handle, so handles made or accepted later follow it. False
// only when fcntl fails; the state is untouched.
bool Socket::setBlocking(bool b) {
    blocking = b;
    int h = fd;
    if (h == NoHandle) return true;
    int flags = ::fcntl(h, F_GETFL);
    if (flags < 0) return false;
    flags = b ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(h, F_SETFL, flags) == 0;
}

// Binds address 0 (every interface) at the given port. SO_REUSEADDR lets the port be bound again
// while old connections on it linger.
bool Socket::bind(std::uint16_t port) {
    lastWouldBlock = false;
    SocketAddress endpoint(0u, port);
    sockaddr_in address = endpoint.toSockaddr();
    int one = 1;
    int h = fd;
    if (::setsockopt(h, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(h, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        recordLastError();
        return false;
    }
    // The port actually bound, so that binding port 0 tells the owner which port it got.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(h, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        endpoint.port = ntohs(bound.sin_port);
    }
    local = endpoint;
    // local's address becomes this machine's primary address, or 0 if that lookup fails; the port
    // stays as bound.
    localHostAddress(local);
    return true;
}

// Starts from a fresh handle, so a failed reopen ends here. With a backlog of 3, the listener is
// made non-blocking, so accept never waits and the handles it accepts are non-blocking too.
bool Socket::listen(std::uint16_t port) {
    close(true);
    if (state() != Idle) return false;
    if (!bind(port)) return false;
    if (::listen(fd, 3) != 0) {
        recordLastError();
        return false;
    }
    setBlocking(false);
    if (state() == Error) return false;
    setState(Listening);
    return true;
}

bool Socket::isAcceptPending() {
    if (state() != Listening) return false;
    return pollHandle(POLLIN);
}

// The target must be a fresh Unopened socket, so none of its handles is overwritten. It inherits
// the listener's local address and is made Connected.
bool Socket::accept(Socket& target) {
    lastWouldBlock = false;
    if (state() != Listening || target.state() != Unopened) return false;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int h = NoHandle;
    {
        std::lock_guard accepting(SocketHandleLock());
        h = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length,
                      SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK));
    }
    if (h < 0) {
        int code = errno;
        // A connection that died in the queue leaves the listener as good as before.
        if (code == ECONNABORTED || code == EINTR || code == EPROTO) return false;
        // EAGAIN with nothing queued only sets wouldBlock; any other code puts the listener in
        // Error.
        recordError(code);
        return false;
    }
    target.remote = SocketAddress(peer.sin_addr.s_addr, ntohs(peer.sin_port));
    target.local = local;
    target.socketKind = Tcp;
    target.adoptHandle(h, !blocking);
    target.setState(Connected);
    return true;
}

void Socket::fillLocalAddress() {
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) == 0) {
        local = SocketAddress(own.sin_addr.s_addr, ntohs(own.sin_port));
    }
}

// From Idle or Error this starts a connect on a fresh handle; in Connecting, each later call with
// the same address polls the outcome without waiting. True means connected or still under way, and
// the state tells which. False means failure, or a state where no connect applies.
bool Socket::connect(const SocketAddress& to) {
    lastWouldBlock = false;
    SocketState s = state();
    if (s == Idle || s == Error) {
        SocketAddress target = to;
        sockaddr_in address = target.toSockaddr();
        // Linux takes address 0 for this machine: a name that did not resolve must not end up
        // connected to a local service.
        if (address.sin_addr.s_addr == 0) return false;
        // Each attempt gets a new handle, and Error turns back into Idle; if that handle cannot be
        // made, the next check fails the call.
        close(true);
        if (state() != Idle) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            fillLocalAddress();
            remote = to;
            setState(Connected);
            return true;
        }
        int code = errno;
        if (isWouldBlock(code)) {
            lastWouldBlock = true;
            setState(Connecting);
            return true;
        }
        recordError(code);
        return false;
    }
    if (s == Connecting) {
        pollfd entry{fd, POLLOUT, 0};
        int ready = ::poll(&entry, 1, 0);
        if (ready < 0) {
            recordLastError();
            return false;
        }
        if (ready == 0) return true;
        // A refused or unreachable peer also reports the handle ready; the pending error tells.
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
        if (pending != 0) {
            recordError(pending);
            return false;
        }
        fillLocalAddress();
        remote = to;
        setState(Connected);
        return true;
    }
    return false;
}

// Returns the bytes taken, which may be fewer than len, or -1 (check wouldBlock). MSG_NOSIGNAL
// turns a write to a closed peer into EPIPE instead of SIGPIPE.
int Socket::send(const void* data, int len) {
    lastWouldBlock = false;
    if (state() != Connected || socketKind != Tcp || len < 0) return -1;
    ssize_t sent = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (sent < 0) {
        recordLastError();
        return -1;
    }
    if (sent == 0 && len > 0) {
        close(false);
        return 0;
    }
    return static_cast<int>(sent);
}

int Socket::receive(void* buffer, int size) {
    lastWouldBlock = false;
    if (state() != Connected || size < 0) return -1;
    ssize_t got = ::recv(fd, buffer, static_cast<std::size_t>(size), 0);
    if (got < 0) {
        recordLastError();
        return -1;
    }
    // End of stream: the socket closes without a new handle (Idle), and the caller sees 0.
    if (got == 0) {
        close(false);
        return 0;
    }
    return static_cast<int>(got);
}

int Socket::sendTo(const void* data, int len, const SocketAddress& to) {
    lastWouldBlock = false;
    if (state() != Connected || socketKind != Udp || len < 0) return -1;
    SocketAddress target = to;
    sockaddr_in address = target.toSockaddr();
    if (address.sin_addr.s_addr == 0) return -1;
    ssize_t sent = ::sendto(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL,
                            reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (sent < 0) {
        recordLastError();
        return -1;
    }
    if (sent == 0 && len > 0) close(true);
    return static_cast<int>(sent);
}

int Socket::receiveFrom(void* buffer, int size, SocketAddress& from) {
    lastWouldBlock = false;
    if (state() != Connected || socketKind != Udp || size < 0) return -1;
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    ssize_t got = ::recvfrom(fd, buffer, static_cast<std::size_t>(size), 0,
                             reinterpret_cast<sockaddr*>(&sender), &length);
    if (got < 0) {
        recordLastError();
        return -1;
    }
    // An empty datagram carries nothing and may come from anybody: it is dropped, and the
    // socket stays bound to its port so that a transfer under way goes on.
    if (got == 0) return 0;
    from.ip = sender.sin_addr.s_addr;
    from.port = ntohs(sender.sin_port);
    return static_cast<int>(got);
}

// The zero timeout answers at once; a failed poll records the error and reads as not ready.
bool Socket::pollHandle(short events) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, 0);
    if (ready < 0) {
        recordLastError();
        return false;
    }
    // As with a readiness selection, an error or hang-up counts as ready: the next call reports it.
    return ready > 0 && (entry.revents & (events | POLLERR | POLLHUP)) != 0;
}

bool Socket::isReadable() {
    SocketState s = state();
    if (s != Connecting && s != Connected) return false;
    return pollHandle(POLLIN);
}

bool Socket::isWritable() {
    SocketState s = state();
    if (s != Connecting && s != Connected) return false;
    return pollHandle(POLLOUT);
}

// The handle is cleared and the watcher told before the descriptor is released. Returns true only
// when a handle existed and closed cleanly; with reopen, a new handle is made afterwards whatever
// the result.
bool Socket::close(bool reopen) {
    bool result = false;
    int h = fd;
    if (h != NoHandle) {
        currentState = Idle;
        fd = NoHandle;
        // Watchers drop the handle while its number still names this socket: once closed, the
        // number may be handed to a descriptor of another thread at any moment.
        notifyChange();
        {
            std::lock_guard released(SocketHandleLock());
            // Linux releases the handle even when close reports an error.
            if (::close(h) == 0) {
                result = true;
            } else {
                recordLastError();
            }
        }
    }
    if (reopen) createHandle();
    return result;
}

}  // namespace Telvar::Util
