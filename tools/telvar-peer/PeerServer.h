// The small server object behind telvar-peer: the access digest derived from the password as the
// embedded server derives it (SHA-256 of the password bytes), its own TLS identity, the peer-key
// record, and an embedded server route that prints what reaches it as JSON lines.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "routing/Route.h"
#include "routing/Router.h"
#include "routing/RouterServer.h"

namespace TelvarPeer {

// Writes whole lines to standard output from any thread.
void PrintLine(const std::string& line);
std::string JsonText(const std::string& text);

class PeerServer : public Telvar::Network::RouterServer {
public:
    PeerServer(const std::string& password, const std::string& dataFolder);
    ~PeerServer() override;

    void CopyAccessDigest(std::uint8_t* out) override;
    bool AccessDigestEquals(const std::uint8_t* digest) override;
    Telvar::Util::CertificateStore* Certificates() override;
    Telvar::Util::PeerKeyStore* PeerKeys() override;
    bool RegisterRoute(Telvar::Network::Route* route, bool add) override;
    void NameRoutingEntry(const Telvar::Util::SocketAddress& address,
                          const std::string& path) override;
    bool FirstUnnamedRoutingAddress(Telvar::Util::SocketAddress& address) override;

    // Identity files usable (created when missing).
    bool ensureIdentity();
    void setRouter(Telvar::Network::Router* r) { router = r; }
    void addOutbound(const Telvar::Util::SocketAddress& address);

private:
    struct Outbound {
        Telvar::Util::SocketAddress address;
        std::string path;
    };
    std::array<std::uint8_t, 32> digest{};
    std::unique_ptr<Telvar::Util::CertificateStore> certificates;
    std::unique_ptr<Telvar::Util::PeerKeyStore> peerKeys;
    Telvar::Network::Router* router = nullptr;
    std::mutex outboundLock;
    std::vector<Outbound> outbound;  // guarded by outboundLock
};

// The peer's own endpoint in its router: prints every frame that reaches it, and link changes.
class PrintingRoute : public Telvar::Network::Route {
public:
    PrintingRoute(Telvar::Network::Router& router, bool listening);
    int kind() const override { return KindServer; }
    bool open() override { return true; }
    bool close() override { return true; }
    bool isRemovable() override { return false; }
    bool isConnected() override { return true; }
    bool isListening() override { return listening; }
    void send(pcg::Buffer& frame) override;

private:
    bool listening;
};

}  // namespace TelvarPeer
