// The router's cache of database versions (dbversion.dat): for every database URI the version
// last distributed and the paths of the routes that have received it. Panel routes ask through
// the router whether a version is already everywhere (IsCurrent) before they send it again, and
// record it once sent (MarkCurrent).
//
// Owned by the embedded server and used on its loop thread. Each record lists every route able
// to communicate, so the file grows with panels × panels: entries marked while the same routes
// were up share one set of paths, and once StartWriter has run, saves happen on a writer thread
// of the record's own, which always writes the newest state and at most once a second, so a
// first start with many panels neither waits for the disk nor prints the file once per panel.
// The lock guards the hand-over to that thread only.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
    // Finishes a save still in hand, then stops the writer.
    ~DatabaseVersions();
    DatabaseVersions(const DatabaseVersions&) = delete;
    DatabaseVersions& operator=(const DatabaseVersions&) = delete;

    void SetPath(std::string filePath);
    void SetRouteLister(RouteLister lister);
    // From now on MarkCurrent hands its save to the writer thread instead of writing at once.
    void StartWriter();
    // Waits until every save handed to the writer is on disk (tests, shutdown).
    void Flush();

    // True when uri holds this version and every route able to communicate has received it.
    bool IsCurrent(const std::string& uri, const std::string& version) const;
    // Records that every route able to communicate now holds this version, and saves the file.
    void MarkCurrent(const std::string& uri, const std::string& version);

    // Reads the file; a missing or damaged file leaves the map empty. False when absent/invalid.
    bool Load();
    // Writes the file as a checked text file on the calling thread; false when the write failed.
    bool Save() const;
    // Empties the map without saving (the record is not written on shutdown).
    void Clear();

    std::string Print() const;
    bool Parse(const std::string& text);
    std::map<std::string, Entry> Entries() const;

private:
    using Routes = std::shared_ptr<const std::set<std::string>>;
    struct Held {
        std::string version;
        Routes cachedRoutes;
    };
    using Record = std::map<std::string, Held>;

    std::vector<std::string> CommunicatingRoutes() const;
    // The set of these paths, shared with the last entry marked while the same routes were up.
    Routes Snapshot(const std::vector<std::string>& routes);
    static bool IsCurrentIn(const Record& map, const std::string& uri, const std::string& version,
                            const std::vector<std::string>& routes);
    static std::string PrintRecord(const Record& record);
    void WriterLoop();

    std::string path;
    RouteLister routeLister;
    Record entries;
    Routes lastSnapshot;

    std::mutex lock;  // guards the writer's hand-over below
    std::condition_variable wake;
    std::optional<Record> unsaved;  // the newest state not yet handed to the disk
    bool writing = false;
    bool stopping = false;
    std::thread writer;
};

}  // namespace Telvar::Network
