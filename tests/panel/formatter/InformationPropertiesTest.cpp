// The labelled properties of published objects, as the cloud service shows them.
#include "panel/InformationProperties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace TP = TelvarProtocol;
using Telvar::Panel::InformationProperties;

// Copies the body into a unique_ptr of its own type and sets type and object id, which is the form
// InformationProperties reads.
template <typename Body>
TP::InformationStruct Info(std::uint16_t type, std::uint32_t objectId, const Body& body) {
    TP::InformationStruct info;
    info.type = type;
    info.objectId = objectId;
    info.body = std::make_unique<Body>(body);
    return info;
}

// "key|label|value" per item, in order.
std::vector<std::string> Lines(const TP::InformationStruct& info, const std::string& source = "/") {
    // Each property is joined as key, label and value with '|', so a whole list compares with one
    // EXPECT_EQ.
    std::vector<std::string> lines;
    for (const auto& p : InformationProperties(info, source)) {
        lines.push_back(p.key + "|" + p.label + "|" + p.value);
    }
    return lines;
}

using Texts = std::vector<std::string>;

// The serial number is taken from the last segment of the source path, and the user code's label
// keeps its trailing space.
TEST(InformationProperties, APanelNamesItsSerialFromTheSourcePathAndKeepsTheLabelsSpaces) {
    TP::InformationPanelStruct panel;
    panel.address = "10.0.0.7";
    panel.port = 3001;
    panel.userCode = "1234";
    panel.versionId = "5.2";
    EXPECT_EQ(Lines(Info(TP::InformationPanelType, 0x2000001, panel), "/Site/QMA800000001"),
              (Texts{"SerialNumber|Serial Number|QMA800000001", "IPAddress|IP Address|10.0.0.7",
                     "Port|Port|3001", "UserCode|User Code |1234", "Version|Version|5.2"}));
}

TEST(InformationProperties, APointLeavesOutWhatItDoesNotHave) {
    TP::InformationPointStruct point;
    point.loop = 3;
    // With address 255 there is no Sub-Address line.
    point.address = 255;  // no sub-address
    // Kind bits 1 and 8 give Yes for Supervisory and SLC Blink Disabled, while Alarm Verification
    // and Class A stay No.
    point.kind = 1 | 8;   // supervisory, blink disabled
    point.text2 = "CLIP";
    point.photo.texts[0] = "12";
    point.photo.texts[3] = "2.5";
    point.co.texts[8] = "80%";
    // Only the photo and CO texts that were set produce lines; unset ones are left out.
    EXPECT_EQ(
        Lines(Info(TP::InformationPointType, 0x3000001, point)),
        (Texts{"Address|Address|3", "Protocol|SLC Protocol|CLIP", "Supervisory|Supervisory|Yes",
               "AlarmVerification|Alarm Verification|No", "SLCBlinkDisabled|SLC Blink Disabled|Yes",
               "Class A Enabled|Class A Enabled|No", "PhotoCurrent|Photo Current|12",
               "PhotoNightSensitivity|Photo NightSensitivity|2.5",
               "COLifeRemaining|CO Life Remaining|80%"}));

    point.address = 17;
    point.text1 = "100 h";
    point.kind = 4;
    point.heat.texts[2] = "57";
    const Texts lines = Lines(Info(TP::InformationPointType, 0x3000001, point));
    ASSERT_GE(lines.size(), 4u);
    // A real sub-address comes right after Address, and text1 adds Run Time as the third line.
    EXPECT_EQ(lines[1], "SubAddress|Sub-Address|17");
    EXPECT_EQ(lines[2], "RunTime|Run Time|100 h");
    // Kind 4 gives Yes for Signal for Low Temperature, and the heat text at index 2 becomes the
    // alarm set point.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "SignalForLowTemperature|Signal for Low Temperature|Yes"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "HeatAlarmSetPoint|Heat Alarm Set Point|57"),
              lines.end());
}

TEST(InformationProperties, OnlyTheNetworkDialerModulesSayHowTheyReport) {
    TP::InformationModuleStruct module;
    module.moduleType = 9;
    module.moduleValue = 2;
    // With object id 0x2010001 only Address is listed; the dialer lines appear for 0x201000C and
    // 0x2010010.
    EXPECT_EQ(Lines(Info(TP::InformationModuleType, 0x2010001, module)),
              (Texts{"Address|Address|9"}));
    EXPECT_EQ(Lines(Info(TP::InformationModuleType, 0x201000C, module)),
              (Texts{"Address|Address|9", "IPDialerEnabled|IP Dialer Enabled|Yes",
                     "ReportingTechnology|Reporting Technology|Secondary"}));
    module.moduleValue = 1;
    EXPECT_EQ(Lines(Info(TP::InformationModuleType, 0x2010010, module))[2],
              "ReportingTechnology|Reporting Technology|Primary");
}

TEST(InformationProperties, AZoneListsItsSettingsInTheirOrder) {
    TP::InformationZoneStruct zone;
    zone.f0 = "General";
    zone.f1 = "UL";
    // f2 bits 1, 16 and 8 give Yes for Silenceable, Enable VLR300 ROR and Manual Release Abort
    // Allowed; f3 gives Alarm Count 2.
    zone.f2 = 1 | 16 | 8;  // silenceable, ROR, manual release abort
    zone.f3 = 2;
    // texts[field - 4] holds "v<field>", so each value in the expected list shows which field it
    // came from.
    for (int field = 4; field <= 26; ++field) zone.texts[field - 4] = "v" + std::to_string(field);
    const Texts lines = Lines(Info(TP::InformationZoneType, 0x4000001, zone));
    // The order follows a fixed table rather than field order: v18 comes before v4, and v13 does
    // not appear.
    const Texts expected{"Style|Style|General",
                         "AlarmCount|Alarm Count|2",
                         "Silenceable|Silenceable|Yes",
                         "SilenceAlert|Silence Alert|No",
                         "Latching|Latching|No",
                         "Local|Local|No",
                         "OutputPattern|Output Pattern|v18",
                         "DaySensitivity|Day Sensitivity|v4",
                         "NightSensitivity|Night Sensitivity|v5",
                         "HeatSensitivity|Heat Sensitivity|v6",
                         "LowTemperatureHeatSensitivity|Low Temperature Heat Sensitivity|v8",
                         "EnableVLR300ROR|Enable VLR300 ROR|Yes",
                         "ComboHeatSensitivity|Fixed/ROR Heat Sensitivity|v7",
                         "AutoSilenceMinTimer|Auto Silence Timer|v12",
                         "SilenceInhibitMinTimer|Silence Inhibit Timer|v14",
                         "RestoreDelaySecTimer|Restore Delay|v15",
                         "ActivationDelaySecTimer|Relay Activation Delay|v16",
                         "AbortSwitchStyle|Abort Type|UL",
                         "PredischargeSecTimer|Prerelease Timer|v9",
                         "PredischargeOutputPattern |Prerelease Pattern|v17",
                         "ManRelPredischargeSecTimer|Manual Release Timer|v10",
                         "ManualReleaseAbortAllowed|Manual Release Abort Allowed|Yes",
                         "SoakTime|Soak Time|v11",
                         "TestFrequency|Smoke Control Automatic Test Frequency|v19",
                         "TestMonths|Smoke Control Automatic Test Months|v20",
                         "TestDayOfMonth|Smoke Control Automatic Test Day Of Month|v21",
                         "TestDays|Smoke Control Automatic Test Days|v22",
                         "TestTime|Smoke Control Automatic Test Time|v23",
                         "ValidationTime|Smoke Control Automatic Validation Time|v24",
                         "EnabledLEDStatusTracking|Enabled LED Status Tracking|v25",
                         "AllowMultipleActivations|Allow Multiple Activations|v26"};
    EXPECT_EQ(lines, expected);
}

TEST(InformationProperties, BacnetDaysOfWeekAndTheBbmdAddress) {
    struct Case {
        std::uint32_t days;
        const char* shown;  // nullptr: no property
    };
    // Days are a bit mask: 127 reads All, 65 (bits 0 and 6) reads Sunday, Saturday, 2 reads
    // Monday, and 0 gives no line at all.
    for (const Case c :
         {Case{127, "All"}, Case{65, "Sunday, Saturday"}, Case{2, "Monday"}, Case{0, nullptr}}) {
        TP::BACnetNotificationSettingsStruct n;
        n.f0 = "Class 1";
        n.f9 = c.days;
        const Texts lines = Lines(Info(TP::BACnetNotificationSettingsType, 0x5000001, n));
        const auto dow = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.rfind("DOW|", 0) == 0; });
        if (c.shown) {
            ASSERT_NE(dow, lines.end()) << c.days;
            EXPECT_EQ(*dow, std::string("DOW|Days of Week|") + c.shown);
        } else {
            EXPECT_EQ(dow, lines.end()) << c.days;
        }
    }

    TP::BACnetGlobalSettingsStruct g;
    g.f3 = "Gateway";
    g.numbers[2] = 0x0401A8C0;  // 192.168.1.4, lowest byte first
    const Texts lines = Lines(Info(TP::BACnetGlobalSettingsType, 0x5000002, g));
    EXPECT_EQ(lines[0], "ClientName|Client Name|Gateway");
    // With only the name and the BBMD number set, Client Port shows -1.
    EXPECT_EQ(lines[2], "ClientPort|Client Port|-1");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "BBMDAddress|BBMD Address|192.168.1.4"),
              lines.end());
}

// Free properties come after the type's own lines, keyed "StringData<number>:<flag>" and labelled
// with their name.
TEST(InformationProperties, FreePropertiesFollowAndIncompleteOnesAreLeftOut) {
    TP::InformationTelvarServerStruct server;
    server.computerName = "SITE-GW";
    server.version = "1.2.3.4";
    TP::InformationStruct info = Info(TP::InformationTelvarServerType, 0x6000001, server);
    TP::PropertyDataItemStruct free;
    free.name = "Firmware";
    free.value = "7.1";
    free.number = 3;
    free.flag = 1;
    info.properties.push_back(free);
    free.value.clear();  // no value: left out
    info.properties.push_back(free);
    EXPECT_EQ(Lines(info), (Texts{"ComputerName|Computer Name|SITE-GW", "Version|Version|1.2.3.4",
                                  "StringData3:1|Firmware|7.1"}));

    // A type without a table of its own gives only its free properties.
    TP::InformationOstrelSensorStruct sensor;
    sensor.texts[0] = "ignored";
    TP::InformationStruct other = Info(TP::InformationOstrelSensorType, 0x7000001, sensor);
    // A default item with number -1 gets the key StringData-1:0, flag 0.
    other.properties.push_back(TP::PropertyDataItemStruct{});
    other.properties.back().name = "Room";
    other.properties.back().value = "12";
    other.properties.back().number = -1;
    EXPECT_EQ(Lines(other), (Texts{"StringData-1:0|Room|12"}));
}

}  // namespace
