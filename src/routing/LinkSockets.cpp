/*
 * Builds the non-blocking TLS sockets of server links from the server's certificates and peer-key
 * store, for connecting, listening and accepting.
 */
#include "routing/LinkSockets.h"

#include "net/SSLSocket.h"
#include "routing/RouterServer.h"

namespace Telvar::Network {

std::unique_ptr<Util::Socket> CreateLinkSocket(RouterServer* server) {
    auto socket = std::make_unique<Util::SSLSocket>(server ? server->Certificates() : nullptr,
                                                    server ? server->PeerKeys() : nullptr);
    socket->setBlocking(false);
    return socket;
}

std::unique_ptr<Util::Socket> AcceptLink(Util::Socket& listener, RouterServer* server) {
    auto* tls = dynamic_cast<Util::SSLSocket*>(&listener);
    // Nothing is accepted without a TLS listener and a server, and a failed TLS accept also
    // returns empty.
    if (!tls || !server) return nullptr;
    auto target = std::make_unique<Util::SSLSocket>(server->Certificates(), server->PeerKeys(),
                                                    Util::SSLSocket::AcceptTarget{});
    target->setBlocking(false);
    if (!tls->acceptTls(*target)) return nullptr;
    return target;
}

}  // namespace Telvar::Network
