/*
 * Implements one panel's end of the XML panel protocol over TCP, driven by a caller's poll loop.
 * The caller polls the descriptors from addPollEntries, calls service, and sleeps no longer than
 * nextDue. service first accepts a pending connection, then reads what the session sent, splits it
 * into documents with PanelStream and answers each, and finally sends a heartbeat when one is due.
 * Operator calls such as condition, setSilence and refresh send documents on the same socket, and
 * active keeps the conditions that are on, keyed by kind and target, so a refresh can replay them.
 */
#include "SimPanelLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "Json.h"
#include "platform/Clock.h"
#include "util/XmlDocument.h"

namespace PanelSim {

namespace Messages = Telvar::Panel::Network::Messages;
using Telvar::Panel::Network::PanelEvent;
using Telvar::Util::XmlDocument;

namespace {

// Monotonic time, so heartbeat timing is unaffected by changes to the wall clock.
std::int64_t NowNs() {
    return Telvar::Platform::SystemMonotonicNanoseconds();
}

struct ConditionKind {
    const char* name;
    int category;
    const char* desc;
};
// Categories as the link translates them: zone alarm handling, device trouble, supervisory.
constexpr ConditionKind kKinds[] = {
    {"alarm", 3, "FIRE ALARM"},
    {"trouble", 2, "TROUBLE"},
    {"supervisory", 10, "SUPERVISORY"},
};

// UTC wall time in the given strftime format; the formats used here need at most 19 characters.
std::string UtcNow(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

}  // namespace

SimPanelLink::SimPanelLink(LinkSettings s) : settings(std::move(s)) {}

SimPanelLink::~SimPanelLink() {
    if (clientFd >= 0) ::close(clientFd);
    if (listenFd >= 0) ::close(listenFd);
}

bool SimPanelLink::listen(const std::string& host, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Only a dotted IPv4 literal is accepted; no name lookup is done.
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the system choose a port. It is read back below through getsockname, so port()
    // reports the actual one.
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd, 4) != 0) {
        return false;
    }
    socklen_t n = sizeof a;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &n);
    boundPort = ntohs(a.sin_port);
    return true;
}

void SimPanelLink::addPollEntries(std::vector<pollfd>& entries) const {
    entries.push_back({listenFd, POLLIN, 0});
    if (clientFd >= 0) entries.push_back({clientFd, POLLIN, 0});
}

void SimPanelLink::service() {
    acceptClient();
    if (clientFd >= 0) readClient();
    // Accepting first lets a new connection replace the old session before any read. With a 20 s
    // period, the heartbeat is due once 20'000'000'000 ns have passed since lastHeartbeat.
    if (clientFd >= 0 && loggedIn && heartbeats &&
        NowNs() - lastHeartbeat >= std::int64_t(settings.heartbeatSeconds) * 1'000'000'000) {
        send(*Messages::heartbeat(settings.serial));
        lastHeartbeat = NowNs();
    }
}

std::int64_t SimPanelLink::nextDue() const {
    // INT64_MAX tells the caller the link needs no timed wake-up.
    if (clientFd < 0 || !loggedIn || !heartbeats) return INT64_MAX;
    return lastHeartbeat + std::int64_t(settings.heartbeatSeconds) * 1'000'000'000;
}

void SimPanelLink::acceptClient() {
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    // The listening socket is non-blocking, so with no pending connection accept4 fails and
    // nothing changes. At most one connection is taken per call.
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &n, SOCK_NONBLOCK);
    if (fd < 0) return;
    // Only one session is kept: the old one is closed and its login lost, so the new peer must log
    // in again.
    if (clientFd >= 0) closeClient("replaced");
    clientFd = fd;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    EmitLine("{\"connected\":" +
             JsonText(std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port))) + "}");
}

void SimPanelLink::closeClient(const char* why) {
    ::close(clientFd);
    clientFd = -1;
    loggedIn = false;
    // Drops any half-received document so the next session starts from an empty stream.
    stream.clear();
    EmitLine(std::string("{\"disconnected\":") + JsonText(why) + "}");
}

void SimPanelLink::readClient() {
    char buffer[4096];
    ssize_t n = ::recv(clientFd, buffer, sizeof buffer, 0);
    // Zero bytes means the peer closed; EAGAIN only means nothing is waiting yet.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        closeClient("peer closed");
        return;
    }
    if (n < 0) return;
    stream.append(buffer, static_cast<std::size_t>(n));
    std::string text;
    while (clientFd >= 0 && stream.next(text)) handle(text);
}

void SimPanelLink::handle(const std::string& text) {
    XmlDocument doc;
    // Unparsable text is reported and otherwise ignored, even before login.
    if (!doc.Parse(text)) {
        EmitLine("{\"malformed\":" + JsonText(text) + "}");
        return;
    }
    const auto root = doc.Root();
    const std::string name = root.Name();
    EmitLine("{\"received\":" + JsonText(name) + ",\"text\":" + JsonText(text) + "}");
    // Login is accepted at any time, so a second login with a wrong code logs the session out.
    if (name == "loginext" || name == "login") {
        handleLogin(root.Text());
        return;
    }
    // Before a successful login, every other request is reported but gets no answer.
    if (!loggedIn) return;
    const unsigned tid = Messages::parseCommandResponse(root).tid;
    if (name == "version") {
        send(*Messages::version(settings.versionId));
    } else if (name == "dbversion") {
        send(*Messages::dbVersion(settings.dbVersion));
    } else {
        answerCommand(name, tid);
    }
}

void SimPanelLink::handleLogin(const std::string& code) {
    loggedIn = code == settings.userCode;
    send(*Messages::info(loggedIn ? "Login Successful" : "Invalid User Code", settings.serial,
                         settings.name));
    if (!loggedIn) return;
    lastHeartbeat = NowNs();
    const double period = settings.heartbeatSeconds;
    // Brings the first heartbeat forward by backdating the last one. With a 20 s period and
    // firstHeartbeatSeconds 5, lastHeartbeat moves back 15 s, so the first heartbeat goes out 5 s
    // after login. A negative value, or one not below the period, leaves a full period.
    if (settings.firstHeartbeatSeconds >= 0 && settings.firstHeartbeatSeconds < period) {
        lastHeartbeat -= std::int64_t((period - settings.firstHeartbeatSeconds) * 1e9);
    }
}

void SimPanelLink::answerCommand(const std::string& root, unsigned tid) {
    static const char* const known[] = {"refreshext", "silenceext", "resetext", "drillext",
                                        "enable",     "activate",   "ackext",   "enablezone"};
    bool isCommand = false;
    // Only these eight names count as commands; any other request gets no answer, whatever
    // commandReply says.
    for (const char* k : known) isCommand = isCommand || root == k;
    if (!isCommand || commandReply == CommandReply::Ignore) return;
    if (commandReply == CommandReply::Refuse) {
        // Result code 1 refuses the command without carrying it out.
        send(*Messages::commandResponse(tid, 1, root));
        return;
    }
    // The success answer goes out before the command's effect, so a refresh's events follow its
    // response. The other known commands are answered without any effect.
    send(*Messages::commandResponse(tid, 0, root));
    if (root == "refreshext") {
        refresh();
    } else if (root == "silenceext") {
        setSilence(Messages::SilenceState::Silenced);
    } else if (root == "resetext") {
        // Reset forgets every active condition and clears silence, so a later refresh replays no
        // events.
        active.clear();
        setSilence(Messages::SilenceState::NotSilenced);
    }
}

namespace {

std::string Framed(const XmlDocument& doc) {
    // Every document goes out with an XML declaration in front of the printed tree.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + doc.Print();
}

}  // namespace

void SimPanelLink::send(const XmlDocument& doc) {
    sendRaw(Framed(doc));
}

void SimPanelLink::sendRaw(const std::string& bytes) {
    // Without a session, the bytes are dropped without notice.
    if (clientFd < 0) return;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE.
        ssize_t n = ::send(clientFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // A full send buffer waits up to 100 ms for room and then tries again, so a peer that
        // stops reading stalls the caller here until the buffer drains.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd entry{clientFd, POLLOUT, 0};
            ::poll(&entry, 1, 100);
            continue;
        }
        if (n <= 0) {
            // Any other failure ends the session, and the unsent rest is lost.
            closeClient("send failed");
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

void SimPanelLink::sendEvent(const PanelEvent& event) {
    if (!loggedIn) return;
    const std::string text = Framed(*Messages::event(event));
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Microseconds from whole seconds plus nanoseconds: 10 s and 2'500 ns give 10'000'002.
    eventWrittenAt = std::int64_t(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
    sendRaw(text);
}

void SimPanelLink::condition(const std::string& kind, const std::string& target, bool on) {
    const ConditionKind* found = nullptr;
    for (const auto& k : kKinds) {
        if (kind == k.name) found = &k;
    }
    // An unknown kind is ignored without sending or recording anything.
    if (!found) return;
    PanelEvent event;
    event.pname = settings.name;
    event.pserial = settings.serial;
    event.date = UtcNow("%m/%d/%Y");
    event.time = UtcNow("%H:%M:%S");
    event.utctime = UtcNow("%Y/%m/%d %H:%M:%S");
    event.desc = found->desc;
    event.state = on ? "ACTIVE" : "RESTORED";
    event.id = target;
    event.category = found->category;
    event.flags = on ? 1 : 0;
    event.hw.pltbl = 1;
    // Targets starting with "ZN" are zone events: "ZN2" gives znid 2 and the name "Zone 2". Any
    // other target is named as a device and a point.
    if (target.rfind("ZN", 0) == 0) {
        event.zn.znid = std::atoi(target.c_str() + 2);
        event.zn.znname = "Zone " + target.substr(2);
    } else {
        event.hw.plname = "Device " + target;
        event.hw.pt.ptname = "Point " + target;
    }
    // Keyed as kind|target, so "alarm|ZN2" and "trouble|ZN2" are separate entries. A second
    // activation replaces the first, and a restoral is sent even when nothing was active.
    const std::string key = kind + "|" + target;
    if (on) {
        active[key] = event;
    } else {
        active.erase(key);
    }
    // active is updated before this even without a login, so a later refresh still replays the
    // condition.
    sendEvent(event);
}

void SimPanelLink::setSilence(Messages::SilenceState state) {
    // The state is kept even without a login, so a later refresh reports it.
    silence = state;
    if (loggedIn) send(*Messages::silenced(state));
}

void SimPanelLink::resound() {
    if (loggedIn) sendRaw("<?xml version=\"1.0\"?><resound24hour/>");
}

void SimPanelLink::refresh() {
    if (!loggedIn) return;
    // Replays the active events in key order, then the silence state, then the end marker.
    for (const auto& [key, event] : active) sendEvent(event);
    send(*Messages::silenced(silence));
    sendRaw("<?xml version=\"1.0\"?><refreshend/>");
}

void SimPanelLink::drop() {
    if (clientFd >= 0) closeClient("dropped");
}

}  // namespace PanelSim
