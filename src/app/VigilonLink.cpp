#include "app/VigilonLink.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>

#include "platform/DataFolders.h"
#include "platform/MachineIdentity.h"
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
    statusChannel->Send(BuildStatusResponse());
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
