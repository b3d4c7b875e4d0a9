// IPv4 endpoint value with a name lookup that never blocks the caller's loop: the owner calls
// resolveStep() once per pass until it reports done. A copy carries the host, address and port
// but not a lookup under way (the copy starts its own when asked). Not locked: one thread uses a
// given value at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace Telvar::Util {

class SocketAddress {
public:
    // Reserved host name standing for this machine's own primary IPv4 address.
    static constexpr const char* LocalHostName = "$$LOCAL$$";

    SocketAddress();
    SocketAddress(const std::string& text, std::uint16_t port);
    SocketAddress(std::uint32_t ipNetworkOrder, std::uint16_t port);
    SocketAddress(const SocketAddress& other);
    SocketAddress& operator=(const SocketAddress& other);
    ~SocketAddress();

    // One non-blocking step of name resolution: true once ip is final (0 = not found).
    bool resolveStep();

    sockaddr_in toSockaddr();
    std::string toString() const;

    std::uint32_t ip = 0;    // network byte order
    std::uint16_t port = 0;  // host byte order
    std::string host;        // empty when written as dotted digits
    bool resolving = false;

    struct Lookup;  // the pending platform lookup (defined with the implementation)

private:
    bool startLookup();
    std::unique_ptr<Lookup> lookup;
};

// Dotted text of an address in network order; "" for 0.
std::string ipToString(std::uint32_t ipNetworkOrder);

// Sets addr.ip to the primary address of this machine (the address of its host name).
// ip = 0 and false on failure. May consult the resolver; it is used for the own host only.
bool localHostAddress(SocketAddress& addr);

// Every unicast IPv4 address of every interface except 127.0.0.1, in interface order; 127.0.0.1
// alone when none remains. Ports are 0.
std::vector<SocketAddress> listLocalAddresses();

}  // namespace Telvar::Util
