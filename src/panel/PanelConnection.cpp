#include "panel/PanelConnection.h"

#include "util/XmlDocument.h"

namespace Telvar::Panel::Network {

using Util::Socket;

std::string PanelConnection::stateText(int state) {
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
    if (state < 0 || state >= static_cast<int>(std::size(texts))) return {};
    return texts[state];
}

PanelConnection::PanelConnection(const Util::SocketAddress& endpoint, std::string userCode,
                                 bool legacy)
    : lock(std::make_unique<Platform::ThreadAffinity>()),
      code(std::move(userCode)),
      address(endpoint),
      legacyLogin(legacy) {
    retryTimer.Start();
    heartbeatTimer.Start();
}

PanelConnection::~PanelConnection() {
    {
        Guard guard(*lock);
        if (current != Disconnected) {
            sock.close(false);
            receiveBuffer.clear();
            retryTimer.Stop();
            setStateLocked(Disconnected);
        }
    }
    deliverStates();
}

void PanelConnection::setStateLocked(ConnectionState s) {
    current = s;
    pendingStates.push_back(s);
}

void PanelConnection::deliverStates() {
    std::unique_lock<Platform::ThreadAffinity> guard(*lock);
    // One thread delivers at a time, so notifications keep their order; a nested or concurrent
    // call leaves its entries to the thread already delivering.
    if (delivering) return;
    delivering = true;
    while (!pendingStates.empty()) {
        ConnectionState s = pendingStates.front();
        pendingStates.pop_front();
        guard.unlock();
        onStateChanged.Invoke(*this, s);
        guard.lock();
    }
    delivering = false;
}

void PanelConnection::setState(ConnectionState s) {
    {
        Guard guard(*lock);
        setStateLocked(s);
    }
    deliverStates();
}

void PanelConnection::start() {
    {
        Guard guard(*lock);
        if (current != Disconnected) return;
        sock.setBlocking(false);
        receiveBuffer.clear();
        setStateLocked(Waiting);
        retryTimer.StartExpired();
    }
    deliverStates();
}

void PanelConnection::stop() {
    {
        Guard guard(*lock);
        if (current == Disconnected) return;
        sock.close(false);
        receiveBuffer.clear();
        retryTimer.Stop();
        setStateLocked(Disconnected);
    }
    deliverStates();
}

void PanelConnection::failLinkLocked() {
    setStateLocked(RetryingConnection);
    retryTimer.StartExpired();
}

bool PanelConnection::needsPolling() const {
    switch (state()) {
        case Initial:
        case Resolving:
        case Waiting:
        case RetryingConnection:
        case WaitingForOffline:
            return true;
        default:
            return sock.state() == Socket::Error;
    }
}

void PanelConnection::tick() {
    bool changed = false;
    {
        Guard guard(*lock);
        if (sock.state() == Socket::Error && current >= Waiting) {
            // Closing leaves the socket Idle; the next connect opens a fresh handle.
            sock.close(false);
            setStateLocked(Disconnected);
            setStateLocked(Delay);
            retryTimer.Start();
            receiveBuffer.clear();
        }
        pollSocketLocked();
        // Most passes change nothing; they leave without taking the lock a second time.
        changed = !pendingStates.empty();
    }
    if (changed) deliverStates();
}

void PanelConnection::pollSocketLocked() {
    switch (current) {
        case Initial:
            setStateLocked(Disconnected);
            return;
        case Delay:
            if (!retryTimer.Expired()) return;
            setStateLocked(Resolving);
            [[fallthrough]];
        case Resolving:
            if (address.resolveStep()) setStateLocked(Waiting);
            return;
        case Waiting:
        case RetryingConnection:
        case WaitingForOffline:
            break;
        case SendLogin:
            if (retryTimer.Expired()) {
                setStateLocked(Waiting);
                retryTimer.StartExpired();
            }
            return;
        case LoggedIn:
            if (heartbeatTimer.Expired()) {
                failLinkLocked();
                heartbeatTimer.Start();
            }
            return;
        default:
            return;
    }
    if (retryTimer.Expired()) {
        sock.close(true);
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
    if (sock.connect(address) && sock.state() == Socket::Connected) {
        sendDocumentLocked(Messages::login(code, legacyLogin).get());
        setStateLocked(SendLogin);
        retryTimer.Start();
        heartbeatTimer.Start();
    }
}

void PanelConnection::sendDocumentLocked(const Util::XmlDocument* doc) {
    if (!doc) return;
    const std::string text = doc->Print();
    if (text.empty()) return;
    // A message cut short would corrupt the panel's stream, so anything less than the whole text
    // counts as a lost link.
    std::size_t sent = 0;
    while (sent < text.size()) {
        int n = sock.send(text.data() + sent, static_cast<int>(text.size() - sent));
        if (n <= 0) {
            failLinkLocked();
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

void PanelConnection::send(std::unique_ptr<Util::XmlDocument> doc) {
    {
        Guard guard(*lock);
        sendDocumentLocked(doc.get());
    }
    deliverStates();
}

void PanelConnection::sendCommand(PanelCommand kind, unsigned tid) {
    send(Messages::command(kind, tid));
}

void PanelConnection::sendPointCommand(PointCommand kind, unsigned tid, bool flag,
                                       const std::string& pointId) {
    send(Messages::pointCommand(kind, tid, flag, pointId));
}

void PanelConnection::sendZoneEnable(bool disable, unsigned tid, unsigned zone, bool input,
                                     bool output) {
    send(Messages::zoneEnable(disable, tid, zone, input, output));
}

void PanelConnection::requestVersion(unsigned tid) {
    send(Messages::versionRequest(tid));
}

void PanelConnection::requestDbVersion(unsigned tid) {
    send(Messages::dbVersionRequest(tid));
}

bool PanelConnection::readLocked() {
    // A stopped connection may still be called by a socket group that has not yet seen it go.
    if (current == Initial || current == Disconnected) return true;
    char chunk[receiveChunk + 1];
    int n = sock.receive(chunk, receiveChunk);
    if (n > 0) {
        receiveBuffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // A spurious wake-up is not a lost link.
    if (n < 0 && sock.wouldBlock()) return true;
    failLinkLocked();
    return false;
}

void PanelConnection::onSocketReadable(Util::SocketAdapter*) {
    {
        Guard guard(*lock);
        readLocked();
    }
    deliverStates();
    processMessages();
}

bool PanelConnection::pollReadable() {
    {
        Guard guard(*lock);
        if (current == Initial || current == Disconnected) return false;
        if (sock.state() != Socket::Connected || !sock.isReadable()) return false;
        readLocked();
    }
    deliverStates();
    processMessages();
    return true;
}

void PanelConnection::processMessages() {
    std::string text;
    for (;;) {
        {
            Guard guard(*lock);
            if (!receiveBuffer.next(text)) return;
        }
        // A message that does not parse is dropped; the messages after it still count.
        Util::XmlDocument doc;
        if (doc.Parse(text)) dispatch(doc);
    }
}

void PanelConnection::dispatch(const Util::XmlDocument& doc) {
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
        case Messages::Kind::Unknown:
            break;
    }
}

void PanelConnection::handleInfo(const Util::XmlElement& root) {
    const Messages::LoginInfo info = Messages::parseInfo(root);
    const bool ok = info.successful();
    {
        Guard guard(*lock);
        serial = info.pserial;
        name = info.pname;
        if (!ok) {
            setStateLocked(InvalidLogin);
        } else if (current == SendLogin) {
            setStateLocked(LoggedIn);
        }
    }
    deliverStates();
    onLoginResult.Invoke(*this, ok);
    if (!ok) setState(RetryingConnection);
}

void PanelConnection::handleHeartbeat(const Util::XmlElement& root) {
    std::string panel = Messages::parseHeartbeat(root);
    {
        Guard guard(*lock);
        heartbeatTimer.Start();
    }
    onHeartbeat.Invoke(*this, panel);
}

std::string PanelConnection::panelSerial() const {
    Guard guard(*lock);
    return serial;
}

std::string PanelConnection::panelName() const {
    Guard guard(*lock);
    return name;
}

PanelConnection::ConnectionState PanelConnection::state() const {
    Guard guard(*lock);
    return current;
}

std::string PanelConnection::userCode() const {
    Guard guard(*lock);
    return code;
}

void PanelConnection::setUserCode(const std::string& userCode) {
    Guard guard(*lock);
    code = userCode;
}

Util::SocketAddress PanelConnection::endpoint() const {
    Guard guard(*lock);
    return address;
}

void PanelConnection::setEndpoint(const Util::SocketAddress& endpoint) {
    Guard guard(*lock);
    address = endpoint;
}

std::uint16_t PanelConnection::remotePort() const {
    Guard guard(*lock);
    return sock.remoteAddress().port;
}

}  // namespace Telvar::Panel::Network
