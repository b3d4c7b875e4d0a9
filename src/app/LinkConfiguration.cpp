/*
 * Converts between config.xml and the in-memory link settings, and from those settings to the
 * embedded server's configuration message. Parse reads the "config" element and each "panel"
 * element through ReadPanel, which keeps each user code as plain text or, when it does not open
 * here, in its protected form. Print writes user codes back in protected form.
 * BuildServerConfiguration turns readable panels into routes and unprotects the cloud account.
 * LoadAndApply chains Load, BuildServerConfiguration and the handover to the server, then wipes
 * the plain secrets.
 */
#include "app/LinkConfiguration.h"

#include "platform/Random.h"
#include "protocol/server/TelvarProtocol.h"
#include "server/EmbeddedServer.h"
#include "server/SecretText.h"
#include "server/TextFile.h"
#include "util/Base64.h"
#include "util/DataProtection.h"
#include "util/Text.h"
#include "util/XmlDocument.h"

namespace Telvar {

using Network::SecretText;
using Util::XmlDocument;
using Util::XmlElement;

namespace {

PanelEntry ReadPanel(const XmlElement& element) {
    PanelEntry panel;
    panel.ip = element.Attribute("ip");
    panel.port = element.IntAttribute("port");
    panel.address = element.Attribute("address");
    // Files written by the configuration tool hold the user code as it is; our own writer keeps
    // it protected. A code that does not unprotect is taken as plain text, unless it has the
    // protected form: then it is unreadable here, and sending it as the code would be wrong.
    std::string code = element.Attribute("userCode");
    // Exactly one of userCode and protectedUserCode ends up set, unless the attribute is empty.
    if (!SecretText::Unprotect(code, panel.userCode)) {
        if (Util::DataProtection::LooksProtected(code)) {
            panel.protectedUserCode = std::move(code);
        } else {
            panel.userCode = std::move(code);
        }
    }
    panel.name = element.Attribute("name");
    return panel;
}

}  // namespace

bool LinkConfiguration::Load(const std::string& path) {
    std::string text;
    if (!Network::TextFile::ReadJoinedLines(path, text)) return false;
    return Parse(text);
}

bool LinkConfiguration::Parse(std::string_view text) {
    XmlDocument document;
    // Members change only after the document parses with a "link" root. Without a "config"
    // element, the previous account values stay as they were.
    if (!document.Parse(text) || document.Root().Name() != "link") return false;
    panels.clear();
    for (XmlElement child : document.Root()) {
        const std::string name = child.Name();
        if (name == "config") {
            linkName = child.Attribute("name");
            userName = child.Attribute("userName");
            password = child.Attribute("password");
        } else if (name == "panel" && panels.size() < MaxPanels) {
            panels.push_back(ReadPanel(child));
        }
    }
    return true;
}

bool LinkConfiguration::Print(std::string& text) const {
    XmlDocument document;
    document.SetRoot(XmlElement("link"));
    XmlElement root = document.Root();
    XmlElement config = root.AddChild("config");
    config.SetAttribute("name", linkName);
    config.SetAttribute("userName", userName);
    config.SetAttribute("password", password);
    for (const PanelEntry& panel : panels) {
        XmlElement element = root.AddChild("panel");
        element.SetAttribute("ip", panel.ip);
        element.SetAttribute("port", std::to_string(panel.port));
        element.SetAttribute("address", panel.address);
        // A stored protected code is written back unchanged. Plain codes are protected afresh, and
        // an empty code stays empty.
        std::string code = panel.protectedUserCode;
        if (code.empty() && !panel.userCode.empty()) {
            code = SecretText::Protect(panel.userCode);
            // Returning here leaves text untouched, so Save writes nothing.
            if (code.empty()) return false;
        }
        element.SetAttribute("userCode", code);
        element.SetAttribute("name", panel.name);
    }
    text = document.Print();
    return true;
}

bool LinkConfiguration::Save(const std::string& path) const {
    std::string text;
    return Print(text) && Network::TextFile::WriteAtomically(path, text);
}

std::vector<std::string> LinkConfiguration::UnreadableUserCodes() const {
    std::vector<std::string> addresses;
    for (const PanelEntry& panel : panels) {
        if (panel.UserCodeUnreadable()) addresses.push_back(panel.address);
    }
    return addresses;
}

void LinkConfiguration::BuildServerConfiguration(
    TelvarProtocol::ServerConfigurationStruct& msg) const {
    msg.number = 0;
    // A fresh identifier on every load, so the embedded server always applies the result.
    msg.identifier = Util::Base64Encode(Platform::RandomBytes(20));
    msg.addressing = TelvarProtocol::AddressingStruct();
    msg.addressing.port = 0;  // this service never listens
    msg.addressing.deviceName = linkName;
    msg.addressing.uriPrefix = Util::JoinPath("/", ServiceName);
    msg.routes.clear();
    for (const PanelEntry& panel : panels) {
        // Panels whose codes cannot be read get no route, rather than a route with a wrong
        // password.
        if (panel.UserCodeUnreadable()) continue;
        TelvarProtocol::RoutingListStruct route;
        route.routeType = PanelRouteType;
        route.password = panel.userCode;
        route.host = panel.ip;
        route.port = static_cast<std::uint32_t>(panel.port);
        route.uriPrefix = Util::JoinPath("/", panel.address);
        route.noOffline = 0;
        msg.routes.push_back(std::move(route));
    }
    msg.userName.clear();
    msg.password.clear();
    std::string plainUser;
    std::string plainPassword;
    // The account is sent only when both parts unprotect; otherwise both stay empty, never one
    // without the other.
    if (SecretText::Unprotect(userName, plainUser) &&
        SecretText::Unprotect(password, plainPassword)) {
        msg.userName = plainUser;
        msg.password = plainPassword;
    }
    // Only the copies in msg keep the plain secrets, and the caller wipes those.
    Util::Wipe(plainUser);
    Util::Wipe(plainPassword);
}

void LinkConfiguration::LoadAndApply(const std::string& path, Network::EmbeddedServer& server) {
    Load(path);
    TelvarProtocol::ServerConfigurationStruct msg;
    BuildServerConfiguration(msg);
    server.ApplyConfiguration(msg);
    Util::Wipe(msg.userName);
    Util::Wipe(msg.password);
    for (auto& route : msg.routes) Util::Wipe(route.password);
}

}  // namespace Telvar
