// What the router needs from the server object that owns it. Declared here and implemented by
// the embedded server (and by small servers in tools and tests), so the routing core does not
// depend on the layer above it.
//
// Called on the router's loop thread only (frames, inbound handshakes, the routes' periodic
// work).
#pragma once

#include <cstdint>
#include <string>

#include "net/SocketAddress.h"

namespace Telvar::Util {
class CertificateStore;
class PeerKeyStore;
}  // namespace Telvar::Util

namespace Telvar::Network {

class Route;

class RouterServer {
public:
    virtual ~RouterServer() = default;

    // The 32-byte shared access digest sent in every handshake.
    virtual void CopyAccessDigest(std::uint8_t* out) = 0;
    // True when `digest` (32 bytes) equals the access digest byte for byte; never while the
    // digest is unknown (all zeros).
    virtual bool AccessDigestEquals(const std::uint8_t* digest) = 0;

    // The own TLS identity and the peer-key record used on every server link.
    virtual Util::CertificateStore* Certificates() = 0;
    virtual Util::PeerKeyStore* PeerKeys() = 0;

    // A route whose type became known in a handshake: the server records it. A new route
    // (`isNew`, still the caller's) is added to the router by the caller when this returns true;
    // false refuses it and the caller drops it. For a route already in the table only the record
    // is updated.
    virtual bool RegisterRoute(Route* route, bool isNew) = 0;
    // Gives the routing entry with this address the path an outbound link learnt.
    virtual void NameRoutingEntry(const Util::SocketAddress& address, const std::string& path) = 0;
    // The address of the first routing entry that has no path yet; false when there is none.
    virtual bool FirstUnnamedRoutingAddress(Util::SocketAddress& address) = 0;
};

// The database version cache panel routes consult through the router. Called on the router's
// loop thread only, like the server object.
class VersionCache {
public:
    virtual ~VersionCache() = default;
    // True when `value` is the version already current for `key` everywhere it must be: a
    // question about a given value, not a lookup of the stored one.
    virtual bool findCachedVersion(const std::string& key, const std::string& value) = 0;
    // Records `value` as current for `key`.
    virtual void storeCachedVersion(const std::string& key, const std::string& value) = 0;
};

}  // namespace Telvar::Network
