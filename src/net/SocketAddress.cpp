/*
 * Turns host text into an IPv4 address. Dotted digits are parsed at once, and the reserved local
 * name is answered from this machine's host name. Other names go to glibc's getaddrinfo_a, which
 * resolveStep polls once per call. A lookup still running when its owner is overwritten or
 * destroyed is cancelled, or else parked in a process-wide orphan list that the next lookup start
 * prunes.
 */
#include "net/SocketAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <mutex>

namespace Telvar::Util {

// A pending glibc lookup. glibc writes into the request block from its own thread until the
// lookup ends, so a block whose owner went away is parked in a list and freed once it is done.
struct SocketAddress::Lookup {
    std::string name;
    addrinfo hints{};
    gaicb request{};

    // Any status other than EAI_INPROGRESS, success or failure, means glibc no longer writes to
    // the block.
    bool done() const { return gai_error(const_cast<gaicb*>(&request)) != EAI_INPROGRESS; }
    ~Lookup() {
        if (request.ar_result) freeaddrinfo(request.ar_result);
    }
};

namespace {

std::mutex orphanLock;
std::list<std::unique_ptr<SocketAddress::Lookup>>& orphans() {
    static std::list<std::unique_ptr<SocketAddress::Lookup>> list;
    return list;
}

void reapOrphans() {
    std::lock_guard guard(orphanLock);
    orphans().remove_if([](const auto& lookup) { return lookup->done(); });
}

void abandon(std::unique_ptr<SocketAddress::Lookup> lookup) {
    if (!lookup) return;
    // EAI_CANCELED or EAI_ALLDONE means glibc has let go, so the block is freed on return; only a
    // still-running request is parked.
    if (gai_cancel(&lookup->request) != EAI_NOTCANCELED) return;  // freed here
    std::lock_guard guard(orphanLock);
    orphans().push_back(std::move(lookup));
}

// The first IPv4 entry wins; 0 means none, which callers read as not found.
std::uint32_t firstIpv4(const addrinfo* list) {
    for (auto* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr) {
            return reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
        }
    }
    return 0;
}

bool parseDotted(const std::string& text, std::uint32_t& ip) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    ip = address.s_addr;
    return true;
}

}  // namespace

SocketAddress::SocketAddress() = default;

// Dotted text sets ip and leaves host empty. Any other text is kept as a host name, with ip 0
// until resolveStep finishes.
SocketAddress::SocketAddress(const std::string& text, std::uint16_t p) : port(p) {
    if (!parseDotted(text, ip)) host = text;
}

SocketAddress::SocketAddress(std::uint32_t ipNetworkOrder, std::uint16_t p)
    : ip(ipNetworkOrder), port(p) {}

// A running lookup is not carried over, and resolving stays false, so the copy starts its own on
// its next resolveStep.
SocketAddress::SocketAddress(const SocketAddress& other)
    : ip(other.ip), port(other.port), host(other.host) {}

SocketAddress& SocketAddress::operator=(const SocketAddress& other) {
    if (this == &other) return *this;
    // The old lookup is handed to abandon before the fields change, since glibc may still be
    // writing into it.
    abandon(std::move(lookup));
    resolving = false;
    ip = other.ip;
    port = other.port;
    host = other.host;
    return *this;
}

SocketAddress::~SocketAddress() {
    abandon(std::move(lookup));
}

// Name, hints and request share one heap block that the pointers given to glibc point into. The
// name is copied, so changing host later does not touch the pending lookup.
bool SocketAddress::startLookup() {
    reapOrphans();
    lookup = std::make_unique<Lookup>();
    lookup->name = host;
    lookup->hints.ai_family = AF_INET;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* list[1] = {&lookup->request};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        lookup.reset();
        return false;
    }
    return true;
}

// Example: for a host name, the first call starts a lookup and returns false, and calls keep
// returning false while it is pending. Then one returns true with ip set, or 0 on failure. A
// dotted address is final at once.
bool SocketAddress::resolveStep() {
    if (host == LocalHostName) {
        localHostAddress(*this);
        return true;
    }
    if (resolving) {
        int status = gai_error(&lookup->request);
        if (status == EAI_INPROGRESS) return false;
        if (status == 0) {
            std::uint32_t found = firstIpv4(lookup->request.ar_result);
            // A successful answer without an IPv4 entry leaves ip as it was.
            if (found) ip = found;
        } else {
            ip = 0;
        }
        lookup.reset();
        resolving = false;
        return true;
    }
    if (!host.empty()) {
        if (!startLookup()) {
            ip = 0;
            return true;
        }
        resolving = true;
        return false;
    }
    return true;
}

sockaddr_in SocketAddress::toSockaddr() {
    // The local name is looked up again on each conversion, so it follows the machine's current
    // host name.
    if (host == LocalHostName) localHostAddress(*this);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = ip;
    return address;
}

std::string SocketAddress::toString() const {
    if (!host.empty()) return host;
    return ipToString(ip);
}

std::string ipToString(std::uint32_t ipNetworkOrder) {
    if (ipNetworkOrder == 0) return "";
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = ipNetworkOrder;
    if (!inet_ntop(AF_INET, &address, text, sizeof text)) return "";
    return text;
}

bool localHostAddress(SocketAddress& addr) {
    addr.ip = 0;
    char name[512] = {};
    // One byte is held back, so the zeroed buffer stays terminated even if gethostname truncates
    // the name.
    if (gethostname(name, sizeof name - 1) != 0) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0) return false;
    addr.ip = firstIpv4(result);
    freeaddrinfo(result);
    return addr.ip != 0;
}

std::vector<SocketAddress> listLocalAddresses() {
    std::vector<SocketAddress> list;
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (auto* entry = interfaces; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
            auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (address->sin_addr.s_addr == loopback) continue;
            list.emplace_back(address->sin_addr.s_addr, std::uint16_t{0});
        }
        freeifaddrs(interfaces);
    }
    // Loopback stands in only when no other IPv4 address was found or getifaddrs failed.
    if (list.empty()) list.emplace_back(loopback, std::uint16_t{0});
    return list;
}

}  // namespace Telvar::Util
