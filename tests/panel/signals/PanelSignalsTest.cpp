// Event-to-signal translation: id forms, device codes, sub-addresses, codes by category and
// panel table, texts and times, network troubles and the zone alarm suppression rule.
#include <gtest/gtest.h>

#include <memory>

#include "panel/PanelDataFormatter.h"
#include "panel/PanelSignals.h"
#include "panel/db/ConfigDB.h"
#include "panel/db/ConfigDBWriter.h"

using Telvar::Panel::Network::PanelEvent;
using Telvar::PanelDB::ConfigDB;

namespace {

// A panel numbered 7 with one device (type 4, number 1): point 5 of point type 101 with
// qualifier 3, and sub-point 6.2 of point type 20.
std::unique_ptr<ConfigDB> SmallPanel() {
    Telvar::PanelDB::PanelSpec spec;
    spec.name = "Lobby";
    spec.number = 7;
    Telvar::PanelDB::DeviceSpec device;
    device.deviceType = 4;
    device.number = 1;
    device.text = "Loop";
    Telvar::PanelDB::PointSpec direct;
    direct.name = "Hall";
    direct.number = 5;
    direct.type = 101;
    direct.qualifier = 3;
    Telvar::PanelDB::PointSpec sub;
    sub.name = "Stair";
    sub.number = 6;
    sub.sub = 2;
    sub.type = 20;
    device.points = {direct, sub};
    spec.devices = {device};
    // Serializes the spec and parses the bytes back, so the tests read their configuration through
    // ConfigDB and get a database that is already parsed.
    const std::vector<std::uint8_t> bytes = Telvar::PanelDB::WritePanelDatabase(spec);
    auto db = std::make_unique<ConfigDB>(bytes.data(), bytes.size());
    db->parse();
    return db;
}

// Every name field holds a distinct text, so sourceName shows which one translate picked: the
// panel name, the loop name, the zone name or, with a configuration, the point name. desc is upper
// case, and the tests expect it back as "Fire Alarm".
PanelEvent Event(int category, const std::string& id, int flags) {
    PanelEvent e;
    e.category = category;
    e.id = id;
    e.flags = flags;
    e.pname = "Main Panel";
    e.pserial = "QMA20000001234";
    e.hw.plname = "Loop One";
    e.hw.pt.ptname = "Hall Detector";
    e.zn.znname = "East Wing";
    e.desc = "FIRE ALARM";
    e.utctime = "2024/3/5 6:7:8";
    return e;
}

// Passed as the panel code to deviceCode and translate. It comes back as the code of an unparsable
// id and as routeNumber.
constexpr std::uint32_t PanelCode = 0x2000008;

}  // namespace

// The id is parsed as digits, a D or P, digits, then up to two dash-separated numbers. A trailing
// dash or stray letter after a complete id is ignored. A missing number, an unknown letter or an
// eleven-digit number yields None. sub stays -1 unless a second dash number follows. With a
// sub-point, the D and P forms both give SubPoint, though they differ for a single point.
TEST(PanelEventIdTest, FormsOfTheIdText) {
    struct Case {
        const char* text;
        PanelEventId::Form form;
        int type, number, point, sub, zone;
    };
    // Columns are the text, the expected form, then type, number, point, sub and zone. The fields
    // are compared only when the form is not None.
    const Case cases[] = {
        {"4D1", PanelEventId::Device, 4, 1, 0, -1, 0},
        {"12P3", PanelEventId::Device, 12, 3, 0, -1, 0},
        {"4D1-5", PanelEventId::DevicePoint, 4, 1, 5, -1, 0},
        {"4P1-5", PanelEventId::PanelPoint, 4, 1, 5, -1, 0},
        {"4D1-6-2", PanelEventId::SubPoint, 4, 1, 6, 2, 0},
        {"4P1-6-2", PanelEventId::SubPoint, 4, 1, 6, 2, 0},
        {"ZN12", PanelEventId::Zone, 0, 0, 0, -1, 12},
        {"4D1-", PanelEventId::Device, 4, 1, 0, -1, 0},
        {"4D1-5-", PanelEventId::DevicePoint, 4, 1, 5, -1, 0},
        {"4D1x", PanelEventId::Device, 4, 1, 0, -1, 0},
        {"", PanelEventId::None, 0, 0, 0, -1, 0},
        {"OVERRIDE", PanelEventId::None, 0, 0, 0, -1, 0},
        {"ZN", PanelEventId::None, 0, 0, 0, -1, 0},
        {"4", PanelEventId::None, 0, 0, 0, -1, 0},
        {"4D", PanelEventId::None, 0, 0, 0, -1, 0},
        {"4X1", PanelEventId::None, 0, 0, 0, -1, 0},
        {"D1", PanelEventId::None, 0, 0, 0, -1, 0},
        {"99999999999D1", PanelEventId::None, 0, 0, 0, -1, 0},
        {"ZN99999999999", PanelEventId::None, 0, 0, 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const PanelEventId id = PanelEventId::parse(c.text);
        EXPECT_EQ(id.form, c.form);
        if (c.form == PanelEventId::None) continue;
        EXPECT_EQ(id.type, c.type);
        EXPECT_EQ(id.number, c.number);
        EXPECT_EQ(id.point, c.point);
        EXPECT_EQ(id.sub, c.sub);
        EXPECT_EQ(id.zone, c.zone);
    }
}

// For P-form point ids, deviceCode gives a nonzero code only when the configuration lists the
// point. 4P1-9 names no configured point, and with no configuration any P-form point gives 0.
// Device, D-form point and zone ids give the same code either way.
TEST(PanelSignalsTest, DeviceCodesAndSubAddressesWithAndWithoutConfiguration) {
    const auto db = SmallPanel();
    const auto* panel = db->firstPanel();
    ASSERT_NE(panel, nullptr);
    struct Case {
        const char* id;
        std::uint32_t withConfig;
        std::uint32_t without;
        std::string sub;
    };
    // For 4P1-5 the configured point has type 101 and qualifier 3, so the code is 0x2020000 + 0x65
    // + 0x300 = 0x2020365. Sub-point 6.2 adds only its type 20. The D-form 4D1-5 keeps the plain
    // device code, and junk falls back to PanelCode with an empty sub-address.
    const Case cases[] = {
        {"4D1", 0x2010004, 0x2010004, PanelDataFormatter::devicePath(4, 1)},
        {"4D1-5", 0x2010004, 0x2010004, PanelDataFormatter::devicePath(4, 1)},
        {"4P1-5", 0x2020000 + 101 + (3 << 8), 0, PanelDataFormatter::pointPath(4, 1, 5, -1)},
        {"4P1-6-2", 0x2020000 + 20, 0, PanelDataFormatter::pointPath(4, 1, 6, 2)},
        {"4P1-9", 0, 0, PanelDataFormatter::pointPath(4, 1, 9, -1)},
        {"ZN3", 0x203000F, 0x203000F, PanelDataFormatter::zonePath(3)},
        {"junk", PanelCode, PanelCode, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const PanelEventId id = PanelEventId::parse(c.id);
        EXPECT_EQ(PanelSignals::deviceCode(id, panel, PanelCode), c.withConfig);
        // nullptr means no configuration is available.
        EXPECT_EQ(PanelSignals::deviceCode(id, nullptr, PanelCode), c.without);
        EXPECT_EQ(PanelSignals::subAddress(id), c.sub);
    }
}

// Each event is translated without a configuration and with no suppression pending. pnltbl steers
// category 1 and pltbl steers category 2, and in every case here detail echoes the raw id.
TEST(PanelSignalsTest, CodesTextsAndSourcesOfEvents) {
    struct Case {
        const char* name;
        int category;
        const char* id;
        int flags;
        int pnltbl;
        int pltbl;
        std::uint32_t code;
        const char* text;
        const char* source;
        bool recheck;
    };
    // Panel tables are remapped: 5 stays 5, 3 becomes 2, 9 becomes 8, and 17 leaves the 0x2000000
    // range for code 4. For table 27 the trailing digits give a module number, so 12 becomes
    // 0x201000B (12 minus 1) and 1 becomes 0x2010000. An id with no digits sets all low sixteen
    // bits. Categories 4, 6, 8, 9 and 16 ask for a database recheck.
    const Case cases[] = {
        {"panel trouble by table", 1, "junk", 1, 5, 0, 0x2000005, "Fire Alarm", "Main Panel",
         false},
        {"panel table 3", 1, "junk", 1, 3, 0, 0x2000002, "Fire Alarm", "Main Panel", false},
        {"panel table 9", 1, "junk", 1, 9, 0, 0x2000008, "Fire Alarm", "Main Panel", false},
        {"panel alarm", 1, "junk", 1, 17, 0, 4, "Alarm", "Main Panel", false},
        {"panel alarm restored keeps its text", 1, "junk", 0, 17, 0, 4, "Alarm", "Main Panel",
         false},
        {"module table 27 number 1", 1, "abcdefghi1", 1, 27, 0, 0x2010000, "Fire Alarm",
         "Main Panel", false},
        {"module table 27 number 12", 1, "abcdefghi12", 1, 27, 0, 0x201000B, "Fire Alarm",
         "Main Panel", false},
        {"module table 27 short id", 1, "abcdefghi", 1, 27, 0, 0x200FFFF | 0x2010000, "Fire Alarm",
         "Main Panel", false},
        {"device trouble", 2, "4D1", 1, 0, 3, 0x2020003, "Fire Alarm", "Loop One", false},
        {"loop point table 6 type 4", 2, "4D1-7", 1, 0, 6, 0x2030081 + 7, "", "Loop One", false},
        {"loop point table 7 type 12", 2, "12D1-7", 1, 0, 7, 0x2030007, "", "Loop One", false},
        {"loop point table 6 other type", 2, "5D1-7", 1, 0, 6, 0x2020006, "Fire Alarm", "Loop One",
         false},
        {"category 4", 4, "ZN1", 1, 0, 0, 2, "Fire Alarm", "East Wing", true},
        {"category 5", 5, "junk", 1, 0, 0, 0x10006, "Fire Alarm", "Main Panel", false},
        {"override", 6, "OVERRIDE", 1, 0, 0, 0x2040000, "", "Main Panel", true},
        {"category 6", 6, "junk", 1, 0, 0, 0x10005, "Fire Alarm", "Main Panel", true},
        {"category 7", 7, "junk", 1, 0, 0, 1, "Fire Alarm", "Main Panel", false},
        {"category 8", 8, "junk", 1, 0, 0, 3, "Fire Alarm", "Main Panel", true},
        {"category 9", 9, "junk", 1, 0, 0, 0x10007, "Fire Alarm", "Main Panel", true},
        {"category 10", 10, "junk", 1, 0, 0, 0x20000, "Fire Alarm", "Main Panel", false},
        {"category 13", 13, "junk", 1, 0, 0, 0x20003, "Fire Alarm", "Main Panel", false},
        {"category 14", 14, "junk", 1, 0, 0, 0x1010000, "Fire Alarm", "Main Panel", false},
        {"category 16", 16, "junk", 1, 0, 0, 1, "Fire Alarm", "Main Panel", true},
        {"category 0", 0, "junk", 1, 0, 0, 0, "Fire Alarm", "Main Panel", false},
        {"category 40", 40, "junk", 1, 0, 0, 0, "Fire Alarm", "Main Panel", false},
        {"inactive has no text", 7, "junk", 0, 0, 0, 1, "", "Main Panel", false},
        {"point without configuration", 7, "4P1-5", 1, 0, 0, 1, "Fire Alarm", "Main Panel", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelEvent e = Event(c.category, c.id, c.flags);
        e.pnltbl = c.pnltbl;
        e.hw.pltbl = c.pltbl;
        // The final false means no zone alarm suppression is pending, so every case here must be
        // sent.
        const auto t = PanelSignals::translate(e, nullptr, PanelCode, false);
        ASSERT_TRUE(t.send);
        EXPECT_EQ(t.signal.code, c.code);
        EXPECT_EQ(t.signal.text, c.text);
        EXPECT_EQ(t.signal.sourceName, c.source);
        EXPECT_EQ(t.signal.detail, c.id);
        // active follows bit 0 of flags. An inactive event may still keep its text, as panel table
        // 17 shows.
        EXPECT_EQ(t.signal.active, c.flags & 1);
        EXPECT_EQ(t.recheckDatabase, c.recheck);
    }
}

TEST(PanelSignalsTest, FlagsTimeAndDroppedCategory) {
    // Flags 3 yields both active 1 and flag 1.
    PanelEvent e = Event(7, "junk", 3);
    auto t = PanelSignals::translate(e, nullptr, PanelCode, false);
    EXPECT_EQ(t.signal.active, 1);
    EXPECT_EQ(t.signal.flag, 1);
    EXPECT_EQ(t.signal.time.seconds, 1709618828u);  // 2024-03-05 06:07:08 UTC
    // routeNumber carries the panel code passed in, and a junk id has an empty sub-address.
    EXPECT_EQ(t.signal.routeNumber, PanelCode);
    EXPECT_TRUE(t.subAddress.empty());

    // An empty, malformed or out-of-range UTC time falls back to the fixed time below rather than
    // failing the translation.
    for (const char* missing : {"", "garbage", "2024/13/40 99:99:99"}) {
        e.utctime = missing;
        t = PanelSignals::translate(e, nullptr, PanelCode, false);
        EXPECT_EQ(t.signal.time.seconds, 946684800u) << missing;  // 2000-01-01 00:00:00 UTC
    }
    // With a configuration the point id resolves to the configured point, so the source becomes
    // the event's point name instead of the panel name.
    const auto db = SmallPanel();
    e = Event(7, "4P1-5", 1);
    EXPECT_EQ(PanelSignals::translate(e, db->firstPanel(), PanelCode, false).signal.sourceName,
              "Hall Detector");
    // Category 15 is dropped: nothing is sent.
    e.category = 15;
    EXPECT_FALSE(PanelSignals::translate(e, nullptr, PanelCode, false).send);
}

// For the id NET with nwpid 3, the text names remote panel 3 and adds Restored when bit 0 of flags
// is clear. It adds From Panel 7, the configured panel number, only when a configuration is given.
TEST(PanelSignalsTest, NetworkTroubleTexts) {
    const auto db = SmallPanel();
    struct Case {
        int pnltbl;
        int flags;
        bool config;
        const char* text;
    };
    const Case cases[] = {
        {28, 1, true, "Panel 3 Trouble From Panel 7"},
        {28, 0, true, "Panel 3 Trouble Restored From Panel 7"},
        {28, 1, false, "Panel 3 Trouble"},
        {28, 0, false, "Panel 3 Trouble Restored"},
        {12, 1, true, "Panel 3 DACT Report Trouble From Panel 7"},
        {12, 0, false, "Panel 3 DACT Report Trouble Restored"},
        {29, 1, true, "Panel 3 Revision Trouble From Panel 7"},
        {29, 0, true, "Panel 3 Revision Trouble Restored From Panel 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PanelEvent e = Event(1, "NET", c.flags);
        e.pnltbl = c.pnltbl;
        e.nwpid = 3;
        const auto t =
            PanelSignals::translate(e, c.config ? db->firstPanel() : nullptr, PanelCode, false);
        // Here the code is the table ORed with 0x2000000, without the remapping of ordinary panel
        // troubles, so table 28 gives 0x200001C.
        EXPECT_EQ(t.signal.code, std::uint32_t(c.pnltbl) | 0x2000000);
        EXPECT_EQ(t.signal.text, c.text);
        // detail appends the remote panel number to the id.
        EXPECT_EQ(t.signal.detail, "NET 3");
    }
    // The local event leaves nwpid as Event set it, and it keeps the desc text and the bare id.
    PanelEvent local = Event(1, "NET", 1);
    local.pnltbl = 28;
    const auto t = PanelSignals::translate(local, db->firstPanel(), PanelCode, false);
    EXPECT_EQ(t.signal.text, "Fire Alarm");
    EXPECT_EQ(t.signal.detail, "NET");
}

// Category 3 with pttbl 17 gives the zone alarm point code. While active it asks the caller to
// clear zone signals and suppress the next zone alarm. Once restored it asks for neither.
TEST(PanelSignalsTest, ZoneAlarmPointClearsAndSuppressesTheNextZoneAlarm) {
    PanelEvent point = Event(3, "4P1-5", 1);
    point.hw.pt.pttbl = 17;
    auto t = PanelSignals::translate(point, nullptr, PanelCode, false);
    EXPECT_TRUE(t.send);
    EXPECT_EQ(t.signal.code, PanelSignals::ZoneAlarmPointCode);
    EXPECT_TRUE(t.clearZoneSignals);
    EXPECT_TRUE(t.suppressNext);

    point.flags = 0;
    t = PanelSignals::translate(point, nullptr, PanelCode, false);
    EXPECT_FALSE(t.clearZoneSignals);
    EXPECT_FALSE(t.suppressNext);

    // Without pttbl 17 the same event is a plain zone alarm. With suppression pending it is
    // withheld, and the caller is told to drop the suppression. Without suppression it is sent as
    // ZoneAlarmCode.
    PanelEvent zone = Event(3, "4P1-5", 1);
    t = PanelSignals::translate(zone, nullptr, PanelCode, true);
    EXPECT_FALSE(t.send);
    EXPECT_TRUE(t.dropSuppression);
    t = PanelSignals::translate(zone, nullptr, PanelCode, false);
    EXPECT_TRUE(t.send);
    EXPECT_EQ(t.signal.code, PanelSignals::ZoneAlarmCode);
    // A restored zone alarm is sent even while suppression is pending, and the suppression is not
    // dropped.
    zone.flags = 0;
    t = PanelSignals::translate(zone, nullptr, PanelCode, true);
    EXPECT_TRUE(t.send);
    EXPECT_FALSE(t.dropSuppression);
}
