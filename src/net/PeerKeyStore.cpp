/*
 * Keeps two sets of peer keys under one lock: known, loaded from and saved to the ".sky" file, and
 * seen, gathered by noteKey as peers present keys. adoptSeenKeys makes seen the new known set, and
 * newKey flags any noted key missing from known until it is cleared. The file is an 8-byte
 * little-endian count followed by the keys back to back.
 */
#include "net/PeerKeyStore.h"

#include <fstream>

#include "net/KeyFiles.h"
#include "platform/AtomicFile.h"

namespace Telvar::Util {

PeerKeyStore::PeerKeyStore(const std::string& basePath)
    : file(ReplaceExtension(basePath, ".sky")) {}

void PeerKeyStore::load() {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::uint8_t countBytes[8];
    if (!in.read(reinterpret_cast<char*>(countBytes), sizeof countBytes)) return;
    std::uint64_t count = 0;
    // Little-endian: the first byte is the lowest.
    for (int i = 7; i >= 0; --i) count = (count << 8) | countBytes[i];
    // A count above MaxKeys discards the whole file and leaves known as it was.
    if (count > MaxKeys) return;
    std::set<Key> loaded;
    for (std::uint64_t i = 0; i < count; ++i) {
        Key key;
        // A cut-short file keeps the keys read so far; duplicates collapse in the set.
        if (!in.read(reinterpret_cast<char*>(key.data()), key.size())) break;
        loaded.insert(key);
    }
    // The file is read without the lock, which is held only to swap the set in.
    std::lock_guard guard(lock);
    known = std::move(loaded);
}

bool PeerKeyStore::save() {
    std::lock_guard guard(lock);
    std::uint64_t count = known.size();
    std::string content(8, '\0');
    for (int i = 0; i < 8; ++i, count >>= 8) content[i] = static_cast<char>(count);
    for (const auto& key : known)
        content.append(reinterpret_cast<const char*>(key.data()), key.size());
    return Platform::WriteFileAtomically(file, content, 0600);
}

void PeerKeyStore::noteKey(const Key& key) {
    std::lock_guard guard(lock);
    // Peers that keep presenting new keys must not grow the set without end; past the bound a
    // new key is still flagged for the operator, only not remembered.
    if (seen.size() < MaxKeys || seen.count(key)) seen.insert(key);
    if (!known.count(key)) newKey = true;
}

void PeerKeyStore::adoptSeenKeys() {
    std::lock_guard guard(lock);
    // Replaces rather than merges; it neither saves the file nor clears newKey.
    known = seen;
}

bool PeerKeyStore::newKeySeen() {
    std::lock_guard guard(lock);
    return newKey;
}

void PeerKeyStore::clearNewKeySeen() {
    std::lock_guard guard(lock);
    newKey = false;
}

std::set<PeerKeyStore::Key> PeerKeyStore::seenKeys() {
    std::lock_guard guard(lock);
    return seen;
}

std::set<PeerKeyStore::Key> PeerKeyStore::knownKeys() {
    std::lock_guard guard(lock);
    return known;
}

}  // namespace Telvar::Util
