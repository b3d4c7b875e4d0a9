// cloud-sim: a stand-in for the cloud service, for tests, demos and commissioning a site without
// the real service. Argument handling, secrets from files or the environment, standard input and
// the stop signals; the service itself is the Simulator.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "Simulator.h"

namespace {

using CloudSim::Settings;

// Printed to standard error after an argument error and, followed by the simulator's request help,
// to standard output for --help.
const char* const Usage =
    "usage: cloud-sim --broker HOST[:PORT] (--ca-file FILE | --plain) [options]\n"
    "  --broker HOST[:PORT]        the MQTT broker (port 8883 unless given)\n"
    "  --ca-file FILE              PEM trust anchors; the broker's certificate must chain to\n"
    "                              one and name HOST\n"
    "  --plain                     plain TCP without TLS (a broker on this machine only)\n"
    "  --identity DIR              folder of the TLS client identity (made on first use;\n"
    "                              default $XDG_STATE_HOME/cloud-sim or ~/.local/state/cloud-sim)\n"
    "  --user NAME                 MQTT user name of this service\n"
    "  --password-file FILE        its MQTT password (first line), or $CLOUD_SIM_PASSWORD\n"
    "  --queue NAME                the cloud's queue (default telemetry)\n"
    "  --account-user NAME         the one cloud account accepted at registration\n"
    "  --account-password-file FILE  its password (first line), or $CLOUD_SIM_ACCOUNT_PASSWORD\n"
    "  --client-id ID              the client id an accepted gateway receives\n"
    "  --grant-broker-host HOST    the broker host an accepted gateway receives (default none)\n"
    "Without an account every registration is refused. Passwords are never printed.\n"
    "Every frame received prints as one JSON line: time, sender queue and the frame as\n"
    "'vigilonctl frame decode --cloud' shows it; problems print as {\"error\": ...} lines.\n";

// The first line of a file, without its line end; nullopt when it cannot be read.
std::optional<std::string> FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    // An empty file fails getline and gives nullopt, while a file holding only a line end gives an
    // empty string. A trailing carriage return is dropped so a secret saved with CRLF endings
    // reads the same as one saved with LF.
    if (!in || !std::getline(in, text)) return std::nullopt;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// An unset variable and one set to the empty string both give "", so callers treat them alike.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// XDG_STATE_HOME is used when non-empty; otherwise HOME is, so HOME=/srv/x gives
// /srv/x/.local/state/cloud-sim.
std::string DefaultIdentityFolder() {
    std::string base = Environment("XDG_STATE_HOME");
    if (base.empty()) base = Environment("HOME") + "/.local/state";
    return base + "/cloud-sim";
}

// The parsed command line: the Settings handed to the simulator, plus the secret file names and
// account pieces that ReadSecrets later folds into those settings.
struct Options {
    Settings settings;
    std::string passwordFile;
    std::string accountPasswordFile;
    std::string accountUser;
    std::string clientId;
    std::string brokerHost;
    bool help = false;
};

// Always returns false, so a check can report and fail in one statement as "return Fail(...)".
bool Fail(const std::string& why) {
    std::cerr << "cloud-sim: " << why << "\n";
    return false;
}

// Moves i onto the value so the caller's loop resumes after it. An option given as the last
// argument has no value and fails. The value is taken verbatim, so a following "--plain" would
// become the value.
bool TakeValue(int argc, char** argv, int& i, std::string& out) {
    if (i + 1 >= argc) return Fail(std::string(argv[i]) + " needs a value");
    out = argv[++i];
    return true;
}

bool ParseArguments(int argc, char** argv, Options& o) {
    Settings& s = o.settings;
    // Set before the loop so an --identity argument overrides it.
    s.identityFolder = DefaultIdentityFolder();
    // Maps each option name to the string it fills. A repeated option overwrites the earlier
    // value, so the last one given wins.
    const std::pair<const char*, std::string*> valued[] = {
        {"--broker", &s.broker},
        {"--ca-file", &s.caFile},
        {"--identity", &s.identityFolder},
        {"--user", &s.user},
        {"--password-file", &o.passwordFile},
        {"--queue", &s.queue},
        {"--account-user", &o.accountUser},
        {"--account-password-file", &o.accountPasswordFile},
        {"--client-id", &o.clientId},
        {"--grant-broker-host", &o.brokerHost},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help returns at once, skipping any later arguments and the required-option checks below.
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            return true;
        }
        if (arg == "--plain") {
            s.plain = true;
            continue;
        }
        bool known = false;
        for (const auto& [name, target] : valued) {
            if (arg != name) continue;
            if (!TakeValue(argc, argv, i, *target)) return false;
            known = true;
        }
        if (!known) return Fail("unknown option " + arg);
    }
    // Required options are checked only after every argument has been read, so their position on
    // the command line does not matter.
    if (s.broker.empty()) return Fail("--broker is required");
    if (!s.plain && s.caFile.empty()) return Fail("--ca-file is required unless --plain");
    return true;
}

bool ReadSecrets(Options& o) {
    Settings& s = o.settings;
    // The environment value is the fallback. A readable password file replaces it, and an
    // unreadable one is an error rather than a quiet fallback to the environment.
    s.password = Environment("CLOUD_SIM_PASSWORD");
    if (!o.passwordFile.empty()) {
        const auto text = FirstLine(o.passwordFile);
        if (!text) return Fail("cannot read " + o.passwordFile);
        s.password = *text;
    }
    // Without --account-user no account is set, and the account password and --client-id are
    // neither read nor required.
    if (o.accountUser.empty()) return true;
    CloudSim::Account account{o.accountUser, Environment("CLOUD_SIM_ACCOUNT_PASSWORD"), o.clientId,
                              o.brokerHost};
    if (!o.accountPasswordFile.empty()) {
        const auto text = FirstLine(o.accountPasswordFile);
        if (!text) return Fail("cannot read " + o.accountPasswordFile);
        account.password = *text;
    }
    // Checked after both sources are tried, so either the environment value or the file's first
    // line satisfies it; --grant-broker-host may stay empty.
    if (account.password.empty()) return Fail("the account needs a password");
    if (account.clientId.empty()) return Fail("the account needs --client-id");
    s.account = std::move(account);
    return true;
}

// Flushes after every line so a reader on a pipe, where standard output is fully buffered, sees
// each record as soon as it is printed.
void EmitLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Standard input, line by line, into the simulator; the loop stops at "quit".
class InputReader {
public:
    // When the loop can watch standard input, it is read one chunk per readiness event. Otherwise
    // all of it is read here, inside the constructor.
    InputReader(Telvar::Platform::EventLoop& loop, CloudSim::Simulator& simulator)
        : loop(loop), simulator(simulator) {
        try {
            watch = std::make_unique<Telvar::Platform::IoWatch>(
                loop, STDIN_FILENO, EPOLLIN, [this](std::uint32_t) { readSome(); });
        } catch (const std::exception&) {
            // A regular file or /dev/null cannot be watched: it is all there now.
            while (readSome() && !loop.Stopping()) {
            }
        }
    }

private:
    // One read (readiness promises it will not block); false at the end of input.
    bool readSome() {
        char buffer[4096];
        // Data arrives in arbitrary chunks, so a partial line waits in pending until its line end
        // arrives.
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Zero means end of input and a negative count means a read error; both end reading.
        if (n <= 0) {
            loop.DeferredDelete(std::move(watch));  // the end stays readable: stop watching
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        // Every complete line in the buffer is handed over in order, and a tail without a line end
        // stays for the next read.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // A false answer from Command stops the loop; this is how "quit" ends the program.
            if (!simulator.Command(line)) loop.Stop();
        }
        // A line longer than any request is garbage: drop it rather than grow without bound.
        if (pending.size() > 65536) pending.clear();
        return true;
    }

    Telvar::Platform::EventLoop& loop;
    CloudSim::Simulator& simulator;
    std::unique_ptr<Telvar::Platform::IoWatch> watch;
    std::string pending;
};

}  // namespace

// Exit status 2 means bad arguments or secrets, 1 a failed setup, and 0 a stop by signal or
// command.
int main(int argc, char** argv) {
    Options options;
    if (!ParseArguments(argc, argv, options)) {
        std::cerr << Usage;
        return 2;
    }
    if (options.help) {
        std::cout << Usage << CloudSim::RequestUsage();
        return 0;
    }
    if (!ReadSecrets(options)) return 2;
    // The identity folder is needed only for TLS. Creation and permission errors are ignored here,
    // and owner_all gives access to its owner only.
    if (!options.settings.plain) {
        std::error_code ignored;
        std::filesystem::create_directories(options.settings.identityFolder, ignored);
        std::filesystem::permissions(options.settings.identityFolder,
                                     std::filesystem::perms::owner_all, ignored);
    }
    // A write to a socket whose peer has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM arrive as readable bytes on the loop, so the stop runs on its thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The signals must be blocked before signalfd takes them. Otherwise their default action would
    // end the process instead of making the descriptor readable.
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    // The comma operator prints the reason and then returns 1.
    if (signalFd < 0) return Fail("no signal descriptor"), 1;

    Telvar::Platform::EventLoop loop;
    Telvar::Platform::IoWatch stopWatch(loop, signalFd, EPOLLIN,
                                        [&](std::uint32_t) { loop.Stop(); });
    // The simulator reports through EmitLine, so every line it produces reaches standard output at
    // once.
    CloudSim::Simulator simulator(loop, std::move(options.settings), EmitLine);
    if (!simulator.Start()) return 1;
    // Made after Start succeeds. When standard input is a file, its whole content is fed to the
    // simulator here, before the loop runs.
    InputReader input(loop, simulator);
    // Runs until a stop signal or a "quit" command calls Stop.
    loop.Run();
    ::close(signalFd);
    return 0;
}
