// The gateway's MQTT 3.1.1 session with the cloud broker over TLS: it checks the broker (trust
// anchors from the configured CA file, the broker's host name, never an empty name), connects
// without blocking (the name lookup answered by a task posted to the loop, TCP connect and TLS
// handshake driven by readiness, a timer for the connect deadline), subscribes to the gateway's own
// queue and publishes at QoS 0. A client made with PlainTcp speaks to a broker on this machine or a
// closed test network without TLS (the stand-in cloud service uses it); the gateway always uses
// TLS. Owned by the cloud connector and used on the cloud link's event loop thread only; the
// anchors and the loop must outlive it. Callbacks run on that thread; a callback that destroys the
// client must hand it to the loop's DeferredDelete.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "cloud/MqttEngine.h"
#include "net/SocketAddress.h"

namespace Telvar::Platform {
class EventLoop;
class IoWatch;
class Timer;
}  // namespace Telvar::Platform

namespace Telvar::Util {
class CertificateStore;
class SSLSocket;
class TrustAnchors;
}  // namespace Telvar::Util

namespace Telvar::Cloud {

class MqttClient {
public:
    static constexpr std::uint16_t DefaultPort = 8883;
    // Name lookup, TCP connect and TLS handshake together must finish within this time.
    static constexpr std::int64_t ConnectTimeoutSeconds = 10;

    enum PublishResult { Queued = 0, NotSent = 1, TooLarge = 2, SendBufferFull = 3 };
    struct PlainTcp {};

    // `directory` holds the gateway's TLS identity ("settings.dat" beside it), made on first use.
    MqttClient(Platform::EventLoop& loop, const std::string& directory,
               const Util::TrustAnchors* anchors);
    // Without TLS: nothing checks the broker, so only for a broker this side of any network the
    // caller does not trust.
    MqttClient(Platform::EventLoop& loop, PlainTcp);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // A payload received on the subscribed queue; the bytes live only during the call.
    std::function<void(std::span<const std::uint8_t> payload)> onMessage;
    // The broker acknowledged CONNECT and SUBSCRIBE: the session is up.
    std::function<void()> onUp;
    // The connection ended (refused, failed, lost or timed out); not called for disconnect().
    std::function<void()> onClosed;

    // Starts a connection to "host" or "host:port" (port 8883 unless given). `clientId` is also
    // the topic subscribed to. False when it cannot start: an empty host name (the broker's name
    // is always checked), a bad port, and with TLS no trust anchors or no TLS identity.
    bool connect(const std::string& host, const std::string& clientId, const std::string& userName,
                 const std::string& password);
    void disconnect();
    // 0 queued; 1 not connected, invalid topic, empty payload or the engine failed (the client
    // is then disconnected); 2 payload over 32,768 bytes; 3 send buffer full (still connected).
    int publish(const std::string& topic, std::span<const std::uint8_t> payload);
    // A connection exists or is being made (publishes are queued until it is up).
    bool isConnected() const { return connection != nullptr; }
    bool isUp() const { return up; }
    // Why the last connection ended: the engine's error, and the TLS engine's error code.
    MqttEngine::Error lastError() const { return endError; }
    int lastTlsError() const { return endTlsError; }
    // The broker's CONNACK refusal code (1-5) when it refused the login, else 0.
    std::uint8_t lastRefusal() const { return endRefusal; }
    // The last connection that ended had been up (a lost session rather than a failed connect).
    bool lastWasUp() const { return endedUp; }
    // Why the last connection ended, naming the cause for the operator (the TLS failure, the
    // broker's refusal of the login, ...); empty while none has ended.
    std::string lastFailureText() const;

    bool plain() const { return !certificates; }

    // Splits "host[:port]"; false for an empty host or a port that is not 1-65535.
    static bool SplitHost(const std::string& text, std::string& host, std::uint16_t& port);

private:
    struct Connection;
    enum class Phase { Resolving, Connecting, Open };

    void step();
    void resolveStep();
    void connectStep();
    void pumpIo();
    bool readAll();
    bool writeAll();
    void rearm();
    void close(bool notify);

    Platform::EventLoop& loop;
    const Util::TrustAnchors* anchors;
    std::unique_ptr<Util::CertificateStore> certificates;
    std::unique_ptr<Connection> connection;
    bool up = false;
    MqttEngine::Error endError = MqttEngine::Error::NotConnected;
    int endTlsError = 0;
    std::uint8_t endRefusal = 0;
    bool endedUp = false;
};

}  // namespace Telvar::Cloud
