// The application object of the service: owns every long-lived component (the embedded server,
// the status channel, the link configuration).
//
// In the service, Run gives the embedded server's event loop a thread of its own, which owns the
// server and the configuration; the calling (main) thread keeps the status channel and the 1 s
// config watch and reaches the server only by posting to its loop (a status request waits for
// the loop's answer). Tests drive everything from one thread instead, one pass per Tick.
//
// Destruction order: the status channel goes before the embedded server, so no status request is
// answered while the router stops.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/IpcCom.h"
#include "app/LinkConfiguration.h"
#include "util/Stopwatch.h"

namespace Telvar::Network {
class EmbeddedServer;
}

namespace Telvar {

class VigilonLink {
public:
    static constexpr const char* ServiceName = "VigilonLink";
    static constexpr const char* DisplayName = "Vigilon Link";
    static constexpr const char* NoCommunicationText = "Unable to Communicate with Panel";

    // Creates the service's data folder and the embedded server; throws
    // std::filesystem::filesystem_error when a folder cannot be made, which ends start-up.
    VigilonLink();
    virtual ~VigilonLink();
    VigilonLink(const VigilonLink&) = delete;
    VigilonLink& operator=(const VigilonLink&) = delete;

    // Starts the embedded server (loads its settings). Called once before the first Tick.
    void Start();
    // One pass of everything on the calling thread (tests); never blocks.
    void Tick();
    // The service: runs until stopRequested() is true, which the main thread checks whenever a
    // stop signal interrupts its wait (the signals are let in there only), and at each look at
    // config.xml, once a second. Between them an idle main thread sleeps.
    void Run(const std::function<bool()>& stopRequested);
    // Called when config.xml appeared or its last-write time changed.
    void LoadConfiguration();
    // Answers a "Status" request of the status channel; anything else is ignored.
    void OnStatusRequest(const std::string& text);
    // The "response" document of a status request, printed without indentation.
    std::string BuildStatusResponse();

    Network::EmbeddedServer& Server() { return *server; }

    std::string configPath;
    Util::Stopwatch configWatch{Util::Seconds(1)};
    bool configSeen = false;
    // Last-write time of config.xml at its last load, in nanoseconds since 1970.
    std::int64_t configLastWrite = 0;
    // How often config.xml has been taken up since start.
    std::uint64_t configLoads = 0;

    // Sub-address of the configuration trouble raised while the machine secret is damaged.
    static constexpr const char* MachineSecretTrouble = "machine.key";

private:
    // The main thread's share of Run: waits for status requests, stop and the config watch.
    void Watch(const std::function<bool()>& stopRequested);
    // Answers a status request on the main thread with what the loop builds.
    void AnswerStatus(const std::string& text);
    void CheckConfigurationFile();
    // Raises a configuration trouble for each problem an operator must fix (a damaged machine
    // secret, a panel user code that does not open here) and clears those that went away; each
    // change is written to the event log once.
    void ReportConfigurationProblems();
    void SetConfigurationProblem(const std::string& subAddress, const std::string& text);

    std::unique_ptr<Network::EmbeddedServer> server;
    // While Run has given the loop its own thread; status answers are then built there.
    bool loopThreaded = false;
    // The main thread's signal mask outside Run's blocking of the stop signals.
    sigset_t waitMask{};
    std::unique_ptr<Util::IpcComServer> statusChannel;
    // linkName, the cloud account in protected form, and the panels of the last good load.
    LinkConfiguration configuration;
    // Active configuration problems: sub-address -> text.
    std::map<std::string, std::string> configurationProblems;
};

// Last-write time of a file in nanoseconds since 1970; false when it cannot be read.
bool FileLastWriteTime(const std::string& path, std::int64_t& nanoseconds);

}  // namespace Telvar
