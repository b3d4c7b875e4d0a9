/*
 * Implements an MQTT client, over TLS or plain TCP, driven entirely by the event loop. connect
 * builds a Connection that passes through three phases: a name lookup, a non-blocking socket
 * connect, and an open phase. In the open phase, edge-triggered read and write passes feed an
 * MqttEngine. One timer per connection wakes step for the connect deadline, resends and
 * keep-alive. close records why the connection ended for lastFailureText and defers freeing it,
 * and every callback compares its captured pointer with the current connection so that late events
 * from an abandoned connection do nothing.
 */
#include "cloud/MqttClient.h"

#include <sys/epoll.h>

#include <charconv>

#include "net/CertificateStore.h"
#include "net/NameLookup.h"
#include "net/SSLSocket.h"
#include "net/TrustAnchors.h"
#include "platform/Clock.h"
#include "platform/EventLoop.h"
#include "util/Stopwatch.h"

namespace Telvar::Cloud {

namespace {

// Whole seconds on the monotonic clock, the unit in which the engine keeps its output timing.
std::int64_t NowSeconds() {
    return Platform::MonotonicNanoseconds() / 1'000'000'000LL;
}

// A TCP socket that reads "nothing yet" as the TLS socket does (0), so the I/O passes serve both.
class PlainSocket final : public Util::Socket {
public:
    PlainSocket() : Socket(Tcp) {}
    int send(const void* data, int len) override { return nothingYet(Socket::send(data, len)); }
    int receive(void* buffer, int size) override {
        return nothingYet(Socket::receive(buffer, size));
    }

private:
    // A negative result caused by would-block becomes 0, so the I/O loops stop on 0 for both
    // socket kinds and treat only a real error as negative.
    int nothingYet(int n) const { return n < 0 && wouldBlock() ? 0 : n; }
};

}  // namespace

struct MqttClient::Connection {
    Phase phase = Phase::Resolving;
    std::string host;
    Util::SocketAddress address;
    std::unique_ptr<Util::NameLookup> lookup;
    bool resolved = false;
    std::unique_ptr<Util::Socket> socket;
    Util::SSLSocket* tls = nullptr;  // the socket when it carries TLS
    std::unique_ptr<Platform::IoWatch> watch;
    std::unique_ptr<Platform::Timer> timer;
    MqttEngine engine;
    std::int64_t connectDeadline = 0;

    // A plain socket has no handshake, so it counts as done.
    bool handshakeDone() const { return !tls || tls->handshakeDone(); }
};

MqttClient::MqttClient(Platform::EventLoop& eventLoop, const std::string& directory,
                       const Util::TrustAnchors* trustAnchors)
    : loop(eventLoop),
      anchors(trustAnchors),
      certificates(
          std::make_unique<Util::CertificateStore>("vigilonlink", directory + "/settings.dat")) {}

MqttClient::MqttClient(Platform::EventLoop& eventLoop, PlainTcp)
    : loop(eventLoop), anchors(nullptr) {}

MqttClient::~MqttClient() {
    // Closes without notifying, so onClosed never runs during destruction.
    close(false);
}

// Splits at the last colon, with DefaultPort when there is none. "broker:8883" gives host "broker"
// and port 8883. "broker:", "broker:0", "broker:70000", "broker:88x" and ":1883" all return false.
bool MqttClient::SplitHost(const std::string& text, std::string& host, std::uint16_t& port) {
    const auto colon = text.rfind(':');
    host = text.substr(0, colon);
    port = DefaultPort;
    if (colon != std::string::npos) {
        const char* first = text.data() + colon + 1;
        const char* last = text.data() + text.size();
        unsigned value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error != std::errc() || end != last || value == 0 || value > 65535) return false;
        port = static_cast<std::uint16_t>(value);
    }
    return !host.empty();
}

bool MqttClient::connect(const std::string& hostText, const std::string& clientId,
                         const std::string& userName, const std::string& password) {
    // A new attempt replaces any current connection without calling onClosed, and it clears the
    // end fields so that lastFailureText describes this attempt only.
    close(false);
    endError = MqttEngine::Error::NotConnected;
    endTlsError = 0;
    endRefusal = 0;
    endedUp = false;
    std::string host;
    std::uint16_t port = 0;
    // Each early false return leaves no connection behind; the half-built Connection is freed on
    // return.
    if (!SplitHost(hostText, host, port)) return false;
    if (!plain()) {
        if (!anchors || anchors->size() == 0) return false;
        if (!certificates->filesUsable() && !certificates->ensure()) return false;
    }

    auto c = std::make_unique<Connection>();
    c->host = host;
    c->address = Util::SocketAddress(host, port);
    c->timer = std::make_unique<Platform::Timer>(loop, [this] { step(); });
    c->connectDeadline = Platform::MonotonicNanoseconds() + Util::Seconds(ConnectTimeoutSeconds);
    if (!c->engine.queueConnect(clientId, userName, password) ||
        (!clientId.empty() && !c->engine.queueSubscribe(clientId))) {
        return false;
    }
    // The raw pointer identifies this connection; after close or a new connect, the check drops
    // late payloads.
    c->engine.setPublishHandler([this, raw = c.get()](std::span<const std::uint8_t> payload) {
        // Nothing more is delivered once the owner has let the connection go.
        if (connection.get() == raw && onMessage) onMessage(payload);
    });
    // The answer comes as a task on the loop; the connect deadline's timer bounds the wait.
    c->lookup = std::make_unique<Util::NameLookup>(loop);
    c->lookup->Start(host, [this, raw = c.get()](std::uint32_t ip) {
        if (connection.get() != raw) return;
        raw->address = Util::SocketAddress(ip, raw->address.port);
        raw->resolved = true;
        step();
    });
    connection = std::move(c);
    up = false;
    // The first step runs from the loop rather than inside connect, so no callback fires before
    // connect returns.
    connection->timer->Arm(0);
    return true;
}

void MqttClient::disconnect() {
    close(false);
}

// Ends the connection. The objects are freed after the running callback, which may be one of
// theirs.
void MqttClient::close(bool notify) {
    if (!connection) return;
    // The engine's error and refusal code are copied before the connection goes away;
    // lastFailureText reads them later.
    endError = connection->engine.error();
    endRefusal = connection->engine.refusalCode();
    // The watch goes before the descriptor it names is closed and its number reused.
    if (connection->watch) connection->watch->Stop();
    if (connection->socket) {
        if (connection->tls) endTlsError = connection->tls->tlsError();
        connection->socket->close(false);
    }
    connection->timer->Cancel();
    // Deferred deletion keeps the Connection valid for the caller still inside one of its
    // callbacks; readAll relies on this when it compares its reference afterwards.
    loop.DeferredDelete(std::move(connection));
    // endedUp records whether the session was up when it ended.
    endedUp = up;
    up = false;
    if (notify && onClosed) onClosed();
}

int MqttClient::publish(const std::string& topic, std::span<const std::uint8_t> payload) {
    if (!connection || payload.empty()) return NotSent;
    if (payload.size() > MqttEngine::MaxPayload) return TooLarge;
    switch (connection->engine.queuePublish(topic, payload)) {
        case MqttEngine::PublishResult::Queued:
            // Written on the next timer pass, so a burst of publishes leaves in few writes.
            if (connection->phase == Phase::Open) connection->timer->Arm(0);
            return Queued;
        case MqttEngine::PublishResult::BufferFull:
            return SendBufferFull;
        case MqttEngine::PublishResult::Invalid:
            return NotSent;
        case MqttEngine::PublishResult::Failed:
            break;
    }
    // A failure inside the engine ends the whole connection and notifies the owner.
    close(true);
    return NotSent;
}

void MqttClient::step() {
    if (!connection) return;
    // The connect deadline applies until the socket is open and any TLS handshake has finished;
    // after that, the engine's own timing takes over.
    if (connection->phase != Phase::Open || !connection->handshakeDone()) {
        if (Platform::MonotonicNanoseconds() >= connection->connectDeadline) {
            connection->engine.failSocket();
            close(true);
            return;
        }
    }
    switch (connection->phase) {
        case Phase::Resolving:
            resolveStep();
            break;
        case Phase::Connecting:
            connectStep();
            break;
        case Phase::Open:
            pumpIo();
            break;
    }
}

void MqttClient::resolveStep() {
    Connection& c = *connection;
    if (!c.resolved) {
        // Until the lookup answers, the timer waits only for the deadline; the lookup callback
        // calls step itself.
        c.timer->ArmAt(c.connectDeadline);
        return;
    }
    // An address of 0 is taken as a failed lookup.
    if (c.address.ip == 0) {
        c.engine.failSocket();
        close(true);
        return;
    }
    if (plain()) {
        c.socket = std::make_unique<PlainSocket>();
    } else {
        auto tls = std::make_unique<Util::SSLSocket>(certificates.get(), nullptr);
        // TLS sockets check the broker against the trust anchors and the host name as typed, not
        // the resolved address.
        tls->setBrokerCheck(anchors, c.host);
        c.tls = tls.get();
        c.socket = std::move(tls);
    }
    c.socket->setBlocking(false);
    if (!c.socket->connect(c.address)) {
        c.engine.failSocket();
        close(true);
        return;
    }
    // Edge-triggered: every pass reads and writes until the socket would block.
    c.watch = std::make_unique<Platform::IoWatch>(
        loop, c.socket->handle(), EPOLLIN | EPOLLOUT | EPOLLET, [this](std::uint32_t) { step(); });
    c.phase = Phase::Connecting;
    // The connect may already have completed, and the edge-triggered watch might not report it, so
    // the next step is tried at once.
    connectStep();
}

void MqttClient::connectStep() {
    Connection& c = *connection;
    // Calling connect again on a socket that is still connecting asks whether the connection has
    // completed.
    if (c.socket->state() == Util::Socket::Connecting && !c.socket->connect(c.address)) {
        c.engine.failSocket();
        close(true);
        return;
    }
    if (c.socket->state() != Util::Socket::Connected) {
        rearm();
        return;
    }
    c.phase = Phase::Open;
    pumpIo();
}

void MqttClient::pumpIo() {
    Connection* c = connection.get();
    const bool wasUp = up;
    // A close inside the read pass, possibly from onMessage, may have replaced the connection, so
    // nothing more is done with the old one.
    if (!readAll() || connection.get() != c) return;
    if (!writeAll()) return;
    // Answers queued by the read pass, and input that arrived while writing.
    if (!readAll() || connection.get() != c || !writeAll()) return;
    up = c->engine.sessionUp();
    rearm();
    // onUp fires only on the transition to an established session, not on every pass.
    if (up && !wasUp && onUp) onUp();
}

bool MqttClient::readAll() {
    Connection& c = *connection;
    for (;;) {
        auto space = c.engine.receiveSpace();
        if (space.empty()) {
            // With no receive space left, the engine gets one pass to deal with a packet that
            // cannot fit.
            c.engine.receivePass();  // a packet larger than the whole buffer
            break;
        }
        const int n = c.socket->receive(space.data(), static_cast<int>(space.size()));
        // Zero means nothing more to read for now; the edge-triggered watch wakes the client on
        // new input.
        if (n == 0) break;
        if (n < 0) {
            c.engine.failSocket();
            break;
        }
        c.engine.received(static_cast<std::size_t>(n));
        if (!c.engine.receivePass() || connection.get() != &c) break;
    }
    // When a callback has replaced the connection, the new one must not be closed, so the method
    // returns without touching it.
    if (connection.get() != &c) return false;
    if (c.engine.ok() && c.socket->state() == Util::Socket::Connected) return true;
    if (c.engine.ok()) c.engine.failSocket();
    close(true);
    return false;
}

bool MqttClient::writeAll() {
    Connection& c = *connection;
    const std::int64_t now = NowSeconds();
    for (auto out = c.engine.pendingOutput(now); !out.empty(); out = c.engine.pendingOutput(now)) {
        const int n = c.socket->send(out.data(), static_cast<int>(out.size()));
        if (n < 0) {
            c.engine.failSocket();
            break;
        }
        if (n == 0) break;  // handshake not done yet or the socket is full: the watch wakes us
        c.engine.wrote(static_cast<std::size_t>(n), now);
    }
    // A socket that stopped being connected without an engine error is still marked as failed, so
    // the end reason reads as a socket error.
    if (c.engine.ok() && c.socket->state() == Util::Socket::Connected) return true;
    if (c.engine.ok()) c.engine.failSocket();
    close(true);
    return false;
}

// The timer wakes the client for the connect deadline, resends and the keep-alive ping. Output
// that is due but was not taken waits for the socket's writable edge; the timer then only looks
// again once a second.
void MqttClient::rearm() {
    Connection& c = *connection;
    const std::int64_t now = Platform::MonotonicNanoseconds();
    const std::int64_t due = c.engine.nextDueSeconds();
    // A due time in a later second is used as it stands; a due time already reached waits one
    // second for the writable edge. With now at 12.4 s, a due time of 15 arms the timer at 15.0 s,
    // and a due time of 12 arms it at 13.4 s.
    std::int64_t deadline =
        due > now / 1'000'000'000LL ? due * 1'000'000'000LL : now + Util::Seconds(1);
    if (c.phase != Phase::Open || !c.handshakeDone()) {
        deadline = std::min(deadline, c.connectDeadline);
    }
    c.timer->ArmAt(deadline);
}

std::string MqttClient::lastFailureText() const {
    // CONNACK return codes 1-5 of MQTT 3.1.1.
    static const char* const Refusals[] = {
        "the broker refused the login: protocol version not accepted",
        "the broker refused the login: client id not accepted",
        "the broker refused the login: service unavailable",
        "the broker refused the login: bad user name or password",
        "the broker refused the login: not authorised",
    };
    // Return code 4, for example, gives "bad user name or password"; codes outside 1-5 fall
    // through to the checks below.
    if (endError == MqttEngine::Error::ConnectionRefused && endRefusal >= 1 && endRefusal <= 5) {
        return Refusals[endRefusal - 1];
    }
    if (endTlsError != 0) return Util::TlsErrorText(endTlsError);
    switch (endError) {
        case MqttEngine::Error::Ok:
        case MqttEngine::Error::NotConnected:
            // No failure has been recorded, so the text is empty.
            return {};
        case MqttEngine::Error::SubscribeRefused:
            return "the broker refused the subscription to the gateway's queue";
        case MqttEngine::Error::SocketError:
            return "the broker cannot be reached";
        default:
            return "the broker broke the MQTT protocol";
    }
}

}  // namespace Telvar::Cloud
