/*
 * Moves the server's settings between memory, two checked text files and the configuration
 * message. settings.dat is an XML document rooted at "data" that holds a "local" block, DBVersion,
 * cloudConfig and one element per route. The .psv file is a flat "path type|" list that fills
 * routeTypes. LoadSettings reads the .psv file first, then settings.dat, then raises
 * networkChanged and routingChanged for the caller to rebuild from; no file is touched when
 * persist is false. ApplyServerConfiguration and ExportConfiguration map the same members to and
 * from the message, protecting the cloud credentials on the way in and opening them on the way
 * out.
 */
#include "server/ServerSettings.h"

#include <cctype>
#include <limits>
#include <vector>

#include "protocol/server/TelvarProtocol.h"
#include "server/CheckedTextFile.h"
#include "server/SecretText.h"
#include "util/Text.h"
#include "util/XmlDocument.h"

namespace Telvar::Network {

using Util::XmlDocument;
using Util::XmlElement;

namespace {

// Decimal integer as the settings files store it: leading white space and a sign allowed,
// trailing characters ignored; 0 when there is no number or it does not fit 32 bits.
std::int32_t ParseDecimal(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
    std::int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // This stops before a long run of digits can overflow 64 bits, yet lets 2147483648 through
        // so that "-2147483648" still parses to the minimum.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return 0;
    }
    if (negative) value = -value;
    // Only a positive 2147483648 reaches this, and it gives 0; for comparison, "12abc" gives 12
    // and " +7" gives 7.
    if (value > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(value);
}

// A stored port outside 0..65535 cannot be meant; the default is used instead of a wrapped value.
std::uint16_t ParsePort(std::string_view text, std::uint16_t fallback) {
    std::int32_t value = ParseDecimal(text);
    // Example: "70000" and "-1" both give the fallback and "8080" gives 8080; text with no number
    // parses to 0, which is kept as port 0.
    if (value < 0 || value > 65535) return fallback;
    return static_cast<std::uint16_t>(value);
}

// Ports in configuration messages are 32-bit; one outside 0..65535 keeps the fallback.
std::uint16_t MessagePort(std::uint32_t port, std::uint16_t fallback) {
    // Example: 65536 gives the fallback, 443 gives 443.
    return port > 65535 ? fallback : static_cast<std::uint16_t>(port);
}

void AddTextChild(XmlElement& parent, std::string_view name, std::string_view text) {
    parent.AddChild(name).SetText(text);
}

RoutingConfiguration ReadRoutingEntry(const XmlElement& element, std::uint16_t defaultPort) {
    RoutingConfiguration entry;
    entry.defaultPort = defaultPort;
    std::string host;
    // A missing or out-of-range Port keeps defaultPort; host and port are joined only after the
    // loop, so the fields may come in any order.
    std::uint16_t port = defaultPort;
    // Unknown child names are ignored, and a repeated field overwrites the earlier value.
    for (XmlElement field : element) {
        const std::string name = field.Name();
        if (name == "Type") {
            entry.type = ParseDecimal(field.Text());
        } else if (name == "Password") {
            // Entries written by hand may hold the secret in plain text.
            if (!SecretText::Unprotect(field.Text(), entry.password)) entry.password = field.Text();
        } else if (name == "Username") {
            entry.userName = field.Text();
        } else if (name == "IPOrNetBiosName") {
            host = field.Text();
        } else if (name == "Port") {
            port = ParsePort(field.Text(), defaultPort);
        } else if (name == "uriPrefix") {
            entry.uriPrefix = field.Text();
        } else if (name == "noOffline") {
            // Any nonzero number sets the flag; "1" and "0" are what WriteRoutingEntry writes.
            entry.noOffline = ParseDecimal(field.Text()) != 0;
        }
    }
    entry.address = Util::SocketAddress(host, port);
    return entry;
}

void WriteRoutingEntry(XmlElement& root, const RoutingConfiguration& entry) {
    // Every entry is written under the name "routing", although ParseSettings reads any child it
    // does not recognise as a route.
    XmlElement element = root.AddChild("routing");
    AddTextChild(element, "Type", std::to_string(entry.type));
    // The password is held plain in memory and stored protected; ReadRoutingEntry opens it again.
    AddTextChild(element, "Password", SecretText::Protect(entry.password));
    AddTextChild(element, "Username", entry.userName);
    AddTextChild(element, "IPOrNetBiosName", entry.address.toString());
    AddTextChild(element, "Port", std::to_string(entry.address.port));
    AddTextChild(element, "uriPrefix", entry.uriPrefix);
    AddTextChild(element, "noOffline", entry.noOffline ? "1" : "0");
}

}  // namespace

ServerSettings::ServerSettings(std::string settingsPath) : path(std::move(settingsPath)) {}

void ServerSettings::LoadSettings() {
    if (!persist) return;
    // Route types load even when settings.dat then cannot be read; a failed read leaves every
    // member as it was, and the result of ParseSettings is not checked.
    LoadRouteNumbers();
    std::string text;
    if (CheckedTextFile::Read(path, text)) ParseSettings(text);
    // Raised even without a file, so the caller applies the defaults once at start.
    networkChanged = true;
    routingChanged = true;
}

bool ServerSettings::SaveSettings() const {
    // Without persist nothing is written and the result is false, the same as a failed write.
    if (!persist) return false;
    return CheckedTextFile::Write(path, PrintSettings());
}

void ServerSettings::LoadRouteNumbers() {
    if (!persist) return;
    std::string text;
    if (CheckedTextFile::Read(RouteNumbersPath(), text)) ParseRouteNumbers(text);
}

bool ServerSettings::SaveRouteNumbers() const {
    if (!persist) return false;
    return CheckedTextFile::Write(RouteNumbersPath(), PrintRouteNumbers());
}

std::string ServerSettings::PrintSettings() const {
    XmlDocument document;
    document.SetRoot(XmlElement("data"));
    XmlElement root = document.Root();
    // local is written before the routes because ParseSettings uses the port read from it as each
    // later route's defaultPort.
    XmlElement local = root.AddChild("local");
    AddTextChild(local, "IPAddress", address.toString());
    AddTextChild(local, "Port", std::to_string(address.port));
    AddTextChild(local, "SubnetMask", subnetMask);
    AddTextChild(local, "IPGateway", gateway);
    AddTextChild(local, "DNS1", dns1);
    AddTextChild(local, "DNS2", dns2);
    AddTextChild(local, "DeviceName", deviceName);
    AddTextChild(local, "uriPrefix", uriPrefix);
    AddTextChild(root, "DBVersion", dbVersion);
    XmlElement cloud = root.AddChild("cloudConfig");
    // The cloud credentials are already held in protected form and are written as stored.
    cloud.SetAttribute("userName", cloudUserName);
    cloud.SetAttribute("password", cloudPassword);
    for (const RoutingConfiguration& entry : routing) WriteRoutingEntry(root, entry);
    return document.Print();
}

bool ServerSettings::ParseSettings(const std::string& text) {
    XmlDocument document;
    // An unparsable document returns before routing is cleared, so every member keeps its value.
    if (!document.Parse(text)) return false;
    routing.clear();
    for (XmlElement child : document.Root()) {
        const std::string name = child.Name();
        if (name == "DBVersion") {
            dbVersion = child.Text();
        } else if (name == "local") {
            // IPAddress and Port are each optional; a missing one keeps the current host or port.
            std::string host = address.toString();
            std::uint16_t port = address.port;
            XmlElement ip = child.Child("IPAddress");
            if (!ip.Empty()) host = ip.Text();
            XmlElement portElement = child.Child("Port");
            if (!portElement.Empty()) port = ParsePort(portElement.Text(), port);
            address = Util::SocketAddress(host, port);
            // Each missing element leaves its member unchanged rather than clearing it.
            const std::pair<const char*, std::string*> members[] = {{"SubnetMask", &subnetMask},
                                                                    {"IPGateway", &gateway},
                                                                    {"DNS1", &dns1},
                                                                    {"DNS2", &dns2},
                                                                    {"DeviceName", &deviceName},
                                                                    {"uriPrefix", &uriPrefix}};
            for (const auto& [element, member] : members) {
                XmlElement value = child.Child(element);
                if (!value.Empty()) *member = value.Text();
            }
        } else if (name == "cloudConfig") {
            cloudUserName = child.Attribute("userName");
            cloudPassword = child.Attribute("password");
        } else if (routing.size() < MaxRoutes) {
            // A route read before the local block gets the server's previous port as its default.
            RoutingConfiguration entry = ReadRoutingEntry(child, address.port);
            if (!IsServerType(entry.type)) routing.push_back(std::move(entry));
        }
    }
    return true;
}

std::string ServerSettings::PrintRouteNumbers() const {
    std::string text;
    // Example: {"/a b": 3, "/c": 7} prints "/a b 3|/c 7|" in key order; an empty map prints an
    // empty string.
    for (const auto& [route, type] : routeTypes) {
        text += route;
        text += ' ';
        text += std::to_string(type);
        text += '|';
    }
    return text;
}

void ServerSettings::ParseRouteNumbers(std::string_view text) {
    routeTypes.clear();
    while (!text.empty()) {
        std::size_t bar = text.find('|');
        std::string_view piece = text.substr(0, bar);
        // A final piece without a closing bar is still read.
        text = bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
        // Paths may hold blanks: only the last blank-separated token is the type.
        std::size_t blank = piece.rfind(' ');
        // A piece with no blank, only a leading blank, or nothing after its last blank is skipped;
        // for "/a b 3" the key is "/a b" and the type is 3.
        if (blank == std::string_view::npos || blank == 0 || blank + 1 == piece.size()) continue;
        // A repeated path keeps the later type; a non-numeric type becomes 0.
        routeTypes[std::string(piece.substr(0, blank))] = ParseDecimal(piece.substr(blank + 1));
    }
}

bool ServerSettings::ApplyServerConfiguration(
    const TelvarProtocol::ServerConfigurationStruct& msg) {
    bool namesServer = false;
    for (const auto& route : msg.routes) {
        // A route of a server type forces the message to be applied even when its identifier
        // matches.
        namesServer = namesServer || IsServerType(static_cast<std::int32_t>(route.routeType));
    }
    // With the same identifier and no server-type route, nothing changes and false is returned.
    if (!namesServer && msg.identifier == dbVersion) return false;
    dbVersion = msg.identifier;
    // networkChanged is raised only when some addressing field was supplied, and it is never
    // cleared here.
    if (ApplyAddressing(msg.addressing)) networkChanged = true;
    // Stored protected, as PrintSettings writes them and ExportConfiguration expects them.
    cloudUserName = SecretText::Protect(msg.userName);
    cloudPassword = SecretText::Protect(msg.password);
    routingChanged = true;
    // The message replaces the whole routing list. Unlike in ParseSettings, server-type routes are
    // kept; routes past MaxRoutes are dropped.
    routing.clear();
    for (const auto& route : msg.routes) {
        if (routing.size() >= MaxRoutes) break;
        RoutingConfiguration entry;
        entry.type = static_cast<std::int32_t>(route.routeType);
        entry.userName = route.userName;
        entry.password = route.password;
        // A port above 65535 becomes 0.
        entry.address = Util::SocketAddress(route.host, MessagePort(route.port, 0));
        entry.uriPrefix = route.uriPrefix;
        // This reads the server's port after ApplyAddressing has run, so a port changed by the
        // same message is used.
        entry.defaultPort = address.port;
        entry.noOffline = route.noOffline != 0;
        routing.push_back(std::move(entry));
    }
    return true;
}

bool ServerSettings::ApplyAddressing(const TelvarProtocol::AddressingStruct& addressing) {
    bool changed = false;
    if (!addressing.address.empty()) {
        // A supplied address replaces host and port together; a port above 65535 keeps the current
        // one.
        address =
            Util::SocketAddress(addressing.address, MessagePort(addressing.port, address.port));
        changed = true;
    } else if (addressing.port != 0) {
        address.port = MessagePort(addressing.port, address.port);
        changed = true;
    }
    // Empty fields never clear a member.
    const std::pair<const std::string*, std::string*> members[] = {
        {&addressing.subnetMask, &subnetMask},
        {&addressing.gateway, &gateway},
        {&addressing.dns1, &dns1},
        {&addressing.dns2, &dns2},
        {&addressing.deviceName, &deviceName},
        {&addressing.uriPrefix, &uriPrefix}};
    for (const auto& [value, member] : members) {
        if (value->empty()) continue;
        *member = *value;
        // changed means some field was supplied, even if it equals the stored value.
        changed = true;
    }
    return changed;
}

void ServerSettings::ExportConfiguration(TelvarProtocol::ServerConfigurationStruct& msg) const {
    msg.identifier = dbVersion;
    msg.addressing.address = address.toString();
    msg.addressing.port = address.port;
    msg.addressing.subnetMask = subnetMask;
    msg.addressing.gateway = gateway;
    msg.addressing.dns1 = dns1;
    msg.addressing.dns2 = dns2;
    msg.addressing.deviceName = deviceName;
    msg.addressing.uriPrefix = uriPrefix;
    std::string plain;
    // When opening fails, the message field keeps whatever the caller put there; plain is wiped
    // after each use so no plain secret lingers.
    if (SecretText::Unprotect(cloudUserName, plain)) msg.userName = plain;
    Util::Wipe(plain);
    if (SecretText::Unprotect(cloudPassword, plain)) msg.password = plain;
    Util::Wipe(plain);
    msg.routes.clear();
    for (const RoutingConfiguration& entry : routing) {
        TelvarProtocol::RoutingListStruct route;
        route.routeType = static_cast<std::uint32_t>(entry.type);
        route.userName = entry.userName;
        // Route passwords go out in plain text, as they are held in memory.
        route.password = entry.password;
        route.host = entry.address.toString();
        route.port = entry.address.port;
        route.uriPrefix = entry.uriPrefix;
        route.noOffline = entry.noOffline ? 1 : 0;
        msg.routes.push_back(std::move(route));
    }
}

}  // namespace Telvar::Network
