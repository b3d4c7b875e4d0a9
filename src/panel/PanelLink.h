// What a panel route uses of its panel's session: the connection state, the panel's identity,
// the commands it writes and the typed notifications of what the panel sent. The real one is
// `PanelConnection` (the session engine bound to a TCP socket on the router's loop); tests give
// the route a session engine over a scripted wire instead, so they inject the panel's XML and read
// what the route wrote without a socket.
//
// Owned by its panel route and used on the router's loop thread only. Delegate lists are filled
// before start() and not changed while the session runs. No notification is fired while the
// session is in the middle of a change, so a subscriber may call back into it.
#pragma once

#include <cstdint>
#include <string>

#include "net/SocketAddress.h"
#include "panel/PanelMessages.h"
#include "util/Delegate.h"

namespace Telvar::Panel::Network {

class PanelLink {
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

    // Display text of a state ("Connected" for LoggedIn); empty for values that are not states.
    static std::string stateText(int state);

    PanelLink() = default;
    virtual ~PanelLink() = default;
    PanelLink(const PanelLink&) = delete;
    PanelLink& operator=(const PanelLink&) = delete;

    Util::Delegate<void, PanelLink&, bool> onLoginResult;
    Util::Delegate<void, PanelLink&, ConnectionState> onStateChanged;
    Util::Delegate<void, PanelLink&, PanelEvent&> onEvent;
    Util::Delegate<void, PanelLink&, SilenceState> onSilenced;
    Util::Delegate<void, PanelLink&> onResound24Hour;
    Util::Delegate<void> onRefreshEnd;
    Util::Delegate<void, PanelLink&, RemoteDisplay&> onRemoteDisplay;
    Util::Delegate<void, PanelLink&, std::string&> onHeartbeat;
    Util::Delegate<void, PanelLink&, std::string&> onVersion;
    Util::Delegate<void, PanelLink&, std::string&> onDbVersion;
    Util::Delegate<void, PanelLink&, unsigned, unsigned, std::string&> onCommandResponse;

    // The time-driven step of the session; the owner calls it in its periodic work (when one of
    // the session's stopwatches expires). Events of the link step it by themselves.
    virtual void tick() = 0;
    // Only in Disconnected: begins connecting on the next tick.
    virtual void start() = 0;
    virtual void stop() = 0;

    virtual void sendCommand(PanelCommand kind, unsigned tid) = 0;
    virtual void sendPointCommand(PointCommand kind, unsigned tid, bool flag,
                                  const std::string& pointId) = 0;
    virtual void sendZoneEnable(bool disable, unsigned tid, unsigned zone, bool input,
                                bool output) = 0;
    virtual void requestVersion(unsigned tid) = 0;
    virtual void requestDbVersion(unsigned tid) = 0;

    virtual std::string panelSerial() const = 0;
    virtual std::string panelName() const = 0;
    virtual ConnectionState state() const = 0;
    // Assigns the state and notifies; owners use it to force a new connection.
    virtual void setState(ConnectionState s) = 0;

    // Read at each login.
    virtual std::string userCode() const = 0;
    virtual void setUserCode(const std::string& code) = 0;
    // Read at each lookup and connect attempt.
    virtual Util::SocketAddress endpoint() const = 0;
    virtual void setEndpoint(const Util::SocketAddress& address) = 0;
    // TCP port of the panel the link last connected to (0 before the first connection).
    virtual std::uint16_t remotePort() const = 0;
};

}  // namespace Telvar::Panel::Network
