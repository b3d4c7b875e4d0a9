// The router's cache of database versions (dbversion.dat): for every database URI the version
// last distributed and the paths of the routes that have received it. Panel routes ask through
// the router whether a version is already everywhere (IsCurrent) before they send it again, and
// record it once sent (MarkCurrent). The routes counted are those a publication reaches (the
// owner's lister leaves out panel routes, which take no other panel's publication), so panels
// logging in and out leave every record current.
//
// Owned by the embedded server and used on its loop thread. Each record lists every receiving
// route able to communicate, so the file grows with panels × receivers (and a file read may list
// panels too, a million paths at a thousand panels): entries marked while the same routes were
// up share one set of paths, a save is asked of the owner, which takes it (TakeSave: one copy of
// the URI map, the sets shared) once the marks of a while have gathered, and the job taken prints
// the file piece by piece as it writes it, off the loop. A job still waiting always writes the
// newest copy taken. The saved state and its lock are
// shared with the job, which may outlive this object.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Telvar::Network {

class DatabaseVersions {
public:
    struct Entry {
        std::string version;
        std::set<std::string> cachedRoutes;
        bool operator==(const Entry&) const = default;
    };
    // Paths of the routes of the router's table that are able to communicate and take published
    // configurations.
    using RouteLister = std::function<std::vector<std::string>()>;

    DatabaseVersions() = default;
    DatabaseVersions(std::string path, RouteLister lister);
    DatabaseVersions(const DatabaseVersions&) = delete;
    DatabaseVersions& operator=(const DatabaseVersions&) = delete;

    void SetPath(std::string filePath);
    void SetRouteLister(RouteLister lister);
    // Asks the owner for a save after a mark: the owner calls TakeSave later, on this object's
    // thread, and runs the job it returns on any thread. Asked once until the save is taken.
    // Unset: MarkCurrent writes at once.
    using Saver = std::function<void()>;
    void SetSaver(Saver saver);
    // The save asked for: copies the record as it is now and returns the job that prints and
    // writes the newest copy taken. Empty when no save was asked for, or when a job handed out
    // before has not started yet (that one writes this copy).
    std::function<void()> TakeSave();

    // True when uri holds this version and every route able to communicate has received it.
    bool IsCurrent(const std::string& uri, const std::string& version) const;
    // Records that every route able to communicate now holds this version, and saves the file.
    void MarkCurrent(const std::string& uri, const std::string& version);

    // Reads the file as it streams, a piece at a time; a missing or damaged file leaves the map as
    // it was (empty at start). False when absent/invalid.
    bool Load();
    // Writes the file as a checked text file on the calling thread; false when the write failed.
    bool Save() const;
    // Empties the map without saving (the record is not written on shutdown).
    void Clear();

    std::string Print() const;
    // Replaces the map with the record in text; false (map unchanged) when it is not one.
    bool Parse(const std::string& text);
    // The same for a record handed over in pieces of any size: source calls feed with each piece
    // in turn and returns false when its input fails. At most one item's paths are held besides
    // the shared sets built so far.
    using Feed = std::function<bool(std::string_view piece)>;
    bool ReadRecord(const std::function<bool(const Feed& feed)>& source);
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
    using Emit = std::function<void(std::string_view piece)>;
    // Hands the text over in pieces of some tens of kilobytes.
    static void PrintRecord(const Record& record, const Emit& emit);
    // The state a queued save will write, shared with that save.
    struct Unsaved {
        std::mutex lock;
        std::optional<Record> record;  // newest state not yet taken by a save
        bool queued = false;           // a save is waiting that will take it
    };
    static void WriteNewest(const std::string& path, Unsaved& unsaved);

    std::string path;
    RouteLister routeLister;
    Saver saver;
    Record entries;
    Routes lastSnapshot;
    bool saveAsked = false;  // a mark waits for the owner to take the save
    std::shared_ptr<Unsaved> unsaved = std::make_shared<Unsaved>();
};

}  // namespace Telvar::Network
