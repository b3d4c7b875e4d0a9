// The session with one fire-alarm panel, without I/O of its own: the connection state machine,
// the login with the user code, heartbeat supervision, the cutting of the received bytes into XML
// messages and the typed notifications for them, and the commands written to the panel. It moves
// no bytes itself: a `PanelWire` under it carries them (a TCP socket in `PanelConnection`, a
// script in tests), and its timers are stopwatches on the replaceable clock.
//
// Inputs: tick() (time), received()/readFailed() (the link), resolved() (a name lookup's
// answer), and the owner's calls. Outputs: the wire's calls (close, connect, the bytes to write,
// a lookup) and the delegates of `PanelLink`. Used on one thread (the router's loop); `lock` is a
// thread check, not a mutex. State changes are queued and delivered in order once the change is
// complete, and messages are dispatched after them, so a subscriber may call back in. The wire
// must outlive the engine; an owner that is itself the wire stops the engine in its own
// destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "net/SocketAddress.h"
#include "panel/PanelLink.h"
#include "panel/PanelStream.h"
#include "platform/ThreadAffinity.h"
#include "util/Stopwatch.h"

namespace Telvar::Util {
class XmlDocument;
class XmlElement;
}  // namespace Telvar::Util

namespace Telvar::Panel::Network {

// What the engine asks of the link under it. Calls come from the engine only, on its thread.
class PanelWire {
public:
    enum LinkState { Failed, Idle, Connecting, Connected };

    virtual ~PanelWire() = default;
    virtual LinkState linkState() const = 0;
    // Drops the link; reopen: a fresh one is made ready for the next connect.
    virtual void close(bool reopen) = 0;
    // Begins a connect from Idle or Failed, or takes the outcome of the one under way: true while
    // it is under way and when it has just completed (linkState() then tells which); false when
    // it failed (Failed) or the link was already connected.
    virtual bool connect(const Util::SocketAddress& to) = 0;
    // Writes all of bytes, or returns false (the link is then lost).
    virtual bool write(const std::string& bytes) = 0;
    // Begins looking host up; the answer comes back through PanelEngine::resolved later.
    virtual void lookup(const std::string& host) = 0;
    virtual void cancelLookup() = 0;
    // TCP port of the peer of the last connection (0 before the first).
    virtual std::uint16_t peerPort() const = 0;
};

class PanelEngine : public PanelLink {
public:
    PanelEngine(PanelWire& wire, const Util::SocketAddress& endpoint, std::string userCode,
                bool legacyLogin);
    ~PanelEngine() override;

    // ---- Inputs from the link
    // Bytes the panel sent; ignored while the session is stopped.
    void received(const char* data, std::size_t size);
    // The link reported an error or the panel closed it.
    void readFailed();
    // The answer to the wire's lookup: the address in network byte order, 0 when not found.
    void resolved(std::uint32_t ipNetworkOrder);
    // True when the next tick would act without waiting for an event or a stopwatch (a connect
    // to begin, a lookup to begin or take up, a failed link to drop): the owner steps again on
    // the next pass of its loop instead of polling.
    bool wantsStep() const;

    // ---- PanelLink
    void tick() override;
    void start() override;
    void stop() override;
    void sendCommand(PanelCommand kind, unsigned tid) override;
    void sendPointCommand(PointCommand kind, unsigned tid, bool flag,
                          const std::string& pointId) override;
    void sendZoneEnable(bool disable, unsigned tid, unsigned zone, bool input,
                        bool output) override;
    void requestVersion(unsigned tid) override;
    void requestDbVersion(unsigned tid) override;
    std::string panelSerial() const override;
    std::string panelName() const override;
    ConnectionState state() const override;
    void setState(ConnectionState s) override;
    std::string userCode() const override;
    void setUserCode(const std::string& code) override;
    Util::SocketAddress endpoint() const override;
    void setEndpoint(const Util::SocketAddress& address) override;
    std::uint16_t remotePort() const override;

protected:
    // Runs after each change of the engine has been delivered (the adapter follows the link).
    virtual void settled() {}

private:
    using Guard = std::lock_guard<Platform::ThreadAffinity>;

    void setStateLocked(ConnectionState s);
    // Delivers queued state notifications, in order, outside the engine's sections.
    void deliverStates();
    void sendDocumentLocked(const Util::XmlDocument* doc);
    void send(std::unique_ptr<Util::XmlDocument> doc);
    void failLinkLocked();
    void stepLocked();
    void connectStepLocked();
    // One step of the name lookup: true once the address is final (ip 0: not found).
    bool resolveStepLocked();
    void processMessages();
    void dispatch(const Util::XmlDocument& doc);
    void handleInfo(const Util::XmlElement& root);
    void handleHeartbeat(const Util::XmlElement& root);

    PanelWire& wire;
    std::unique_ptr<Platform::ThreadAffinity> lock;
    Util::Stopwatch retryTimer{Util::Seconds(10)};
    Util::Stopwatch heartbeatTimer{Util::Seconds(75)};
    std::string code;
    Util::SocketAddress address;
    bool lookupPending = false;   // the wire is looking the host up
    bool lookupAnswered = false;  // an answer came in that Resolving has not yet taken
    ConnectionState current = Initial;
    PanelStream receiveBuffer;
    std::string serial;
    std::string name;
    bool legacyLogin = false;
    std::deque<ConnectionState> pendingStates;
    bool delivering = false;
};

}  // namespace Telvar::Panel::Network
