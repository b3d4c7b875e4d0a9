// Zone descriptions: the zone entry's settings as display texts, with the value vocabularies of
// the panel's zone settings.
#include <array>
#include <string_view>

#include "panel/PanelDataFormatter.h"
#include "util/FormatText.h"

using Telvar::PanelDB::ByteView;
using Telvar::PanelDB::ReadU16;
using Telvar::PanelDB::ReadU8;
using Telvar::Util::FormatText;

namespace {

// Indexed by byte 21 of the zone entry; a value of 16 or more gives an empty text.
constexpr std::array<std::string_view, 16> kZoneTypes{
    "Unused",        "Alarm",     "Supervisory",     "Waterflow",    "Aux",          "Releasing",
    "Fire Drill",    "Sys Alarm", "Sys Supervisory", "Sys Trouble",  "Alarm Signal", "Alert",
    "Pos Alarm Seq", "CO Alarm",  "CO Supervisory",  "Smoke Control"};
constexpr std::array<std::string_view, 5> kAbortTypes{"None", "IRI", "ULI", "NYC", "AHJ"};
constexpr std::array<std::string_view, 5> kOutputPatterns{"Constant", "ANSI", "March Code",
                                                          "Double Time", "ANSI Temp 4"};
constexpr std::array<std::string_view, 5> kSchedules{"Disabled", "Daily", "Weekly", "Monthly",
                                                     "Yearly"};
constexpr std::array<std::string_view, 7> kDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan",  "Feb", "Mar",  "Apr", "May", "June",
                                                   "July", "Aug", "Sept", "Oct", "Nov", "Dec"};

template <std::size_t N>
std::string Name(const std::array<std::string_view, N>& names, unsigned value) {
    // An out-of-range value gives an empty text instead of reading past the table; for example,
    // abort type 7 gives "".
    return value < N ? std::string(names[value]) : std::string();
}

template <std::size_t N>
std::string Names(const std::array<std::string_view, N>& names, unsigned mask) {
    // Bit i of the mask selects names[i], joined with ", ", and bits at N or above are ignored.
    // For example, kDays with mask 0x41 gives "Sunday, Saturday".
    std::string text;
    for (std::size_t bit = 0; bit < N; ++bit) {
        if ((mask & (1u << bit)) == 0) continue;
        if (!text.empty()) text += ", ";
        text += names[bit];
    }
    return text;
}

std::string Tenths(unsigned value, std::string_view unit) {
    // The value counts tenths; for example, 25 with "%" gives "2.5 %".
    return FormatText("{0}.{1} ", {value / 10, value % 10}) + std::string(unit);
}

std::string Unit(unsigned value, std::string_view unit) {
    return FormatText("{0} ", {value}) + std::string(unit);
}

// Low byte the hour (0 to 23), high byte the minute, on a 12-hour clock.
std::string TimeOfDay(std::uint16_t value) {
    const unsigned hour = value & 0xFF;
    const unsigned minute = value >> 8;
    // Hour 0 shows as 12 AM, 12 as 12 PM and 13 as 1 PM; for example, 0x1E0D is hour 13, minute
    // 30, shown as 01:30 PM.
    const unsigned clockHour = hour == 0 ? 12 : hour > 12 ? hour - 12 : hour;
    return FormatText("{0:02}:{1:02} {2}", {clockHour, minute, hour < 12 ? "AM" : "PM"});
}

const char* YesNo(bool value) {
    return value ? "Yes" : "No";
}

// Fields 19 to 26 (texts 15 to 22): the automatic test schedule of a smoke-control zone.
void FillSchedule(std::array<std::string, 23>& texts, ByteView keyed) {
    // Field numbers start at 4, so field n is texts[n - 4]; fields 19 to 26 land in texts 15 to 22
    // of the 23.
    auto field = [&texts](int index) -> std::string& { return texts[index - 4]; };
    const unsigned schedule = ReadU8(keyed, 2);
    field(19) = Name(kSchedules, schedule);
    // The time is always read, but it is shown only for schedules 1 to 4 (Daily to Yearly).
    const std::string time = TimeOfDay(ReadU16(keyed, 7));
    // The month mask applies only to Yearly, the day of month to Monthly and Yearly, and the
    // weekday mask to Weekly.
    if (schedule == 4) field(20) = Names(kMonths, ReadU16(keyed, 3));
    if (schedule == 3 || schedule == 4) field(21) = std::to_string(ReadU8(keyed, 5));
    if (schedule == 2) field(22) = Names(kDays, ReadU8(keyed, 6));
    if (schedule >= 1 && schedule <= 4) field(23) = time;
    field(24) = Unit(ReadU16(keyed, 9), "sec");
    // Bits 0 and 1 of byte 11 give two separate Yes/No answers.
    field(25) = YesNo(ReadU8(keyed, 11) & 1);
    field(26) = YesNo(ReadU8(keyed, 11) & 2);
}

}  // namespace

void PanelDataFormatter::fillZone(TelvarProtocol::InformationZoneStruct& body, int zone,
                                  ByteView entry) const {
    auto field = [&body](int index) -> std::string& { return body.texts[index - 4]; };
    const unsigned options = ReadU8(entry, 23);
    // The zone type, abort type and options are read from fixed offsets 21 to 23; the options byte
    // is passed on raw in f2.
    body.f0 = Name(kZoneTypes, ReadU8(entry, 21));
    body.f1 = Name(kAbortTypes, ReadU8(entry, 22));
    body.f2 = static_cast<std::uint8_t>(options);
    body.f3 = ReadU8(entry, 24);
    field(4) = Tenths(ReadU8(entry, 25), "%");
    field(5) = Tenths(ReadU8(entry, 26), "%");
    // Fields 6 to 8 come from bytes 27 to 29, each shown in F.
    for (int i = 6; i <= 8; ++i) field(i) = Unit(ReadU8(entry, 21 + i), "F");
    field(9) = Unit(ReadU8(entry, 30), "sec");
    field(10) = Unit(ReadU8(entry, 31), "sec");
    // Options bit 0x40 makes byte 32 count tenths of a minute; for example, 15 shows as "1.5 min"
    // with the bit set and "15 min" without it.
    field(11) =
        (options & 0x40) ? Tenths(ReadU8(entry, 32), "min") : Unit(ReadU8(entry, 32), "min");
    field(12) = Unit(ReadU16(entry, 33), "min");
    field(13) = Unit(ReadU8(entry, 35), "min");
    field(14) = Unit(ReadU8(entry, 36), "min");
    field(15) = Unit(ReadU16(entry, 37), "sec");
    field(16) = Unit(ReadU16(entry, 39), "sec");
    field(17) = Name(kOutputPatterns, ReadU8(entry, 41));
    field(18) = Name(kOutputPatterns, ReadU8(entry, 42));
    // Only smoke-control zones carry a test schedule; without a keyed entry, texts 15 to 22 keep
    // whatever they held before.
    if (ReadU8(entry, 21) == kSmokeControlZoneType) {
        ByteView keyed = panel()->keyedEntry(zone);
        if (!keyed.empty()) FillSchedule(body.texts, keyed);
    }
}
