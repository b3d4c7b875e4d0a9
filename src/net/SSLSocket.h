// A Socket that carries TLS on the BearSSL engine (1.0-1.2 on server links, 1.2 to the broker). The
// engine does no I/O of its own: every operation first runs the pump, which moves record bytes
// between the engine and the plain socket with zero-timeout readiness checks, so no TLS call ever
// waits for the network. Both sides present the own certificate and key from a CertificateStore. On
// server links the peer's certificate need not chain to anything: its RSA key is recorded in a
// PeerKeyStore instead (the link is then admitted by its access digest). The broker check instead
// requires a chain to the configured anchors and the configured host name. Every operation takes
// tlsLock (recursive); today one loop thread uses a socket, so the lock is never contended. A
// socket carries one connection; owners create a new one for each attempt or accepted connection.
#pragma once

#include <bearssl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/Socket.h"

namespace Telvar::Util {

class CertificateStore;
class PeerKeyStore;
class TrustAnchors;

class SSLSocket : public Socket {
public:
    static constexpr std::size_t IoBufferSize = BR_SSL_BUFSIZE_BIDI;  // 33178
    struct AcceptTarget {};

    // A TCP socket with a handle, for connecting or listening.
    SSLSocket(CertificateStore* certificates, PeerKeyStore* peerKeys);
    // An Unopened socket without a handle, the target of acceptTls.
    SSLSocket(CertificateStore* certificates, PeerKeyStore* peerKeys, AcceptTarget);
    ~SSLSocket() override;

    // Client side only, before connect: the peer must chain to one of the anchors, be issued
    // for hostName (no server name indication is sent) and speak TLS 1.2. The anchors must
    // outlive the socket. An empty name would switch the name check off and no anchors would
    // leave nothing to check against: either is refused (false), and connect then fails until a
    // check with both is set.
    bool setBrokerCheck(const TrustAnchors* anchors, const std::string& hostName);

    bool connect(const SocketAddress& to) override;
    int send(const void* data, int len) override;
    int receive(void* buffer, int size) override;
    int sendTo(const void* data, int len, const SocketAddress& to) override;
    int receiveFrom(void* buffer, int size, SocketAddress& from) override;
    bool isReadable() override;
    bool isWritable() override;
    bool close(bool reopen) override;
    bool hasPendingOutput() override;
    bool readyForData() override;
    bool hasBufferedInput() override;

    // Accepts one pending connection into target and sets up the server side of TLS on it.
    bool acceptTls(SSLSocket& target);

    // True once the handshake has completed and application data can flow.
    bool handshakeDone();
    // The engine's last error (0 = none); BearSSL error codes. After close, the error the closed
    // connection ended with.
    int tlsError();
    // The negotiated cipher suite, 0 before the handshake completes.
    std::uint16_t cipherSuite();

    // The validator context with the store its key hook records into (public for the hooks).
    // Kept standard-layout: the hooks reach it from the engine's pointer to its first member.
    // The hook only keeps the peer's key; it is recorded once the handshake has completed, when
    // the peer has proved that it holds the key.
    struct PeerValidator {
        br_x509_minimal_context context;
        PeerKeyStore* peerKeys;
        char brokerName[256];
        std::array<std::uint8_t, 256> pendingKey;
        bool keyPending;
    };

private:
    struct Engine;
    int pump();
    bool setUpClient();
    bool failAndClose();
    void recordPeerKeyOnceOpen(unsigned engineState);

    std::recursive_mutex tlsLock;
    PeerValidator peerValidator{};
    std::unique_ptr<unsigned char[]> ioBuffer;
    std::unique_ptr<Engine> engine;
    CertificateStore* certificates;
    PeerKeyStore* peerKeys;
    const TrustAnchors* brokerAnchors = nullptr;
    bool brokerRefused = false;  // a broker check without a name was asked for
    int closedError = 0;         // the engine's last error when it was closed
    br_x509_certificate ownChain{};
};

// What an engine error (tlsError) means for the operator, naming the cause; empty for 0.
std::string TlsErrorText(int error);

}  // namespace Telvar::Util
