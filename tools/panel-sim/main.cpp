// panel-sim: a simulated fire-alarm panel for tests, demos and commissioning. It listens for the
// link's TCP session, speaks the panel side of the protocol, serves its configuration files over
// TFTP and takes operator commands on standard input (see Usage).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "Json.h"
#include "SimPanelLink.h"
#include "SimTftpServer.h"
#include "panel/db/ConfigDBWriter.h"
#include "platform/Clock.h"

namespace {

using namespace PanelSim;
namespace Messages = Telvar::Panel::Network::Messages;

// Printed to standard error whenever ParseOptions rejects the command line, after which main exits
// with status 2.
const char* const kUsage =
    "usage: panel-sim --listen HOST:PORT --serial SERIAL --user-code CODE [--name NAME]\n"
    "                 [--tftp-port PORT] [--files DIR] [--heartbeat SECONDS]\n"
    "                 [--first-heartbeat SECONDS]   (after login; default: a whole period)\n"
    "commands on standard input:\n"
    "  raise|restore alarm|trouble|supervisory ID   (ID such as 3D1-5 or ZN2)\n"
    "  silence full|partial|off    resound    refresh    drop\n"
    "  heartbeats on|off           raw TEXT (C escapes \\n \\r \\t \\\\ \\xHH)    quit\n"
    "  tftp hold|serve             leave new file requests unanswered, or answer them again\n"
    "  commands answer|refuse|ignore   carry out and answer commands (the default), refuse\n"
    "                              them with error 1, or leave them unanswered\n";

// A negative port or tftpPort means the option was not given; firstHeartbeat stays -1 unless
// --first-heartbeat sets it, which by the usage text means the first heartbeat comes a whole
// period after login.
struct Options {
    std::string host;
    int port = -1;
    std::string serial;
    std::string userCode;
    std::string name = "Simulated Panel";
    int tftpPort = -1;
    std::string files;
    int heartbeat = 20;
    double firstHeartbeat = -1;
};

// Every option takes exactly one value, so a flag given last without its value makes the whole
// command line invalid, as does any unknown flag; the listen address, serial and user code are
// required.
std::optional<Options> ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        std::string value = argv[++i];
        if (arg == "--listen") {
            // The last colon splits host from port, so "::1:4000" gives host "::1" and port 4000;
            // a port that is not a number reads as 0 through atoi and still passes the range check
            // below.
            auto colon = value.rfind(':');
            if (colon == std::string::npos) return std::nullopt;
            o.host = value.substr(0, colon);
            o.port = std::atoi(value.c_str() + colon + 1);
        } else if (arg == "--serial") {
            o.serial = value;
        } else if (arg == "--user-code") {
            o.userCode = value;
        } else if (arg == "--name") {
            o.name = value;
        } else if (arg == "--tftp-port") {
            o.tftpPort = std::atoi(value.c_str());
        } else if (arg == "--files") {
            o.files = value;
        } else if (arg == "--heartbeat") {
            // A heartbeat below one second, or a value that is not a number, becomes 1.
            o.heartbeat = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--first-heartbeat") {
            char* end = nullptr;
            o.firstHeartbeat = std::strtod(value.c_str(), &end);
            // Rejects an empty value, trailing text such as "2s", negative values and NaN, because
            // NaN fails the >= comparison.
            if (end == value.c_str() || *end != '\0' || !(o.firstHeartbeat >= 0))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (o.host.empty() || o.port < 0 || o.port > 65535 || o.serial.empty() || o.userCode.empty()) {
        return std::nullopt;
    }
    return o;
}

// The networked family serves its files on the session port + 1000; others on the given port.
int TftpPortFor(const Options& o, std::uint16_t tcpPort) {
    // An explicit --tftp-port wins; otherwise a serial beginning "QMX" on session port 4000 gives
    // 5000, and anything else gives 69; main rejects results above 65535, which session port 65000
    // would produce.
    if (o.tftpPort >= 0) return o.tftpPort;
    if (o.serial.rfind("QMX", 0) == 0 && tcpPort != 32000) return tcpPort + 1000;
    return 69;
}

bool ReadFile(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Reads the whole file as raw bytes; an existing but empty file gives an empty vector and
    // still counts as found.
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

SimTftpServer::Files BuildFiles(const Options& o, std::uint16_t tcpPort) {
    // With user code "42" the served names are "42_42.Telvar_cfg" and "42_42.Telvar_ds_csv".
    const std::string prefix = o.userCode + "_" + o.userCode + ".";
    SimTftpServer::Files files;
    for (const char* name : {"Telvar_cfg", "Telvar_ds_csv"}) {
        std::vector<std::uint8_t> bytes;
        // In the files directory the prefixed name is tried first, then the bare name; either way
        // the bytes are served under the prefixed name.
        if (!o.files.empty() &&
            (ReadFile(std::filesystem::path(o.files) / (prefix + name), bytes) ||
             ReadFile(std::filesystem::path(o.files) / name, bytes))) {
            files[prefix + name] = std::move(bytes);
        }
    }
    // Unless given, the files describe a realistic panel that answers on this session's port.
    Telvar::PanelDB::PanelSpec panel = Telvar::PanelDB::SamplePanel(o.name, 1);
    panel.address = 0x7f000001;
    // The port the link bound is written into the generated database, so that database points back
    // at this simulator's session.
    panel.port = tcpPort;
    // Only a file not supplied from disk is generated; a supplied one is served as read.
    if (!files.count(prefix + "Telvar_cfg")) {
        files[prefix + "Telvar_cfg"] = Telvar::PanelDB::WritePanelDatabase(panel);
    }
    if (!files.count(prefix + "Telvar_ds_csv")) {
        const std::string table =
            Telvar::PanelDB::WriteDeviceCsv(Telvar::PanelDB::SampleDeviceDetails(panel));
        files[prefix + "Telvar_ds_csv"].assign(table.begin(), table.end());
    }
    return files;
}

// A backslash followed by n, r or t becomes that control character, \xHH takes the two following
// characters as hex (so "\x41" gives 'A'), and any other escaped character, including a backslash,
// stands for itself; a backslash at the very end is kept.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < text.size() + 0 && i + 2 <= text.size() - 1) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

// False when the simulator should end.
bool RunCommand(const std::string& line, SimPanelLink& link, SimTftpServer& tftp) {
    std::istringstream words(line);
    std::string verb, a, b;
    words >> verb;
    if (verb == "quit") return false;
    if (verb == "raise" || verb == "restore") {
        words >> a >> b;
        // The link's write time is compared before and after, so the timestamp is reported only
        // when this command put an event on the wire; otherwise the plain done line below is
        // printed.
        const std::int64_t before = link.lastEventWrittenAt();
        link.condition(a, b, verb == "raise");
        const std::int64_t at = link.lastEventWrittenAt();
        if (at != before) {
            // When the event went into the socket, for latency measurements.
            char stamp[32];
            // The time is split at one million, so 12345678 prints as "12.345678", and the
            // six-digit padding makes 12000005 print as "12.000005".
            std::snprintf(stamp, sizeof stamp, "%lld.%06lld",
                          static_cast<long long>(at / 1'000'000),
                          static_cast<long long>(at % 1'000'000));
            EmitLine("{\"done\":" + JsonText(verb) + ",\"written\":" + stamp + "}");
            return true;
        }
    } else if (verb == "silence") {
        words >> a;
        // Any word other than full or partial, or none at all, clears the silence.
        link.setSilence(a == "full"      ? Messages::SilenceState::Silenced
                        : a == "partial" ? Messages::SilenceState::PartiallySilenced
                                         : Messages::SilenceState::NotSilenced);
    } else if (verb == "resound") {
        link.resound();
    } else if (verb == "refresh") {
        link.refresh();
    } else if (verb == "drop") {
        link.drop();
    } else if (verb == "heartbeats") {
        words >> a;
        // Only the word "off" disables heartbeats; anything else, or nothing, enables them.
        link.setHeartbeats(a != "off");
    } else if (verb == "tftp" && (words >> a) && (a == "hold" || a == "serve")) {
        tftp.setHeld(a == "hold");
    } else if (verb == "commands" && (words >> a) &&
               (a == "answer" || a == "refuse" || a == "ignore")) {
        link.setCommandReply(a == "answer"   ? SimPanelLink::CommandReply::Answer
                             : a == "refuse" ? SimPanelLink::CommandReply::Refuse
                                             : SimPanelLink::CommandReply::Ignore);
    } else if (verb == "raw") {
        // Everything after the first four characters ("raw ") is unescaped and passed on, so
        // spacing inside the text is kept; a bare "raw" passes an empty string.
        link.sendRaw(Unescape(line.size() > 4 ? line.substr(4) : std::string()));
    } else if (!verb.empty()) {
        // An unknown verb gets an error line and no done line; a blank line produces no output at
        // all.
        EmitLine("{\"error\":" + JsonText("unknown command: " + verb) + "}");
        return true;
    }
    if (!verb.empty()) EmitLine("{\"done\":" + JsonText(verb) + "}");
    return true;
}

// Reads whole lines from standard input; false at end of input or on quit.
bool ServiceInput(std::string& pending, SimPanelLink& link, SimTftpServer& tftp) {
    // A read can end in the middle of a line; the unfinished part waits in pending until its
    // newline arrives.
    char buffer[4096];
    ssize_t n = ::read(0, buffer, sizeof buffer);
    // End of input returns false, which main treats like quit; a read error returns true and the
    // loop goes on.
    if (n <= 0) return n < 0;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        // Strips a trailing carriage return so lines ending in CR LF parse like plain LF lines.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!RunCommand(line, link, tftp)) return false;
    }
    return true;
}

// Set only by the signal handler and read by the main loop's condition.
volatile sig_atomic_t stopRequested = 0;
void OnSignal(int) {
    stopRequested = 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = ParseOptions(argc, argv);
    if (!options) {
        std::cerr << kUsage;
        return 2;
    }
    // With SIGPIPE ignored, a write to a peer that has closed gives an error return instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    // The stop signals are let in only during the wait below, so one that arrives while a pass
    // runs ends the next wait at once instead of waiting for the next heartbeat.
    sigset_t stops, waitMask;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // The mask in force before blocking is kept in waitMask and handed to ppoll, which applies it
    // only for the wait.
    sigprocmask(SIG_BLOCK, &stops, &waitMask);

    SimPanelLink link({options->serial, options->userCode, options->name, "4.2.1", "1",
                       options->heartbeat, options->firstHeartbeat});
    // Exit status 1 means a port could not be opened, as against 2 for a bad command line.
    if (!link.listen(options->host, static_cast<std::uint16_t>(options->port))) {
        std::cerr << "panel-sim: cannot listen on " << options->host << ":" << options->port
                  << "\n";
        return 1;
    }
    // The TFTP port and the generated files both use the port that link.port() reports, not the
    // one typed on the command line.
    const int tftpPort = TftpPortFor(*options, link.port());
    SimTftpServer tftp(BuildFiles(*options, link.port()), EmitLine);
    // The range check comes first because the cast would wrap a value such as 66000 to 464.
    if (tftpPort > 65535 || !tftp.open(options->host, static_cast<std::uint16_t>(tftpPort))) {
        std::cerr << "panel-sim: cannot open the TFTP port " << tftpPort << "\n";
        return 1;
    }
    // One JSON line announces both ports, so a driving test can read them before it sends
    // commands.
    EmitLine("{\"listening\":" + JsonText(options->host + ":" + std::to_string(link.port())) +
             ",\"tftp\":" + std::to_string(tftp.port()) + "}");

    std::string pending;
    bool inputOpen = true;
    while (!stopRequested) {
        std::vector<pollfd> entries;
        // Standard input, when polled, is always entries[0], which the check after ppoll relies
        // on.
        if (inputOpen) entries.push_back({0, POLLIN, 0});
        link.addPollEntries(entries);
        tftp.addPollEntries(entries);
        // Sleeps until bytes arrive, a stop signal comes or the next heartbeat or resend is due,
        // and only then: a hundred idle panels on the machine of a gateway being measured must
        // not wake a hundred times a second.
        const std::int64_t due = std::min(link.nextDue(), tftp.nextDue());
        const std::int64_t now = Telvar::Platform::SystemMonotonicNanoseconds();
        timespec wait{};
        timespec* timeout = &wait;
        // INT64_MAX means nothing is scheduled, and a null timeout lets ppoll wait without limit;
        // a due time that has already passed leaves the zero timeout, so ppoll returns at once.
        if (due == INT64_MAX) {
            timeout = nullptr;
        } else if (due > now) {
            const std::int64_t ns = due - now;
            wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        const int ready = ::ppoll(entries.data(), entries.size(), timeout, &waitMask);
        if (ready < 0) continue;  // a stop signal: the loop's condition ends it
        // POLLHUP is included so that closed input is read, sees end of input and stops the loop.
        if (inputOpen && (entries[0].revents & (POLLIN | POLLHUP))) {
            if (!ServiceInput(pending, link, tftp)) break;
        }
        // Both services run on every pass, whatever woke the wait, so due heartbeats and resends
        // are handled even when ppoll returned for input.
        link.service();
        tftp.service();
    }
    return 0;
}
