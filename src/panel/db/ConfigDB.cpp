/*
 * Reads a panel configuration file into per-panel record tables, device and point indexes, and a
 * tree of groups, panels, zones and devices. ConfigDB::parse decides whether the file is a network
 * file, then either cuts it into PanelConfigDB databases with parseNetwork or treats the whole
 * file as one database. Each PanelConfigDB needs readRecords before buildTree: buildTree reads the
 * singles and lists that readRecords fills, and it fills deviceIndex and pointIndex on the way, so
 * findDevice and findPoint only answer after it. One ParseBudget counts records, devices and
 * points across all databases of a file, and any refusal makes parse keep nothing.
 */
#include "panel/db/ConfigDB.h"

#include <algorithm>
#include <array>

#include "panel/db/ProductCatalog.h"

namespace Telvar::PanelDB {

namespace {

// Record types kept in lists rather than as single records; collect files type 215 under 202.
constexpr std::array<int, 25> kListTypes{200, 203, 204, 207, 211, 212, 213, 216, 217,
                                         228, 231, 201, 205, 206, 208, 209, 210, 214,
                                         218, 219, 202, 215, 220, 221, 222};

// Position of a single type in kSingleTypes; kSingleTypeCount when it is none.
std::size_t SingleSlot(int type) {
    // std::find returns the end when the type is absent, so the distance is then kSingleTypeCount.
    return static_cast<std::size_t>(
        std::find(std::begin(kSingleTypes), std::end(kSingleTypes), type) -
        std::begin(kSingleTypes));
}
bool IsSingleType(int type) {
    return SingleSlot(type) < kSingleTypeCount;
}
bool IsListType(int type) {
    return std::find(kListTypes.begin(), kListTypes.end(), type) != kListTypes.end();
}

// Network header tables, at fixed offsets from the start of the file.
constexpr std::size_t kPanelTableOffset = 138;
// The panel table ends where the group table starts: 138 + 250 * 58 = 14,638.
constexpr std::size_t kPanelEntrySize = 58;
constexpr std::size_t kGroupTableOffset = 14'638;
constexpr std::size_t kGroupEntrySize = 21;
constexpr int kTableEntries = 250;

// Zone type whose real kind follows from the points mapped to the zone.
constexpr int kMappedZoneType = 11;

std::string DottedAddress(std::uint32_t address) {
    if (address == 0) return {};
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Entries after a header of `first` bytes; a partial last entry is not counted, e.g. 92 bytes,
// header 6, entries of 43 give 86 / 43 = 2.
std::size_t EntryCount(ByteView table, std::size_t first, std::size_t entrySize) {
    return table.size() > first ? (table.size() - first) / entrySize : 0;
}

// A point index item: the key above the entry's position (fewer than 4,096 entries fit in a
// record of at most 65,535 bytes).
constexpr std::uint32_t kEntryBits = 12;
constexpr std::uint32_t kEntryMask = (1u << kEntryBits) - 1;
// (65,535 - 31) / 30 = 2,183 entries, well below the 4,095 the low bits can hold.
static_assert((65'535 - kDeviceHeadSize) / kPointEntrySize <= kEntryMask);
// Point, sub and kind use at most 17 bits, so the shifted key still fits in 32 bits.
constexpr std::uint32_t PointKey(std::uint32_t key) {
    return key << kEntryBits;
}

// Point types 53 to 55 give 1001 to 1003; every other type, and 0 for an undecided zone, gives
// 1000.
int MappedZoneKind(int pointType) {
    switch (pointType) {
        case 53:
            return 1001;
        case 54:
            return 1002;
        case 55:
            return 1003;
        default:
            return 1000;
    }
}

}  // namespace

std::size_t PointEntryCount(ByteView device, std::size_t entrySize) {
    return EntryCount(device, kDeviceHeadSize, entrySize);
}

// Entry i starts at 31 + i * entrySize; SubView clips it, so an index past the record gives an
// empty view.
ByteView PointEntry(ByteView device, std::size_t i, std::size_t entrySize) {
    return SubView(device, kDeviceHeadSize + i * entrySize, entrySize);
}

// A device from the plain lists keeps pointEntrySize 0 and so has no point children.
std::size_t ConfigTreeElem::pointCount() const {
    return pointEntrySize == 0 ? 0 : PointEntryCount(data, pointEntrySize);
}

ConfigPoint ConfigTreeElem::point(std::size_t i) const {
    if (pointEntrySize == 0) return {};
    return {PointEntry(data, i, pointEntrySize), static_cast<int>(i)};
}

// Fails once count has reached limit, so at most limit items are taken; only the first refusal is
// recorded, later ones leave it as it is.
bool ParseBudget::take(std::size_t& count, std::size_t limit, const char* what) {
    if (count >= limit) {
        if (refusal.empty()) refusal = "more than " + std::to_string(limit) + " " + what;
        return false;
    }
    ++count;
    return true;
}

// Keeps a view only; the bytes belong to the ConfigDB.
PanelConfigDB::PanelConfigDB(ByteView bytes, ParseBudget* budget) : bytes(bytes), budget(budget) {}

void PanelConfigDB::readRecords() {
    const std::size_t end = bytes.size();
    // Starts after the database's 32-bit length; every record is a 16-bit type and a 16-bit length
    // that counts these 4 header bytes.
    for (position = 4; position < end && end - position >= 4;) {
        const int type = ReadU16(bytes, position);
        const std::size_t length = ReadU16(bytes, position + 2);
        // A length shorter than the header cannot be stepped over; a record may overhang the
        // database end by at most 4 bytes, and the overhang is never read.
        if (length < 4 || position + length > end + 4) break;
        // Records of other types are stepped over and not counted against the budget.
        if (IsSingleType(type) || IsListType(type)) {
            if (budget && !budget->take(budget->records, ConfigLimits::kMaxRecords, "records")) {
                return;
            }
            // SubView clips an overhanging record to the database, so its overhang is never read.
            collect(type, SubView(bytes, position, length));
        }
        position += length;
    }
}

// A later single record of a type replaces the earlier one, so the last is kept; lists keep every
// record in file order.
void PanelConfigDB::collect(int type, ByteView record) {
    if (const std::size_t slot = SingleSlot(type); slot < kSingleTypeCount) {
        singles[slot] = record;
    } else {
        lists[type == 215 ? 202 : type].push_back(record);
    }
}

ByteView PanelConfigDB::single(int type) const {
    const std::size_t slot = SingleSlot(type);
    return slot < kSingleTypeCount ? singles[slot] : ByteView{};
}

const std::vector<ByteView>& PanelConfigDB::list(int type) const {
    // A static empty list, so the returned reference stays valid for a type never seen.
    static const std::vector<ByteView> none;
    auto found = lists.find(type == 215 ? 202 : type);
    return found == lists.end() ? none : found->second;
}

// Byte 437 of the identity record; 0 when the record is absent or shorter.
int PanelConfigDB::panelNumber() const {
    return ReadU8(single(RecordType::Identity), 437);
}

bool PanelConfigDB::zoneCapable() const {
    ByteView model = single(RecordType::Model);
    return IsZoneCapableModel(ReadText(model, 6, model.size()));
}

// Zones are added before devices, so the order numbers that indexDevice stores count the zone
// nodes as well.
void PanelConfigDB::buildTree() {
    treeRoot = std::make_shared<ConfigTreeElem>();
    treeRoot->kind = ConfigTreeElem::Panel;
    treeRoot->panel = std::make_unique<PanelInfo>();
    if (zoneCapable() && hasRecord(RecordType::Zones)) appendZones(*treeRoot);
    appendDevices(*treeRoot);
    fillInfo(*treeRoot->panel);
}

void PanelConfigDB::appendZones(ConfigTreeElem& root) const {
    ByteView table = single(RecordType::Zones);
    const std::vector<int> mappedKinds = zoneMapTypes();
    // The zone table has a 6-byte header; zone z is entry z - 1, so zone numbers start at 1, as in
    // zoneEntry.
    const std::size_t count = EntryCount(table, 6, kZoneEntrySize);
    for (std::size_t z = 1; z <= count; ++z) {
        auto zone = std::make_shared<ConfigTreeElem>();
        zone->kind = ConfigTreeElem::Zone;
        zone->data = SubView(table, 6 + (z - 1) * kZoneEntrySize, kZoneEntrySize);
        zone->index = static_cast<int>(z);
        zone->subType = ReadU8(zone->data, 21);
        if (zone->subType == kMappedZoneType) {
            // mappedKinds is indexed by zone number and has one slot more than the table has
            // zones.
            zone->subType = z < mappedKinds.size() ? mappedKinds[z] : MappedZoneKind(0);
        }
        root.children.push_back(std::move(zone));
    }
}

// For each zone number, the kind decided by the first mapped point of a mapped zone: walking
// record 108's table in order, the first position covered by a point of type 52 to 55 (devices
// and entries in tree order) decides. Positions are painted once each (the next unpainted
// position is found with path compression), so a hostile file cannot make this quadratic.
std::vector<int> PanelConfigDB::zoneMapTypes() const {
    ByteView map = single(RecordType::ZoneMap);
    // The zone map holds one 16-bit zone number per position after a 6-byte header.
    const std::size_t n = EntryCount(map, 6, 2);
    std::vector<int> pointType(n, 0);
    // next[i] == i marks position i unpainted; painting sets next[i] = i + 1, and slot n stops
    // every search at the end.
    std::vector<std::size_t> next(n + 1);
    for (std::size_t i = 0; i <= n; ++i) next[i] = i;
    auto find = [&next](std::size_t i) {
        while (next[i] != i) {
            next[i] = next[next[i]];
            i = next[i];
        }
        return i;
    };
    const std::size_t entrySize = pointEntrySize();
    for (int listType : kPointDeviceLists) {
        for (ByteView device : list(listType)) {
            for (std::size_t e = 0, count = PointEntryCount(device, entrySize); e < count; ++e) {
                ByteView entry = PointEntry(device, e, entrySize);
                const int type = ReadU8(entry, 24);
                if (type < 52 || type > 55) continue;
                // Entry bytes 28 and 26 give the first covered position and the count; both ends
                // are clipped to the map.
                const std::size_t start = std::min<std::size_t>(ReadU16(entry, 28), n);
                const std::size_t stop = std::min<std::size_t>(start + ReadU16(entry, 26), n);
                // A point covering 2 to 4 paints 2, 3 and 4; a later point covering 3 to 6 then
                // jumps to 5 and paints only 5 and 6, so the earlier point keeps its positions.
                for (std::size_t i = find(start); i < stop; i = find(i + 1)) {
                    pointType[i] = type;
                    next[i] = i + 1;
                }
            }
        }
    }
    const std::size_t zones = EntryCount(single(RecordType::Zones), 6, kZoneEntrySize);
    std::vector<int> kinds(zones + 1, MappedZoneKind(0));
    std::vector<bool> decided(zones + 1, false);
    // Walking positions in order, the first painted position of each zone decides it; a type 52
    // point decides a zone too, giving 1000, and zone numbers 0 or past the table are skipped.
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t zone = ReadU16(map, 6 + 2 * i);
        if (zone == 0 || zone > zones || decided[zone] || pointType[i] == 0) continue;
        kinds[zone] = MappedZoneKind(pointType[i]);
        decided[zone] = true;
    }
    return kinds;
}

// Devices with point entries are added first, then the plain ones, each list in file order.
void PanelConfigDB::appendDevices(ConfigTreeElem& root) {
    const std::size_t entrySize = pointEntrySize();
    auto addDevice = [this, &root](ByteView record) -> std::shared_ptr<ConfigTreeElem> {
        if (budget && !budget->take(budget->devices, ConfigLimits::kMaxDevices, "devices")) {
            return nullptr;
        }
        auto device = std::make_shared<ConfigTreeElem>();
        device->kind = ConfigTreeElem::Device;
        device->data = record;
        indexDevice(record, root.children.size());
        root.children.push_back(device);
        return device;
    };
    for (int listType : kPointDeviceLists) {
        for (ByteView record : list(listType)) {
            auto device = addDevice(record);
            if (!device) return;
            const std::size_t count = PointEntryCount(record, entrySize);
            // Checked before the points are counted: the device is already in the tree, and
            // setting points to the limit makes take fail and record "more than 65536 points".
            if (budget && budget->points + count > ConfigLimits::kMaxPoints) {
                budget->points = ConfigLimits::kMaxPoints;
                budget->take(budget->points, ConfigLimits::kMaxPoints, "points");
                return;
            }
            if (budget) budget->points += count;
            device->pointEntrySize = entrySize;
        }
    }
    for (int listType : kPlainDeviceLists) {
        for (ByteView record : list(listType)) {
            if (!addDevice(record)) return;
        }
    }
}

// Keyed by the type byte 27 and the number byte 28; the first and last record with that key are
// kept with their positions among the root's children.
void PanelConfigDB::indexDevice(ByteView record, std::size_t order) {
    DeviceSlots& slots = deviceIndex[{ReadU8(record, 27), ReadU8(record, 28)}];
    if (slots.first.empty()) {
        slots.firstOrder = order;
        slots.first = record;
    }
    slots.lastOrder = order;
    slots.last = record;
    const std::size_t count = PointEntryCount(record, kPointEntrySize);
    // pointIndex is keyed by the record's first byte, so a record already indexed is not indexed
    // again.
    if (count == 0 || pointIndex.count(record.data())) return;
    PointIndex& points = pointIndex[record.data()];
    for (std::size_t e = 0; e < count; ++e) {
        ByteView entry = PointEntry(record, e, kPointEntrySize);
        const std::uint32_t point = ReadU8(entry, 21);
        const std::uint32_t sub = ReadU8(entry, 22);
        // An entry with sub byte 0 gets a kind-0 key; entries from 127 on also get a kind-1 key,
        // so entry 130 with point 5 and sub 2 gets (1 << 16 | 5 << 8 | 2) << 12 | 130. Entries
        // before 127 with a nonzero sub byte get no key.
        if (sub == 0) points.push_back(PointKey(point << 8) | std::uint32_t(e));
        if (e >= kFirstSubPointEntry) {
            points.push_back(PointKey(1u << 16 | point << 8 | sub) | std::uint32_t(e));
        }
    }
    // Sorting puts the entry position in the low bits in order, so equal keys stay in entry order.
    std::sort(points.begin(), points.end());
    points.shrink_to_fit();
}

// The device slots of a type and number, where number 0 also names a device whose number byte
// is 255: the earlier of the two is first, the later one last.
std::optional<PanelConfigDB::DeviceSlots> PanelConfigDB::deviceSlots(int type, int number) const {
    auto exact = deviceIndex.find({type, number});
    std::optional<DeviceSlots> a, b;
    if (exact != deviceIndex.end()) a = exact->second;
    if (number != 0) return a;
    auto alone = deviceIndex.find({type, 255});
    if (alone != deviceIndex.end()) b = alone->second;
    // With one of the two present it is returned alone; with both, e.g. number 0 at order 3 and
    // 255 at orders 1 to 5, first and last both come from the 255 device.
    if (!a || !b) return a ? a : b;
    DeviceSlots merged;
    merged.first = a->firstOrder < b->firstOrder ? a->first : b->first;
    merged.firstOrder = std::min(a->firstOrder, b->firstOrder);
    merged.last = a->lastOrder > b->lastOrder ? a->last : b->last;
    merged.lastOrder = std::max(a->lastOrder, b->lastOrder);
    return merged;
}

void PanelConfigDB::fillInfo(PanelInfo& info) const {
    ByteView model = single(RecordType::Model);
    ByteView network = single(RecordType::Network);
    ByteView identity = single(RecordType::Identity);
    info.zoneCapable = zoneCapable();
    info.panelName = ReadText(identity, 88, 212 - 88);
    info.modelText = ReadText(model, 6, model.size());
    // Bit 0 clear takes the address at byte 23; bit 0 and bit 2 set take the one at byte 37; bit 0
    // alone leaves the address empty.
    const std::uint16_t flags = ReadU16(network, 35);
    if ((flags & 1) == 0) {
        info.ipAddress = DottedAddress(ReadU32(network, 23));
    } else if (flags & 4) {
        info.ipAddress = DottedAddress(ReadU32(network, 37));
    }
    info.tcpPort = ReadU16(network, 57);
    info.panelNumber = panelNumber();
    info.settingsText = ReadText(network, 6, 23 - 6);
    info.panelOption = (ReadU8(identity, 212) & 1) != 0;
    ByteView named = single(RecordType::NamedEntries);
    // 38-byte entries after a 6-byte header; only those with flag 0x1000 are kept, and index
    // counts the skipped ones too.
    for (std::size_t i = 0, count = EntryCount(named, 6, 38); i < count; ++i) {
        ByteView entry = SubView(named, 6 + i * 38, 38);
        const std::uint64_t entryFlags = ReadU64(entry, 30);
        if ((entryFlags & 0x1000) == 0) continue;
        info.namedEntries.push_back(
            {static_cast<int>(i + 1), ReadText(entry, 21, 30 - 21), (entryFlags & 0x800) ? 1 : 2});
    }
}

ByteView PanelConfigDB::findDevice(int type, int number) const {
    const auto slots = deviceSlots(type, number);
    // The first device of the type and number, while findPoint searches the points of the last
    // one.
    return slots ? slots->first : ByteView{};
}

ByteView PanelConfigDB::findPoint(int type, int number, int point, int subNumber) const {
    const auto slots = deviceSlots(type, number);
    if (!slots) return {};
    ByteView device = slots->last;
    auto found = pointIndex.find(device.data());
    // Point and sub are range-checked before the key is built, so a value outside 0 to 255 cannot
    // spill into the kind or point bits.
    if (found == pointIndex.end() || point < 0 || point > 255 || subNumber < -1 ||
        subNumber > 255) {
        return {};
    }
    const std::uint32_t key =
        PointKey(subNumber == -1 ? std::uint32_t(point) << 8
                                 : 1u << 16 | std::uint32_t(point) << 8 | std::uint32_t(subNumber));
    const PointIndex& points = found->second;
    // With the entry in the low bits, lower_bound reaches the lowest entry of the key; masking
    // them off tells whether the key was found.
    auto at = std::lower_bound(points.begin(), points.end(), key);
    if (at == points.end() || (*at & ~kEntryMask) != key) return {};
    return PointEntry(device, *at & kEntryMask, kPointEntrySize);
}

ByteView PanelConfigDB::zoneEntry(int zone) const {
    ByteView table = single(RecordType::Zones);
    if (zone <= 0 || static_cast<std::size_t>(zone) > EntryCount(table, 6, kZoneEntrySize)) {
        return {};
    }
    return SubView(table, 6 + (zone - 1) * kZoneEntrySize, kZoneEntrySize);
}

ByteView PanelConfigDB::keyedEntry(int key) const {
    ByteView table = single(RecordType::Keyed);
    // Linear search of 33-byte entries after a 24-byte header; the first entry whose 16-bit key
    // matches wins, and a negative key never matches.
    for (std::size_t i = 0, count = EntryCount(table, 24, kKeyedEntrySize); i < count; ++i) {
        ByteView entry = SubView(table, 24 + i * kKeyedEntrySize, kKeyedEntrySize);
        if (ReadU16(entry, 0) == key) return entry;
    }
    return {};
}

ConfigDB::ConfigDB(const std::uint8_t* data, std::size_t length) {
    // A null data pointer leaves the file empty; parse then returns true with no panels and no
    // tree.
    if (data != nullptr) bytes.assign(data, data + length);
}

ConfigDB::ConfigDB(std::vector<std::uint8_t>&& file) : bytes(std::move(file)) {}

bool ConfigDB::parse() {
    // Everything is reset first, so parse can run again on the same bytes.
    panelDbs.clear();
    treeRoot.reset();
    budget = ParseBudget{};
    ByteView file(bytes);
    if (file.size() > ConfigLimits::kMaxFileBytes) {
        budget.refusal = "more than " + std::to_string(ConfigLimits::kMaxFileBytes) + " bytes";
        return false;
    }
    if (file.size() < 4) return true;
    // The first 4 bytes are the u32 length of a single database, so a 227-byte file starting with
    // bytes 223, 0, 0, 0 is a single panel and not a network file.
    network = ReadU16(file, 0) == RecordType::NetworkHeader &&
              std::uint64_t{ReadU32(file, 0)} + 4 != file.size();
    if (network) {
        parseNetwork();
        for (auto& [number, db] : panelDbs) db->buildTree();
        buildNetworkTree();
    } else {
        auto db = std::make_unique<PanelConfigDB>(file, &budget);
        db->readRecords();
        db->buildTree();
        treeRoot = db->root();
        // A single database without identity record is filed under panel number 0.
        const int number = db->hasRecord(RecordType::Identity) ? db->panelNumber() : 0;
        panelDbs[number] = std::move(db);
    }
    if (budget.refusal.empty()) return true;
    // Half a file would publish a panel that is not there: nothing of it is kept.
    treeRoot.reset();
    panelDbs.clear();
    return false;
}

void ConfigDB::parseNetwork() {
    ByteView file(bytes);
    // The 16-bit value at byte 2 is the offset of the first panel database; each database is its
    // 32-bit length plus those 4 bytes.
    std::size_t offset = ReadU16(file, 2);
    while (offset < file.size() && file.size() - offset >= 4) {
        const std::uint64_t size = std::uint64_t{ReadU32(file, offset)} + 4;
        if (size > file.size() - offset) break;
        auto db = std::make_unique<PanelConfigDB>(file.subspan(offset, size), &budget);
        db->readRecords();
        // The walk ends at a database without identity record, or at one that overhangs the file.
        if (!db->hasRecord(RecordType::Identity)) break;
        const int number = db->panelNumber();
        // A later database with the same panel number replaces the earlier one.
        panelDbs[number] = std::move(db);
        offset += size;
    }
}

void ConfigDB::buildNetworkTree() {
    ByteView file(bytes);
    treeRoot = std::make_shared<ConfigTreeElem>();
    treeRoot->kind = ConfigTreeElem::Group;
    treeRoot->group = std::make_unique<GroupInfo>();
    // The root group has no name; each of the 250 group entries is used when bit 0 of its byte 17
    // is set.
    for (int g = 1; g <= kTableEntries; ++g) {
        ByteView groupEntry =
            SubView(file, kGroupTableOffset + (g - 1) * kGroupEntrySize, kGroupEntrySize);
        if ((ReadU8(groupEntry, 17) & 1) == 0) continue;
        auto group = std::make_shared<ConfigTreeElem>();
        group->kind = ConfigTreeElem::Group;
        group->group = std::make_unique<GroupInfo>();
        group->group->name = ReadText(groupEntry, 0, 17);
        for (int k = 1; k <= kTableEntries; ++k) {
            ByteView panelEntry =
                SubView(file, kPanelTableOffset + (k - 1) * kPanelEntrySize, kPanelEntrySize);
            // A panel entry belongs to group g when bit 0 of its byte 50 is set and its byte 17
            // equals g; entry k stands for panel number k.
            if ((ReadU8(panelEntry, 50) & 1) == 0 || ReadU8(panelEntry, 17) != g) continue;
            group->group->panelNumbers[k] = ReadU32(panelEntry, 52);
            // The panel's own tree root is shared, so a network tree and its panel databases hold
            // the same nodes.
            if (const PanelConfigDB* db = panel(k)) group->children.push_back(db->root());
        }
        treeRoot->children.push_back(std::move(group));
    }
}

const PanelConfigDB* ConfigDB::panel(int number) const {
    auto found = panelDbs.find(number);
    return found == panelDbs.end() ? nullptr : found->second.get();
}

const PanelConfigDB* ConfigDB::firstPanel() const {
    // The map is ordered, so this is the database with the lowest panel number.
    return panelDbs.empty() ? nullptr : panelDbs.begin()->second.get();
}

}  // namespace Telvar::PanelDB
