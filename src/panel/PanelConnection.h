// One TCP session to one fire-alarm panel: address lookup, connect, login with the user code,
// heartbeat supervision, the cutting of the byte stream into XML messages and the typed
// notifications for them, and the commands written to the panel.
//
// Owned by its panel route; everything runs on the router's loop thread (tick, start, stop,
// commands and onSocketReadable). `lock` is a thread check, not a mutex. No delegate is fired
// inside its sections: state changes are queued and delivered, in order, after them, and
// messages are dispatched after them, so a subscriber may call back into the connection.
// Delegate lists are filled before start() and not changed while it runs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "net/Socket.h"
#include "net/SocketAddress.h"
#include "panel/PanelMessages.h"
#include "panel/PanelStream.h"
#include "platform/ThreadAffinity.h"
#include "util/Delegate.h"
#include "util/Stopwatch.h"

namespace Telvar::Util {
class SocketAdapter;
class XmlDocument;
}  // namespace Telvar::Util

namespace Telvar::Panel::Network {

class PanelConnection {
public:
    // The numbers are part of the interface: owners test ranges of them.
    enum ConnectionState {
        Initial = 0,
        Disconnected = 1,
        Delay = 3,
        Waiting = 4,
        RetryingConnection = 5,
        WaitingForOffline = 6,
        Resolving = 7,
        SendLogin = 8,
        InvalidLogin = 9,
        LoggedIn = 10
    };
    using SilenceState = Messages::SilenceState;
    using PanelCommand = Messages::PanelCommand;
    using PointCommand = Messages::PointCommand;

    static constexpr int receiveChunk = 4999;

    // Display text of a state ("Connected" for LoggedIn); empty for values that are not states.
    static std::string stateText(int state);

    PanelConnection(const Util::SocketAddress& endpoint, std::string userCode, bool legacyLogin);
    ~PanelConnection();
    PanelConnection(const PanelConnection&) = delete;
    PanelConnection& operator=(const PanelConnection&) = delete;

    Util::Delegate<void, PanelConnection&, bool> onLoginResult;
    Util::Delegate<void, PanelConnection&, ConnectionState> onStateChanged;
    Util::Delegate<void, PanelConnection&, PanelEvent&> onEvent;
    Util::Delegate<void, PanelConnection&, SilenceState> onSilenced;
    Util::Delegate<void, PanelConnection&> onResound24Hour;
    Util::Delegate<void> onRefreshEnd;
    Util::Delegate<void, PanelConnection&, RemoteDisplay&> onRemoteDisplay;
    Util::Delegate<void, PanelConnection&, std::string&> onHeartbeat;
    Util::Delegate<void, PanelConnection&, std::string&> onVersion;
    Util::Delegate<void, PanelConnection&, std::string&> onDbVersion;
    Util::Delegate<void, PanelConnection&, unsigned, unsigned, std::string&> onCommandResponse;

    // One step of the state machine; the owner calls it on every pass of its loop.
    void tick();
    // True in the states that tick must step without an event (lookup, connect); the others wait
    // for bytes or for a stopwatch.
    bool needsPolling() const;
    // Only in Disconnected: begins connecting on the next tick.
    void start();
    void stop();

    // Receive path, for the readable delegates of the socket adapter that carries socket(). The
    // adapter is not used: the connection always reads its own socket.
    void onSocketReadable(Util::SocketAdapter* adapter);
    // The same receive path for owners without a socket group: reads only when the socket has
    // data. True when something was read.
    bool pollReadable();

    void sendCommand(PanelCommand kind, unsigned tid);
    void sendPointCommand(PointCommand kind, unsigned tid, bool flag, const std::string& pointId);
    void sendZoneEnable(bool disable, unsigned tid, unsigned zone, bool input, bool output);
    void requestVersion(unsigned tid);
    void requestDbVersion(unsigned tid);

    std::string panelSerial() const;
    std::string panelName() const;
    ConnectionState state() const;
    // Assigns the state and notifies; owners use it to force a new connection.
    void setState(ConnectionState s);

    // Read at each login.
    std::string userCode() const;
    void setUserCode(const std::string& code);
    // Read at each lookup and connect attempt.
    Util::SocketAddress endpoint() const;
    void setEndpoint(const Util::SocketAddress& address);
    // TCP port of the panel the socket last connected to (0 before the first connection).
    std::uint16_t remotePort() const;

    // The connection's own socket, for attaching to a socket adapter. It stays owned here: the
    // owner detaches it from the adapter (setSocket(nullptr)) before either is destroyed.
    Util::Socket* socket() { return &sock; }

private:
    using Guard = std::lock_guard<Platform::ThreadAffinity>;

    void setStateLocked(ConnectionState s);
    // Delivers queued state notifications, in order, without holding the lock.
    void deliverStates();
    void sendDocumentLocked(const Util::XmlDocument* doc);
    void send(std::unique_ptr<Util::XmlDocument> doc);
    void failLinkLocked();
    void pollSocketLocked();
    // Reads one chunk into the stream; false when the read failed (the link is then dropped).
    bool readLocked();
    void processMessages();
    void dispatch(const Util::XmlDocument& doc);
    void handleInfo(const Util::XmlElement& root);
    void handleHeartbeat(const Util::XmlElement& root);

    std::unique_ptr<Platform::ThreadAffinity> lock;
    Util::Stopwatch retryTimer{Util::Seconds(10)};
    Util::Stopwatch heartbeatTimer{Util::Seconds(75)};
    std::string code;
    Util::Socket sock{Util::Socket::Tcp};
    Util::SocketAddress address;
    ConnectionState current = Initial;
    PanelStream receiveBuffer;
    std::string serial;
    std::string name;
    bool legacyLogin = false;
    std::deque<ConnectionState> pendingStates;
    bool delivering = false;
};

}  // namespace Telvar::Panel::Network
