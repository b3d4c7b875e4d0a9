// The sockets of server links: TLS with the server's own identity on both sides, the peer's key
// recorded in the server's peer-key store. Kept in one place so routes and the listener agree.
#pragma once

#include <memory>

#include "net/Socket.h"

namespace Telvar::Network {

class RouterServer;

// A socket for connecting to a peer or for listening, non-blocking.
std::unique_ptr<Util::Socket> CreateLinkSocket(RouterServer* server);
// Accepts one pending connection from a listening link socket; empty when none was taken.
std::unique_ptr<Util::Socket> AcceptLink(Util::Socket& listener, RouterServer* server);

}  // namespace Telvar::Network
