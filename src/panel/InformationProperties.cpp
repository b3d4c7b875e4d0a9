/*
 * Turns a decoded information record into display rows of key, label and value.
 * InformationProperties asks the record for each known body type in turn, runs the filler for the
 * first one it holds, then appends the record's free property entries. Every filler writes through
 * Builder, which drops any row whose key, label or value is empty, so a blank field leaves no row.
 * Zones are driven by the ZoneRows table, and a point's detector texts by the Named tables.
 */
#include "panel/InformationProperties.h"

#include <cstdint>
#include <initializer_list>
#include <span>

namespace Telvar::Panel {
namespace {

namespace TP = TelvarProtocol;

// A yes/no (or other two-text) property read from one bit of a byte.
struct Flag {
    const char* clear;
    const char* set;
    const char* label;
    const char* key;
    // Tested against the value: the flag counts as set when any masked bit is on.
    unsigned mask;
};

// A detail text and its key and label.
struct Named {
    const char* key;
    const char* label;
};

class Builder {
public:
    // Holds a reference to out, which must outlive the Builder.
    explicit Builder(std::vector<PropertyItem>& out) : items(out) {}

    void add(const std::string& key, const std::string& label, const std::string& value) {
        // number and yesNo always give a value, so only an empty text, key or label passed to add
        // can drop a row.
        if (key.empty() || label.empty() || value.empty()) return;
        items.push_back({key, label, value});
    }
    void number(const char* key, const char* label, long long value) {
        add(key, label, std::to_string(value));
    }
    void yesNo(const char* key, const char* label, unsigned value) {
        add(key, label, value != 0 ? "Yes" : "No");
    }
    void flags(unsigned value, std::initializer_list<Flag> group) {
        for (const Flag& f : group) add(f.key, f.label, (value & f.mask) != 0 ? f.set : f.clear);
    }
    template <std::size_t N>
    void texts(const std::array<std::string, N>& values, std::span<const Named> names) {
        // Pairs the i-th value with the i-th name and stops at the shorter of the two, so neither
        // is read past its end.
        for (std::size_t i = 0; i < N && i < names.size(); ++i) {
            add(names[i].key, names[i].label, values[i]);
        }
    }

private:
    std::vector<PropertyItem>& items;
};

// Takes label before key, the reverse of Flag's field order; a clear bit shows No and a set one
// Yes.
Flag YesNo(const char* label, const char* key, unsigned mask) {
    return {"No", "Yes", label, key, mask};
}

void Client(Builder& b, const TP::ClientInformationStruct& c) {
    b.add("Name", "Name", c.f0);
    b.number("Type", "Type ", c.f1);
    b.add("DatabaseRevision", "Database Revision", c.f2);
    b.add("DatabaseServerClientUri", "Database Server Client Uri", c.f3);
    b.add("DatabaseServerClientIP", "Database Server Client IP", c.f4);
}

void Panel(Builder& b, const TP::InformationPanelStruct& p, const std::string& sourcePath) {
    // The serial number is the last path component: "/var/panels/4711" gives "4711", and a path
    // without a slash is used whole.
    const auto slash = sourcePath.rfind('/');
    b.add("SerialNumber", "Serial Number",
          slash == std::string::npos ? sourcePath : sourcePath.substr(slash + 1));
    b.add("IPAddress", "IP Address", p.address);
    b.number("Port", "Port", p.port);
    b.add("UserCode", "User Code ", p.userCode);
    b.add("Version", "Version", p.versionId);
}

// The two modules that report over the network say how they do it.
constexpr std::uint32_t NetworkDialerModules[] = {0x201000C, 0x2010010};

void Module(Builder& b, const TP::InformationModuleStruct& m, std::uint32_t objectId) {
    b.number("Address", "Address", m.moduleType);
    // Only the listed object ids get the two flag rows; any other module shows just its address.
    for (std::uint32_t code : NetworkDialerModules) {
        if (objectId != code) continue;
        // Mask 2 gives IP Dialer Enabled; mask 1 reads Primary when set and Secondary when clear.
        b.flags(m.moduleValue,
                {YesNo("IP Dialer Enabled", "IPDialerEnabled", 2),
                 {"Secondary", "Primary", "Reporting Technology", "ReportingTechnology", 1}});
    }
}

// The i-th name labels texts[i] of the matching detector block, so the order must follow the
// struct's text order.
constexpr Named PhotoTexts[] = {{"PhotoCurrent", "Photo Current"},
                                {"PhotoPeak", "Photo Peak"},
                                {"PhotoDaySensitivity", "Photo Day Sensitivity"},
                                {"PhotoNightSensitivity", "Photo NightSensitivity"},
                                {"PhotoDrift", "Photo Drift"},
                                {"PhotoDriftLimit", "Photo Drift Limit"},
                                {"PhotoDriftAlert", "Photo Drift Alert"},
                                {"PhotoNFPACompliant", "Photo NFPA Compliant"}};
constexpr Named HeatTexts[] = {{"HeatCurrent", "Heat Current"},
                               {"HeatPeak", "Heat Peak"},
                               {"HeatAlarmSetPoint", "Heat Alarm Set Point"},
                               {"HeatLowSetPoint", "Heat Low Set Point"},
                               {"HeatLowPeak", "Heat Low Peak"},
                               {"HeatRORPeak", "Heat ROR Peak"}};
constexpr Named COTexts[] = {{"COCurrent", "CO Current"},
                             {"COPeak", "CO Peak"},
                             {"COSeventyPPMTimer", "CO Seventy PPM Timer"},
                             {"COSeventyPPMPeak", "CO Seventy PPM Peak"},
                             {"COOneFiftyPPMTimer", "CO One Fifty PPM Timer"},
                             {"COOneFiftyPPMPeak", "CO One Fifty PPM Peak"},
                             {"COFourHundredPPMTimer", "CO Four Hundred PPM Timer"},
                             {"COFourHundredPPMPeak", "CO Four Hundred PPM Peak"},
                             {"COLifeRemaining", "CO Life Remaining"}};

// A point without a sub-address (a conventional input) carries 255 there.
constexpr std::uint8_t NoSubAddress = 255;

void Point(Builder& b, const TP::InformationPointStruct& p) {
    b.number("Address", "Address", p.loop);
    // A value of 255 gives no Sub-Address row; every other value, including 0, gets one.
    if (p.address != NoSubAddress) b.number("SubAddress", "Sub-Address", p.address);
    b.add("RunTime", "Run Time", p.text1);
    b.add("Protocol", "SLC Protocol", p.text2);
    // Rows appear in call order: these flags, the photo texts, the low-temperature flag, then the
    // heat and CO texts.
    b.flags(p.kind, {YesNo("Supervisory", "Supervisory", 1),
                     YesNo("Alarm Verification", "AlarmVerification", 2),
                     YesNo("SLC Blink Disabled", "SLCBlinkDisabled", 8),
                     YesNo("Class A Enabled", "Class A Enabled", 16)});
    b.texts(p.photo.texts, PhotoTexts);
    // The low-temperature flag (mask 4) is listed only when the third heat text, the one labelled
    // Heat Alarm Set Point, is present.
    if (!p.heat.texts[2].empty()) {
        b.flags(p.kind, {YesNo("Signal for Low Temperature", "SignalForLowTemperature", 4)});
    }
    b.texts(p.heat.texts, HeatTexts);
    b.texts(p.co.texts, COTexts);
}

// One zone property: where its value comes from, then its key and label. `n` is the field
// number of a text (fields 4 to 26 are texts[0] to texts[22]) or the bit of a flag in f2.
struct ZoneRow {
    // Says which field of the zone the value is read from; only Text and FlagBit use n.
    enum Source { Text, FlagBit, StyleText, AbortText, AlarmCount } source;
    unsigned n;
    const char* key;
    const char* label;
};

// Rows appear in table order. A Text row reads texts[n - 4], so n must lie in 4 to 26:
// OutputPattern with n 18 reads texts[14].
constexpr ZoneRow ZoneRows[] = {
    {ZoneRow::StyleText, 0, "Style", "Style"},
    {ZoneRow::AlarmCount, 0, "AlarmCount", "Alarm Count"},
    {ZoneRow::FlagBit, 1, "Silenceable", "Silenceable"},
    {ZoneRow::FlagBit, 32, "SilenceAlert", "Silence Alert"},
    {ZoneRow::FlagBit, 4, "Latching", "Latching"},
    {ZoneRow::FlagBit, 2, "Local", "Local"},
    {ZoneRow::Text, 18, "OutputPattern", "Output Pattern"},
    {ZoneRow::Text, 4, "DaySensitivity", "Day Sensitivity"},
    {ZoneRow::Text, 5, "NightSensitivity", "Night Sensitivity"},
    {ZoneRow::Text, 6, "HeatSensitivity", "Heat Sensitivity"},
    {ZoneRow::Text, 8, "LowTemperatureHeatSensitivity", "Low Temperature Heat Sensitivity"},
    {ZoneRow::FlagBit, 16, "EnableVLR300ROR", "Enable VLR300 ROR"},
    {ZoneRow::Text, 7, "ComboHeatSensitivity", "Fixed/ROR Heat Sensitivity"},
    {ZoneRow::Text, 12, "AutoSilenceMinTimer", "Auto Silence Timer"},
    {ZoneRow::Text, 14, "SilenceInhibitMinTimer", "Silence Inhibit Timer"},
    {ZoneRow::Text, 15, "RestoreDelaySecTimer", "Restore Delay"},
    {ZoneRow::Text, 16, "ActivationDelaySecTimer", "Relay Activation Delay"},
    {ZoneRow::AbortText, 0, "AbortSwitchStyle", "Abort Type"},
    {ZoneRow::Text, 9, "PredischargeSecTimer", "Prerelease Timer"},
    {ZoneRow::Text, 17, "PredischargeOutputPattern ", "Prerelease Pattern"},
    {ZoneRow::Text, 10, "ManRelPredischargeSecTimer", "Manual Release Timer"},
    {ZoneRow::FlagBit, 8, "ManualReleaseAbortAllowed", "Manual Release Abort Allowed"},
    {ZoneRow::Text, 11, "SoakTime", "Soak Time"},
    {ZoneRow::Text, 19, "TestFrequency", "Smoke Control Automatic Test Frequency"},
    {ZoneRow::Text, 20, "TestMonths", "Smoke Control Automatic Test Months"},
    {ZoneRow::Text, 21, "TestDayOfMonth", "Smoke Control Automatic Test Day Of Month"},
    {ZoneRow::Text, 22, "TestDays", "Smoke Control Automatic Test Days"},
    {ZoneRow::Text, 23, "TestTime", "Smoke Control Automatic Test Time"},
    {ZoneRow::Text, 24, "ValidationTime", "Smoke Control Automatic Validation Time"},
    {ZoneRow::Text, 25, "EnabledLEDStatusTracking", "Enabled LED Status Tracking"},
    {ZoneRow::Text, 26, "AllowMultipleActivations", "Allow Multiple Activations"},
};

// Every row of ZoneRows is tried; Text and style rows with an empty value vanish in add, while
// flag and count rows always appear.
void Zone(Builder& b, const TP::InformationZoneStruct& z) {
    for (const ZoneRow& row : ZoneRows) {
        switch (row.source) {
            case ZoneRow::Text:
                b.add(row.key, row.label, z.texts[row.n - 4]);
                break;
            case ZoneRow::FlagBit:
                // A row is Yes when f2 has its bit: with f2 = 5, Silenceable (1) and Latching (4)
                // read Yes and Local (2) reads No.
                b.yesNo(row.key, row.label, z.f2 & row.n);
                break;
            case ZoneRow::StyleText:
                b.add(row.key, row.label, z.f0);
                break;
            case ZoneRow::AbortText:
                b.add(row.key, row.label, z.f1);
                break;
            case ZoneRow::AlarmCount:
                // Zero alarms still gives a row, as the number text "0" is never empty.
                b.number(row.key, row.label, z.f3);
                break;
        }
    }
}

// An IPv4 address held in a number, lowest byte first.
std::string DottedLowFirst(std::uint32_t v) {
    return std::to_string(v & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." +
           std::to_string((v >> 16) & 0xFF) + "." + std::to_string(v >> 24);
}

void BacnetGlobal(Builder& b, const TP::BACnetGlobalSettingsStruct& g) {
    b.add("ClientName", "Client Name", g.f3);
    b.number("ClientID", "Client Instance Number", g.f2);
    b.number("ClientPort", "Client Port", g.f0);
    b.number("ServerPort", "Server Port", g.f1);
    b.number("MaxInstance", "Max Instance", g.numbers[0]);
    b.number("WhoIsWait", "Who Is Delay", g.numbers[1]);
    // Always gives a row, even for an address of 0, which prints as 0.0.0.0.
    b.add("BBMDAddress", "BBMD Address", DottedLowFirst(g.numbers[2]));
    b.number("BBMDPort", "BBMD Port", g.numbers[3]);
    b.number("BBMDTimeToLive", "BBMD Time to Live", g.numbers[4]);
}

void BacnetDevice(Builder& b, const TP::BACnetDeviceSettingsStruct& d) {
    b.add("ObjectName", "Name", d.f0);
    b.add("Description", "Description", d.f3);
    b.number("ObjectType", "Type", d.f1);
    b.number("ObjectInstance", "Instance Number", d.f2);
    b.number("NotificationClass", "Notification Class", d.numbers[0]);
    b.number("PollDelay", "Poll Delay", d.numbers[1]);
    b.number("KeepAliveDelay", "Keep Alive Delay", d.numbers[2]);
    b.number("WhoIsDelay", "Who Is Delay", d.numbers[3]);
    // Rows come out in call order, not in the order of the flags indices.
    b.yesNo("UseGetEventInformation", "Use Get Event Information", d.flags[0]);
    b.yesNo("UseObjectListByArrayIndex", "Use Object List By Array Index", d.flags[2]);
    b.yesNo("UseReadPropertyMultiple", "Use Read Property Multiple", d.flags[1]);
    b.yesNo("EventsByNotification", "Events By Notification", d.flags[3]);
}

std::string DaysOfWeek(std::uint32_t days) {
    // 127 has all seven day bits set. Otherwise bits 0 to 6 name Sunday to Saturday, so 34 gives
    // "Monday, Friday". Higher bits are ignored, so 255 lists all seven names, and 0 gives an
    // empty text.
    if (days == 127) return "All";
    static const char* const names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    std::string text;
    for (int bit = 0; bit < 7; ++bit) {
        if ((days & (1u << bit)) == 0) continue;
        if (!text.empty()) text += ", ";
        text += names[bit];
    }
    return text;
}

void BacnetNotification(Builder& b, const TP::BACnetNotificationSettingsStruct& n) {
    b.add("ObjectName", "Name", n.f0);
    b.add("Description", "Description", n.f3);
    b.number("ObjectType", "Type", n.f1);
    b.number("ObjectInstance", "Instance Number", n.f2);
    b.number("NotificationClass", "Notification Class", n.f4);
    b.yesNo("ProgrammedInDevice", "Programmed In Device", n.f14);
    b.yesNo("AckRequired", "Ack Required", n.f5);
    b.number("ProcessID", "Process ID", n.f13);
    b.number("StartTime", "Start Time", n.f10);
    b.number("StopTime", "Stop Time", n.f11);
    // With no day bit set the text is empty and no Days of Week row appears.
    b.add("DOW", "Days of Week", DaysOfWeek(n.f9));
    b.yesNo("UseConfirmed", "Use Confirmed", n.f12);
    b.yesNo("UseObjectID", "Use Object ID", n.f7);
}

void BacnetObject(Builder& b, const TP::BACnetObjectSettingsStruct& o) {
    b.add("ObjectName", "Object Name", o.f0);
    b.number("ObjectType", "Object Type", o.f1);
    b.number("ObjectInstance", "Object Instance", o.f2);
    b.add("Description", "Description", o.f3);
    b.number("NotificationClass", "Notification Class", o.f4);
}

void Server(Builder& b, const TP::InformationTelvarServerStruct& s) {
    b.add("ComputerName", "Computer Name", s.computerName);
    b.add("IPAddressList", "IP Addresses", s.addresses);
    b.add("CloudAlternateHostname", "Vigilon Hostname", s.hostText);
    b.add("Version", "Version", s.version);
}

}  // namespace

// The bodyAs checks run in this order and at most one filler runs; a body of none of these types
// yields only the free property rows.
std::vector<PropertyItem> InformationProperties(const TP::InformationStruct& info,
                                                const std::string& sourcePath) {
    std::vector<PropertyItem> items;
    Builder b(items);
    if (const auto* c = info.bodyAs<TP::ClientInformationStruct>()) {
        Client(b, *c);
    } else if (const auto* p = info.bodyAs<TP::InformationPanelStruct>()) {
        Panel(b, *p, sourcePath);
    } else if (const auto* m = info.bodyAs<TP::InformationModuleStruct>()) {
        Module(b, *m, info.objectId);
    } else if (const auto* pt = info.bodyAs<TP::InformationPointStruct>()) {
        Point(b, *pt);
    } else if (const auto* z = info.bodyAs<TP::InformationZoneStruct>()) {
        Zone(b, *z);
    } else if (const auto* g = info.bodyAs<TP::BACnetGlobalSettingsStruct>()) {
        BacnetGlobal(b, *g);
    } else if (const auto* d = info.bodyAs<TP::BACnetDeviceSettingsStruct>()) {
        BacnetDevice(b, *d);
    } else if (const auto* n = info.bodyAs<TP::BACnetNotificationSettingsStruct>()) {
        BacnetNotification(b, *n);
    } else if (const auto* o = info.bodyAs<TP::BACnetObjectSettingsStruct>()) {
        BacnetObject(b, *o);
    } else if (const auto* s = info.bodyAs<TP::InformationTelvarServerStruct>()) {
        Server(b, *s);
    }
    for (const TP::PropertyDataItemStruct& free : info.properties) {
        // The key is built from the entry's number and flag, so number 3 and flag 1 give
        // StringData3:1; the entry's name becomes the label.
        b.add("StringData" + std::to_string(free.number) + ":" + std::to_string(free.flag),
              free.name, free.value);
    }
    return items;
}

}  // namespace Telvar::Panel
