// The panel's binary configuration database ("Telvar_cfg") as read-only lookup structures.
// ConfigDB owns one copy of the file bytes; every record, device, point and zone that the panel
// databases and the tree refer to is a view into that copy, so the ConfigDB must outlive every
// PanelConfigDB pointer and tree node taken from it. Built once by parse() and never changed;
// the owner (the panel route) guards it with its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panel/db/ByteView.h"

namespace Telvar::PanelDB {

struct NamedEntry {
    int index = 0;  // position in the table, 1-based
    std::string text;
    int kind = 0;  // 1 or 2
};

struct PanelInfo {
    bool zoneCapable = false;
    std::string panelName;
    std::string modelText;
    std::string ipAddress;
    std::uint16_t tcpPort = 0;
    int panelNumber = 0;
    std::string settingsText;
    std::vector<NamedEntry> namedEntries;
    bool panelOption = false;
};

struct GroupInfo {
    std::string name;
    std::map<int, std::uint32_t> panelNumbers;  // panel number -> number recorded in the group
};

// A point entry of a device record.
struct ConfigPoint {
    ByteView data;
    int entry = 0;  // position of the entry in its device record
};

struct ConfigTreeElem {
    enum Kind { Group = 1, Panel = 2, Device = 3, Point = 4, Zone = 5 };

    int kind = 0;
    ByteView data;  // Device, Zone: the record or entry in the file
    std::unique_ptr<GroupInfo> group;
    std::unique_ptr<PanelInfo> panel;
    int index = 0;    // Zone: zone number (1-based)
    int subType = 0;  // Zone: zone type, type 11 resolved
    // Device: the size of its point entries, 0 for a device without them. A device's Point
    // children (one per entry, in entry order) are read from its record when asked for rather
    // than held as nodes: they are most of a panel's tree, and a link holds every panel's.
    std::size_t pointEntrySize = 0;
    std::vector<std::shared_ptr<ConfigTreeElem>> children;

    std::size_t pointCount() const;
    ConfigPoint point(std::size_t i) const;
};

// Record type numbers the databases collect.
namespace RecordType {
inline constexpr int Model = 10;
inline constexpr int Network = 100;
inline constexpr int Identity = 104;
inline constexpr int NamedEntries = 105;
inline constexpr int Zones = 106;
inline constexpr int TextLines = 107;
inline constexpr int ZoneMap = 108;
inline constexpr int Keyed = 113;
inline constexpr int NetworkHeader = 223;
}  // namespace RecordType

// What one file may hold before it is refused as a whole. Real panels' files are tens to a few
// hundred KiB; the limits leave room for a large network while keeping the memory of a hostile
// file to some tens of MiB.
struct ConfigLimits {
    static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
    static constexpr std::size_t kMaxRecords = 65'536;
    static constexpr std::size_t kMaxDevices = 4'096;
    static constexpr std::size_t kMaxPoints = 65'536;
};

// Counts what a file has made so far, across all of its panel databases; the first limit
// passed names itself in `refusal`.
struct ParseBudget {
    std::size_t records = 0;
    std::size_t devices = 0;
    std::size_t points = 0;
    std::string refusal;
    // False (and the refusal noted) when one more of `what` would pass `limit`.
    bool take(std::size_t& count, std::size_t limit, const char* what);
};

inline constexpr std::size_t kDeviceHeadSize = 31;
inline constexpr std::size_t kZoneEntrySize = 43;
inline constexpr std::size_t kKeyedEntrySize = 33;
inline constexpr std::size_t kPointEntrySize = 30;         // zone-capable panels
inline constexpr std::size_t kClassicPointEntrySize = 27;  // older panels
inline constexpr int kFirstSubPointEntry = 127;

// Device record lists that carry point entries, in the order the tree and the zone resolution
// walk them; list 202 also holds the records of type 215.
inline constexpr int kPointDeviceLists[] = {201, 205, 206, 208, 209, 210, 214, 202, 218, 219};
inline constexpr int kPlainDeviceLists[] = {204, 203, 200, 207, 212, 213, 211, 216, 217, 228, 231};

// Record types of which a panel database keeps the last one.
inline constexpr int kSingleTypes[] = {10,  100, 102, 104, 105, 106, 107,
                                       108, 109, 110, 112, 113, 223};
inline constexpr std::size_t kSingleTypeCount = std::size(kSingleTypes);

// Point entries of a device record: entry i starts at 31 + i * entrySize.
std::size_t PointEntryCount(ByteView device, std::size_t entrySize);
ByteView PointEntry(ByteView device, std::size_t i, std::size_t entrySize);

// One panel's database inside the file.
class PanelConfigDB {
public:
    // bytes: the database (32-bit length and records); owned, when given, for single-panel files.
    // budget: shared by the databases of one file; none: unlimited.
    explicit PanelConfigDB(ByteView bytes, ParseBudget* budget = nullptr);

    // Reads the record stream; what was read stays in use when it ends early.
    void readRecords();
    // Builds the panel's tree from the records read.
    void buildTree();

    ByteView single(int type) const;  // empty when absent
    const std::vector<ByteView>& list(int type) const;
    bool hasRecord(int type) const { return !single(type).empty(); }
    int panelNumber() const;
    bool zoneCapable() const;
    std::size_t pointEntrySize() const {
        return zoneCapable() ? kPointEntrySize : kClassicPointEntrySize;
    }

    const std::shared_ptr<ConfigTreeElem>& root() const { return treeRoot; }
    const PanelInfo& info() const { return *treeRoot->panel; }

    // Lookups return an empty view when nothing matches.
    ByteView findDevice(int type, int number) const;
    ByteView findPoint(int type, int number, int point, int subNumber) const;
    ByteView zoneEntry(int zone) const;
    ByteView keyedEntry(int key) const;

private:
    void collect(int type, ByteView record);
    void appendZones(ConfigTreeElem& root) const;
    void appendDevices(ConfigTreeElem& root);
    int resolvedZoneType(int zone, const std::vector<int>& decidingType) const;
    std::vector<int> zoneMapTypes() const;
    void fillInfo(PanelInfo& info) const;

    // Where a device of a type and number byte first and last occurs among the root's children.
    struct DeviceSlots {
        std::size_t firstOrder = 0, lastOrder = 0;
        ByteView first, last;
    };
    // A device's point entries read as 30-byte entries, each as (kind << 16 | point << 8 | sub)
    // << 12 | entry, sorted (so in entry order within a key): kind 0 lists the entries whose
    // sub-number byte is 0, kind 1 the entries from the first sub-point entry on. A record of
    // at most 65,535 bytes has fewer than 4,096 entries.
    using PointIndex = std::vector<std::uint32_t>;
    void indexDevice(ByteView record, std::size_t order);
    std::optional<DeviceSlots> deviceSlots(int type, int number) const;

    ByteView bytes;
    ParseBudget* budget = nullptr;
    std::size_t position = 4;
    std::array<ByteView, kSingleTypeCount> singles;  // by position in the single types
    std::map<int, std::vector<ByteView>> lists;
    std::shared_ptr<ConfigTreeElem> treeRoot;
    std::map<std::pair<int, int>, DeviceSlots> deviceIndex;
    std::map<const std::uint8_t*, PointIndex> pointIndex;  // by the device record's first byte
};

class ConfigDB {
public:
    ConfigDB(const std::uint8_t* data, std::size_t length);
    // Takes the file over without copying it.
    explicit ConfigDB(std::vector<std::uint8_t>&& file);
    ConfigDB(const ConfigDB&) = delete;
    ConfigDB& operator=(const ConfigDB&) = delete;

    // False when the file passes one of ConfigLimits: nothing of it is then kept, and refusal()
    // says which limit.
    bool parse();
    const std::string& refusal() const { return budget.refusal; }

    const std::shared_ptr<ConfigTreeElem>& root() const { return treeRoot; }
    const PanelConfigDB* panel(int number) const;
    const PanelConfigDB* firstPanel() const;
    const std::map<int, std::unique_ptr<PanelConfigDB>>& panels() const { return panelDbs; }
    bool isNetworkFile() const { return network; }
    // The owned copy of the file: every view handed out lies inside it.
    ByteView fileBytes() const { return bytes; }

private:
    void parseNetwork();
    void buildNetworkTree();

    std::vector<std::uint8_t> bytes;
    ParseBudget budget;
    bool network = false;
    std::map<int, std::unique_ptr<PanelConfigDB>> panelDbs;
    std::shared_ptr<ConfigTreeElem> treeRoot;
};

}  // namespace Telvar::PanelDB
