// The status channel between the service and a configuration program on the same machine: a
// symmetric, polled, message-oriented pair of Unix datagram sockets below
// <runtime>/mailslot/telvar. Each side binds the socket it reads and sends into the other side's;
// both send a heartbeat every 3 s and take the peer as present while anything arrived within 6 s.
//
// The service's read end is writable by every local user, so programs of any account can ask for
// the status; every datagram is therefore untrusted: oversized ones are dropped unread and text
// stops at the first zero byte. Each poll reads every waiting datagram (up to a bound), so a
// flood of requests cannot keep a real one waiting behind it for long.
//
// A text too long for one datagram (a status answer for a thousand panels) goes out in parts,
// each "###PART### <id> <index> <count>" and a line end before its piece of the text; a client
// joins them and hands the whole text on. The server side never joins parts, so what it takes
// in stays below MaxMessageSize. What cannot be written at once (the peer reads slowly) waits in
// a bounded queue and is written by later polls and sends.
//
// A client can name the users it trusts (TrustSenders): every datagram then carries its sender's
// credentials (SO_PASSCRED) and those of anybody else are dropped, so no other local user can
// forge the service's answer.
//
// Single-threaded: construction, Poll, Send and the callbacks run on the owner's thread.
// Destruction closes both ends and removes the socket this side bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "util/Stopwatch.h"

namespace Telvar::Util {

class IpcComBase {
public:
    static constexpr const char* Heartbeat = "###HEARTBEAT###";
    static constexpr std::int64_t HeartbeatPeriod = Seconds(3);
    static constexpr std::int64_t PeerTimeout = Seconds(6);
    // Longer datagrams are discarded unread; longer texts are sent in parts.
    static constexpr std::size_t MaxMessageSize = 64 * 1024;
    static constexpr const char* PartMarker = "###PART###";
    // Text carried per part, so that a part with its header stays well below MaxMessageSize.
    static constexpr std::size_t PartSize = 48 * 1024;
    // A joined text has at most this many parts (so at most MaxParts * MaxMessageSize bytes);
    // anything announcing more is dropped.
    static constexpr std::size_t MaxParts = 256;
    // Datagrams read per poll at most: every waiting one in practice (the kernel queues ten).
    static constexpr int MaxReadsPerPoll = 64;
    // Bytes waiting to be written at most; a text that does not fit is not sent.
    static constexpr std::size_t MaxQueuedBytes = 16 * 1024 * 1024;

    // baseName: the channel's name ("VigilonLink"); the server side reads "<base>_server" and
    // writes "<base>_client", a client the opposite way, both in lower case.
    IpcComBase(const std::string& baseName, bool isServer);
    virtual ~IpcComBase();
    IpcComBase(const IpcComBase&) = delete;
    IpcComBase& operator=(const IpcComBase&) = delete;

    // One step: every waiting message, the peer state, the heartbeat, what waits to be written.
    // Never blocks.
    void Poll();
    // One datagram with the text and a terminating zero byte (or its parts); false when the
    // peer's end is missing, the write fails, or too much waits to be written already.
    bool Send(const std::string& text);
    // Waits up to timeoutMs until the peer's end can take a datagram; false when it cannot.
    bool WaitWritable(int timeoutMs);
    // Accept datagrams only from these user ids (credentials checked by the kernel).
    void TrustSenders(std::vector<unsigned> uids);
    std::size_t QueuedDatagrams() const { return outgoing.size(); }

    // Full socket paths of the two ends.
    const std::string& OwnPath() const { return ownEnd.name; }
    const std::string& PeerPath() const { return peerEnd.name; }
    bool Connected() const { return connected; }
    // The descriptor this side reads, for a wait until a request arrives (-1 while not open).
    int ReadHandle() const { return ownEnd.handle; }

    std::function<void(const std::string&)> onMessage;
    std::function<void(bool)> onConnectionChanged;

    // "<runtime>/mailslot/telvar/<name in lower case>".
    static std::string MailslotPath(const std::string& name);

private:
    struct MailslotEnd {
        int handle = -1;
        std::string name;
        bool isReadEnd = false;
    };

    enum class ReadResult { Message, Empty, Error };

    bool OpenOwnEnd();
    bool OpenPeerEnd();
    void Close(MailslotEnd& end);
    // Reads one waiting datagram.
    ReadResult ReadOne();
    void Deliver(const std::string& text);
    // A part of a longer text (client side); the joined text goes to onMessage when complete.
    void JoinPart(const std::string& text);
    // Writes what waits, in order, until the peer's end is full; false on a write error.
    bool Flush();

    bool isServer;
    std::vector<unsigned> trustedSenders;
    std::deque<std::string> outgoing;
    std::size_t queuedBytes = 0;
    std::uint32_t nextPartId = 0;
    struct Joining {
        std::string id;
        std::size_t count = 0;
        std::size_t next = 0;
        std::string text;
    } joining;

    bool connected = false;
    MailslotEnd ownEnd;
    MailslotEnd peerEnd;
    Stopwatch heartbeatWatch{HeartbeatPeriod};
    Stopwatch peerWatch{PeerTimeout};
};

// The service's side of the channel.
class IpcComServer : public IpcComBase {
public:
    explicit IpcComServer(const std::string& baseName) : IpcComBase(baseName, true) {}
};

// A configuration program's side of the channel.
class IpcComClient : public IpcComBase {
public:
    explicit IpcComClient(const std::string& baseName) : IpcComBase(baseName, false) {}
};

}  // namespace Telvar::Util
