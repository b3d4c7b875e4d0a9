// The panel side of the panel protocol for one simulated panel: accepts one TCP session at a
// time (a new one replaces the old), checks the user code of "loginext"/"login", answers every
// request with the documents a panel sends, keeps the active conditions for refreshes and sends
// heartbeats while logged in. Reports one JSON line per message received.
#pragma once

#include <poll.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "panel/PanelMessages.h"
#include "panel/PanelStream.h"

namespace PanelSim {

struct LinkSettings {
    std::string serial;
    std::string userCode;
    std::string name;
    std::string versionId = "4.2.1";
    std::string dbVersion = "1";
    int heartbeatSeconds = 20;
    // Seconds from login to the first heartbeat; below zero, a whole period. Panels that do not
    // share a clock send their heartbeats in phases of their own.
    double firstHeartbeatSeconds = -1;
};

class SimPanelLink {
public:
    explicit SimPanelLink(LinkSettings settings);
    ~SimPanelLink();

    bool listen(const std::string& host, std::uint16_t port);
    std::uint16_t port() const { return boundPort; }

    void addPollEntries(std::vector<pollfd>& entries) const;
    void service();
    // When service() next has timed work (the next heartbeat), in monotonic nanoseconds;
    // INT64_MAX when nothing is timed.
    std::int64_t nextDue() const;

    // Operator commands (standard input).
    // kind: "alarm", "trouble" or "supervisory"; target: an event id such as "3D1-5" or "ZN2".
    void condition(const std::string& kind, const std::string& target, bool active);
    void setSilence(Telvar::Panel::Network::Messages::SilenceState state);
    void resound();
    void refresh();
    void drop();
    void setHeartbeats(bool on) { heartbeats = on; }
    // How commands are met: carried out and answered, refused (answered with an error, not
    // carried out), or left unanswered and not carried out.
    enum class CommandReply { Answer, Refuse, Ignore };
    void setCommandReply(CommandReply reply) { commandReply = reply; }
    void sendRaw(const std::string& bytes);
    // The realtime clock, in microseconds since the epoch, just before the last event (an
    // alarm, trouble or supervisory, or its restoral) was written to the link's socket; 0 when
    // none was written. Benchmarks take it as the moment the panel wrote the event.
    std::int64_t lastEventWrittenAt() const { return eventWrittenAt; }

private:
    void acceptClient();
    void readClient();
    void closeClient(const char* why);
    void handle(const std::string& text);
    void handleLogin(const std::string& code);
    void answerCommand(const std::string& root, unsigned tid);
    void send(const Telvar::Util::XmlDocument& doc);
    void sendEvent(const Telvar::Panel::Network::PanelEvent& event);

    LinkSettings settings;
    int listenFd = -1;
    std::uint16_t boundPort = 0;
    int clientFd = -1;
    bool loggedIn = false;
    bool heartbeats = true;
    CommandReply commandReply = CommandReply::Answer;
    std::int64_t lastHeartbeat = 0;
    std::int64_t eventWrittenAt = 0;
    Telvar::Panel::Network::PanelStream stream;
    std::map<std::string, Telvar::Panel::Network::PanelEvent> active;  // by kind + id
    Telvar::Panel::Network::Messages::SilenceState silence =
        Telvar::Panel::Network::Messages::SilenceState::NotSilenced;
};

}  // namespace PanelSim
