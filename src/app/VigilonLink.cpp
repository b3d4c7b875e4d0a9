#include "app/VigilonLink.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "platform/Clock.h"
#include "platform/DataFolders.h"
#include "platform/MachineIdentity.h"
#include "platform/ServiceHost.h"
#include "protocol/server/TelvarProtocol.h"
#include "server/ClientFile.h"
#include "server/EmbeddedServer.h"
#include "server/LocalServerRoute.h"
#include "util/EventLog.h"
#include "util/FormatText.h"
#include "util/Text.h"
#include "util/XmlDocument.h"

namespace Telvar {

namespace {

// Trouble keys carry a sub-address; characters that may not appear in an attribute name become
// "_", so the answer always parses.
std::string AttributeName(const std::string& text) {
    std::string name = text;
    for (char& c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) c = '_';
    }
    return name;
}

std::string TroubleAttribute(const std::string& key, const LocalServerRoute::Trouble& trouble) {
    if (trouble.code == LocalServerRoute::ConnectionTroubleCode) return "connectionTrouble";
    if (trouble.code == LocalServerRoute::ConfigurationTroubleCode) {
        // The link's own configuration troubles name what they are about (a file, a panel).
        if (trouble.subAddress.empty()) return "configurationTrouble";
        return AttributeName("configurationTrouble_" + trouble.subAddress);
    }
    return AttributeName(Util::FormatText("Signal{0}Trouble", {key}));
}

std::string UnreadableUserCodeText(const std::string& address) {
    return Util::FormatText(
        "panel /{0}: its user code in config.xml cannot be opened on this machine; the panel "
        "stays disconnected until the code is entered again (vigilonctl config remove-panel, "
        "add-panel)",
        {address});
}

}  // namespace

bool FileLastWriteTime(const std::string& path, std::int64_t& nanoseconds) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return false;
    nanoseconds =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    return true;
}

VigilonLink::VigilonLink()
    : configPath(Util::FormatText(
          "{0}/{1}", {Platform::DataFolder(Platform::KindVigilonLink), "config.xml"})) {
    configWatch.Start();
    statusChannel = std::make_unique<Util::IpcComServer>(
        Util::RemoveWhitespace(Platform::LookupApplicationKind(Platform::KindVigilonLink).name));
    statusChannel->onMessage = [this](const std::string& text) { OnStatusRequest(text); };
    server = std::make_unique<Network::EmbeddedServer>(Platform::KindVigilonLink, false,
                                                       Network::ClientFile::ConfiguredEntropy());
}

VigilonLink::~VigilonLink() {
    statusChannel.reset();
    server.reset();
}

void VigilonLink::Start() {
    server->Start();
    ReportConfigurationProblems();
}

void VigilonLink::Tick() {
    server->Tick();
    statusChannel->Poll();
    if (configWatch.Expired()) {
        CheckConfigurationFile();
        ReportConfigurationProblems();
        configWatch.Start();
    }
}

void VigilonLink::Run(const std::function<bool()>& stopRequested) {
    // Stop signals go to the main thread, whose wait they interrupt; the loop thread inherits
    // the blocked set.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, &waitMask);
    // The loop's objects belong to the loop thread, so it also takes them down, once the main
    // thread is done asking it to stop.
    std::promise<void> stopAsked;
    std::thread loopThread([this, asked = stopAsked.get_future()] {
        server->Run();
        asked.wait();
        server.reset();
    });
    loopThreaded = true;
    Watch(stopRequested);
    server->Stop();
    stopAsked.set_value();
    loopThread.join();
    loopThreaded = false;
    pthread_sigmask(SIG_SETMASK, &waitMask, nullptr);
}

void VigilonLink::Watch(const std::function<bool()>& stopRequested) {
    const std::int64_t period = configWatch.Period();
    std::int64_t nextCheck = Platform::MonotonicNanoseconds() + period;
    while (!stopRequested()) {
        const std::int64_t now = Platform::MonotonicNanoseconds();
        std::int64_t wait = nextCheck - now;
        if (wait < 0) wait = 0;
        timespec timeout{static_cast<time_t>(wait / 1'000'000'000),
                         static_cast<long>(wait % 1'000'000'000)};
        pollfd request{statusChannel->ReadHandle(), POLLIN, 0};
        // The signal mask of the wait lets a stop signal in, and only there, so a signal that
        // arrives between the check above and the wait still ends it.
        ppoll(&request, request.fd >= 0 ? 1 : 0, &timeout, &waitMask);
        if (stopRequested()) break;
        statusChannel->Poll();
        if (Platform::MonotonicNanoseconds() < nextCheck) continue;
        nextCheck = Platform::MonotonicNanoseconds() + period;
        std::int64_t lastWrite = 0;
        bool changed = false;
        if (FileLastWriteTime(configPath, lastWrite) &&
            (!configSeen || lastWrite != configLastWrite)) {
            changed = true;
            configSeen = true;
            configLastWrite = lastWrite;
        }
        server->Loop().Post([this, changed] {
            if (changed) LoadConfiguration();
            ReportConfigurationProblems();
            Platform::KeepAlive();
            server->Poke();
        });
    }
}

void VigilonLink::ReportConfigurationProblems() {
    std::map<std::string, std::string> now;
    const std::string secret = Platform::MachineSecretProblem();
    if (!secret.empty()) now[MachineSecretTrouble] = secret;
    for (const std::string& address : configuration.UnreadableUserCodes()) {
        now[Util::JoinPath("/", address)] = UnreadableUserCodeText(address);
    }
    for (auto it = configurationProblems.begin(); it != configurationProblems.end();) {
        const auto kept = now.find(it->first);
        if (kept != now.end() && kept->second == it->second) {
            ++it;
            continue;
        }
        Util::EventLog("configuration trouble cleared: " + it->second);
        SetConfigurationProblem(it->first, "");
        it = configurationProblems.erase(it);
    }
    for (const auto& [subAddress, text] : now) {
        if (configurationProblems.contains(subAddress)) continue;
        Util::EventLog("configuration trouble: " + text);
        SetConfigurationProblem(subAddress, text);
        configurationProblems[subAddress] = text;
    }
}

void VigilonLink::SetConfigurationProblem(const std::string& subAddress, const std::string& text) {
    LocalServerRoute* local = server->LocalRoute();
    if (!local) return;
    const std::string shown = text.empty() ? configurationProblems[subAddress] : text;
    local->RaiseTrouble(LocalServerRoute::ConfigurationTroubleCode, subAddress, shown,
                        !text.empty());
}

// A missing file keeps the configuration in force; a failed read of the time is retried at the
// next expiry; a rewrite with an identical last-write time is not taken up.
void VigilonLink::CheckConfigurationFile() {
    std::int64_t lastWrite = 0;
    if (!FileLastWriteTime(configPath, lastWrite)) return;
    if (configSeen && lastWrite == configLastWrite) return;
    LoadConfiguration();
    configLastWrite = lastWrite;
    configSeen = true;
}

// A file that cannot be read keeps the previous values; they are applied again under a fresh
// identifier either way, so the server always sees a complete configuration.
void VigilonLink::LoadConfiguration() {
    ++configLoads;
    const bool loaded = configuration.Load(configPath);
    std::fprintf(stderr, "Vigilon Link: configuration file %s changed: %s, %zu panel(s)\n",
                 configPath.c_str(), loaded ? "loaded" : "unreadable, previous kept",
                 configuration.panels.size());
    TelvarProtocol::ServerConfigurationStruct msg;
    configuration.BuildServerConfiguration(msg);
    server->ApplyConfiguration(msg);
    Util::Wipe(msg.userName);
    Util::Wipe(msg.password);
    for (auto& route : msg.routes) Util::Wipe(route.password);
}

void VigilonLink::OnStatusRequest(const std::string& text) {
    Util::XmlDocument request;
    if (!request.Parse(text)) return;
    const Util::XmlElement root = request.Root();
    if (root.Name() != "request" || root.Attribute("method") != "Status") return;
    if (!loopThreaded) {
        statusChannel->Send(BuildStatusResponse());
        return;
    }
    AnswerStatus(text);
}

void VigilonLink::AnswerStatus(const std::string&) {
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> built = answer->get_future();
    if (!server->Loop().Post([this, answer] { answer->set_value(BuildStatusResponse()); })) {
        return;
    }
    // A loop that does not answer within this time is stuck; the watchdog restarts the service.
    if (built.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return;
    try {
        statusChannel->Send(built.get());
    } catch (const std::future_error&) {
        // The loop stopped before it built the answer.
    }
}

std::string VigilonLink::BuildStatusResponse() {
    Util::XmlElement root("response");
    root.SetAttribute("method", "Status");
    Util::XmlElement link = root.AddChild("link");
    link.SetAttribute("address", server->CloudAddressText());
    if (LocalServerRoute* local = server->LocalRoute()) {
        for (const auto& [key, trouble] : local->Troubles()) {
            link.SetAttribute(TroubleAttribute(key, trouble), trouble.text);
        }
    }
    link.SetAttribute("alternateHostname", server->CloudAlternateHostText());
    link.SetAttribute("brokerHost", server->CloudBrokerHostText());
    link.SetAttribute("refusedMessages", std::to_string(server->CloudRefusedMessages()));
    std::map<std::string, bool> states;
    server->PanelStates(states);
    for (const auto& [path, able] : states) {
        Util::XmlElement panel = root.AddChild("panel");
        panel.SetAttribute("address", path);
        panel.SetAttribute("connectionTrouble", able ? "" : NoCommunicationText);
    }
    Util::XmlDocument document;
    document.SetRoot(root);
    return document.Print();
}

}  // namespace Telvar
