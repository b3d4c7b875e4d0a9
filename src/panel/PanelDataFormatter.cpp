/*
 * Implements the naming scheme and the request answers over the first panel of the configuration.
 * A destination path is split into components, the first naming the route. answerInformation picks
 * a describe call by the number of components. listBelow lists one level below a path. listTree
 * walks those levels depth first by reading each entry's name back as a path. answerMultiple pairs
 * that walk with one information answer per entry. Every list is capped at kMaxListEntries, and
 * the walk is also capped at kMaxListDepth levels.
 */
#include "panel/PanelDataFormatter.h"

#include <charconv>

#include "panel/db/ProductCatalog.h"
#include "util/FormatText.h"
#include "util/Text.h"

using Telvar::PanelDB::ByteView;
using Telvar::PanelDB::ConfigTreeElem;
using Telvar::PanelDB::ReadText;
using Telvar::PanelDB::ReadU16;
using Telvar::PanelDB::ReadU8;
using Telvar::Util::FormatText;
using namespace TelvarProtocol;

// Defined here because a static const std::string cannot be initialised inside the class.
const std::string PanelDataFormatter::zoneFolder = "#Zone";

namespace {

// Answers never grow past what the receiving side accepts in one list.
constexpr std::size_t kMaxListEntries = 100'000;
// Bounds the recursion of listTree even if entry names kept naming listable objects.
constexpr int kMaxListDepth = 20;
// Only points of this module type are looked up in the DSDB for their texts.
constexpr int kDetectorLoopType = 20;

// Switches the union message to `type`, creates its body and returns it as T; the caller must pass
// the T that belongs to `type`.
template <typename T>
T& SetBody(pcg::UnionMessage& message, std::uint16_t type) {
    message.type = type;
    bool ok = true;
    message.createBody(ok);
    return *message.bodyAs<T>();
}

// Clears the id and name so that an error answer carries nothing from an earlier description.
void SetError(InformationStruct& information, std::uint16_t error) {
    information.objectId = 0;
    information.name.clear();
    SetBody<InformationErrorStruct>(information, InformationErrorType).error = error;
}

// Digits only; false for an empty text or a number beyond the int range.
bool ReadDigits(std::string_view text, int& value) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// A number byte of 255 stands for a device that is alone of its type; it is numbered 0 here, as in
// the DSDB lookup.
int DeviceNumber(int numberByte) {
    return numberByte == 255 ? 0 : numberByte;
}

// The point's sub-number as the naming scheme uses it: -1 for the direct points.
int SubNumber(const Telvar::PanelDB::ConfigPoint& point) {
    return point.entry < Telvar::PanelDB::kFirstSubPointEntry ? -1 : ReadU8(point.data, 22);
}

// Matches by the address of the record's bytes, not by their content, so `record` must be a view
// into this tree, as findDevice returns. Only the root's direct children are searched.
const ConfigTreeElem* DeviceNode(const ConfigTreeElem& root, ByteView record) {
    for (const auto& child : root.children) {
        if (child->kind == ConfigTreeElem::Device && child->data.data() == record.data()) {
            return child.get();
        }
    }
    return nullptr;
}

// Column 3 gets " Obscured" appended unless it is empty. Photo texts 1 to 7 come from columns 4 to
// 10, heat from 11 to 16 and CO from 17 to 25.
void FillPointTexts(InformationPointStruct& body, const Telvar::PanelDB::DSEntry& entry) {
    body.text1 = entry.column(26);
    body.text2 = entry.column(27);
    body.text3 = entry.column(1);
    const std::string_view obscuration = entry.column(3);
    body.photo.texts[0] =
        obscuration.empty() ? std::string() : std::string(obscuration) + " Obscured";
    for (int i = 1; i < 8; ++i) body.photo.texts[i] = entry.column(3 + i);
    for (int i = 0; i < 6; ++i) body.heat.texts[i] = entry.column(11 + i);
    for (int i = 0; i < 9; ++i) body.co.texts[i] = entry.column(17 + i);
}

}  // namespace

// For a module named Foo, byte 3 gives "Foo 3", and byte 0 or 255 gives "#Foo". A type with no
// catalog name gives "Unknown <type>", for example "Unknown 7 2".
std::string PanelDataFormatter::deviceName(int type, int numberByte) {
    std::string_view known = Telvar::PanelDB::ModuleName(type);
    const std::string base = known.empty() ? FormatText("Unknown {0}", {type}) : std::string(known);
    const int number = DeviceNumber(numberByte);
    return number != 0 ? FormatText("{0} {1}", {base, number}) : "#" + base;
}

std::string PanelDataFormatter::devicePath(int type, int numberByte) {
    return "/" + deviceName(type, numberByte);
}

// For device "/Foo 2", point 5 with sub 3 gives "/Foo 2/5.3", point 5 gives "/Foo 2/5", and point
// 0 with no sub gives "/Foo 2/" with an empty last part.
std::string PanelDataFormatter::pointPath(int type, int numberByte, int point, int sub) {
    if (sub != -1) return devicePath(type, numberByte) + "/" + FormatText("{0}.{1}", {point, sub});
    return devicePath(type, numberByte) + "/" + (point == 0 ? "" : std::to_string(point));
}

std::string PanelDataFormatter::zonePath(int zone) {
    return "/" + zoneFolder + "/" + std::to_string(zone);
}

// Trailing digits count as the number only after a space. "Foo 12" gives Foo, 12. "Foo12" is
// looked up whole. "#Foo" gives Foo, 0. An overflowing number, or a name the catalog does not know
// (ModuleType 0), gives false with both outputs left at 0.
bool PanelDataFormatter::parseDeviceName(std::string_view text, int& type, int& number) {
    type = number = 0;
    std::size_t digits = text.size();
    while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
    if (digits == 0) return false;  // empty, or nothing but digits
    std::string_view name = text;
    int parsed = 0;
    if (digits < text.size() && text[digits - 1] == ' ') {
        if (!ReadDigits(text.substr(digits), parsed)) return false;
        name = text.substr(0, digits - 1);
    }
    if (!name.empty() && name.front() == '#') name.remove_prefix(1);
    const int found = Telvar::PanelDB::ModuleType(name);
    if (found == 0) return false;
    type = found;
    number = parsed;
    return true;
}

// "5" gives (5, -1) and "5.3" gives (5, 3). "", "5." and ".3" give false, with the outputs reset
// to (0, -1).
bool PanelDataFormatter::parsePoint(std::string_view text, int& point, int& sub) {
    point = 0;
    sub = -1;
    const std::size_t dot = text.find('.');
    int first = 0;
    int second = -1;
    if (!ReadDigits(text.substr(0, dot), first)) return false;
    if (dot != std::string_view::npos && !ReadDigits(text.substr(dot + 1), second)) return false;
    point = first;
    sub = second;
    return true;
}

// A device path gives "<type>D<number>". A point path gives "<type>P<number>-<point>", or
// "-<point>-<sub>" for a sub-point; for example, type 20 number 2 at "5.3" gives "20P2-5-3". A
// "#Zone/<n>" path gives "ZN<n>-SMKCTRLPROOF", with n 0 when it is not digits. Anything unparsable
// falls back to "PANEL".
std::string PanelDataFormatter::pointIdFor(std::string_view subAddress) {
    if (subAddress.empty() || subAddress.front() != '/') subAddress = "/";
    const std::vector<std::string> parts = Telvar::Util::SplitPath(subAddress);
    int type = 0;
    int number = 0;
    if (parts.size() == 1 && parts[0] != zoneFolder) {
        if (parseDeviceName(parts[0], type, number)) return FormatText("{0}D{1}", {type, number});
    } else if (parts.size() == 2 && parts[0] != zoneFolder) {
        std::string device;
        std::string point;
        if (parseDeviceName(parts[0], type, number)) device = FormatText("{0}P{1}", {type, number});
        int n = 0;
        int m = -1;
        if (parsePoint(parts[1], n, m)) {
            point = m == -1 ? std::to_string(n) : FormatText("{0}-{1}", {n, m});
        }
        if (!device.empty() && !point.empty()) return device + "-" + point;
    } else if (parts.size() == 2) {
        int zone = 0;
        if (!ReadDigits(parts[1], zone)) zone = 0;
        return FormatText("ZN{0}-SMKCTRLPROOF", {zone});
    }
    return "PANEL";
}

// For example, point type 100 with qualifier byte 4 gives 0x2020000 + 100 + (4 << 8) = 0x2020464,
// and point type 1 gives 0x2020001.
std::uint32_t PanelDataFormatter::pointCode(ByteView entry) {
    if (entry.empty()) return 0;
    const std::uint32_t type = ReadU8(entry, 24);
    std::uint32_t code = kPointCodeBase + type;
    if (type >= 100 && type <= 104) code += std::uint32_t{ReadU8(entry, 23)} << 8;
    return code;
}

// Under device type byte 215, a qualifier of 4 or 25 counts even with a zero point type. Otherwise
// a point needs both bytes nonzero there, and elsewhere just a nonzero type.
bool PanelDataFormatter::pointPresent(int deviceTypeByte, ByteView entry) {
    const int qualifier = ReadU8(entry, 23);
    const int type = ReadU8(entry, 24);
    if (deviceTypeByte == 215) {
        return (qualifier != 0 && type != 0) || qualifier == 4 || qualifier == 25;
    }
    return type != 0;
}

// Cannot fail: the name comes from the panel's info when a panel exists, and the rest comes from
// what the route knows.
void PanelDataFormatter::describePanel(InformationStruct& information,
                                       const PanelRouteInfo& route) const {
    information.objectId = route.routeNumber;
    information.name = panel() ? panel()->info().panelName : std::string();
    auto& body = SetBody<InformationPanelStruct>(information, InformationPanelType);
    body.address = route.address;
    body.port = route.port;
    body.userCode = route.userCode;
    body.versionId = route.versionId;
    body.databaseVersion = route.dbVersion;
}

// The object code adds the record's type byte 27 to kModuleCodeBase; moduleType carries the number
// byte 28, with 255 mapped to 0.
bool PanelDataFormatter::describeModule(InformationStruct& information, int type,
                                        int number) const {
    ByteView device = panel() ? panel()->findDevice(type, number) : ByteView{};
    if (device.empty()) return false;
    information.objectId = kModuleCodeBase + ReadU8(device, 27);
    information.name = ReadText(device, 6, 21);
    auto& body = SetBody<InformationModuleStruct>(information, InformationModuleType);
    body.moduleType = static_cast<std::uint8_t>(DeviceNumber(ReadU8(device, 28)));
    body.moduleValue = ReadU16(device, 29);
    return true;
}

// The zone list is read from the ZoneMap record, using a count at entry byte 26 and a start index
// at byte 28, with each value a u16 at 6 + 2 * index. For example, start 3 with count 2 reads
// offsets 12 and 14. The loop stops at the end of the table, so a short table gives a shorter
// list.
bool PanelDataFormatter::describePoint(InformationStruct& information, int type, int number,
                                       int point, int sub,
                                       const Telvar::PanelDB::DSDB* dsDb) const {
    if (!panel() || panel()->findDevice(type, number).empty()) return false;
    ByteView entry = panel()->findPoint(type, number, point, sub);
    if (entry.empty()) return false;
    information.objectId = pointCode(entry);
    information.name = ReadText(entry, 0, 21);
    auto& body = SetBody<InformationPointStruct>(information, InformationPointType);
    body.loop = ReadU8(entry, 21);
    body.address = sub == -1 ? 255 : ReadU8(entry, 22);
    body.kind = ReadU8(entry, 25);
    ByteView table = panel()->single(Telvar::PanelDB::RecordType::ZoneMap);
    const std::size_t start = ReadU16(entry, 28);
    const std::size_t count = ReadU16(entry, 26);
    for (std::size_t i = start; i < start + count && 6 + 2 * i + 2 <= table.size(); ++i) {
        body.values.push_back(ReadU16(table, 6 + 2 * i));
    }
    if (type == kDetectorLoopType && dsDb) {
        // The table numbers a device that is alone of its type 0, however the caller named it.
        if (auto details = dsDb->find(DeviceNumber(number), point)) {
            FillPointTexts(body, *details);
        }
    }
    return true;
}

// Every described zone gets the smoke-control object code, since only those zones are listed below
// the zone folder.
bool PanelDataFormatter::describeZone(InformationStruct& information, int zone) const {
    ByteView entry = panel() ? panel()->zoneEntry(zone) : ByteView{};
    if (entry.empty()) return false;
    information.objectId = kSmokeControlZoneCode;
    information.name = ReadText(entry, 0, 21);
    fillZone(SetBody<InformationZoneStruct>(information, InformationZoneType), zone, entry);
    return true;
}

// The answer starts as error 0, which also stays for an empty path or a second component that is
// no device name. A missing module gives 3. A bad or missing zone or point gives 4, and zones from
// kListedZones on count as missing. More than three components give 1. A zone part is read by
// parsePoint, so "5.1" names zone 5.
void PanelDataFormatter::answerInformation(InformationStruct& answer, std::string_view destination,
                                           const PanelRouteInfo& route,
                                           const Telvar::PanelDB::DSDB* dsDb) const {
    SetError(answer, 0);
    if (!panel()) return;
    const std::vector<std::string> parts = Telvar::Util::SplitPath(destination);
    int type = 0;
    int number = 0;
    int point = 0;
    int sub = -1;
    if (parts.size() == 1) {
        describePanel(answer, route);
    } else if (parts.size() == 2 && parts[1] == zoneFolder) {
        SetBody<InformationNoneStruct>(answer, InformationNoneType);
        answer.objectId = kZoneFolderCode;
    } else if (parts.size() == 2) {
        if (parseDeviceName(parts[1], type, number) && !describeModule(answer, type, number)) {
            SetError(answer, 3);
        }
    } else if (parts.size() == 3 && parts[1] == zoneFolder) {
        if (!parsePoint(parts[2], point, sub) || point >= kListedZones ||
            !describeZone(answer, point)) {
            SetError(answer, 4);
        }
    } else if (parts.size() == 3) {
        if (!parseDeviceName(parts[1], type, number) || !parsePoint(parts[2], point, sub) ||
            !describePoint(answer, type, number, point, sub, dsDb)) {
            SetError(answer, 4);
        }
    } else if (parts.size() > 3) {
        SetError(answer, 1);
    }
}

// The components start below the route. None lists every device child of the root, plus the zone
// folder when any smoke-control zone exists. "#Zone" lists those zones. A device name lists its
// present points. Anything else gives false. Zone 0 is skipped by every zone loop.
bool PanelDataFormatter::listBelow(const std::vector<std::string>& components,
                                   std::vector<ObjectListEntryStruct>& entries) const {
    const Telvar::PanelDB::PanelConfigDB* db = panel();
    if (!db || !db->root()) return false;
    auto add = [&entries](std::uint32_t objectId, std::string name, std::string text) {
        if (entries.size() >= kMaxListEntries) return;
        ObjectListEntryStruct& entry = entries.emplace_back();
        entry.objectId = objectId;
        entry.name = std::move(name);
        entry.text = std::move(text);
    };
    bool smokeZones = false;
    for (int z = 1; z < kListedZones && !smokeZones; ++z) {
        smokeZones =
            ReadU8(db->zoneEntry(z), 21) == kSmokeControlZoneType && !db->zoneEntry(z).empty();
    }
    if (components.empty()) {
        for (const auto& child : db->root()->children) {
            if (child->kind != ConfigTreeElem::Device) continue;
            const int type = ReadU8(child->data, 27);
            add(kModuleCodeBase + type, devicePath(type, ReadU8(child->data, 28)),
                ReadText(child->data, 6, 21));
        }
        if (smokeZones) add(kZoneFolderCode, "/" + zoneFolder, "");
        return true;
    }
    if (components.size() != 1) return false;
    if (components[0] == zoneFolder) {
        for (int z = 1; z < kListedZones; ++z) {
            ByteView entry = db->zoneEntry(z);
            if (!entry.empty() && ReadU8(entry, 21) == kSmokeControlZoneType) {
                add(kSmokeControlZoneCode, zonePath(z), ReadText(entry, 0, 21));
            }
        }
        return true;
    }
    int type = 0;
    int number = 0;
    if (!parseDeviceName(components[0], type, number)) return false;
    // Listed points take the type and number from the record's own bytes, so their paths match
    // what devicePath gave the device in the root listing.
    const ConfigTreeElem* device = DeviceNode(*db->root(), db->findDevice(type, number));
    if (!device) return false;
    const int typeByte = ReadU8(device->data, 27);
    const int numberByte = ReadU8(device->data, 28);
    for (std::size_t i = 0, count = device->pointCount(); i < count; ++i) {
        const Telvar::PanelDB::ConfigPoint point = device->point(i);
        if (!pointPresent(typeByte, point.data)) continue;
        add(pointCode(point.data),
            pointPath(typeByte, numberByte, ReadU8(point.data, 21), SubNumber(point)), "");
    }
    return true;
}

// The route component is dropped before listing. There is error 0 without a panel, and error 2
// when the rest of the path names nothing listable.
void PanelDataFormatter::answerObjectList(ObjectListStruct& answer,
                                          std::string_view destination) const {
    if (!panel()) {
        SetBody<ObjectListErrorStruct>(answer, ObjectListErrorType).error = 0;
        return;
    }
    std::vector<std::string> parts = Telvar::Util::SplitPath(destination);
    if (!parts.empty()) parts.erase(parts.begin());
    std::vector<ObjectListEntryStruct> entries;
    if (!listBelow(parts, entries)) {
        SetBody<ObjectListErrorStruct>(answer, ObjectListErrorType).error = 2;
        return;
    }
    SetBody<ObjectListResponseStruct>(answer, ObjectListResponseType).entries = std::move(entries);
}

// Each entry is pushed before the entries below it, so a parent comes before its children. Points
// and zones list nothing below them, so the walk stops at them. The cap is checked before each
// push as well as inside listBelow.
void PanelDataFormatter::listTree(const std::vector<std::string>& components, int depth,
                                  std::vector<ObjectListEntryStruct>& entries) const {
    std::vector<ObjectListEntryStruct> level;
    if (depth >= kMaxListDepth || !listBelow(components, level)) return;
    for (ObjectListEntryStruct& entry : level) {
        if (entries.size() >= kMaxListEntries) return;
        const std::string name = entry.name;
        entries.push_back(std::move(entry));
        listTree(Telvar::Util::SplitPath(name), depth + 1, entries);
    }
}

// Code 1 means no panel, and code 3 an empty or unlisted path; the probe checks the start before
// anything is walked. The start object itself is not included. Information item i answers entry i,
// with the route component prefixed to the entry's name.
void PanelDataFormatter::answerMultiple(MultipleInformationResponseStruct& answer,
                                        std::string_view destination, const PanelRouteInfo& route,
                                        const Telvar::PanelDB::DSDB* dsDb) const {
    answer.code = 0;
    answer.objects.entries.clear();
    answer.information.items.clear();
    if (!panel()) {
        answer.code = 1;
        return;
    }
    std::vector<std::string> parts = Telvar::Util::SplitPath(destination);
    std::vector<ObjectListEntryStruct> probe;
    if (parts.empty() || !listBelow({parts.begin() + 1, parts.end()}, probe)) {
        answer.code = 3;
        return;
    }
    listTree({parts.begin() + 1, parts.end()}, 0, answer.objects.entries);
    answer.information.items.reserve(answer.objects.entries.size());
    for (const ObjectListEntryStruct& entry : answer.objects.entries) {
        InformationStruct& information = answer.information.items.emplace_back();
        answerInformation(information, "/" + parts[0] + entry.name, route, dsDb);
    }
}
