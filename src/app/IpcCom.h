// The status channel between the service and a configuration program on the same machine: a
// symmetric, polled, message-oriented pair of Unix datagram sockets below
// <runtime>/mailslot/telvar. Each side binds the socket it reads and sends into the other side's;
// both send a heartbeat every 3 s and take the peer as present while anything arrived within 6 s.
//
// The service's read end is writable by every local user, so programs of any account can ask for
// the status; every datagram is therefore untrusted: oversized ones are dropped unread and text
// stops at the first zero byte.
//
// Single-threaded: construction, Poll, Send and the callbacks run on the owner's thread.
// Destruction closes both ends and removes the socket this side bound.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "util/Stopwatch.h"

namespace Telvar::Util {

class IpcComBase {
public:
    static constexpr const char* Heartbeat = "###HEARTBEAT###";
    static constexpr std::int64_t HeartbeatPeriod = Seconds(3);
    static constexpr std::int64_t PeerTimeout = Seconds(6);
    // Longer datagrams are discarded: no status text comes near this.
    static constexpr std::size_t MaxMessageSize = 64 * 1024;

    // baseName: the channel's name ("VigilonLink"); the server side reads "<base>_server" and
    // writes "<base>_client", a client the opposite way, both in lower case.
    IpcComBase(const std::string& baseName, bool isServer);
    virtual ~IpcComBase();
    IpcComBase(const IpcComBase&) = delete;
    IpcComBase& operator=(const IpcComBase&) = delete;

    // One step: at most one received message, the peer state, the heartbeat. Never blocks.
    void Poll();
    // One datagram with the text and a terminating zero byte; false when the peer's end is
    // missing or the write fails.
    bool Send(const std::string& text);

    // Full socket paths of the two ends.
    const std::string& OwnPath() const { return ownEnd.name; }
    const std::string& PeerPath() const { return peerEnd.name; }
    bool Connected() const { return connected; }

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

    bool OpenOwnEnd();
    bool OpenPeerEnd();
    static void Close(MailslotEnd& end);
    // Reads one waiting datagram; false on a socket error (the end is then re-created).
    bool ReadOne();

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
