// The router's cache of database versions (dbversion.dat): for every database URI the version
// last distributed and the paths of the routes that have received it. Panel routes ask through
// the router whether a version is already everywhere (IsCurrent) before they send it again, and
// record it once sent (MarkCurrent).
//
// Owned by the embedded server; used on the router thread (through the router's version-cache
// interface) and loaded on the main-loop thread at construction. The map has its own lock. The
// list of routes able to communicate comes from a callback that takes the router's dispatchLock
// itself; it is always called before this object's lock is taken, so the two locks never nest
// the wrong way round.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Telvar::Network {

class DatabaseVersions {
public:
    struct Entry {
        std::string version;
        std::set<std::string> cachedRoutes;
    };
    // Paths of the routes of the router's table that are able to communicate.
    using RouteLister = std::function<std::vector<std::string>()>;

    DatabaseVersions() = default;
    DatabaseVersions(std::string path, RouteLister lister);

    void SetPath(std::string filePath);
    void SetRouteLister(RouteLister lister);
    // Where MarkCurrent's writes of the file go (the loop's worker, so the fsync never holds the
    // loop up); each call gets the path and the whole text, in order. Unset: written at once.
    using Writer = std::function<void(const std::string& path, std::string text)>;
    void SetWriter(Writer writer);

    // True when uri holds this version and every route able to communicate has received it.
    bool IsCurrent(const std::string& uri, const std::string& version) const;
    // Records that every route able to communicate now holds this version, and saves the file.
    void MarkCurrent(const std::string& uri, const std::string& version);

    // Reads the file; a missing or damaged file leaves the map empty. False when absent/invalid.
    bool Load();
    // Writes the file as a checked text file; false when the write failed.
    bool Save() const;
    // Empties the map without saving (the record is not written on shutdown).
    void Clear();

    std::string Print() const;
    bool Parse(const std::string& text);
    std::map<std::string, Entry> Entries() const;

private:
    std::vector<std::string> CommunicatingRoutes() const;
    static bool IsCurrentLocked(const std::map<std::string, Entry>& map, const std::string& uri,
                                const std::string& version, const std::vector<std::string>& routes);
    std::string PrintLocked() const;

    std::string path;
    Writer writer;
    RouteLister routeLister;
    mutable std::mutex lock;
    std::map<std::string, Entry> entries;  // guarded by lock
};

}  // namespace Telvar::Network
