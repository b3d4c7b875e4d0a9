#include "routing/LinkSockets.h"

#include "routing/RouterServer.h"

namespace Telvar::Network {

std::unique_ptr<Util::Socket> CreateLinkSocket(RouterServer*) {
    auto socket = std::make_unique<Util::Socket>(int(Util::Socket::Tcp));
    socket->setBlocking(false);
    return socket;
}

Util::Socket* AcceptLink(Util::Socket& listener, RouterServer*) {
    auto* target = new Util::Socket();
    if (!listener.accept(*target)) {
        delete target;
        return nullptr;
    }
    target->setBlocking(false);
    return target;
}

}  // namespace Telvar::Network
