/*
 * Implements the router-server callbacks for telvar-peer, together with its printing route. The
 * constructor hashes the password once into digest, opens the certificate store and the peer-key
 * store on the same settings.dat in the data folder, and loads the peer keys at once. Outbound
 * addresses are added by addOutbound, given a path by NameRoutingEntry and found again, while
 * still unnamed, by FirstUnnamedRoutingAddress; all three share outboundLock. RegisterRoute adds
 * routes only after setRouter has been called. PrintingRoute::send turns each frame it receives
 * into JSON lines through PrintLine.
 */
#include "PeerServer.h"

#include <algorithm>
#include <cstdio>

#include "net/CertificateStore.h"
#include "net/PeerKeyStore.h"
#include "protocol/MessageJson.h"
#include "routing/Addressing.h"
#include "routing/Messages.h"
#include "util/Sha256.h"

namespace TelvarPeer {

namespace {
// Shared by every PrintLine call so that lines from several threads never interleave.
std::mutex printLock;
}

void PrintLine(const std::string& line) {
    std::lock_guard guard(printLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

PeerServer::PeerServer(const std::string& password, const std::string& dataFolder)
    : digest(Telvar::Util::Sha256Digest(password.data(), password.size())),
      certificates(std::make_unique<Telvar::Util::CertificateStore>("serverlocal",
                                                                    dataFolder + "/settings.dat")),
      peerKeys(std::make_unique<Telvar::Util::PeerKeyStore>(dataFolder + "/settings.dat")) {
    peerKeys->load();
}

PeerServer::~PeerServer() = default;

bool PeerServer::ensureIdentity() {
    return certificates->ensure();
}

// Copies all 32 digest bytes; out must have room for them.
void PeerServer::CopyAccessDigest(std::uint8_t* out) {
    std::copy(digest.begin(), digest.end(), out);
}

bool PeerServer::AccessDigestEquals(const std::uint8_t* other) {
    // Every byte is compared, so the time taken does not tell how much of a guess was right.
    std::uint8_t difference = 0;
    // other must point at 32 readable bytes.
    for (std::size_t i = 0; i < digest.size(); ++i) difference |= digest[i] ^ other[i];
    return difference == 0;
}

Telvar::Util::CertificateStore* PeerServer::Certificates() {
    return certificates.get();
}

Telvar::Util::PeerKeyStore* PeerServer::PeerKeys() {
    return peerKeys.get();
}

bool PeerServer::RegisterRoute(Telvar::Network::Route* route, bool add) {
    // A removal request, or any call made before setRouter, changes nothing, and true is returned
    // in every case.
    if (add && router) router->addRoute(route);
    return true;
}

void PeerServer::addOutbound(const Telvar::Util::SocketAddress& address) {
    std::lock_guard guard(outboundLock);
    outbound.push_back({address, ""});
}

void PeerServer::NameRoutingEntry(const Telvar::Util::SocketAddress& address,
                                  const std::string& path) {
    std::lock_guard guard(outboundLock);
    for (Outbound& entry : outbound) {
        // Entries are matched on ip and port; only the first match is named, and an unknown
        // address is ignored.
        if (entry.address.port == address.port && entry.address.ip == address.ip) {
            entry.path = path;
            return;
        }
    }
}

bool PeerServer::FirstUnnamedRoutingAddress(Telvar::Util::SocketAddress& address) {
    std::lock_guard guard(outboundLock);
    // Searches in the order in which addOutbound added the entries.
    for (const Outbound& entry : outbound) {
        if (entry.path.empty()) {
            address = entry.address;
            return true;
        }
    }
    return false;
}

PrintingRoute::PrintingRoute(Telvar::Network::Router& router, bool listening)
    : Route(0x1000008, "", router, "", false), listening(listening) {}

void PrintingRoute::send(pcg::Buffer& frame) {
    using namespace Telvar::Network;
    RoutingAddress address;
    ReadRouting(frame, address);
    // The route a frame came from: the component after this server's own name in its source.
    const std::string own = router.getName();
    std::string rest = address.source;
    // With own name "srv" and source "srv/a/b", rest becomes "/a/b" before its first component is
    // taken; a source that does not start with the own name is used whole.
    if (!own.empty() && rest.compare(0, own.size(), own) == 0) rest.erase(0, own.size());
    const std::string from = FirstComponent(rest);

    std::string json;
    std::string error;
    const std::vector<std::uint8_t> bytes = frame.bytes();
    if (!pcg::frameToJson(pcg::ProtocolKind::Server, bytes, json, error)) {
        json = "null";
    }
    PrintLine("{\"event\": \"frame\", \"route\": " + JsonText(from) + ", \"frame\": " + json + "}");
    std::uint16_t state = 0;
    if (DecodeFirstU16(frame, MessageType::RoutingState, state) && (state == 5 || state == 6) &&
        address.destination == "/*" && !from.empty()) {
        PrintLine("{\"event\": \"link\", \"route\": " + JsonText(from) + ", \"state\": \"" +
                  (state == 6 ? "up" : "down") + "\"}");
    }
}

}  // namespace TelvarPeer
