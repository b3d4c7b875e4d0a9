// "vigilonctl status": the configuration program's end of the status channel. Asks the running
// service for its status and prints the link's cloud address, the broker host it uses, the
// messages it refused, its troubles and each panel's communication state, as text or (with
// --json) as one JSON object.
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "Commands.h"
#include "app/IpcCom.h"
#include "app/VigilonLink.h"
#include "platform/Clock.h"
#include "platform/DataFolders.h"
#include "util/Text.h"
#include "util/XmlDocument.h"

namespace Vigilonctl {
namespace {

using Telvar::Util::XmlDocument;
using Telvar::Util::XmlElement;

constexpr std::int64_t AnswerTimeout = 2'000'000'000;  // ns
constexpr std::int64_t ResendPeriod = 250'000'000;     // ns: the service may still be binding
constexpr int SendWaitMs = 100;
constexpr const char* Request = "<request method=\"Status\"/>";

// Users whose answers are believed: root, the user running this tool, and the owner of the
// service's data folder (the user the service runs as). The channel's folder is open to every
// local user, so anybody else could otherwise pose as the service.
std::vector<unsigned> ServiceUsers() {
    std::vector<unsigned> users{0, static_cast<unsigned>(getuid())};
    const auto& kind = Telvar::Platform::LookupApplicationKind(Telvar::Platform::KindVigilonLink);
    const std::string folder =
        Telvar::Platform::ProgramDataFolder() + "/Telvar/" + std::string(kind.subFolder);
    struct stat info {};
    if (stat(folder.c_str(), &info) == 0) users.push_back(static_cast<unsigned>(info.st_uid));
    return users;
}

// Waits for the service's answer; false when none came in time.
bool AskStatus(std::string& answer) {
    Telvar::Util::IpcComClient channel(Telvar::VigilonLink::ServiceName);
    channel.TrustSenders(ServiceUsers());
    bool answered = false;
    channel.onMessage = [&](const std::string& text) {
        XmlDocument document;
        if (!document.Parse(text)) return;
        const XmlElement root = document.Root();
        if (root.Name() != "response" || root.Attribute("method") != "Status") return;
        answer = text;
        answered = true;
    };
    const std::int64_t start = Telvar::Platform::MonotonicNanoseconds();
    std::int64_t lastSend = start - ResendPeriod;
    while (!answered) {
        const std::int64_t now = Telvar::Platform::MonotonicNanoseconds();
        if (now - start > AnswerTimeout) return false;
        // A full request queue (others asking, or flooding) is waited out rather than skipped.
        if (now - lastSend >= ResendPeriod && channel.WaitWritable(SendWaitMs)) {
            channel.Send(Request);
            lastSend = now;
        }
        channel.Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Texts in the answer come from panels, peers and the cloud: no control character reaches the
// terminal or the JSON output.
std::string Shown(const std::string& text) {
    return Telvar::Util::WithoutControls(text, "");
}

bool IsTroubleAttribute(const std::string& name) {
    return name != "address" && name != "alternateHostname" && name != "brokerHost" &&
           name != "refusedMessages";
}

// A count from the answer; 0 when it is missing or not a number.
Json::UInt64 CountOf(const std::string& text) {
    Json::UInt64 value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

Json::Value ToJson(const XmlElement& root) {
    Json::Value result(Json::objectValue);
    Json::Value link(Json::objectValue);
    Json::Value troubles(Json::objectValue);
    Json::Value panels(Json::arrayValue);
    const XmlElement linkElement = root.Child("link");
    link["address"] = Shown(linkElement.Attribute("address"));
    link["alternateHostname"] = Shown(linkElement.Attribute("alternateHostname"));
    link["brokerHost"] = Shown(linkElement.Attribute("brokerHost"));
    link["refusedMessages"] = CountOf(linkElement.Attribute("refusedMessages"));
    if (!linkElement.Empty()) {
        for (const auto& [name, value] : linkElement.Node()->attributes) {
            if (IsTroubleAttribute(name)) troubles[Shown(name)] = Shown(value);
        }
    }
    link["troubles"] = troubles;
    for (XmlElement child : root) {
        if (child.Name() != "panel") continue;
        Json::Value panel(Json::objectValue);
        panel["address"] = Shown(child.Attribute("address"));
        panel["connectionTrouble"] = Shown(child.Attribute("connectionTrouble"));
        panels.append(panel);
    }
    result["link"] = link;
    result["panels"] = panels;
    return result;
}

void PrintText(const Json::Value& status) {
    const Json::Value& link = status["link"];
    std::printf("Link address: %s\n", link["address"].asString().c_str());
    std::printf("Alternate hostname: %s\n", link["alternateHostname"].asString().c_str());
    std::printf("Broker host: %s\n", link["brokerHost"].asString().c_str());
    std::printf("Refused messages: %llu\n",
                static_cast<unsigned long long>(link["refusedMessages"].asUInt64()));
    if (link["troubles"].empty()) std::printf("Troubles: none\n");
    for (const std::string& name : link["troubles"].getMemberNames()) {
        std::printf("Trouble %s: %s\n", name.c_str(), link["troubles"][name].asString().c_str());
    }
    std::printf("Panels: %u\n", status["panels"].size());
    for (const Json::Value& panel : status["panels"]) {
        const std::string trouble = panel["connectionTrouble"].asString();
        std::printf("  %s  %s\n", panel["address"].asString().c_str(),
                    trouble.empty() ? "communicating" : trouble.c_str());
    }
}

int Status(const Arguments& arguments) {
    bool json = false;
    for (const std::string& argument : arguments) {
        if (argument != "--json") {
            std::fprintf(stderr, "vigilonctl status: unknown option '%s'\n",
                         Shown(argument).c_str());
            std::fprintf(stderr, "usage: vigilonctl status [--json]\n");
            return 2;
        }
        json = true;
    }
    std::string answer;
    if (!AskStatus(answer)) {
        std::fprintf(stderr, "vigilonctl status: the Vigilon Link service is not running\n");
        return 1;
    }
    XmlDocument document;
    document.Parse(answer);
    const Json::Value status = ToJson(document.Root());
    if (json) {
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        std::printf("%s\n", Json::writeString(writer, status).c_str());
    } else {
        PrintText(status);
    }
    return 0;
}

const CommandRegistration registration(
    "status",
    "status [--json]           ask the running service for the link's and the panels' state",
    Status);

}  // namespace
}  // namespace Vigilonctl
