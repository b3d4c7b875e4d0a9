/*
 * Tests the formatter that turns a parsed panel configuration into protocol answers. It covers the
 * naming helpers that build and read back device, point and zone paths, the point-code and
 * presence rules, and the device-type table. It also covers the three entry points
 * answerInformation, answerObjectList and answerMultiple. Each formatter test writes a sample
 * PanelSpec to the binary configuration format and to a device-detail CSV, parses both through
 * Configured, and queries a PanelDataFormatter built over the parsed ConfigDB. A formatter built
 * over null answers every request with an error body instead of faulting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "panel/PanelDataFormatter.h"
#include "panel/PanelDataFormatterTypes.h"
#include "panel/db/ConfigDBWriter.h"
#include "panel/db/ProductCatalog.h"

namespace {

using namespace Telvar::PanelDB;
using namespace TelvarProtocol;
using F = PanelDataFormatter;

// Holds the written configuration bytes and both parsed databases made from one spec; bytes is
// declared first, so it is filled before db is built over bytes.data() and is destroyed after db
// and ds.
struct Configured {
    explicit Configured(const PanelSpec& spec) : bytes(WritePanelDatabase(spec)) {
        db = std::make_unique<ConfigDB>(bytes.data(), bytes.size());
        // parse() must run before the formatter queries db; the HostileConfigurations test relies
        // on parse() coping with truncated input.
        db->parse();
        // The device-detail rows give the point texts (text1 to text3, photo, heat and co values)
        // that answerInformation returns only when this DSDB is passed in.
        ds = std::make_unique<DSDB>(WriteDeviceCsv(SampleDeviceDetails(spec)));
        ds->parse();
    }
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<ConfigDB> db;
    std::unique_ptr<DSDB> ds;
};

// Fields come back in the panel answer in this order: objectId 0x2000004, address, port 3000, user
// code "1234", version "2.5.1" and database version "77".
PanelRouteInfo Route() {
    return {0x2000004, "192.168.1.10", 3000, "1234", "2.5.1", "77"};
}

std::uint16_t ErrorOf(const InformationStruct& info) {
    auto* error = info.bodyAs<InformationErrorStruct>();
    // 0xFFFF is returned for a non-error body, so it never matches any of the expected codes 0 to
    // 4.
    return error ? error->error : 0xFFFF;
}

TEST(PanelNaming, DeviceNamesAndPaths) {
    // A known type and number gives "<module name> <number>"; for type 15 both 255 and 0 give the
    // numberless "#" form.
    EXPECT_EQ(F::deviceName(20, 1), "Detector Loop 1");
    EXPECT_EQ(F::deviceName(15, 255), "#Power Supply");
    EXPECT_EQ(F::deviceName(15, 0), "#Power Supply");
    // A type with no module name falls back to "Unknown <type> <number>", or "#Unknown <type>" for
    // number 255.
    EXPECT_EQ(F::deviceName(2, 3), "Unknown 2 3");
    EXPECT_EQ(F::deviceName(2, 255), "#Unknown 2");
    EXPECT_EQ(F::devicePath(15, 255), "/#Power Supply");
    // A sub-point of -1 leaves out the ".sub" part, and point 0 still adds an empty last component
    // after the slash.
    EXPECT_EQ(F::pointPath(20, 1, 3, -1), "/Detector Loop 1/3");
    EXPECT_EQ(F::pointPath(20, 1, 0, -1), "/Detector Loop 1/");
    EXPECT_EQ(F::pointPath(20, 1, 1, 2), "/Detector Loop 1/1.2");
    EXPECT_EQ(F::zonePath(5), "/#Zone/5");
    EXPECT_EQ(F::zoneFolder, "#Zone");
}

TEST(PanelNaming, DeviceNamesReadBack) {
    struct Case {
        std::string text;
        bool ok;
        int type, number;
    };
    // Only exact module names followed by one space and a decimal number that fits an int are read
    // back; a "#" name, with or without the "#", gives number 0. On failure both outputs are set
    // to 0, which the -1 start values below expose.
    const std::vector<Case> cases{
        {"Detector Loop 1", true, 20, 1},
        {"#Power Supply", true, 15, 0},
        {"Power Supply", true, 15, 0},
        {"Relay Card 12", true, 5, 12},
        {"Detector Loop1", false, 0, 0},
        {"123", false, 0, 0},
        {"", false, 0, 0},
        {"Unknown 5", false, 0, 0},
        {"Relay Card 99999999999", false, 0, 0},
        {"relay card 1", false, 0, 0},
        {"Relay Card  1", false, 0, 0},
    };
    for (const Case& c : cases) {
        int type = -1, number = -1;
        EXPECT_EQ(F::parseDeviceName(c.text, type, number), c.ok) << c.text;
        EXPECT_EQ(type, c.type) << c.text;
        EXPECT_EQ(number, c.number) << c.text;
    }
    // Round trip over every named type below 40: number 255 comes back as 0, because the "#" name
    // carries no number.
    for (int t = 0; t < 40; ++t) {
        if (ModuleName(t).empty()) continue;
        for (int n : {1, 9, 254, 255}) {
            int type = 0, number = 0;
            ASSERT_TRUE(F::parseDeviceName(F::deviceName(t, n), type, number)) << t << " " << n;
            EXPECT_EQ(type, t);
            EXPECT_EQ(number, n == 255 ? 0 : n);
        }
    }
}

TEST(PanelNaming, PointComponents) {
    struct Case {
        std::string text;
        bool ok;
        int point, sub;
    };
    // "p" sets sub to -1 and "p.s" sets both parts; any other form, a sign or an overflow fails
    // with point 0 and sub -1, overwriting the -5 start values.
    const std::vector<Case> cases{
        {"7", true, 7, -1},      {"3.4", true, 3, 4},
        {"0", true, 0, -1},      {"", false, 0, -1},
        {"3.", false, 0, -1},    {".4", false, 0, -1},
        {"a", false, 0, -1},     {"-1", false, 0, -1},
        {"1.2.3", false, 0, -1}, {"99999999999", false, 0, -1},
    };
    for (const Case& c : cases) {
        int point = -5, sub = -5;
        EXPECT_EQ(F::parsePoint(c.text, point, sub), c.ok) << c.text;
        EXPECT_EQ(point, c.point) << c.text;
        EXPECT_EQ(sub, c.sub) << c.text;
    }
}

TEST(PanelNaming, PointIdsForCommands) {
    // Only paths starting with "/" are looked at. A device maps to "<type>D<number>", so
    // "/Detector Loop 1/5.2" maps to type 20, number 1, point 5 and sub 2, giving "20P1-5-2". A
    // zone whose number does not parse becomes zone 0, and anything else falls back to "PANEL".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "PANEL"},
        {"/", "PANEL"},
        {"Detector Loop 1", "PANEL"},
        {"/Detector Loop 1", "20D1"},
        {"/#Power Supply", "15D0"},
        {"/Detector Loop 1/5", "20P1-5"},
        {"/Detector Loop 1/5.2", "20P1-5-2"},
        {"/#Zone/7", "ZN7-SMKCTRLPROOF"},
        {"/#Zone/x", "ZN0-SMKCTRLPROOF"},
        {"/#Zone", "PANEL"},
        {"/Detector Loop 1/5/6", "PANEL"},
        {"/Bogus/5", "PANEL"},
        {"/Detector Loop 1/x", "PANEL"},
        {"/Bogus", "PANEL"},
    };
    for (const auto& [path, id] : cases) EXPECT_EQ(F::pointIdFor(path), id) << path;
}

TEST(PanelNaming, PointCodesAndPresence) {
    // The record is 30 bytes with the qualifier at offset 23 and the type at 24; the buffer is
    // static so it outlives the lambda, and each call overwrites it, so every result is used
    // before the next call.
    auto entry = [](int qualifier, int type) {
        static std::vector<std::uint8_t> bytes;
        bytes.assign(30, 0);
        bytes[23] = static_cast<std::uint8_t>(qualifier);
        bytes[24] = static_cast<std::uint8_t>(type);
        return ByteView(bytes);
    };
    // Worked codes: qualifier 4 with type 1 gives 0x2020001, but with type 100 the qualifier
    // appears above the type as 0x2020464; qualifier 0x17 with type 104 gives 0x2021768, and type
    // 105 gives 0x2020069 with the qualifier dropped.
    EXPECT_EQ(F::pointCode(ByteView{}), 0u);
    EXPECT_EQ(F::pointCode(entry(4, 1)), 0x2020001u);
    EXPECT_EQ(F::pointCode(entry(4, 100)), 0x2020464u);
    EXPECT_EQ(F::pointCode(entry(0x17, 104)), 0x2021768u);
    EXPECT_EQ(F::pointCode(entry(4, 105)), 0x2020069u);
    // Presence depends on the module type: a type-20 module rejects qualifier 5 with type 0, while
    // type 215 rejects qualifier 0 and qualifier 1 with type 0 but accepts qualifiers 4 and 25
    // with type 0.
    EXPECT_FALSE(F::pointPresent(20, entry(5, 0)));
    EXPECT_TRUE(F::pointPresent(20, entry(0, 3)));
    EXPECT_TRUE(F::pointPresent(215, entry(1, 1)));
    EXPECT_FALSE(F::pointPresent(215, entry(0, 1)));
    EXPECT_FALSE(F::pointPresent(215, entry(1, 0)));
    EXPECT_TRUE(F::pointPresent(215, entry(4, 0)));
    EXPECT_TRUE(F::pointPresent(215, entry(25, 0)));
}

TEST(DeviceTypeTable, RowsCodesAndLookup) {
    auto table = DeviceTypeTable();
    // The table holds 236 rows in ascending code order with no duplicate code, and flags[0] is set
    // exactly where IsServerKind is true.
    ASSERT_EQ(table.size(), 236u);
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                               [](const auto& a, const auto& b) { return a.code < b.code; }));
    std::set<std::uint32_t> codes;
    for (const DeviceTypeEntry& row : table) {
        EXPECT_TRUE(codes.insert(row.code).second) << std::hex << row.code;
        EXPECT_TRUE(row.iconFile.ends_with(".png")) << row.displayName;
        EXPECT_FALSE(row.displayName.empty());
        EXPECT_EQ(row.flags[0] != 0, IsServerKind(row.code));
    }
    // An unknown code gets a fallback row with code 0, "Unspecified" and "unspecified.png" instead
    // of failing.
    EXPECT_EQ(DeviceTypeInfo(0x7777777).code, 0u);
    EXPECT_EQ(DeviceTypeInfo(0x7777777).displayName, "Unspecified");
    EXPECT_EQ(DeviceTypeInfo(0x7777777).iconFile, "unspecified.png");
    std::vector<std::uint32_t> servers;
    for (const DeviceTypeEntry& row : table) {
        if (row.flags[0]) servers.push_back(row.code);
    }
    EXPECT_EQ(servers,
              (std::vector<std::uint32_t>{0x1000002, 0x1000007, 0x1000009, 0x100000C, 0x100000E}));
    EXPECT_EQ(DeviceTypeInfo(0x2030001).displayName, "Zone (Alarm)");
    EXPECT_EQ(DeviceTypeInfo(0x2030003).displayName, "Zone (Pos Alarm Sequence)");
    EXPECT_EQ(DeviceTypeInfo(0x203000F).displayName, "Zone (Smoke Control)");
    EXPECT_EQ(DeviceTypeInfo(0x3000000).displayName, "BACnet Analog Input");
    EXPECT_EQ(DeviceTypeInfo(0x3000038).displayName, "BACnet Network Port");
    // The qualifier-0x17 variant of the type-100 point code maps back to the base code 0x2020064.
    EXPECT_EQ(DeviceTypeInfo(0x2021764).baseCode, 0x2020064u);
    EXPECT_EQ(DeviceTypeInfo(0x2010014).displayName, "Detector Loop");
    // Every panel code from 0x2000000 to 0x2000008 has a row of its own.
    for (std::uint32_t code = 0x2000000; code <= 0x2000008; ++code) {
        EXPECT_EQ(DeviceTypeInfo(code).code, code);
    }
}

TEST(PanelDataFormatter, AnswersInformationRequestsByPath) {
    Configured c(SamplePanel("Main Building", 1));
    F formatter(c.db.get());
    InformationStruct info;

    // The first path component addresses the panel whatever its text ("/CP-50A000001" here, "/S"
    // below); the object id and connection fields come from Route(), and the name comes from the
    // configuration.
    formatter.answerInformation(info, "/CP-50A000001", Route(), c.ds.get());
    ASSERT_EQ(info.type, InformationPanelType);
    EXPECT_EQ(info.objectId, 0x2000004u);
    EXPECT_EQ(info.name, "Main Building");
    auto* panel = info.bodyAs<InformationPanelStruct>();
    EXPECT_EQ(panel->address, "192.168.1.10");
    EXPECT_EQ(panel->port, 3000u);
    EXPECT_EQ(panel->userCode, "1234");
    EXPECT_EQ(panel->versionId, "2.5.1");
    EXPECT_EQ(panel->databaseVersion, "77");

    // A null DSDB is accepted for module answers; moduleType and moduleValue come from the
    // sample's loop record.
    formatter.answerInformation(info, "/S/Detector Loop 1", Route(), nullptr);
    ASSERT_EQ(info.type, InformationModuleType);
    EXPECT_EQ(info.objectId, 0x2010014u);
    EXPECT_EQ(info.name, "Detector Loop 1");
    EXPECT_EQ(info.bodyAs<InformationModuleStruct>()->moduleType, 1);
    EXPECT_EQ(info.bodyAs<InformationModuleStruct>()->moduleValue, 2u);

    formatter.answerInformation(info, "/S/#Power Supply", Route(), nullptr);
    ASSERT_EQ(info.type, InformationModuleType);
    EXPECT_EQ(info.name, "Main Supply");
    EXPECT_EQ(info.bodyAs<InformationModuleStruct>()->moduleType, 0);

    // The zone folder is no object: it answers with the None type, fixed id 0x1000006 and an empty
    // name.
    formatter.answerInformation(info, "/S/#Zone", Route(), nullptr);
    EXPECT_EQ(info.type, InformationNoneType);
    EXPECT_EQ(info.objectId, 0x1000006u);
    EXPECT_EQ(info.name, "");

    formatter.answerInformation(info, "/S/Detector Loop 1/3", Route(), c.ds.get());
    ASSERT_EQ(info.type, InformationPointType);
    EXPECT_EQ(info.objectId, 0x2020002u);
    EXPECT_EQ(info.name, "Kitchen Heat");
    auto* point = info.bodyAs<InformationPointStruct>();
    // The loop field carries the point number and the address field the sub-point, which is 255
    // when the path names no sub-point (compare address 1 for "1.1" below).
    EXPECT_EQ(point->loop, 3);
    EXPECT_EQ(point->address, 255);
    EXPECT_EQ(point->text1, "Installed 2024");
    EXPECT_EQ(point->text2, "Serviced 2025");
    EXPECT_EQ(point->text3, "Kitchen Heat");
    EXPECT_EQ(point->photo.texts[0], "1.2% Obscured");
    EXPECT_EQ(point->photo.texts[7], "10");
    EXPECT_EQ(point->heat.texts[0], "11");
    EXPECT_EQ(point->heat.texts[5], "16");
    EXPECT_EQ(point->co.texts[0], "17");
    EXPECT_EQ(point->co.texts[8], "25");

    formatter.answerInformation(info, "/S/Detector Loop 1/1.1", Route(), nullptr);
    ASSERT_EQ(info.type, InformationPointType);
    EXPECT_EQ(info.name, "Lobby Sounder Base");
    EXPECT_EQ(info.bodyAs<InformationPointStruct>()->address, 1);
    // Without a DSDB the detail texts stay empty even for a configured point.
    EXPECT_EQ(info.bodyAs<InformationPointStruct>()->text1, "");

    formatter.answerInformation(info, "/S/Detector Loop 1/5", Route(), nullptr);
    // Point 5's code equals pointCode of a qualifier-4, type-100 record, 0x2020464.
    EXPECT_EQ(info.objectId, 0x2020464u);
    formatter.answerInformation(info, "/S/Detector Loop 1/6", Route(), nullptr);
    EXPECT_EQ(info.bodyAs<InformationPointStruct>()->values, (std::vector<std::uint32_t>{4, 4}));

    formatter.answerInformation(info, "/S/#Zone/1", Route(), nullptr);
    ASSERT_EQ(info.type, InformationZoneType);
    EXPECT_EQ(info.objectId, 0x203000Fu);
    EXPECT_EQ(info.name, "North Wing");

    // Error 3 means a named device is absent and 0 means the device name did not parse; 4 means an
    // absent point or zone, including zones 0 and 103; 1 means the path goes too deep.
    const std::vector<std::pair<std::string, std::uint16_t>> errors{
        {"/S/Relay Card 9", 3},        {"/S/Bogus", 0},
        {"/S/Detector Loop 1/99", 4},  {"/S/Detector Loop 9/1", 4},
        {"/S/Detector Loop 1/x", 4},   {"/S/#Zone/9", 4},
        {"/S/#Zone/103", 4},           {"/S/#Zone/0", 4},
        {"/S/Detector Loop 1/1/2", 1}, {"/S/#Zone/1/2", 1},
    };
    for (const auto& [path, error] : errors) {
        formatter.answerInformation(info, path, Route(), nullptr);
        EXPECT_EQ(info.type, InformationErrorType) << path;
        EXPECT_EQ(ErrorOf(info), error) << path;
    }
    // With no configuration, even the bare panel path answers error 0.
    F unconfigured(nullptr);
    unconfigured.answerInformation(info, "/S", Route(), nullptr);
    EXPECT_EQ(info.type, InformationErrorType);
    EXPECT_EQ(ErrorOf(info), 0);
}

// A detector loop that is alone of its type is published by its record's number byte (255) and
// asked for by its path ("#Detector Loop"): both must find the same device-detail row.
TEST(PanelDataFormatter, ALoneLoopHasOnePointTextWhetherPublishedOrAskedFor) {
    PanelSpec spec = SamplePanel("S", 1);
    // Number 255 marks a device as alone of its type; its path name becomes "#Detector Loop",
    // which parses back to number 0.
    spec.devices[0].number = 255;
    Configured c(spec);
    const F formatter(c.db.get());
    InformationStruct published, asked;
    // describePoint takes the record's number 255, while the path lookup below goes through number
    // 0; both must land on the same device-detail row.
    ASSERT_TRUE(formatter.describePoint(published, 20, 255, 3, -1, c.ds.get()));
    formatter.answerInformation(asked, "/S/#Detector Loop/3", Route(), c.ds.get());
    ASSERT_EQ(asked.type, InformationPointType);
    for (InformationStruct* info : {&published, &asked}) {
        auto* point = info->bodyAs<InformationPointStruct>();
        ASSERT_NE(point, nullptr);
        EXPECT_EQ(point->text1, "Installed 2024");
        EXPECT_EQ(point->photo.texts[0], "1.2% Obscured");
    }
}

TEST(PanelDataFormatter, ZoneZeroOfHundredAndThreeIsError) {
    PanelSpec spec = SamplePanel("P", 1);
    // 110 zones are configured, yet only zone numbers up to 102 are answered, so zone 103 gives
    // error 4.
    spec.zones.resize(110, ZoneSpec{"z", 1, {}});
    Configured c(spec);
    F formatter(c.db.get());
    InformationStruct info;
    formatter.answerInformation(info, "/S/#Zone/102", Route(), nullptr);
    EXPECT_EQ(info.type, InformationZoneType);
    formatter.answerInformation(info, "/S/#Zone/103", Route(), nullptr);
    EXPECT_EQ(ErrorOf(info), 4);
}

TEST(PanelDataFormatter, ZoneDescriptionFields) {
    PanelSpec spec = SamplePanel("P", 1);
    ZoneSpec zone{"Hall", 5, {}};
    auto& raw = zone.raw;
    raw[22] = 2;     // ULI
    raw[23] = 0x41;  // silenceable, soak time in tenths
    raw[24] = 2;
    // Values at offsets 25 and 26 are tenths: 25 reads back as "2.5 %" and 7 as "0.7 %".
    raw[25] = 25;
    raw[26] = 7;
    raw[27] = 135;
    raw[28] = 190;
    raw[29] = 255;
    raw[30] = 30;
    raw[31] = 10;
    raw[32] = 25;
    raw[33] = 0x2C;  // u16 300
    raw[34] = 0x01;
    raw[35] = 5;
    raw[36] = 6;
    raw[37] = 0xE8;  // u16 1000
    raw[38] = 0x03;
    raw[39] = 9;
    raw[41] = 3;
    raw[42] = 9;  // not in the vocabulary
    spec.zones = {zone};
    Configured c(spec);
    F formatter(c.db.get());
    InformationStruct info;
    ASSERT_TRUE(formatter.describeZone(info, 1));
    auto* body = info.bodyAs<InformationZoneStruct>();
    ASSERT_NE(body, nullptr);
    // Text fields are numbered from 4, so field i lives at texts[i - 4].
    auto field = [body](int i) { return body->texts[i - 4]; };
    EXPECT_EQ(body->f0, "Releasing");
    EXPECT_EQ(body->f1, "ULI");
    EXPECT_EQ(body->f2, 0x41);
    EXPECT_EQ(body->f3, 2);
    EXPECT_EQ(field(4), "2.5 %");
    EXPECT_EQ(field(5), "0.7 %");
    EXPECT_EQ(field(6), "135 F");
    EXPECT_EQ(field(7), "190 F");
    EXPECT_EQ(field(8), "255 F");
    EXPECT_EQ(field(9), "30 sec");
    EXPECT_EQ(field(10), "10 sec");
    EXPECT_EQ(field(11), "2.5 min");
    EXPECT_EQ(field(12), "300 min");
    EXPECT_EQ(field(13), "5 min");
    EXPECT_EQ(field(14), "6 min");
    EXPECT_EQ(field(15), "1000 sec");
    EXPECT_EQ(field(16), "9 sec");
    EXPECT_EQ(field(17), "Double Time");
    EXPECT_EQ(field(18), "");
    for (int i = 19; i <= 26; ++i) EXPECT_EQ(field(i), "") << i;

    // With byte 23 cleared, the value 25 at offset 32 reads as whole minutes, "25 min", instead of
    // "2.5 min".
    spec.zones[0].raw[23] = 0;
    Configured plain(spec);
    F plainFormatter(plain.db.get());
    ASSERT_TRUE(plainFormatter.describeZone(info, 1));
    EXPECT_EQ(info.bodyAs<InformationZoneStruct>()->texts[11 - 4], "25 min");
}

TEST(PanelDataFormatter, SmokeControlScheduleFields) {
    struct Case {
        int schedule;
        std::uint16_t months;
        int day, days, hour, minute;
        std::vector<std::pair<int, std::string>> expected;
    };
    // Worked schedules: hour 0 shows as 12 AM and hour 13 as 01 PM; the day mask 0x41 sets bits 0
    // and 6, giving "Sunday, Saturday"; the month mask 0x0801 sets bits 0 and 11, giving "Jan,
    // Dec". An unknown schedule kind 9 leaves the kind and time empty.
    const std::vector<Case> cases{
        {0, 0, 0, 0, 0, 0, {{19, "Disabled"}, {20, ""}, {23, ""}}},
        {1, 0, 0, 0, 0, 5, {{19, "Daily"}, {23, "12:05 AM"}, {22, ""}}},
        {1, 0, 0, 0, 12, 0, {{23, "12:00 PM"}}},
        {1, 0, 0, 0, 13, 7, {{23, "01:07 PM"}}},
        {1, 0, 0, 0, 11, 59, {{23, "11:59 AM"}}},
        {2, 0, 0, 0x41, 8, 0, {{19, "Weekly"}, {22, "Sunday, Saturday"}, {23, "08:00 AM"}}},
        {3, 0, 15, 0, 9, 30, {{19, "Monthly"}, {21, "15"}, {20, ""}, {23, "09:30 AM"}}},
        {4, 0x0801, 1, 0, 0, 0, {{19, "Yearly"}, {20, "Jan, Dec"}, {21, "1"}}},
        {9, 0, 0, 0, 0, 0, {{19, ""}, {23, ""}, {24, "60 sec"}, {25, "Yes"}, {26, "No"}}},
    };
    for (const Case& t : cases) {
        PanelSpec spec = SamplePanel("P", 1);
        KeyedEntrySpec keyed;
        // Byte 0 keys the entry to zone 3, the sample's smoke-control zone that describeZone reads
        // below; bytes 3 and 4 hold the month mask little-endian.
        keyed.raw[0] = 3;
        keyed.raw[2] = static_cast<std::uint8_t>(t.schedule);
        keyed.raw[3] = static_cast<std::uint8_t>(t.months);
        keyed.raw[4] = static_cast<std::uint8_t>(t.months >> 8);
        keyed.raw[5] = static_cast<std::uint8_t>(t.day);
        keyed.raw[6] = static_cast<std::uint8_t>(t.days);
        keyed.raw[7] = static_cast<std::uint8_t>(t.hour);
        keyed.raw[8] = static_cast<std::uint8_t>(t.minute);
        keyed.raw[9] = 60;
        keyed.raw[11] = 1;
        spec.keyedEntries = {keyed};
        Configured c(spec);
        F formatter(c.db.get());
        InformationStruct info;
        ASSERT_TRUE(formatter.describeZone(info, 3));  // the smoke-control zone
        auto* body = info.bodyAs<InformationZoneStruct>();
        for (const auto& [index, text] : t.expected) {
            EXPECT_EQ(body->texts[index - 4], text) << t.schedule << " field " << index;
        }
    }
}

TEST(PanelDataFormatter, ObjectListsOneLevelDown) {
    PanelSpec spec = SamplePanel("P", 1);
    // Giving the relay card's second point type 0 hides it, so the card lists only points 1 and 3.
    spec.devices[1].points[1].type = 0;  // an empty relay entry is not listed
    spec.devices.push_back({201, 215, 2, "Odd Module", 0, {}});
    spec.devices.back().points = {PointSpec{"a", 1, 0, 4, 0}, PointSpec{"b", 2, 0, 0, 7},
                                  PointSpec{"c", 3, 0, 3, 9}};
    Configured c(spec);
    F formatter(c.db.get());
    ObjectListStruct list;
    auto names = [&list]() {
        std::vector<std::string> result;
        for (const auto& e : list.bodyAs<ObjectListResponseStruct>()->entries) {
            result.push_back(e.name);
        }
        return result;
    };

    // The panel list gives devices in file order, each by its path and display text, then the zone
    // folder with id 0x1000006; the type-215 module is listed by its "Unknown" name.
    formatter.answerObjectList(list, "/S");
    ASSERT_EQ(list.type, ObjectListResponseType);
    // Same record list as the loop: file order within the list.
    EXPECT_EQ(names(), (std::vector<std::string>{"/Detector Loop 1", "/Unknown 215 2",
                                                 "/Relay Card 1", "/Signal Card 1",
                                                 "/#Power Supply", "/Annunciator 1", "/#Zone"}));
    const auto& first = list.bodyAs<ObjectListResponseStruct>()->entries[0];
    EXPECT_EQ(first.objectId, 0x2010014u);
    EXPECT_EQ(first.text, "Detector Loop 1");
    EXPECT_EQ(list.bodyAs<ObjectListResponseStruct>()->entries.back().objectId, 0x1000006u);

    formatter.answerObjectList(list, "/S/Relay Card 1");
    EXPECT_EQ(names(), (std::vector<std::string>{"/Relay Card 1/1", "/Relay Card 1/3"}));
    EXPECT_EQ(list.bodyAs<ObjectListResponseStruct>()->entries[0].objectId, 0x2020014u);

    // The "Unknown 215 2" name does not parse back to a device, so listing below it fails.
    formatter.answerObjectList(list, "/S/Unknown 215 2");
    ASSERT_EQ(list.type, ObjectListErrorType);  // type 215 has no name to address it by

    formatter.answerObjectList(list, "/S/Detector Loop 1");
    EXPECT_EQ(names().size(), 8u);
    EXPECT_EQ(names().back(), "/Detector Loop 1/1.1");

    formatter.answerObjectList(list, "/S/#Zone");
    EXPECT_EQ(names(), (std::vector<std::string>{"/#Zone/3"}));
    EXPECT_EQ(list.bodyAs<ObjectListResponseStruct>()->entries[0].text, "Stair Pressure");

    // Unknown devices, leaf points, single zones and absent devices all give error 2, while an
    // unconfigured formatter gives 0.
    for (std::string path : {"/S/Bogus", "/S/#Zone/3", "/S/Relay Card 1/1", "/S/Relay Card 7"}) {
        formatter.answerObjectList(list, path);
        ASSERT_EQ(list.type, ObjectListErrorType) << path;
        EXPECT_EQ(list.bodyAs<ObjectListErrorStruct>()->error, 2) << path;
    }
    F unconfigured(nullptr);
    unconfigured.answerObjectList(list, "/S");
    ASSERT_EQ(list.type, ObjectListErrorType);
    EXPECT_EQ(list.bodyAs<ObjectListErrorStruct>()->error, 0);
}

TEST(PanelDataFormatter, PointsOfType215ModulesFollowTheirOwnPresenceRule) {
    PanelSpec spec = SamplePanel("P", 1);
    spec.devices = {{201, 215, 255, "Odd", 0, {}}};
    spec.devices[0].points = {PointSpec{"a", 1, 0, 4, 0}, PointSpec{"b", 2, 0, 0, 7},
                              PointSpec{"c", 3, 0, 3, 9}, PointSpec{"d", 4, 0, 25, 0}};
    Configured c(spec);
    // The test takes the root's fifth child as the only device; it reads the module type from
    // device byte 27 and each point's number from byte 21.
    const ConfigTreeElem& device = *c.db->firstPanel()->root()->children[4];
    std::vector<int> present;
    for (std::size_t i = 0; i < device.pointCount(); ++i) {
        if (F::pointPresent(ReadU8(device.data, 27), device.point(i).data)) {
            present.push_back(ReadU8(device.point(i).data, 21));
        }
    }
    // Points 1, 3 and 4 pass the type-215 rule; point 2, with a zero first qualifier field, does
    // not.
    EXPECT_EQ(present, (std::vector<int>{1, 3, 4}));
}

TEST(PanelDataFormatter, MultipleInformationWalksTheWholeSubtree) {
    Configured c(SamplePanel("P", 1));
    F formatter(c.db.get());
    MultipleInformationResponseStruct answer;
    // answerMultiple walks depth first, so each device is followed by its points, and the zone
    // folder is followed by its zones; objects and items stay index-aligned.
    formatter.answerMultiple(answer, "/S", Route(), c.ds.get());
    EXPECT_EQ(answer.code, 0);
    const auto& objects = answer.objects.entries;
    const auto& items = answer.information.items;
    // 5 devices, 8 + 3 + 2 points, the zone folder and its one smoke-control zone.
    ASSERT_EQ(objects.size(), 20u);
    ASSERT_EQ(items.size(), objects.size());
    EXPECT_EQ(objects[0].name, "/Detector Loop 1");
    EXPECT_EQ(objects[1].name, "/Detector Loop 1/1");
    EXPECT_EQ(objects[18].name, "/#Zone");
    EXPECT_EQ(objects[19].name, "/#Zone/3");
    EXPECT_EQ(items[0].type, InformationModuleType);
    EXPECT_EQ(items[1].type, InformationPointType);
    EXPECT_EQ(items[1].name, "Lobby Smoke");
    EXPECT_EQ(items[18].type, InformationNoneType);
    EXPECT_EQ(items[19].type, InformationZoneType);
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_NE(items[i].type, InformationErrorType) << objects[i].name;
    }

    formatter.answerMultiple(answer, "/S/#Zone", Route(), nullptr);
    EXPECT_EQ(answer.objects.entries.size(), 1u);
    // answerMultiple uses its own codes: 3 for an unknown path and 1 for no configuration.
    formatter.answerMultiple(answer, "/S/Bogus", Route(), nullptr);
    EXPECT_EQ(answer.code, 3);
    EXPECT_TRUE(answer.objects.entries.empty());
    F unconfigured(nullptr);
    unconfigured.answerMultiple(answer, "/S", Route(), nullptr);
    EXPECT_EQ(answer.code, 1);
}

TEST(PanelDataFormatter, HostileConfigurationsAnswerWithoutFaults) {
    const std::vector<std::uint8_t> file = WritePanelDatabase(SamplePanel("P", 1));
    // Every truncation in steps of 13 bytes, from the empty file up to the whole file when its
    // size is a multiple of 13, is parsed and queried; only the absence of a crash is checked, not
    // the answers.
    for (std::size_t n = 0; n <= file.size(); n += 13) {
        ConfigDB db(file.data(), n);
        db.parse();
        F formatter(&db);
        MultipleInformationResponseStruct answer;
        formatter.answerMultiple(answer, "/S", Route(), nullptr);
        InformationStruct info;
        formatter.answerInformation(info, "/S/#Zone/3", Route(), nullptr);
        formatter.answerInformation(info, "/S/Detector Loop 1/6", Route(), nullptr);
    }
}

}  // namespace
