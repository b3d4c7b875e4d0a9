// One TFTP read transfer (octet mode, 512-byte blocks, no options) as an engine that does no I/O
// of its own. Its owner hands it every datagram that arrives on the transfer's socket, with the
// sender and the time; sends every datagram the engine hands out, to the endpoint it names; and
// calls advance() once deadline() is reached. The engine owns the received file until the owner
// takes it. Owner: TftpDownload, on an event loop. It has no lock: one thread drives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "util/Stopwatch.h"

namespace Telvar::Util {

// An IPv4 endpoint as a datagram names it: address in network order, port in host order.
struct TftpEndpoint {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    bool operator==(const TftpEndpoint&) const = default;
};

class TftpTransfer {
public:
    // Start and LookingUp belong to the owner (before start()); AckBlock and AckLast pass inside
    // one call and are never seen from outside.
    enum TftpState {
        Start = 0,
        LookingUp = 1,
        SendRequest = 2,
        AwaitData = 3,
        AckBlock = 4,
        AckLast = 5,
        Linger = 6,
        Failed = 7,
        Done = 8
    };
    enum class Failure {
        None,
        NoAddress,
        LookupTimedOut,
        NoSocket,
        TimedOut,
        ServerError,
        TooLarge
    };

    struct Datagram {
        std::vector<std::uint8_t> bytes;
        TftpEndpoint to;
    };

    static constexpr int blockSize = 512;
    static constexpr std::int64_t RetransmitNanoseconds = Seconds(2);
    static constexpr std::int64_t DataTimeoutNanoseconds = Seconds(5);
    static constexpr std::int64_t LingerNanoseconds = Seconds(3);
    static constexpr std::int64_t NoDeadline = std::numeric_limits<std::int64_t>::max();

    // Largest file accepted (0: only the 16-bit block counter bounds it). A block that would take
    // the file past it fails the transfer, and the server is told so.
    void setSizeLimit(std::size_t bytes) { sizeLimit = bytes; }

    // Back to Start, ready for another start(); the size limit is kept.
    void reset();
    // Begins the transfer at `now`: the read request is queued to send. An unknown address
    // (ip 0) would send the request to this machine itself: the transfer fails at once.
    void start(TftpEndpoint server, const std::string& fileName, std::int64_t now);
    // A datagram that arrived at `now` from `from`. Timers due by `now` act first.
    void receive(const std::uint8_t* bytes, std::size_t count, TftpEndpoint from, std::int64_t now);
    // Acts on the timers due by `now`: retransmission, the data time-out, the linger's end.
    void advance(std::int64_t now);
    // Ends the transfer from outside (no socket, a lookup that failed).
    void fail(Failure why);

    // The next datagram to send, oldest first; false when none is waiting.
    bool nextDatagram(Datagram& out);
    // When advance() must next run; NoDeadline when nothing is timed.
    std::int64_t deadline() const;

    TftpState state() const { return current; }
    bool ended() const { return current == Failed || current == Done; }
    // The last block has arrived and was acknowledged: the file is whole (the transfer may still
    // linger to drop late packets).
    bool fileComplete() const { return complete; }
    // The received bytes, moved out (empty afterwards).
    std::vector<std::uint8_t> takeFile();
    int expectedBlock() const { return expected; }
    Failure failure() const { return why; }
    bool oversized() const { return why == Failure::TooLarge; }
    // Where the transfer's packets go: the request's address until the server answers, then the
    // server's transfer endpoint.
    TftpEndpoint server() const { return peer; }

private:
    // Datagrams the owner has not taken yet; a few at most, but never more than this.
    static constexpr std::size_t MaxQueued = 8;

    void accept(const std::uint8_t* bytes, std::size_t count, TftpEndpoint from, std::int64_t now);
    void acceptData(const std::uint8_t* data, std::size_t size, std::int64_t now);
    bool fromServer(TftpEndpoint from) const;
    void queue(std::vector<std::uint8_t> bytes);
    void sendLast(std::int64_t now);

    TftpState current = Start;
    Failure why = Failure::None;
    TftpEndpoint peer;
    // Set once the server has answered: from then on only its transfer endpoint is heard.
    bool serverLocked = false;
    bool complete = false;
    int expected = 1;
    std::size_t sizeLimit = 0;
    std::vector<std::uint8_t> lastPacket;
    std::vector<std::uint8_t> file;
    std::deque<Datagram> outbox;
    std::int64_t sentAt = 0;      // last (re)transmission of lastPacket
    std::int64_t progressAt = 0;  // the request, or the last block taken
    std::int64_t lingerFrom = 0;  // the final acknowledgement
};

}  // namespace Telvar::Util
