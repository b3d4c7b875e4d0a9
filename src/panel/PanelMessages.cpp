/*
 * Builds the XML documents exchanged with a panel and reads the ones it sends. Outgoing documents
 * come from a few helpers that make a root element and then append text or number children in a
 * fixed order, often starting with a transaction number "tid". Incoming documents are first sorted
 * by their root name in classify, then read by per-kind parsers that look children up by name. The
 * event and remote records are filled by nested parsers, each handling one sub-record. All numbers
 * go through one scanner, so a bad number either zeroes a field or keeps its default, depending on
 * the helper used.
 */
#include "panel/PanelMessages.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

namespace Telvar::Panel::Network {

using Util::XmlDocument;
using Util::XmlElement;

namespace {

// A decimal number as the C library's scanners read one: optional white space and sign, then
// digits; trailing characters are ignored. False when there are no digits or the value does not
// fit, so callers choose what a bad number means.
template <typename T>
bool ReadDecimal(std::string_view text, T& value, std::string_view* rest = nullptr) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The sign is consumed here because from_chars rejects a leading '+'. The digit check makes an
    // empty, blank or sign-only text fail.
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    std::int64_t magnitude = 0;
    // The magnitude is read as int64 whatever T is. A value too large for int64 fails here with
    // result_out_of_range, and the range check below sees every other value.
    auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), magnitude);
    if (error != std::errc()) return false;
    const std::int64_t signedValue = negative ? -magnitude : magnitude;
    // The range is checked against T after the sign is applied. For unsigned, "-5" gives -5, which
    // is below 0 and fails, while "-0" gives 0 and passes. For int, "2147483648" fails.
    if (signedValue < std::int64_t{std::numeric_limits<T>::min()} ||
        signedValue > std::int64_t{std::numeric_limits<T>::max()}) {
        return false;
    }
    value = static_cast<T>(signedValue);
    // rest is whatever follows the digits, and it is written only on success. For "  -12.5" the
    // value is -12 and rest is ".5".
    if (rest) *rest = text.substr(static_cast<std::size_t>(end - text.data()));
    return true;
}

// A missing or unreadable number becomes 0, which overrides a field's default such as -1.
int IntOrZero(std::string_view text) {
    int value = 0;
    return ReadDecimal(text, value) ? value : 0;
}

// Unlike IntOrZero, a bad number leaves the field unchanged, so a default like Port's -1 survives
// an unreadable value.
void ReadIntKeep(std::string_view text, int& field) {
    int value = 0;
    if (ReadDecimal(text, value)) field = value;
}

unsigned UnsignedOrZero(std::string_view text) {
    unsigned value = 0;
    return ReadDecimal(text, value) ? value : 0;
}

// "N" gives (N, -1); "N.M" gives (N, M); before reading, the pair is (0, -1).
void ReadPointId(std::string_view text, int& point, int& sub) {
    // The pair is reset first, so an unreadable id gives (0, -1). Only an absent ptid element
    // keeps the header default of -1.
    point = 0;
    sub = -1;
    std::string_view rest;
    if (!ReadDecimal(text, point, &rest)) return;
    // A non-dot character after the number, as in "12x", is ignored and the sub-point stays -1.
    // "12.x" also keeps -1, because the second read fails.
    if (rest.empty() || rest.front() != '.') return;
    int value = 0;
    if (ReadDecimal(rest.substr(1), value)) sub = value;
}

// Children are matched by name and unknown ones are ignored. A repeated name overwrites the
// earlier value, except that ReadIntKeep skips an unreadable repeat.
void ParsePoint(const XmlElement& pt, PanelEvent::Point& point) {
    for (XmlElement child : pt) {
        const std::string name = child.Name();
        if (name == "ptname")
            point.ptname = child.Text();
        else if (name == "pttype")
            point.pttype = child.Text();
        else if (name == "ptid")
            ReadPointId(child.Text(), point.ptid, point.ptsub);
        else if (name == "pttbl")
            ReadIntKeep(child.Text(), point.pttbl);
    }
}

// An unreadable plid becomes 0, while an absent one stays -1. pltbl and Port keep their values on
// bad input. Each "pt" child is read into the same Point.
void ParseHardware(const XmlElement& hw, PanelEvent::Hardware& hardware) {
    for (XmlElement child : hw) {
        const std::string name = child.Name();
        if (name == "plname")
            hardware.plname = child.Text();
        else if (name == "pltype")
            hardware.pltype = child.Text();
        else if (name == "plid")
            hardware.plid = IntOrZero(child.Text());
        else if (name == "pltbl")
            ReadIntKeep(child.Text(), hardware.pltbl);
        else if (name == "Port")
            ReadIntKeep(child.Text(), hardware.Port);
        else if (name == "pt")
            ParsePoint(child, hardware.pt);
    }
}

// As with plid, an absent znid stays -1 and an unreadable one becomes 0.
void ParseZone(const XmlElement& zn, PanelEvent::Zone& zone) {
    for (XmlElement child : zn) {
        const std::string name = child.Name();
        if (name == "znname")
            zone.znname = child.Text();
        else if (name == "zntype")
            zone.zntype = child.Text();
        else if (name == "znid")
            zone.znid = IntOrZero(child.Text());
    }
}

// The identity fields are written straight onto the event, so "id" and "nwpid" end up as event
// members rather than in a sub-record.
void ParseDeviceIdentity(const XmlElement& di, PanelEvent& event) {
    for (XmlElement child : di) {
        const std::string name = child.Name();
        if (name == "id")
            event.id = child.Text();
        else if (name == "nwpid")
            event.nwpid = IntOrZero(child.Text());
        else if (name == "hw")
            ParseHardware(child, event.hw);
        else if (name == "zn")
            ParseZone(child, event.zn);
    }
}

// Indicator texts carry a two-character prefix that the link does not use.
std::string_view IndicatorValue(const std::string& text) {
    // A text of two characters or fewer gives an empty view, which the readers below treat as Off.
    // A four-character text ending in "ON" gives "ON".
    return text.size() > 2 ? std::string_view(text).substr(2) : std::string_view();
}

// The remainder must match exactly and case-sensitively. Any other value, including empty, is Off.
RemoteDisplay::LedState ReadLed(const std::string& text) {
    std::string_view value = IndicatorValue(text);
    if (value == "ON") return RemoteDisplay::LedState::On;
    if (value == "FLASH") return RemoteDisplay::LedState::Flash;
    return RemoteDisplay::LedState::Off;
}

// Same rule as ReadLed, with CHIRP in place of FLASH.
RemoteDisplay::PiezoState ReadPiezo(const std::string& text) {
    std::string_view value = IndicatorValue(text);
    if (value == "ON") return RemoteDisplay::PiezoState::On;
    if (value == "CHIRP") return RemoteDisplay::PiezoState::Chirp;
    return RemoteDisplay::PiezoState::Off;
}

void ParseRemote(const XmlElement& element, RemoteDisplay& display) {
    // Member pointers let one loop set any of the eight LEDs by element name.
    const std::array<std::pair<std::string_view, RemoteDisplay::LedState RemoteDisplay::*>, 8> leds{
        {{"SIL", &RemoteDisplay::sil},
         {"SUP", &RemoteDisplay::sup},
         {"ALM", &RemoteDisplay::alm},
         {"PWR", &RemoteDisplay::pwr},
         {"REL", &RemoteDisplay::rel},
         {"TRB", &RemoteDisplay::trb},
         {"PRE", &RemoteDisplay::pre},
         {"ETH", &RemoteDisplay::eth}}};
    for (XmlElement child : element) {
        const std::string name = child.Name();
        // A "led" child is read by this same function, so indicators grouped under it at any depth
        // fill the same display. An lcd or pzt found there is taken too.
        if (name == "lcd")
            display.lcd = child.Text();
        else if (name == "pzt")
            display.pzt = ReadPiezo(child.Text());
        else if (name == "led")
            ParseRemote(child, display);
        // This loop runs for every child, including "led", which matches no entry. A later element
        // with the same name overwrites an earlier one.
        for (const auto& [ledName, field] : leds) {
            if (name == ledName) display.*field = ReadLed(child.Text());
        }
    }
}

// This is a pre-order search: a child is tested, then its whole subtree, then the next sibling.
// With root children a (holding msg "x") and msg "y", the search returns "x". text is written only
// on a match.
bool FindDepthFirst(const XmlElement& element, std::string_view name, std::string& text) {
    for (XmlElement child : element) {
        if (child.Name() == name) {
            text = child.Text();
            return true;
        }
        if (FindDepthFirst(child, name, text)) return true;
    }
    return false;
}

// The root has the given name and no children; callers add children in the order they must appear.
std::unique_ptr<XmlDocument> Document(std::string_view rootName) {
    auto doc = std::make_unique<XmlDocument>();
    doc->SetRoot(XmlElement(rootName));
    return doc;
}

void AddText(XmlElement parent, std::string_view name, std::string_view text) {
    parent.AddChild(name).SetText(text);
}

// Unsigned values such as tid widen to long long unchanged, so they print as unsigned numbers.
void AddNumber(XmlElement parent, std::string_view name, long long value) {
    AddText(parent, name, std::to_string(value));
}

// The tid child is always the root's first child.
std::unique_ptr<XmlDocument> TidDocument(std::string_view rootName, unsigned tid) {
    auto doc = Document(rootName);
    AddNumber(doc->Root(), "tid", tid);
    return doc;
}

std::unique_ptr<XmlDocument> TextDocument(std::string_view rootName, std::string_view child,
                                          std::string_view text) {
    auto doc = Document(rootName);
    AddText(doc->Root(), child, text);
    return doc;
}

}  // namespace

// An absent element and an empty one both give an empty string, so callers cannot tell them apart.
std::string findChildText(const XmlElement& element, std::string_view name) {
    std::string text;
    FindDepthFirst(element, name, text);
    return text;
}

PanelEvent PanelEvent::parse(const XmlElement& root) {
    PanelEvent event;
    // Names are matched exactly and a repeat overwrites the earlier value. An unreadable number
    // keeps its default, so category stays -1. A "di" child also goes through both tables, where
    // it matches nothing.
    const std::array<std::pair<std::string_view, std::string PanelEvent::*>, 9> texts{{
        {"pname", &PanelEvent::pname},
        {"pserial", &PanelEvent::pserial},
        {"date", &PanelEvent::date},
        {"time", &PanelEvent::time},
        {"desc", &PanelEvent::desc},
        {"state", &PanelEvent::state},
        {"cid", &PanelEvent::cid},
        {"sia", &PanelEvent::sia},
        {"utctime", &PanelEvent::utctime},
    }};
    const std::array<std::pair<std::string_view, int PanelEvent::*>, 3> numbers{{
        {"flags", &PanelEvent::flags},
        {"category", &PanelEvent::category},
        {"pnltbl", &PanelEvent::pnltbl},
    }};
    for (XmlElement child : root) {
        const std::string name = child.Name();
        if (name == "di") ParseDeviceIdentity(child, event);
        for (const auto& [textName, field] : texts) {
            if (name == textName) event.*field = child.Text();
        }
        for (const auto& [numberName, field] : numbers) {
            if (name == numberName) ReadIntKeep(child.Text(), event.*field);
        }
    }
    return event;
}

RemoteDisplay RemoteDisplay::parse(const XmlElement& root) {
    RemoteDisplay display;
    ParseRemote(root, display);
    return display;
}

namespace Messages {

// The user code is carried as the root's own text; legacy only selects the older root name.
std::unique_ptr<XmlDocument> login(std::string_view userCode, bool legacy) {
    auto doc = Document(legacy ? "login" : "loginext");
    doc->Root().SetText(userCode);
    return doc;
}

std::unique_ptr<XmlDocument> command(PanelCommand kind, unsigned tid) {
    static constexpr std::array<std::string_view, 4> kRoots{"refreshext", "silenceext", "resetext",
                                                            "drillext"};
    // The enum values index kRoots directly, so Silence = 1 gives "silenceext". A cast value past
    // the table returns nullptr instead of reading out of range.
    const auto index = static_cast<std::size_t>(kind);
    if (index >= kRoots.size()) return nullptr;
    return TidDocument(kRoots[index], tid);
}

std::unique_ptr<XmlDocument> pointCommand(PointCommand kind, unsigned tid, bool flag,
                                          std::string_view pointId) {
    std::unique_ptr<XmlDocument> doc;
    std::string_view state;
    // Enable and Activate carry a state derived from flag; for example, Enable with flag true
    // sends "Disable". Acknowledge leaves state empty, so no state element is written. An unknown
    // kind returns before doc is used.
    switch (kind) {
        case PointCommand::Enable:
            doc = TidDocument("enable", tid);
            state = flag ? "Disable" : "Enable";
            break;
        case PointCommand::Activate:
            doc = TidDocument("activate", tid);
            state = flag ? "Activate" : "Deactivate";
            break;
        case PointCommand::Acknowledge:
            doc = TidDocument("ackext", tid);
            break;
        default:
            return nullptr;
    }
    // After tid, the children follow in the order id, then state.
    AddText(doc->Root(), "id", pointId);
    if (!state.empty()) AddText(doc->Root(), "state", state);
    return doc;
}

std::unique_ptr<XmlDocument> zoneEnable(bool disable, unsigned tid, unsigned zone, bool input,
                                        bool output) {
    // The children appear in the order tid, zone, state, input, output.
    auto doc = TidDocument("enablezone", tid);
    XmlElement root = doc->Root();
    AddNumber(root, "zone", zone);
    AddText(root, "state", disable ? "Disable" : "Enable");
    AddText(root, "input", input ? "Yes" : "No");
    AddText(root, "output", output ? "Yes" : "No");
    return doc;
}

std::unique_ptr<XmlDocument> versionRequest(unsigned tid) {
    return TidDocument("version", tid);
}

std::unique_ptr<XmlDocument> dbVersionRequest(unsigned tid) {
    return TidDocument("dbversion", tid);
}

Kind classify(const XmlElement& root) {
    // The root name must match exactly and case-sensitively. Both info roots map to one kind, and
    // any other name is Unknown.
    static constexpr std::array<std::pair<std::string_view, Kind>, 11> kKinds{{
        {"info", Kind::Info},
        {"infoext", Kind::Info},
        {"heartbeat", Kind::Heartbeat},
        {"version", Kind::Version},
        {"dbversion", Kind::DbVersion},
        {"cmdresponse", Kind::CommandResponse},
        {"silenced", Kind::Silenced},
        {"resound24hour", Kind::Resound24Hour},
        {"refreshend", Kind::RefreshEnd},
        {"event", Kind::Event},
        {"remote", Kind::Remote},
    }};
    const std::string name = root.Name();
    for (const auto& [rootName, kind] : kKinds) {
        if (name == rootName) return kind;
    }
    return Kind::Unknown;
}

LoginInfo parseInfo(const XmlElement& root) {
    // Each field is searched depth-first through the whole document, so a match nested anywhere
    // counts and a missing field gives empty text.
    return {findChildText(root, "msg"), findChildText(root, "pserial"),
            findChildText(root, "pname")};
}

std::string parseHeartbeat(const XmlElement& root) {
    return findChildText(root, "pserial");
}

std::string parseVersion(const XmlElement& root) {
    return findChildText(root, "versionid");
}

std::string parseDbVersion(const XmlElement& root) {
    return findChildText(root, "value");
}

CommandResponse parseCommandResponse(const XmlElement& root) {
    // A missing, unreadable or negative tid or error reads as 0.
    return {UnsignedOrZero(findChildText(root, "tid")),
            UnsignedOrZero(findChildText(root, "error")), findChildText(root, "name")};
}

SilenceState parseSilenced(const XmlElement& root) {
    // Only the exact root text "partial" or "yes" counts; anything else, including empty, is
    // NotSilenced.
    const std::string text = root.Text();
    if (text == "partial") return SilenceState::PartiallySilenced;
    if (text == "yes") return SilenceState::Silenced;
    return SilenceState::NotSilenced;
}

std::unique_ptr<XmlDocument> info(std::string_view msg, std::string_view serial,
                                  std::string_view name) {
    auto doc = TextDocument("infoext", "msg", msg);
    AddText(doc->Root(), "pserial", serial);
    AddText(doc->Root(), "pname", name);
    return doc;
}

std::unique_ptr<XmlDocument> heartbeat(std::string_view serial) {
    return TextDocument("heartbeat", "pserial", serial);
}

std::unique_ptr<XmlDocument> version(std::string_view versionId) {
    return TextDocument("version", "versionid", versionId);
}

std::unique_ptr<XmlDocument> dbVersion(std::string_view value) {
    return TextDocument("dbversion", "value", value);
}

std::unique_ptr<XmlDocument> commandResponse(unsigned tid, unsigned error, std::string_view name) {
    auto doc = TidDocument("cmdresponse", tid);
    AddNumber(doc->Root(), "error", error);
    AddText(doc->Root(), "name", name);
    return doc;
}

std::unique_ptr<XmlDocument> silenced(SilenceState state) {
    auto doc = Document("silenced");
    // The text is written as parseSilenced reads it, with "no" for NotSilenced.
    doc->Root().SetText(state == SilenceState::Silenced            ? "yes"
                        : state == SilenceState::PartiallySilenced ? "partial"
                                                                   : "no");
    return doc;
}

std::unique_ptr<XmlDocument> event(const PanelEvent& event) {
    auto doc = Document("event");
    XmlElement root = doc->Root();
    // These are the same nine names as in PanelEvent::parse's text table, so the written text
    // fields parse back unchanged.
    for (auto [name, value] :
         {std::pair<std::string_view, const std::string&>{"pname", event.pname},
          {"pserial", event.pserial},
          {"date", event.date},
          {"time", event.time},
          {"desc", event.desc},
          {"state", event.state},
          {"cid", event.cid},
          {"sia", event.sia},
          {"utctime", event.utctime}}) {
        AddText(root, name, value);
    }
    AddNumber(root, "flags", event.flags);
    AddNumber(root, "category", event.category);
    AddNumber(root, "pnltbl", event.pnltbl);
    XmlElement di = root.AddChild("di");
    AddText(di, "id", event.id);
    AddNumber(di, "nwpid", event.nwpid);
    XmlElement hw = di.AddChild("hw");
    AddText(hw, "plname", event.hw.plname);
    AddNumber(hw, "plid", event.hw.plid);
    AddText(hw, "pltype", event.hw.pltype);
    AddNumber(hw, "pltbl", event.hw.pltbl);
    AddNumber(hw, "Port", event.hw.Port);
    XmlElement pt = hw.AddChild("pt");
    AddText(pt, "ptname", event.hw.pt.ptname);
    // This is written in the form ReadPointId reads. ptid 12 with ptsub -1 gives "12", and with
    // ptsub 3 gives "12.3". The default ptid of -1 gives "-1", which reads back as (-1, -1).
    AddText(pt, "ptid",
            event.hw.pt.ptsub == -1
                ? std::to_string(event.hw.pt.ptid)
                : std::to_string(event.hw.pt.ptid) + "." + std::to_string(event.hw.pt.ptsub));
    AddText(pt, "pttype", event.hw.pt.pttype);
    AddNumber(pt, "pttbl", event.hw.pt.pttbl);
    XmlElement zn = di.AddChild("zn");
    AddText(zn, "znname", event.zn.znname);
    AddNumber(zn, "znid", event.zn.znid);
    AddText(zn, "zntype", event.zn.zntype);
    return doc;
}

}  // namespace Messages

}  // namespace Telvar::Panel::Network
