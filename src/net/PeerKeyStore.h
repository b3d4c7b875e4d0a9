// The RSA keys of peer servers: the keys seen since start (filled by completed TLS handshakes on
// any thread, at most MaxKeys of them, so that adopting them always gives a loadable file) and
// the keys the operator accepted, kept in the ".sky" file beside the base path. A key is the
// peer's modulus as 256 big-endian bytes. All operations take the store's own lock.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace Telvar::Util {

class PeerKeyStore {
public:
    using Key = std::array<std::uint8_t, 256>;
    static constexpr std::uint64_t MaxKeys = 256;

    explicit PeerKeyStore(const std::string& basePath);

    void load();
    // Replaces the file in one step; false when it could not be written.
    bool save();
    void noteKey(const Key& key);
    void adoptSeenKeys();
    bool newKeySeen();
    void clearNewKeySeen();
    std::set<Key> seenKeys();
    std::set<Key> knownKeys();
    const std::string& path() const { return file; }

private:
    std::mutex lock;
    bool newKey = false;  // guarded by lock
    std::set<Key> seen;   // guarded by lock
    std::set<Key> known;  // guarded by lock
    std::string file;
};

}  // namespace Telvar::Util
