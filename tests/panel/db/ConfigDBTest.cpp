/*
 * Builds configuration databases with the writer from sample or minimal panel specs, parses them
 * with ConfigDB, and checks the panel info, the tree of zone and device nodes, and the device,
 * point, zone and keyed lookups. Small helpers wrap parsing and flatten a node's children into
 * kinds or device record types, so a whole tree level compares as one vector. Other cases build
 * record streams by hand to see where parsing stops: impossible record lengths, truncation,
 * corrupted headers, a database with no identity record, and the byte, record, device and point
 * limits that refuse a file whole. Network files are checked for group nodes that point at the
 * same panel roots the by-number lookup returns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "panel/db/ConfigDB.h"
#include "panel/db/ConfigDBWriter.h"
#include "panel/db/ProductCatalog.h"

namespace Telvar::PanelDB {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the database over the buffer and runs parse with its result ignored; tests that need the
// accept or refuse answer build ConfigDB themselves.
std::unique_ptr<ConfigDB> Parse(const Bytes& bytes) {
    auto db = std::make_unique<ConfigDB>(bytes.data(), bytes.size());
    db->parse();
    return db;
}

// Flattens one level of the tree to kind codes in tree order, so a level's shape is checked with a
// single EXPECT_EQ.
std::vector<int> ChildKinds(const ConfigTreeElem& node) {
    std::vector<int> kinds;
    for (const auto& child : node.children) kinds.push_back(child->kind);
    return kinds;
}

// Each device node's record type is its first 16-bit word, read low byte first; children of any
// other kind are skipped.
std::vector<int> DeviceRecordTypes(const ConfigTreeElem& panel) {
    std::vector<int> types;
    for (const auto& child : panel.children) {
        if (child->kind == ConfigTreeElem::Device) types.push_back(ReadU16(child->data, 0));
    }
    return types;
}

// The smallest spec the tests parse as a panel: a model, the name "Panel <number>" and the number,
// with devices, zones or flags added by each case.
PanelSpec MinimalPanel(const std::string& model, int number) {
    PanelSpec panel;
    panel.model = model;
    panel.name = "Panel " + std::to_string(number);
    panel.number = number;
    return panel;
}

TEST(ConfigDB, SamplePanelBuildsInfoTreeAndLookups) {
    PanelSpec spec = SamplePanel("Main Building", 3);
    auto db = Parse(WritePanelDatabase(spec));
    ASSERT_FALSE(db->isNetworkFile());
    const PanelConfigDB* panel = db->panel(3);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(db->firstPanel(), panel);
    EXPECT_EQ(db->root(), panel->root());

    const PanelInfo& info = panel->info();
    EXPECT_TRUE(info.zoneCapable);
    EXPECT_EQ(info.panelName, "Main Building");
    EXPECT_EQ(info.modelText, "CP-50 rev 3");
    EXPECT_EQ(info.ipAddress, "192.168.1.10");
    EXPECT_EQ(info.tcpPort, 3000);
    EXPECT_EQ(info.panelNumber, 3);
    EXPECT_EQ(info.settingsText, "Site LAN");
    ASSERT_EQ(info.namedEntries.size(), 2u);
    EXPECT_EQ(info.namedEntries[0].index, 1);
    EXPECT_EQ(info.namedEntries[0].text, "Day");
    EXPECT_EQ(info.namedEntries[0].kind, 1);
    EXPECT_EQ(info.namedEntries[1].index, 2);
    EXPECT_EQ(info.namedEntries[1].kind, 2);

    const ConfigTreeElem& root = *panel->root();
    // Four zone nodes come before five device nodes, matching the four entries the zone loop
    // collects and the five types DeviceRecordTypes reads.
    EXPECT_EQ(ChildKinds(root), (std::vector<int>{5, 5, 5, 5, 3, 3, 3, 3, 3}));
    std::vector<std::pair<int, int>> zones;
    for (const auto& child : root.children) {
        if (child->kind == ConfigTreeElem::Zone) zones.push_back({child->index, child->subType});
    }
    // Zone 4 is mapped: its points decide (type 54 -> 1002).
    EXPECT_EQ(zones, (std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {3, 15}, {4, 1002}}));
    // The tree order is not sorted by record type: 205 and 206 come before 204 and 203.
    EXPECT_EQ(DeviceRecordTypes(root), (std::vector<int>{201, 205, 206, 204, 203}));
    // The fifth child is the first device node; it keeps its points as indexed entries rather than
    // child nodes.
    const ConfigTreeElem& loop = *root.children[4];
    EXPECT_TRUE(loop.children.empty());
    ASSERT_EQ(loop.pointCount(), 128u);  // direct points, gap, one sub-point at 127
    EXPECT_EQ(ReadText(loop.point(2).data, 0, 21), "Kitchen Heat");
    EXPECT_EQ(loop.point(2).data.size(), 30u);
    EXPECT_EQ(loop.point(127).entry, 127);
    EXPECT_EQ(ReadU8(loop.point(127).data, 22), 1);
    // Index 128 is one past pointCount and still answers, with empty data rather than failing.
    EXPECT_TRUE(loop.point(128).data.empty());
    EXPECT_EQ(root.children[7]->pointCount(), 0u);  // a device without point entries

    // findDevice takes a type and a number; the device's name sits at offset 6 of its record, 21
    // bytes long.
    EXPECT_EQ(ReadText(panel->findDevice(20, 1), 6, 21), "Detector Loop 1");
    EXPECT_EQ(ReadText(panel->findDevice(15, 0), 6, 21), "Main Supply");  // 255 matches 0
    // Only 0 also matches the device numbered 255; asking for number 1 of type 15 finds nothing.
    EXPECT_TRUE(panel->findDevice(15, 1).empty());
    EXPECT_TRUE(panel->findDevice(21, 1).empty());
    // A fourth argument of -1 asks for the direct point; a value such as 1 asks for that
    // sub-point, and 2 does not exist under point 1.
    EXPECT_EQ(ReadText(panel->findPoint(20, 1, 3, -1), 0, 21), "Kitchen Heat");
    EXPECT_EQ(ReadText(panel->findPoint(20, 1, 1, 1), 0, 21), "Lobby Sounder Base");
    EXPECT_TRUE(panel->findPoint(20, 1, 1, 2).empty());
    EXPECT_TRUE(panel->findPoint(20, 1, 9, -1).empty());
    EXPECT_TRUE(panel->findPoint(20, 2, 1, -1).empty());
    // Zone entries are numbered from 1: with four zones, 0 and 5 both give empty data.
    EXPECT_EQ(ReadText(panel->zoneEntry(1), 0, 21), "North Wing");
    EXPECT_EQ(ReadText(panel->zoneEntry(4), 0, 21), "Sprinkler Riser");
    EXPECT_TRUE(panel->zoneEntry(0).empty());
    EXPECT_TRUE(panel->zoneEntry(5).empty());
    EXPECT_EQ(ReadU8(panel->keyedEntry(3), 2), 2);
    EXPECT_TRUE(panel->keyedEntry(4).empty());
}

// Only the model changes here, and CP-20 turns off zone capability: the same sample gives five
// device nodes and no zone nodes, and point entries shrink from 30 bytes to 27.
TEST(ConfigDB, ClassicPanelUsesShortEntriesAndNoZones) {
    PanelSpec spec = SamplePanel("Old", 1);
    spec.model = "CP-20";
    auto db = Parse(WritePanelDatabase(spec));
    const PanelConfigDB* panel = db->firstPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(panel->info().zoneCapable);
    const ConfigTreeElem& root = *panel->root();
    EXPECT_EQ(ChildKinds(root), (std::vector<int>{3, 3, 3, 3, 3}));
    const ConfigTreeElem& relays = *root.children[1];
    ASSERT_EQ(relays.pointCount(), 3u);
    EXPECT_EQ(relays.point(1).data.size(), 27u);
    EXPECT_EQ(ReadText(relays.point(1).data, 0, 21), "Door Release");
    EXPECT_EQ(ReadU8(relays.point(1).data, 24), 20);
}

// list(202) and list(215) answer with the same three records in file order, 215, 202, 215, while
// 201, 219, 200 and 204 stay out of that list.
TEST(ConfigDB, RecordsOfTypes202And215ShareOneListInFileOrder) {
    PanelSpec spec = MinimalPanel("CP-50", 1);
    spec.devices = {{219, 9, 1, "last list", 0, {}}, {215, 3, 1, "first", 0, {}},
                    {202, 3, 2, "second", 0, {}},    {215, 3, 3, "third", 0, {}},
                    {200, 7, 1, "plain", 0, {}},     {204, 7, 2, "plain first", 0, {}},
                    {201, 3, 4, "head", 0, {}}};
    auto db = Parse(WritePanelDatabase(spec));
    const PanelConfigDB* panel = db->firstPanel();
    ASSERT_NE(panel, nullptr);
    ASSERT_EQ(panel->list(202).size(), 3u);
    EXPECT_EQ(panel->list(215).size(), 3u);
    // The second entry is the 202 record, because file order holds inside the shared list.
    EXPECT_EQ(ReadText(panel->list(202)[1], 6, 21), "second");
    // The tree order differs from the order given in the spec: 201 moves to the front and 204
    // comes before 200, while 215, 202, 215, 219 keep their relative order.
    EXPECT_EQ(DeviceRecordTypes(*panel->root()),
              (std::vector<int>{201, 215, 202, 215, 219, 204, 200}));
}

// Flags choose which address is shown: 0 and 4 give the main address, 5 gives the alternate, 1
// gives none, and a zero in the chosen address also gives none.
TEST(ConfigDB, PanelAddressFollowsTheNetworkFlags) {
    struct Case {
        std::uint16_t flags;
        std::uint32_t address, alternate;
        std::string expected;
    };
    const std::vector<Case> cases{
        {0, 0x0A000001, 0x0A000002, "10.0.0.1"},
        {1, 0x0A000001, 0x0A000002, ""},
        {5, 0x0A000001, 0x0A000002, "10.0.0.2"},
        {4, 0xFFFEFDFC, 0, "255.254.253.252"},
        {0, 0, 0x0A000002, ""},
        {5, 0x0A000001, 0, ""},
    };
    for (const Case& c : cases) {
        PanelSpec spec = MinimalPanel("CP-50", 1);
        spec.networkFlags = c.flags;
        spec.address = c.address;
        spec.alternateAddress = c.alternate;
        auto db = Parse(WritePanelDatabase(spec));
        ASSERT_NE(db->firstPanel(), nullptr);
        // The flags value is streamed with each failure to tell the cases apart.
        EXPECT_EQ(db->firstPanel()->info().ipAddress, c.expected) << c.flags;
    }
}

// Zone 1 is mapped to positions by zoneMap, and its subType comes from the first point whose range
// covers one of its positions: type 53 gives 1001, 55 gives 1003, and no covering point or any
// other type gives 1000.
TEST(ConfigDB, MappedZoneTakesItsKindFromTheFirstCoveringPoint) {
    struct Case {
        std::vector<std::uint16_t> map;
        std::vector<PointSpec> points;  // type, count, start set below
        int expected;
    };
    // The number set here is overwritten below, where points are numbered 1, 2, ... in the order
    // listed.
    auto point = [](int type, int start, int count) {
        PointSpec p;
        p.number = 1;
        p.type = type;
        p.start = start;
        p.count = count;
        return p;
    };
    const std::vector<Case> cases{
        {{1}, {}, 1000},
        {{1}, {point(53, 0, 1)}, 1001},
        {{1}, {point(55, 0, 1)}, 1003},
        {{1}, {point(52, 0, 1)}, 1000},
        {{1}, {point(56, 0, 1)}, 1000},                      // not a mapping type
        {{2, 1}, {point(53, 0, 1), point(54, 1, 1)}, 1002},  // position 0 belongs to zone 2
        {{1, 1}, {point(53, 1, 1), point(55, 0, 2)}, 1003},  // position 0 comes first
        {{1, 1}, {point(54, 0, 2), point(53, 0, 2)}, 1002},  // the first point decides
        {{1}, {point(54, 1, 3)}, 1000},                      // range misses position 0
        {{1}, {point(54, 0, 0)}, 1000},                      // empty range
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        PanelSpec spec = MinimalPanel("CP-50", 1);
        // Two zones exist so a map entry of 2 has a real zone to name.
        spec.zones = {{"mapped", 11, {}}, {"other", 11, {}}};
        spec.zoneMap = cases[i].map;
        DeviceSpec device{201, 20, 1, "loop", 0, {}};
        for (PointSpec p : cases[i].points) {
            device.points.push_back(p);
            device.points.back().number = static_cast<int>(device.points.size());
        }
        spec.devices = {device};
        auto db = Parse(WritePanelDatabase(spec));
        ASSERT_NE(db->firstPanel(), nullptr);
        // The first child of the root is zone 1, because zones come before devices in the tree.
        EXPECT_EQ(db->firstPanel()->root()->children[0]->subType, cases[i].expected) << i;
    }
}

// The 32-bit length prefix is built so that its low 16 bits read 223, yet the file is still parsed
// as a single panel.
TEST(ConfigDB, SinglePanelFileStartingWith223IsStillSingle) {
    PanelSpec spec = MinimalPanel("CP-50", 7);
    // The first 4 bytes are the length prefix, so records is the size of the record stream alone.
    const std::size_t records = WritePanelDatabase(spec).size() - 4;
    // Unknown padding records make the 32-bit length 0x100DF, whose low half is 223.
    const std::size_t padding = 0x100DF - records;
    // Two records of unknown type 999 fill the gap, because one record's 16-bit length cannot hold
    // the whole padding; each gets a 4-byte header, so each body is 4 bytes short of its share and
    // 40000 + (padding - 40000) adds up to padding.
    spec.extra = {{999, Bytes(40000 - 4, 0)}, {999, Bytes(padding - 40000 - 4, 0)}};
    Bytes file = WritePanelDatabase(spec);
    ASSERT_EQ(file.size(), 0x100DFu + 4);
    ASSERT_EQ(ReadU16(file, 0), 223);
    auto db = Parse(file);
    EXPECT_FALSE(db->isNetworkFile());
    ASSERT_NE(db->panel(7), nullptr);
    EXPECT_EQ(db->panel(7)->info().panelName, "Panel 7");
}

// Takes the first vector by value, appends the second and returns the result, so neither argument
// changes.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A record header of the given type and length followed by present - 4 zero bytes.
Bytes RecordBytes(std::uint16_t type, std::uint16_t length, std::size_t present) {
    Bytes bytes{static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8),
                static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
    // Never shorter than 4 bytes, so the header stays whole even when present is smaller.
    bytes.resize(std::max<std::size_t>(present, 4), 0);
    return bytes;
}

// Each trailer follows a valid panel with one device of type 201; the count of 201 records shows
// whether the parser read the trailer's device or stopped before it.
TEST(ConfigDB, RecordStreamStopsAtImpossibleLengthsAndKeepsWhatWasRead) {
    PanelSpec spec = MinimalPanel("CP-50", 2);
    spec.devices = {{201, 3, 1, "before", 0, {}}};
    const Bytes good = WritePanelDatabase(spec);
    // A complete device record: its length of 35 includes the 4-byte header, and all 35 bytes are
    // present.
    const Bytes device = RecordBytes(201, 35, 35);
    struct Case {
        std::string what;
        Bytes trailer;  // appended after the good records
        std::size_t devices;
    };
    const std::vector<Case> cases{
        {"unknown type skipped", Concat(RecordBytes(999, 6, 6), device), 2},
        {"unknown type of length 0 ends", Concat(RecordBytes(999, 0, 4), device), 1},
        {"known type of length 0 ends", Concat(RecordBytes(201, 0, 4), device), 1},
        {"length below the header ends", Concat(RecordBytes(999, 3, 4), device), 1},
        {"overhang of 4 accepted", RecordBytes(201, 39, 35), 2},
        {"overhang of 5 ends", RecordBytes(201, 40, 35), 1},
        {"partial header ignored", Bytes{0xC9, 0, 35}, 1},
    };
    for (const Case& c : cases) {
        Bytes file = Concat(good, c.trailer);
        const std::uint32_t records = static_cast<std::uint32_t>(file.size() - 4);
        // Rewrites the length prefix, low byte first, so it matches the stream with the trailer
        // added.
        for (int i = 0; i < 4; ++i) file[i] = static_cast<std::uint8_t>(records >> (8 * i));
        auto db = Parse(file);
        const PanelConfigDB* panel = db->panel(2);
        ASSERT_NE(panel, nullptr) << c.what;
        EXPECT_EQ(panel->list(201).size(), c.devices) << c.what;
        // The panel name still matches, so records read before the stop are kept.
        EXPECT_EQ(panel->info().panelName, "Panel 2") << c.what;
    }
}

// Four panels are written but two share number 2, so three remain; group East lists panels 2 and 5
// and West lists 1 and 9.
TEST(ConfigDB, NetworkFileBuildsGroupsAndPanels) {
    std::vector<GroupSpec> groups{{"East", {{2, 20}, {5, 50}}}, {"West", {{1, 10}, {9, 90}}}};
    std::vector<PanelSpec> panels{MinimalPanel("CP-50", 2), MinimalPanel("CP-20", 1),
                                  MinimalPanel("CP-50", 5), MinimalPanel("CP-10", 2)};
    panels[3].name = "Replacement";
    auto db = Parse(WriteNetworkFile(groups, panels));
    ASSERT_TRUE(db->isNetworkFile());
    ASSERT_EQ(db->panels().size(), 3u);
    // The first panel is the one numbered 1 even though panel 2 was written first.
    EXPECT_EQ(db->firstPanel(), db->panel(1));
    EXPECT_EQ(db->panel(2)->info().panelName, "Replacement");  // same number replaces
    const ConfigTreeElem& root = *db->root();
    EXPECT_EQ(root.kind, ConfigTreeElem::Group);
    // The root is an unnamed group whose children are the groups in the order written.
    EXPECT_EQ(root.group->name, "");
    ASSERT_EQ(root.children.size(), 2u);
    const ConfigTreeElem& east = *root.children[0];
    EXPECT_EQ(east.group->name, "East");
    EXPECT_EQ(east.group->panelNumbers, (std::map<int, std::uint32_t>{{2, 20}, {5, 50}}));
    ASSERT_EQ(east.children.size(), 2u);
    // Group children are the same panel roots that panel() gives, in the order of panelNumbers.
    EXPECT_EQ(east.children[0], db->panel(2)->root());
    EXPECT_EQ(east.children[1], db->panel(5)->root());
    const ConfigTreeElem& west = *root.children[1];
    EXPECT_EQ(west.group->panelNumbers.size(), 2u);
    ASSERT_EQ(west.children.size(), 1u);  // panel 9 has no database
    EXPECT_EQ(west.children[0], db->panel(1)->root());
}

TEST(ConfigDB, NetworkPanelListEndsAtTruncationOrMissingIdentity) {
    std::vector<PanelSpec> panels{MinimalPanel("CP-50", 1), MinimalPanel("CP-50", 2)};
    const Bytes full = WriteNetworkFile({{"G", {{1, 1}, {2, 2}}}}, panels);
    // Dropping the last byte cuts short the second panel's database, so only the first is kept.
    auto truncated = Parse(Bytes(full.begin(), full.end() - 1));
    EXPECT_TRUE(truncated->isNetworkFile());
    EXPECT_EQ(truncated->panels().size(), 1u);

    // A database without an identity record ends the list even when others follow.
    Bytes file = WriteNetworkFile({{"G", {{1, 1}, {2, 2}}}}, {panels[0]});
    const Bytes anonymous{4, 0, 0, 0, 0xE7, 0x03, 4, 0};
    file.insert(file.end(), anonymous.begin(), anonymous.end());
    const Bytes second = WritePanelDatabase(panels[1]);
    // The second database is well formed but comes after the anonymous one, so it is never
    // reached.
    file.insert(file.end(), second.begin(), second.end());
    auto db = Parse(file);
    EXPECT_EQ(db->panels().size(), 1u);
    EXPECT_NE(db->panel(1), nullptr);
}

TEST(ConfigDB, EmptyAndTinyBuffersGiveAnEmptyDatabase) {
    // Sizes 0, 1 and 3 are all shorter than the 4-byte length prefix.
    for (std::size_t size : {0u, 1u, 3u}) {
        Bytes bytes(size, 223);
        auto db = Parse(bytes);
        EXPECT_EQ(db->firstPanel(), nullptr);
        EXPECT_EQ(db->root(), nullptr);
    }
    // A null buffer with a non-zero size also gives an empty database.
    ConfigDB none(nullptr, 100);
    none.parse();
    EXPECT_EQ(none.firstPanel(), nullptr);
}

// Every prefix of a real file, and every single-byte corruption of its headers, must parse
// without reading out of bounds (the sanitizer build checks the reads).
TEST(ConfigDB, TruncatedAndCorruptedFilesNeverReadOutOfBounds) {
    const Bytes single = WritePanelDatabase(SamplePanel("Hostile", 1));
    const Bytes network =
        WriteNetworkFile({{"G", {{1, 1}}}}, {SamplePanel("A", 1), MinimalPanel("CP-20", 2)});
    for (const Bytes* file : {&single, &network}) {
        // Every prefix up to 64 bytes is tried, then every 97th, so the first records' headers are
        // cut at each byte while long files stay quick.
        for (std::size_t n = 0; n <= file->size(); n += (n < 64 ? 1 : 97)) {
            auto db = Parse(Bytes(file->begin(), file->begin() + n));
            if (const PanelConfigDB* panel = db->firstPanel()) {
                // Results are discarded: the lookups only have to run on whatever part of the
                // panel was parsed.
                panel->findPoint(20, 1, 1, -1);
                panel->findPoint(20, 1, 1, 1);
                panel->zoneEntry(4);
                panel->keyedEntry(3);
            }
        }
    }
    // Every 7th byte is set in turn to 0x00, 0x03 and 0xFF.
    for (std::size_t at = 0; at < single.size(); at += 7) {
        for (std::uint8_t value : {0x00, 0x03, 0xFF}) {
            Bytes corrupt = single;
            corrupt[at] = value;
            auto db = Parse(corrupt);
            if (const PanelConfigDB* panel = db->firstPanel()) panel->findPoint(20, 1, 7, -1);
        }
    }
}

// A panel of many one-point devices, as a hostile or broken panel might send: the lookups are
// indexed, and the answers are those of a scan in tree order (first device for findDevice, last
// for findPoint, number 0 also naming a lone device numbered 255).
TEST(ConfigDB, LookupsOverManyDevicesKeepTheirScanOrder) {
    PanelSpec spec = MinimalPanel(std::string(kSampleZoneModel), 1);
    for (int i = 0; i < 2000; ++i) {
        // Device i has type 20 + i % 3 and number i % 250 + 1, and its only point is numbered 1.
        DeviceSpec device{201, 20 + i % 3, i % 250 + 1, "Device " + std::to_string(i), 0, {}};
        PointSpec point;
        point.name = "Point " + std::to_string(i);
        point.number = 1;
        point.type = 1;
        device.points = {point};
        spec.devices.push_back(device);
    }
    DeviceSpec lone{201, 30, 255, "Lone", 0, {}};
    PointSpec direct;
    direct.name = "Lone 3";
    direct.number = 3;
    direct.type = 1;
    lone.points = {direct};
    spec.devices.push_back(lone);
    DeviceSpec zero{201, 30, 0, "Zero", 0, {}};
    direct.name = "Zero 3";
    zero.points = {direct};
    spec.devices.push_back(zero);
    auto db = Parse(WritePanelDatabase(spec));
    const PanelConfigDB* panel = db->firstPanel();
    ASSERT_NE(panel, nullptr);
    // Device i has type 20 + i % 3 and number i % 250 + 1: type 20, number 1 is devices 0, 750,
    // 1500 (first and last in tree order).
    EXPECT_EQ(ReadText(panel->findDevice(20, 1), 6, 21), "Device 0");
    // The last match wins: 1500 is the last i with i % 3 == 0 and i % 250 == 0.
    EXPECT_EQ(ReadText(panel->findPoint(20, 1, 1, -1), 0, 21), "Point 1500");
    // Type 22, number 250 needs i % 3 == 2 and i % 250 == 249, which holds for 749 and 1499, and
    // findPoint answers with the later one.
    EXPECT_EQ(ReadText(panel->findPoint(22, 250, 1, -1), 0, 21), "Point 1499");
    EXPECT_TRUE(panel->findPoint(22, 250, 2, -1).empty());
    // Lone (number 255) and Zero (number 0) both answer to number 0; findDevice gives Lone because
    // it comes first.
    EXPECT_EQ(ReadText(panel->findDevice(30, 0), 6, 21), "Lone");
    // findPoint gives Zero 3 because Zero is the later of the two devices.
    EXPECT_EQ(ReadText(panel->findPoint(30, 0, 3, -1), 0, 21), "Zero 3");
    // Number 255 matches only Lone.
    EXPECT_EQ(ReadText(panel->findPoint(30, 255, 3, -1), 0, 21), "Lone 3");
    // Neither a sub-point number of 256 nor a point number of -1 finds anything.
    EXPECT_TRUE(panel->findPoint(30, 0, 3, 256).empty());
    EXPECT_TRUE(panel->findPoint(30, 0, -1, -1).empty());
}

// A file past one of the limits is refused whole, and says which limit.
TEST(ConfigDB, FilesPastALimitAreRefusedWhole) {
    // Each case adds the given count of devices with pointsEach points each; parse must fail, with
    // the named word in the refusal, or succeed when refusal is null.
    struct Case {
        const char* name;
        int devices;
        int pointsEach;
        const char* refusal;
    };
    const Case cases[] = {
        {"many devices", int(ConfigLimits::kMaxDevices) + 1, 0, "devices"},
        {"many points", 200, 400, "points"},
        {"at the limits", int(ConfigLimits::kMaxDevices), 0, nullptr},
    };
    for (const Case& c : cases) {
        PanelSpec spec = MinimalPanel(std::string(kSampleZoneModel), 1);
        for (int i = 0; i < c.devices; ++i) {
            // Devices with points use record type 201 and the others 204.
            DeviceSpec device{c.pointsEach ? 201 : 204, 20, 1, "D", 0, {}};
            device.points.resize(std::size_t(c.pointsEach));
            spec.devices.push_back(device);
        }
        const Bytes bytes = WritePanelDatabase(spec);
        ConfigDB db(bytes.data(), bytes.size());
        // parse answers true only when the file is accepted.
        EXPECT_EQ(db.parse(), c.refusal == nullptr) << c.name;
        if (c.refusal) {
            EXPECT_NE(db.refusal().find(c.refusal), std::string::npos) << c.name << db.refusal();
            EXPECT_EQ(db.root(), nullptr) << c.name;
            EXPECT_EQ(db.firstPanel(), nullptr) << c.name;
        } else {
            EXPECT_NE(db.firstPanel(), nullptr) << c.name;
        }
    }
    // One byte past kMaxFileBytes, all zero, passed by move.
    Bytes huge(ConfigLimits::kMaxFileBytes + 1, 0);
    ConfigDB tooLarge(std::move(huge));
    EXPECT_FALSE(tooLarge.parse());
    EXPECT_NE(tooLarge.refusal().find("bytes"), std::string::npos);
    // Records are counted too: a stream of empty records.
    Bytes records(4 + 4 * (ConfigLimits::kMaxRecords + 1), 0);
    for (std::size_t at = 4; at < records.size(); at += 4) {
        records[at] = 10;  // a single record kept, four bytes long
        records[at + 2] = 4;
    }
    // The length prefix is rewritten to cover all kMaxRecords + 1 records, so the stream runs one
    // record past the limit.
    const std::uint32_t n = std::uint32_t(records.size() - 4);
    for (int i = 0; i < 4; ++i) records[std::size_t(i)] = std::uint8_t(n >> (8 * i));
    ConfigDB manyRecords(std::move(records));
    EXPECT_FALSE(manyRecords.parse());
    EXPECT_NE(manyRecords.refusal().find("records"), std::string::npos);
}

}  // namespace
}  // namespace Telvar::PanelDB
