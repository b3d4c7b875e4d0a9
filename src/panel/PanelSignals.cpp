/*
 * Translates a panel's event records into routing signals. PanelEventId::parse splits the event id
 * into a zone, device, device point, panel point or sub-point form; deviceCode and subAddress turn
 * that form into the route number and sub-path, eventTime reads the UTC stamp, and translate
 * combines these before the category helpers overwrite the code and text. The translation also
 * tells the caller whether to send, whether to clear or suppress zone signals, and whether the
 * configuration should be checked again. Category 15 events are never sent.
 */
#include "panel/PanelSignals.h"

#include <cstdio>
#include <limits>

#include "panel/PanelDataFormatter.h"
#include "panel/db/ConfigDB.h"
#include "util/DateTime.h"
#include "util/Text.h"

using Telvar::Panel::Network::PanelEvent;
using Telvar::PanelDB::PanelConfigDB;

namespace {

// A run of decimal digits at `pos`; false when there is none or it leaves the 32-bit range (such
// ids carry no meaning and are read as naming no object).
bool ReadNumber(std::string_view text, std::size_t& pos, int& value) {
    // The 64-bit accumulator lets the range test catch a value one past the 32-bit maximum before
    // it overflows; on that failure value is not written and pos is left inside the digits.
    std::int64_t n = 0;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        n = n * 10 + (text[pos] - '0');
        if (n > std::numeric_limits<std::int32_t>::max()) return false;
        ++pos;
    }
    value = int(n);
    // An empty run writes 0 to value but still returns false.
    return pos > start;
}

bool ReadChar(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

struct CategoryCode {
    int category;
    std::uint32_t code;
};

// Fixed codes by category; each category appears once, and categories 1 to 3 return from
// ApplyCategory before reaching this table.
constexpr CategoryCode PlainCategories[] = {
    {4, 2},        {5, 0x10006},  {6, 0x10005},  {7, 1},        {8, 3},          {9, 0x10007},
    {10, 0x20000}, {11, 0x20001}, {12, 0x20002}, {13, 0x20003}, {14, 0x1010000}, {16, 1},
};

// Categories after which the panel's configuration may differ from the one last downloaded.
constexpr int RecheckCategories[] = {4, 6, 8, 9, 16};

struct NetworkTrouble {
    int pnltbl;
    const char* infix;  // between the panel number and " Trouble"
};

// Panel-table rows matched before ApplyPanelTable's switch, each given a "Panel N ... Trouble"
// text by ApplyNetworkTrouble.
constexpr NetworkTrouble NetworkTroubles[] = {{28, ""}, {12, " DACT Report"}, {29, " Revision"}};

// The leading digits at a fixed position of the id; 0 when the text is too short or has none
// there. Wraps like the 32-bit code it feeds.
std::uint32_t NumberAt(std::string_view text, std::size_t pos) {
    // Ids shorter than ten characters give 0 whatever the position; with "ABCDEFGHI12" and pos 9
    // the result is 12.
    if (text.size() < pos + 1 || text.size() < 10) return 0;
    std::uint32_t n = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        n = n * 10 + std::uint32_t(text[pos] - '0');
    }
    return n;
}

void ApplyNetworkTrouble(const NetworkTrouble& row, const PanelEvent& event,
                         const PanelConfigDB* panel, PanelSignals::Translation& t) {
    // For example pnltbl 12 gives 0x200000C.
    t.signal.code = std::uint32_t(row.pnltbl) | 0x2000000;
    // Without a network panel id only the code changes; detail and text keep what translate set.
    if (event.nwpid == 0) return;
    const std::string n = std::to_string(event.nwpid);
    t.signal.detail += " " + n;
    // With nwpid 3, the " Revision" row and an active signal this gives "Panel 3 Revision
    // Trouble", followed by " From Panel <n>" when a configuration is known.
    std::string text =
        "Panel " + n + row.infix + (t.signal.active ? " Trouble" : " Trouble Restored");
    if (panel) text += " From Panel " + std::to_string(unsigned(panel->panelNumber()));
    t.signal.text = text;
}

void ApplyPanelTable(const PanelEvent& event, const PanelConfigDB* panel,
                     PanelSignals::Translation& t) {
    for (const NetworkTrouble& row : NetworkTroubles) {
        if (event.pnltbl == row.pnltbl) return ApplyNetworkTrouble(row, event, panel, t);
    }
    switch (event.pnltbl) {
        case 3:
            t.signal.code = 0x2000002;
            break;
        case 9:
            t.signal.code = 0x2000008;
            break;
        case 17:
            t.signal.code = 4;
            t.signal.text = "Alarm";
            break;
        case 27:
            // With the digits at position 9 reading 5: 0x200FFFF + 5 = 0x2010004, unchanged by the
            // OR; with 0 it becomes 0x201FFFF.
            t.signal.code = (NumberAt(event.id, 9) + 0x200FFFFu) | 0x2010000u;
            break;
        default:
            t.signal.code = std::uint32_t(event.pnltbl) | 0x2000000u;
            break;
    }
}

void ApplyHardwareTable(const PanelEvent& event, const PanelEventId& id,
                        PanelSignals::Translation& t) {
    // Only device-point ids whose hardware table is 6 or 7 are recoded below; all others keep this
    // code.
    t.signal.code = std::uint32_t(event.hw.pltbl) | 0x2020000u;
    if (id.form != PanelEventId::DevicePoint || (event.hw.pltbl != 6 && event.hw.pltbl != 7)) {
        return;
    }
    const std::uint32_t point = std::uint32_t(id.point);
    if (id.type == 4) {
        // For type 4 and point 2 this gives 0x2030083; the event text is cleared for these codes.
        t.signal.code = (0x2030081u + point) | 0x2030000u;
        t.signal.text.clear();
    } else if (id.type == 12 || id.type == 16 || id.type == 22) {
        t.signal.code = (0x2030000u + point) | 0x2030000u;
        t.signal.text.clear();
    }
}

void ApplyZoneAlarm(const PanelEvent& event, bool suppressed, PanelSignals::Translation& t) {
    // Point table 17 marks the zone alarm itself; when active it asks the caller to clear zone
    // signals and suppress the next one.
    if (event.hw.pt.pttbl == 17) {
        t.signal.code = PanelSignals::ZoneAlarmPointCode;
        if (t.signal.active) {
            t.clearZoneSignals = true;
            t.suppressNext = true;
        }
    } else if (suppressed && t.signal.active) {
        t.dropSuppression = true;
        t.send = false;
    } else {
        t.signal.code = PanelSignals::ZoneAlarmCode;
    }
}

void ApplyCategory(const PanelEvent& event, const PanelEventId& id, const PanelConfigDB* panel,
                   bool suppressed, PanelSignals::Translation& t) {
    switch (event.category) {
        case 1:
            return ApplyPanelTable(event, panel, t);
        case 2:
            return ApplyHardwareTable(event, id, t);
        case 3:
            return ApplyZoneAlarm(event, suppressed, t);
        case 6:
            // Only an id of exactly "OVERRIDE" gets its own code; other category-6 events fall
            // through to the table.
            if (event.id == "OVERRIDE") {
                t.signal.code = 0x2040000;
                t.signal.text.clear();
                return;
            }
            break;
        default:
            break;
    }
    for (const CategoryCode& row : PlainCategories) {
        if (row.category == event.category) t.signal.code = row.code;
    }
}

std::string SourceName(const PanelEvent& event, std::uint32_t routeNumber) {
    // Bits 16 to 23 of the route number choose the name field: a device code such as 0x2010005
    // gives 1, the hardware name.
    switch ((routeNumber >> 16) & 0xFF) {
        case 0:
            return event.pname;
        case 1:
            return event.hw.plname;
        case 2:
            return event.hw.pt.ptname;
        case 3:
            return event.zn.znname;
        default:
            return {};
    }
}

}  // namespace

PanelEventId PanelEventId::parse(std::string_view text) {
    PanelEventId id;
    std::size_t pos = 0;
    // Zone ids carry their number after "ZN"; without digits the form stays None.
    if (text.starts_with("ZN")) {
        pos = 2;
        if (ReadNumber(text, pos, id.zone)) id.form = Zone;
        return id;
    }
    // Other ids read as <type><D|P><number>[-<point>[-<sub>]]: "12D3-45-2" gives type 12, number
    // 3, point 45, sub 2 as a SubPoint; text after a valid prefix is ignored.
    if (!ReadNumber(text, pos, id.type) || pos >= text.size()) return PanelEventId{};
    const char kind = text[pos++];
    if ((kind != 'D' && kind != 'P') || !ReadNumber(text, pos, id.number)) return PanelEventId{};
    id.form = Device;
    std::size_t after = pos;
    // The point is read from a copy of pos, so a '-' without digits still leaves a plain Device.
    if (!ReadChar(text, after, '-') || !ReadNumber(text, after, id.point)) return id;
    id.form = kind == 'D' ? DevicePoint : PanelPoint;
    int sub = 0;
    // A sub-point ends as SubPoint whichever kind letter came before it.
    if (ReadChar(text, after, '-') && ReadNumber(text, after, sub)) {
        id.form = SubPoint;
        id.sub = sub;
    }
    return id;
}

std::uint32_t PanelSignals::deviceCode(const PanelEventId& id, const PanelConfigDB* panel,
                                       std::uint32_t panelTypeCode) {
    switch (id.form) {
        case PanelEventId::Device:
        case PanelEventId::DevicePoint:
            return std::uint32_t(id.type) | 0x2010000u;
        case PanelEventId::PanelPoint:
        case PanelEventId::SubPoint:
            // Point codes come from the configuration; without one they are 0.
            if (!panel) return 0;
            return PanelDataFormatter::pointCode(
                panel->findPoint(id.type, id.number, id.point, id.sub));
        case PanelEventId::Zone:
            return PanelDataFormatter::kSmokeControlZoneCode;
        case PanelEventId::None:
            break;
    }
    // An id that parsed to nothing falls back to the panel's own type code.
    return panelTypeCode;
}

std::string PanelSignals::subAddress(const PanelEventId& id) {
    switch (id.form) {
        case PanelEventId::Device:
        case PanelEventId::DevicePoint:
            return PanelDataFormatter::devicePath(id.type, id.number);
        case PanelEventId::PanelPoint:
        case PanelEventId::SubPoint:
            return PanelDataFormatter::pointPath(id.type, id.number, id.point, id.sub);
        case PanelEventId::Zone:
            return PanelDataFormatter::zonePath(id.zone);
        case PanelEventId::None:
            break;
    }
    return {};
}

pcg::Time PanelSignals::eventTime(std::string_view utctime) {
    int f[6] = {2000, 1, 1, 0, 0, 0};
    // At most 64 characters are scanned; fields missing from the text keep their defaults, so a
    // date with no time gives midnight of that date.
    const std::string text(utctime.substr(0, 64));
    std::sscanf(text.c_str(), "%d/%d/%d %d:%d:%d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    // Any field out of range discards the whole stamp in favour of the defaults; a second of 60 is
    // accepted.
    const bool valid = f[0] >= 1970 && f[0] <= 9999 && f[1] >= 1 && f[1] <= 12 && f[2] >= 1 &&
                       f[2] <= 31 && f[3] >= 0 && f[3] <= 23 && f[4] >= 0 && f[4] <= 59 &&
                       f[5] >= 0 && f[5] <= 60;
    Telvar::Util::DateTime when;
    when.utc = true;
    when.year = std::uint16_t(valid ? f[0] : 2000);
    when.month = std::uint8_t(valid ? f[1] : 1);
    when.day = std::uint8_t(valid ? f[2] : 1);
    when.hour = std::uint8_t(valid ? f[3] : 0);
    when.minute = std::uint8_t(valid ? f[4] : 0);
    when.second = std::uint8_t(valid ? f[5] : 0);
    pcg::Time t;
    t.seconds = std::uint64_t(when.ToTimeT());
    return t;
}

PanelSignals::Translation PanelSignals::translate(const PanelEvent& event,
                                                  const PanelConfigDB* panel,
                                                  std::uint32_t panelTypeCode, bool suppressed) {
    Translation t;
    // Category 15 returns with send still false.
    if (event.category == 15) return t;
    t.send = true;
    const PanelEventId id = PanelEventId::parse(event.id);
    TelvarProtocol::SignalStruct& s = t.signal;
    s.detail = event.id;
    s.time = eventTime(event.utctime);
    s.routeNumber = deviceCode(id, panel, panelTypeCode);
    s.sourceName = SourceName(event, s.routeNumber);
    // Bit 0 of flags marks the signal active and bit 1 sets flag; only an active event carries its
    // description, title-cased, as text.
    s.active = std::uint8_t(event.flags & 1);
    s.flag = std::uint8_t((event.flags >> 1) & 1);
    if (s.active) s.text = Telvar::Util::TitleCase(event.desc);
    t.subAddress = subAddress(id);
    // Runs last so the category's code and text win over those set above.
    ApplyCategory(event, id, panel, suppressed, t);
    // A translation that is not sent never asks for a database recheck.
    if (!t.send) return t;
    for (int category : RecheckCategories) {
        if (category == event.category) t.recheckDatabase = true;
    }
    return t;
}
