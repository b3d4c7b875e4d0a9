// The UDP socket of one TFTP transfer: non-blocking, bound to an ephemeral port on every local
// address, closed with the object. It makes no name lookup (binding never blocks its caller's
// loop). Owned by the transfer's adapter and used on that adapter's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/SocketAddress.h"
#include "panel/tftp/TftpTransfer.h"

namespace Telvar::Util {

class TftpSocket {
public:
    TftpSocket() = default;
    ~TftpSocket();
    TftpSocket(const TftpSocket&) = delete;
    TftpSocket& operator=(const TftpSocket&) = delete;

    // Opens and binds the socket; false (and closed) when either fails.
    bool open();
    void close();
    bool isOpen() const { return fd >= 0; }
    int handle() const { return fd; }
    std::uint16_t localPort() const { return port; }

    // One waiting datagram into buffer: its length (a longer datagram is cut to size), or -1
    // when none is waiting or the read failed.
    long receive(std::uint8_t* buffer, std::size_t size, TftpEndpoint& from);
    // Sends what the engine handed out; a lost datagram is the retransmission's business.
    void send(const TftpTransfer::Datagram& datagram);
    // Sends every datagram the engine has waiting.
    void flush(TftpTransfer& engine);
    // Hands the engine each waiting datagram (at most `limit`, so a fast peer cannot hold the
    // caller's loop), sending its answers at once; true when the socket may hold more.
    bool pump(TftpTransfer& engine, int limit);

private:
    int fd = -1;
    std::uint16_t port = 0;
};

// How a transfer gets going: the name lookup of its server, which must end within 3 s and never
// blocks, then the request. Owned with the transfer's socket by its adapter.
class TftpLookup {
public:
    static constexpr std::int64_t TimeoutNanoseconds = Seconds(3);

    void begin(const SocketAddress& server, const std::string& fileName, std::int64_t now);
    // Until the request is out: steps the lookup, then starts the engine with the request (or
    // fails it when the lookup ran out of time). Afterwards: the engine's timers act. False
    // while the lookup is still pending.
    bool drive(TftpTransfer& engine, std::int64_t now);
    bool pending() const { return looking; }
    bool requested() const { return started; }

private:
    SocketAddress address;
    std::string file;
    std::int64_t startedAt = 0;
    bool looking = false;
    bool started = false;
};

}  // namespace Telvar::Util
