/*
 * Runs one panel session over the `PanelWire` it is given. tick() drives the connection states:
 * Initial becomes Disconnected. After start(), each expiry of the 10-second retry stopwatch moves
 * the session along its connect cycle, and a login answer moves SendLogin to LoggedIn. Every state
 * change is only queued while the thread guard is held. deliverStates() then sends the queued
 * changes in order, with the guard released, and calls settled(). Received bytes collect in
 * `receiveBuffer`, and processMessages() takes them out one message at a time. Each message is
 * parsed and dispatched to the delegates outside the guard, so handlers may call back into the
 * engine.
 */
#include "panel/PanelEngine.h"

#include "util/XmlDocument.h"

namespace Telvar::Panel::Network {

std::string PanelLink::stateText(int state) {
    static const char* const texts[] = {"Initial",
                                        "Disconnected",
                                        "",
                                        "Delay",
                                        "Waiting",
                                        "Retrying Connection",
                                        "Waiting For Offline",
                                        "Resolving",
                                        "Send Login",
                                        "Invalid Login",
                                        "Connected"};
    // The enum values index this table directly: LoggedIn (10) shows as "Connected", the unused
    // value 2 shows as empty, and values out of range also give empty.
    if (state < 0 || state >= static_cast<int>(std::size(texts))) return {};
    return texts[state];
}

PanelEngine::PanelEngine(PanelWire& link, const Util::SocketAddress& endpoint, std::string userCode,
                         bool legacy)
    : wire(link),
      lock(std::make_unique<Platform::ThreadAffinity>()),
      code(std::move(userCode)),
      address(endpoint),
      legacyLogin(legacy) {
    retryTimer.Start();
    heartbeatTimer.Start();
}

// The state is set to Disconnected inside the section and delivered after it, so subscribers still
// get the final change before the engine goes away.
PanelEngine::~PanelEngine() {
    {
        Guard guard(*lock);
        if (current != Disconnected) {
            wire.close(false);
            receiveBuffer.clear();
            retryTimer.Stop();
            setStateLocked(Disconnected);
        }
    }
    deliverStates();
}

// This only records the change; a caller must follow it with deliverStates(), directly or through
// tick(), or subscribers never hear of it.
void PanelEngine::setStateLocked(ConnectionState s) {
    current = s;
    pendingStates.push_back(s);
}

void PanelEngine::deliverStates() {
    std::unique_lock<Platform::ThreadAffinity> guard(*lock);
    // One call delivers at a time, so notifications keep their order; a nested call leaves its
    // entries to the one already delivering.
    if (delivering) return;
    delivering = true;
    while (!pendingStates.empty()) {
        ConnectionState s = pendingStates.front();
        pendingStates.pop_front();
        // The guard is released for each Invoke, so a subscriber may call setState(). That nested
        // call queues its state and returns early, and this loop then delivers that state too.
        guard.unlock();
        onStateChanged.Invoke(*this, s);
        guard.lock();
    }
    delivering = false;
    guard.unlock();
    // Only the outermost call reaches settled(), once the queue is empty and the guard is free.
    settled();
}

void PanelEngine::setState(ConnectionState s) {
    {
        Guard guard(*lock);
        setStateLocked(s);
    }
    deliverStates();
}

void PanelEngine::start() {
    {
        Guard guard(*lock);
        if (current != Disconnected) return;
        receiveBuffer.clear();
        setStateLocked(Waiting);
        // The expired stopwatch makes the first Waiting step take the expiry branch at once. That
        // step closes and reopens the wire, restarts the stopwatch and moves the state to
        // Resolving before any connect is tried.
        retryTimer.StartExpired();
    }
    deliverStates();
}

void PanelEngine::stop() {
    {
        Guard guard(*lock);
        // Stopping closes the wire without reopening it; stopping again is a no-op.
        if (current == Disconnected) return;
        wire.close(false);
        receiveBuffer.clear();
        retryTimer.Stop();
        setStateLocked(Disconnected);
    }
    deliverStates();
}

void PanelEngine::failLinkLocked() {
    // Starting the stopwatch already expired makes the next connect step close the wire and move
    // to WaitingForOffline at once. The later states follow one 10-second expiry at a time:
    // Waiting, then Resolving.
    setStateLocked(RetryingConnection);
    retryTimer.StartExpired();
}

bool PanelEngine::wantsStep() const {
    Guard guard(*lock);
    const PanelWire::LinkState link = wire.linkState();
    // States numbered 4 and up (Waiting through LoggedIn) drop a failed link; Delay (3) does not,
    // since it is only waiting out its stopwatch.
    if (link == PanelWire::Failed && current >= Waiting) return true;
    switch (current) {
        case Initial:
            return true;
        case Resolving:
            // No lookup is pending either when one must begin or when an answer waits to be taken,
            // because resolved() clears the pending flag.
            return !lookupPending;
        case Waiting:
        case RetryingConnection:
        case WaitingForOffline:
            // While a connect is under way (Connecting), the step waits for the link's own events
            // instead of being driven again.
            return address.ip != 0 && (link == PanelWire::Idle || link == PanelWire::Failed);
        default:
            return false;
    }
}

void PanelEngine::tick() {
    bool changed = false;
    {
        Guard guard(*lock);
        if (wire.linkState() == PanelWire::Failed && current >= Waiting) {
            // Closing leaves the link Idle; the next connect opens a fresh one.
            wire.close(false);
            // Both changes are queued, so subscribers see Disconnected and then Delay; Delay then
            // holds for the 10-second retry stopwatch.
            setStateLocked(Disconnected);
            setStateLocked(Delay);
            retryTimer.Start();
            receiveBuffer.clear();
        }
        stepLocked();
        // Most passes change nothing; they leave without entering a second section.
        changed = !pendingStates.empty();
    }
    if (changed) deliverStates();
}

// The order matters: an answer is taken first, then a pending lookup is waited out, then an
// endpoint with no host name keeps its given ip. For example, with a host set, the first call
// starts a lookup and returns false; after resolved() the next call returns true.
bool PanelEngine::resolveStepLocked() {
    if (lookupAnswered) {
        lookupAnswered = false;
        return true;
    }
    if (lookupPending) return false;
    if (address.host.empty()) return true;
    lookupPending = true;
    wire.lookup(address.host);
    return false;
}

void PanelEngine::resolved(std::uint32_t ip) {
    Guard guard(*lock);
    // An answer arriving when no lookup is pending, for example one cancelled by setEndpoint(), is
    // dropped. An answer of 0 is stored as given, and connectStepLocked() then skips connecting.
    if (!lookupPending) return;
    lookupPending = false;
    lookupAnswered = true;
    address.ip = ip;
}

void PanelEngine::stepLocked() {
    switch (current) {
        case Initial:
            setStateLocked(Disconnected);
            return;
        case Delay:
            if (!retryTimer.Expired()) return;
            setStateLocked(Resolving);
            // The fall-through lets an expired delay begin resolving in the same tick.
            [[fallthrough]];
        case Resolving:
            if (resolveStepLocked()) setStateLocked(Waiting);
            return;
        case Waiting:
        case RetryingConnection:
        case WaitingForOffline:
            connectStepLocked();
            return;
        case SendLogin:
            // With no login answer within 10 seconds, the session goes back to Waiting with an
            // expired stopwatch, so the next step closes the wire and resolves again.
            if (retryTimer.Expired()) {
                setStateLocked(Waiting);
                retryTimer.StartExpired();
            }
            return;
        case LoggedIn:
            // With no heartbeat within 75 seconds, the link counts as lost; the heartbeat
            // stopwatch restarts so this does not fire again on the next tick.
            if (heartbeatTimer.Expired()) {
                failLinkLocked();
                heartbeatTimer.Start();
            }
            return;
        default:
            return;
    }
}

void PanelEngine::connectStepLocked() {
    // Between expiries the step keeps calling connect(), which takes the outcome of the attempt
    // under way. Each expiry instead closes and reopens the wire and moves RetryingConnection to
    // WaitingForOffline, WaitingForOffline to Waiting, and Waiting to Resolving.
    if (retryTimer.Expired()) {
        wire.close(true);
        retryTimer.Start();
        receiveBuffer.clear();
        if (current == RetryingConnection) {
            setStateLocked(WaitingForOffline);
        } else if (current == WaitingForOffline) {
            setStateLocked(Waiting);
        } else {
            setStateLocked(Resolving);
        }
    }
    // An address that did not resolve would connect to this machine itself.
    if (address.ip == 0) return;
    // The login is sent only once the link is Connected. Both stopwatches restart, giving the
    // panel 10 seconds to answer the login.
    if (wire.connect(address) && wire.linkState() == PanelWire::Connected) {
        sendDocumentLocked(Messages::login(code, legacyLogin).get());
        setStateLocked(SendLogin);
        retryTimer.Start();
        heartbeatTimer.Start();
    }
}

void PanelEngine::sendDocumentLocked(const Util::XmlDocument* doc) {
    // A null document or an empty print sends nothing and leaves the state as it was.
    if (!doc) return;
    const std::string text = doc->Print();
    if (text.empty()) return;
    // A message cut short would corrupt the panel's stream, so anything less than the whole text
    // counts as a lost link.
    if (!wire.write(text)) failLinkLocked();
}

void PanelEngine::send(std::unique_ptr<Util::XmlDocument> doc) {
    {
        Guard guard(*lock);
        sendDocumentLocked(doc.get());
    }
    // A failed write may have queued RetryingConnection, so the queue is delivered after every
    // send.
    deliverStates();
}

void PanelEngine::sendCommand(PanelCommand kind, unsigned tid) {
    send(Messages::command(kind, tid));
}

void PanelEngine::sendPointCommand(PointCommand kind, unsigned tid, bool flag,
                                   const std::string& pointId) {
    send(Messages::pointCommand(kind, tid, flag, pointId));
}

void PanelEngine::sendZoneEnable(bool disable, unsigned tid, unsigned zone, bool input,
                                 bool output) {
    send(Messages::zoneEnable(disable, tid, zone, input, output));
}

void PanelEngine::requestVersion(unsigned tid) {
    send(Messages::versionRequest(tid));
}

void PanelEngine::requestDbVersion(unsigned tid) {
    send(Messages::dbVersionRequest(tid));
}

void PanelEngine::received(const char* data, std::size_t size) {
    {
        Guard guard(*lock);
        // A stopped session may still hear of bytes read before it stopped.
        if (current == Initial || current == Disconnected) return;
        // The bytes are only buffered under the guard; they are cut into messages and dispatched
        // after it is released.
        receiveBuffer.append(data, size);
    }
    processMessages();
}

void PanelEngine::readFailed() {
    {
        Guard guard(*lock);
        if (current == Initial || current == Disconnected) return;
        // `receiveBuffer` is not cleared here, so messages already buffered are still dispatched
        // after the state change has been delivered.
        failLinkLocked();
    }
    deliverStates();
    processMessages();
}

void PanelEngine::processMessages() {
    std::string text;
    for (;;) {
        {
            Guard guard(*lock);
            // The guard is held only while one message is taken out, and the loop ends when next()
            // yields none.
            if (!receiveBuffer.next(text)) return;
        }
        // A message that does not parse is dropped; the messages after it still count.
        Util::XmlDocument doc;
        if (doc.Parse(text)) dispatch(doc);
    }
}

void PanelEngine::dispatch(const Util::XmlDocument& doc) {
    const Util::XmlElement root = doc.Root();
    switch (Messages::classify(root)) {
        case Messages::Kind::RefreshEnd:
            onRefreshEnd.Invoke();
            break;
        case Messages::Kind::Event: {
            PanelEvent event = PanelEvent::parse(root);
            onEvent.Invoke(*this, event);
            break;
        }
        case Messages::Kind::Remote: {
            RemoteDisplay display = RemoteDisplay::parse(root);
            onRemoteDisplay.Invoke(*this, display);
            break;
        }
        case Messages::Kind::Heartbeat:
            handleHeartbeat(root);
            break;
        case Messages::Kind::Info:
            handleInfo(root);
            break;
        case Messages::Kind::Version: {
            std::string id = Messages::parseVersion(root);
            onVersion.Invoke(*this, id);
            break;
        }
        case Messages::Kind::DbVersion: {
            std::string value = Messages::parseDbVersion(root);
            onDbVersion.Invoke(*this, value);
            break;
        }
        case Messages::Kind::CommandResponse: {
            Messages::CommandResponse response = Messages::parseCommandResponse(root);
            onCommandResponse.Invoke(*this, response.tid, response.error, response.name);
            break;
        }
        case Messages::Kind::Silenced:
            onSilenced.Invoke(*this, Messages::parseSilenced(root));
            break;
        case Messages::Kind::Resound24Hour:
            onResound24Hour.Invoke(*this);
            break;
        // Messages of unknown kind are ignored without any notification.
        case Messages::Kind::Unknown:
            break;
    }
}

void PanelEngine::handleInfo(const Util::XmlElement& root) {
    const Messages::LoginInfo info = Messages::parseInfo(root);
    const bool ok = info.successful();
    {
        Guard guard(*lock);
        // The serial and name are stored even when the login failed.
        serial = info.pserial;
        name = info.pname;
        if (!ok) {
            setStateLocked(InvalidLogin);
        } else if (current == SendLogin) {
            // A successful answer moves the state only out of SendLogin; in any other state it
            // changes nothing.
            setStateLocked(LoggedIn);
        }
    }
    deliverStates();
    onLoginResult.Invoke(*this, ok);
    // A failed login is delivered as InvalidLogin, then reported, and then forced into the
    // RetryingConnection cycle.
    if (!ok) setState(RetryingConnection);
}

void PanelEngine::handleHeartbeat(const Util::XmlElement& root) {
    std::string panel = Messages::parseHeartbeat(root);
    {
        Guard guard(*lock);
        // Any heartbeat restarts the 75-second supervision, before subscribers hear of it.
        heartbeatTimer.Start();
    }
    onHeartbeat.Invoke(*this, panel);
}

std::string PanelEngine::panelSerial() const {
    Guard guard(*lock);
    return serial;
}

std::string PanelEngine::panelName() const {
    Guard guard(*lock);
    return name;
}

PanelEngine::ConnectionState PanelEngine::state() const {
    Guard guard(*lock);
    return current;
}

std::string PanelEngine::userCode() const {
    Guard guard(*lock);
    return code;
}

void PanelEngine::setUserCode(const std::string& userCode) {
    Guard guard(*lock);
    // The new code is used at the next login only; a session already logged in keeps its login.
    code = userCode;
}

Util::SocketAddress PanelEngine::endpoint() const {
    Guard guard(*lock);
    return address;
}

void PanelEngine::setEndpoint(const Util::SocketAddress& endpoint) {
    Guard guard(*lock);
    address = endpoint;
    // An answer for the former host must not land on the new one.
    if (lookupPending) wire.cancelLookup();
    lookupPending = false;
    lookupAnswered = false;
}

std::uint16_t PanelEngine::remotePort() const {
    Guard guard(*lock);
    return wire.peerPort();
}

}  // namespace Telvar::Panel::Network
