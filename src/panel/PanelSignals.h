// The translation of a panel's "event" notification into the signal the router carries: which
// signal code, device code, source name, texts, time and sub-address it gets. Pure functions over
// the event and the route's configuration: no I/O, no locks, no state; the panel route keeps the
// suppression map and does the sending.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "panel/PanelMessages.h"
#include "routing/Messages.h"

namespace Telvar::PanelDB {
class PanelConfigDB;
}

// The object an event is about, read from its "id" text.
struct PanelEventId {
    enum Form { None = 0, Device = 1, DevicePoint = 2, PanelPoint = 3, SubPoint = 4, Zone = 5 };
    Form form = None;
    int type = 0;
    int number = 0;
    int point = 0;
    int sub = -1;
    int zone = 0;

    static PanelEventId parse(std::string_view id);
};

class PanelSignals {
public:
    static constexpr std::uint32_t ZoneAlarmCode = 0x40000;
    static constexpr std::uint32_t ZoneAlarmPointCode = 0x40001;

    // What to do with one event.
    struct Translation {
        bool send = false;  // a signal frame follows
        TelvarProtocol::SignalStruct signal;
        std::string subAddress;         // below the route path; empty for the panel itself
        bool clearZoneSignals = false;  // clear earlier zone alarms of subAddress first
        bool suppressNext = false;      // enter the id into the suppression map
        bool dropSuppression = false;   // remove the id from the suppression map
        bool recheckDatabase = false;   // the panel's configuration may have changed
    };

    // panel: the route's configuration (nullptr without one). panelTypeCode: the code of the
    // event's panel serial. suppressed: the event's id is in the route's suppression map.
    static Translation translate(const Telvar::Panel::Network::PanelEvent& event,
                                 const Telvar::PanelDB::PanelConfigDB* panel,
                                 std::uint32_t panelTypeCode, bool suppressed);

    static std::uint32_t deviceCode(const PanelEventId& id,
                                    const Telvar::PanelDB::PanelConfigDB* panel,
                                    std::uint32_t panelTypeCode);
    static std::string subAddress(const PanelEventId& id);
    // "%d/%d/%d %d:%d:%d" in UTC; fields not given are taken from 2000-01-01 00:00:00.
    static pcg::Time eventTime(std::string_view utctime);
};
