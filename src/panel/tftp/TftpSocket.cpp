/*
 * Wraps one non-blocking UDP socket for a TftpTransfer engine: flush sends what the engine queued,
 * and pump reads datagrams into it and sends its replies right away. TftpLookup steps a
 * non-blocking name lookup, starts the engine with the request once an address is known, and after
 * that only advances the engine's timers.
 */
#include "panel/tftp/TftpSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "net/Socket.h"
#include "platform/Clock.h"

namespace Telvar::Util {

TftpSocket::~TftpSocket() {
    close();
}

bool TftpSocket::open() {
    close();
    // Handle numbers are reused at once: a socket group that is still dropping this number
    // must not see it come back meanwhile.
    std::lock_guard guard(SocketHandleLock());
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    // Port 0 on the all-zero address lets the system pick an ephemeral port on every local
    // address; getsockname then reads back which one it chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        fd = -1;
        return false;
    }
    port = ntohs(address.sin_port);
    return true;
}

void TftpSocket::close() {
    if (fd < 0) return;
    std::lock_guard guard(SocketHandleLock());
    ::close(fd);
    fd = -1;
    port = 0;
}

long TftpSocket::receive(std::uint8_t* buffer, std::size_t size, TftpEndpoint& from) {
    if (fd < 0) return -1;
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t got =
        ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    // On a non-blocking socket an empty queue also lands here, so -1 means no datagram as well as
    // an error.
    if (got < 0) return -1;
    from.ip = sender.sin_addr.s_addr;
    from.port = ntohs(sender.sin_port);
    return static_cast<long>(got);
}

void TftpSocket::send(const TftpTransfer::Datagram& datagram) {
    // Nothing goes out before the engine knows a server address.
    if (fd < 0 || datagram.to.ip == 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = datagram.to.ip;
    address.sin_port = htons(datagram.to.port);
    ::sendto(fd, datagram.bytes.data(), datagram.bytes.size(), MSG_NOSIGNAL,
             reinterpret_cast<sockaddr*>(&address), sizeof address);
}

void TftpSocket::flush(TftpTransfer& engine) {
    TftpTransfer::Datagram datagram;
    while (engine.nextDatagram(datagram)) send(datagram);
}

bool TftpSocket::pump(TftpTransfer& engine, int limit) {
    // Room for the largest valid packet and more, so an oversized one is seen as such.
    std::uint8_t buffer[1024];
    for (int i = 0; i < limit && !engine.ended(); ++i) {
        TftpEndpoint from;
        const long got = receive(buffer, sizeof buffer, from);
        // No datagram is waiting: false tells the caller the socket is drained.
        if (got < 0) return false;
        engine.receive(buffer, static_cast<std::size_t>(got), from,
                       Platform::MonotonicNanoseconds());
        flush(engine);
    }
    // Reached after limit datagrams or once the engine has ended; only the first case may leave
    // more to read.
    return !engine.ended();
}

void TftpLookup::begin(const SocketAddress& server, const std::string& fileName, std::int64_t now) {
    address = server;
    file = fileName;
    startedAt = now;
    started = false;
    // A host written as digits needs no lookup; an empty address fails at the engine.
    looking = !address.toString().empty() && !address.resolveStep();
}

bool TftpLookup::drive(TftpTransfer& engine, std::int64_t now) {
    if (started || engine.ended()) {
        engine.advance(now);
        return true;
    }
    if (looking) {
        // The timeout must be strictly exceeded: with startedAt at 0, a step at exactly 3 s still
        // looks up, and one at 3 s plus 1 ns fails.
        if (now - startedAt > TimeoutNanoseconds) {
            engine.fail(TftpTransfer::Failure::LookupTimedOut);
            return true;
        }
        if (!address.resolveStep()) return false;
        looking = false;
    }
    // An address still zero after the lookup makes the engine fail with NoAddress.
    engine.start({address.ip, address.port}, file, now);
    started = true;
    return true;
}

}  // namespace Telvar::Util
