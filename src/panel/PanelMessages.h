// The vocabulary of the panel protocol: the documents the link sends to a panel, the reading of
// the documents a panel sends, and the two records parsed from the richest of them (PanelEvent
// from "event", RemoteDisplay from "remote"). Plain construction and reading of XmlDocument
// values: nothing here does I/O, locks or keeps state, so any thread may call it. Parsing never
// fails: absent elements leave defaults, unknown elements are ignored.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/XmlDocument.h"

namespace Telvar::Panel::Network {

// Text of the first element called name below element, depth-first in document order (a child
// before its own descendants); empty when there is none.
std::string findChildText(const Util::XmlElement& element, std::string_view name);

struct PanelEvent {
    struct Point {
        std::string ptname;
        int ptid = -1;
        int ptsub = -1;
        std::string pttype;
        int pttbl = 0;
    };
    struct Hardware {
        std::string plname;
        int plid = -1;
        std::string pltype;
        Point pt;
        int pltbl = 0;
        int Port = -1;
    };
    struct Zone {
        std::string znname;
        int znid = -1;
        std::string zntype;
    };

    std::string pname;
    std::string pserial;
    std::string date;
    std::string time;
    std::string desc;
    std::string state;
    std::string cid;
    std::string sia;
    std::string id;
    int nwpid = 0;
    Hardware hw;
    Zone zn;
    int flags = 0;
    std::string utctime;
    int category = -1;
    int pnltbl = 0;

    // Reads the children of an "event" root.
    static PanelEvent parse(const Util::XmlElement& root);
};

struct RemoteDisplay {
    enum class LedState { Off = 0, On = 1, Flash = 2 };
    enum class PiezoState { Off = 0, On = 1, Chirp = 3 };

    std::string lcd;
    LedState sil = LedState::Off;
    LedState sup = LedState::Off;
    LedState alm = LedState::Off;
    LedState pwr = LedState::Off;
    LedState rel = LedState::Off;
    LedState trb = LedState::Off;
    LedState pre = LedState::Off;
    LedState eth = LedState::Off;
    PiezoState pzt = PiezoState::Off;

    // Reads the children of a "remote" root (indicators may be grouped under "led").
    static RemoteDisplay parse(const Util::XmlElement& root);
};

namespace Messages {

enum class PanelCommand { Refresh = 0, Silence = 1, Reset = 2, Drill = 3 };
// Enable: flag true disables; Activate: flag true activates; Acknowledge: no flag.
enum class PointCommand { Enable = 0, Activate = 1, Acknowledge = 2 };
enum class SilenceState { NotSilenced = 0, PartiallySilenced = 1, Silenced = 2 };

// What a panel document is, by its root element.
enum class Kind {
    Unknown,
    Info,  // "info" or "infoext"
    Heartbeat,
    Version,
    DbVersion,
    CommandResponse,
    Silenced,
    Resound24Hour,
    RefreshEnd,
    Event,
    Remote,
};

// Documents sent to the panel. Arguments are not checked: an empty point id is sent as an
// empty "id". A command kind outside the enumeration gives nullptr.
std::unique_ptr<Util::XmlDocument> login(std::string_view userCode, bool legacy);
std::unique_ptr<Util::XmlDocument> command(PanelCommand kind, unsigned tid);
std::unique_ptr<Util::XmlDocument> pointCommand(PointCommand kind, unsigned tid, bool flag,
                                                std::string_view pointId);
std::unique_ptr<Util::XmlDocument> zoneEnable(bool disable, unsigned tid, unsigned zone, bool input,
                                              bool output);
std::unique_ptr<Util::XmlDocument> versionRequest(unsigned tid);
std::unique_ptr<Util::XmlDocument> dbVersionRequest(unsigned tid);

// Documents accepted from the panel.
Kind classify(const Util::XmlElement& root);

struct LoginInfo {
    std::string msg;
    std::string pserial;
    std::string pname;
    bool successful() const { return msg == "Login Successful"; }
};
LoginInfo parseInfo(const Util::XmlElement& root);
std::string parseHeartbeat(const Util::XmlElement& root);  // the panel serial
std::string parseVersion(const Util::XmlElement& root);    // the version id
std::string parseDbVersion(const Util::XmlElement& root);  // the database version

struct CommandResponse {
    unsigned tid = 0;
    unsigned error = 0;
    std::string name;
};
CommandResponse parseCommandResponse(const Util::XmlElement& root);
SilenceState parseSilenced(const Util::XmlElement& root);

// The panel's side of the same documents, for simulators and tests.
std::unique_ptr<Util::XmlDocument> info(std::string_view msg, std::string_view serial,
                                        std::string_view name);
std::unique_ptr<Util::XmlDocument> heartbeat(std::string_view serial);
std::unique_ptr<Util::XmlDocument> version(std::string_view versionId);
std::unique_ptr<Util::XmlDocument> dbVersion(std::string_view value);
std::unique_ptr<Util::XmlDocument> commandResponse(unsigned tid, unsigned error,
                                                   std::string_view name);
std::unique_ptr<Util::XmlDocument> silenced(SilenceState state);
std::unique_ptr<Util::XmlDocument> event(const PanelEvent& event);

}  // namespace Messages

}  // namespace Telvar::Panel::Network
