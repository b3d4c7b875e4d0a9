/*
 * Tests for ServerSettings: saving and loading the sealed settings file, parsing settings XML, the
 * route number file kept beside it, and applying and exporting server configuration messages.
 * Filled and Entry build settings in memory, while Configuration and Route build protocol
 * messages. ExpectSameSettings compares two settings field by field. TestFiles' raw read and write
 * helpers inspect or damage the saved bytes without going through the code under test. Each file
 * test gets its own empty folder, so no test reads another test's output.
 */
#include "server/ServerSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "TestFiles.h"
#include "protocol/server/TelvarProtocol.h"
#include "server/CheckedTextFile.h"
#include "server/SecretText.h"

namespace Telvar::Network {
namespace {

using Test::FreshFolder;
using Test::ReadRaw;
using Test::WriteRaw;

// Builds one routing entry from a host and port. The password is empty unless given, so most
// entries carry no secret.
RoutingConfiguration Entry(std::int32_t type, std::string host, std::uint16_t port,
                           std::string path, std::string password = {}) {
    RoutingConfiguration entry;
    entry.type = type;
    entry.address = Util::SocketAddress(host, port);
    entry.uriPrefix = std::move(path);
    entry.password = std::move(password);
    return entry;
}

// Sets every field to something other than its default, so a round trip that silently drops a
// field shows up as a mismatch. The device name holds '&', '<' and '>', which the saved text must
// escape and restore. The cloud credentials are stored already protected, as the settings keep
// them.
ServerSettings Filled(const std::string& path) {
    ServerSettings settings(path);
    settings.address = Util::SocketAddress("gateway.example", 32005);
    settings.subnetMask = "255.255.255.0";
    settings.gateway = "10.0.0.1";
    settings.dns1 = "10.0.0.2";
    settings.dns2 = "10.0.0.3";
    settings.deviceName = "Site & <North>";
    settings.uriPrefix = "/VigilonLink";
    settings.dbVersion = "Zm9vYmFy";
    settings.cloudUserName = SecretText::Protect("site-user");
    settings.cloudPassword = SecretText::Protect("site-secret");
    settings.routing.push_back(Entry(0x2000000, "192.168.1.20", 3000, "/Panel 1", "4321"));
    RoutingConfiguration link = Entry(0x1000001, "peer.example", 32001, "/Peer");
    link.userName = "operator";
    link.password = "link-secret";
    link.noOffline = true;
    settings.routing.push_back(link);
    return settings;
}

// Does not compare defaultPort or the changed flags, because loading sets those itself. The tests
// that care check them separately.
void ExpectSameSettings(const ServerSettings& a, const ServerSettings& b) {
    EXPECT_EQ(a.address.toString(), b.address.toString());
    EXPECT_EQ(a.address.port, b.address.port);
    EXPECT_EQ(a.subnetMask, b.subnetMask);
    EXPECT_EQ(a.gateway, b.gateway);
    EXPECT_EQ(a.dns1, b.dns1);
    EXPECT_EQ(a.dns2, b.dns2);
    EXPECT_EQ(a.deviceName, b.deviceName);
    EXPECT_EQ(a.uriPrefix, b.uriPrefix);
    EXPECT_EQ(a.dbVersion, b.dbVersion);
    EXPECT_EQ(a.cloudUserName, b.cloudUserName);
    EXPECT_EQ(a.cloudPassword, b.cloudPassword);
    // ASSERT rather than EXPECT, so the loop below never indexes past the end of the shorter
    // routing list.
    ASSERT_EQ(a.routing.size(), b.routing.size());
    for (std::size_t i = 0; i < a.routing.size(); ++i) {
        const RoutingConfiguration& x = a.routing[i];
        const RoutingConfiguration& y = b.routing[i];
        EXPECT_EQ(x.type, y.type);
        EXPECT_EQ(x.userName, y.userName);
        EXPECT_EQ(x.password, y.password);
        EXPECT_EQ(x.address.toString(), y.address.toString());
        EXPECT_EQ(x.address.ip, y.address.ip);
        EXPECT_EQ(x.address.port, y.address.port);
        EXPECT_EQ(x.uriPrefix, y.uriPrefix);
        EXPECT_EQ(x.noOffline, y.noOffline);
    }
}

TEST(ServerSettings, SaveAndLoadRoundTripKeepingSecretsProtected) {
    const std::string path = FreshFolder() + "/settings.dat";
    ServerSettings saved = Filled(path);
    ASSERT_TRUE(saved.SaveSettings());

    // Reads the bytes on disk directly, so the checks see exactly what was written.
    const std::string raw = ReadRaw(path);
    // The saved file is a single line, and neither route password appears in plain text. The type
    // is written in decimal (0x2000000 is 33554432), and the URI prefix appears as written.
    EXPECT_EQ(raw.find('\n'), std::string::npos);
    EXPECT_EQ(raw.find("4321"), std::string::npos);
    EXPECT_EQ(raw.find("link-secret"), std::string::npos);
    EXPECT_NE(raw.find("<Type>33554432</Type>"), std::string::npos);
    EXPECT_NE(raw.find("<uriPrefix>/VigilonLink</uriPrefix>"), std::string::npos);
    std::string content;
    // Unseal accepting the raw bytes shows the whole file is in sealed form, not just its content.
    EXPECT_TRUE(CheckedTextFile::Unseal(raw, content));

    ServerSettings loaded(path);
    loaded.LoadSettings();
    ExpectSameSettings(saved, loaded);
    // The loaded route's defaultPort is 32005, the server port set in Filled, rather than the
    // 32001 default.
    EXPECT_EQ(loaded.routing[0].defaultPort, 32005);
    // Loading marks both network and routing as changed, so whoever applies the settings acts on
    // all of them.
    EXPECT_TRUE(loaded.networkChanged);
    EXPECT_TRUE(loaded.routingChanged);
}

TEST(ServerSettings, OneEditedByteMakesTheWholeFileIgnoredUntilTheNextSave) {
    const std::string path = FreshFolder() + "/settings.dat";
    ASSERT_TRUE(Filled(path).SaveSettings());
    std::string raw = ReadRaw(path);
    // Turns the first '3' of "32005" into '4', giving "42005", without resealing the file.
    raw[raw.find("32005")] = '4';
    WriteRaw(path, raw);

    ServerSettings loaded(path);
    loaded.LoadSettings();
    // The load keeps nothing from the damaged file. The result equals a freshly built
    // ServerSettings for the same path, with port 32001 and no routes.
    ExpectSameSettings(ServerSettings(path), loaded);  // defaults stay
    EXPECT_EQ(loaded.address.port, 32001);
    EXPECT_TRUE(loaded.networkChanged);
    EXPECT_TRUE(loaded.routingChanged);

    // Saving again writes a valid sealed file, which CheckedTextFile::Read then accepts.
    ASSERT_TRUE(loaded.SaveSettings());
    std::string content;
    EXPECT_TRUE(CheckedTextFile::Read(path, content));
}

TEST(ServerSettings, NothingIsReadOrWrittenWithoutPersist) {
    const std::string path = FreshFolder() + "/settings.dat";
    ASSERT_TRUE(Filled(path).SaveSettings());
    ServerSettings settings(path);
    // With persist off, the file saved just above, holding two routes, is never read. Both save
    // calls report false.
    settings.persist = false;
    settings.LoadSettings();
    EXPECT_TRUE(settings.routing.empty());
    EXPECT_FALSE(settings.SaveSettings());
    EXPECT_FALSE(settings.SaveRouteNumbers());
}

// One parse scenario: a name for SCOPED_TRACE, the XML input, and checks run on the resulting
// settings.
struct ParseCase {
    const char* name;
    std::string xml;
    std::function<void(const ServerSettings&)> check;
};

TEST(ServerSettings, ParsesWhatHandsAndOlderWritersProduce) {
    const ParseCase cases[] = {
        {"local without Port keeps 32001",
         "<data><local><IPAddress>10.1.2.3</IPAddress></local></data>",
         [](const ServerSettings& s) {
             // With no Port element the default 32001 stays. An IP literal leaves host empty.
             EXPECT_EQ(s.address.port, 32001);
             EXPECT_EQ(s.address.toString(), "10.1.2.3");
             EXPECT_TRUE(s.address.host.empty());
         }},
        {"host name kept for lookup",
         "<data><local><Port>4000</Port><IPAddress>server.local</IPAddress></local></data>",
         [](const ServerSettings& s) {
             // A value that is not an IP literal is kept in host.
             EXPECT_EQ(s.address.host, "server.local");
             EXPECT_EQ(s.address.port, 4000);
         }},
        {"routing elements in any order, unknown ignored, missing port is the server port",
         "<data><local><Port>4100</Port></local><routing><uriPrefix>/P</uriPrefix><Extra>1</Extra>"
         "<noOffline>7</noOffline><IPOrNetBiosName>10.0.0.9</IPOrNetBiosName>"
         "<Type>33554433</Type><Password>plain-code</Password></routing></data>",
         [](const ServerSettings& s) {
             // Type 33554433 is 0x2000001, and a noOffline of 7 reads as true. With no Port in the
             // entry, the route takes the local port 4100.
             ASSERT_EQ(s.routing.size(), 1u);
             EXPECT_EQ(s.routing[0].type, 0x2000001);
             EXPECT_EQ(s.routing[0].uriPrefix, "/P");
             EXPECT_TRUE(s.routing[0].noOffline);
             EXPECT_EQ(s.routing[0].address.port, 4100);
             EXPECT_EQ(s.routing[0].password, "plain-code");  // not protected: taken as it is
         }},
        {"server kinds are discarded, other kinds kept in order",
         "<data><routing><Type>16777218</Type><uriPrefix>/S</uriPrefix></routing>"
         "<routing><Type>16777217</Type><uriPrefix>/A</uriPrefix></routing>"
         "<routing><Type>16777230</Type></routing><x/></data>",
         [](const ServerSettings& s) {
             // Types 16777218 and 16777230 are dropped, while 16777217 (0x1000001) stays first.
             // The unknown <x/> element becomes the second entry, with type 0.
             ASSERT_EQ(s.routing.size(), 2u);
             EXPECT_EQ(s.routing[0].uriPrefix, "/A");
             EXPECT_EQ(s.routing[1].type, 0);  // any other element is an entry, of no known type
         }},
        {"bad numbers read as 0 and bad ports as the default",
         "<data><routing><Type>abc</Type><Port>70000</Port><noOffline>x</noOffline></routing>"
         "<routing><Type>99999999999</Type><Port>-5</Port></routing></data>",
         [](const ServerSettings& s) {
             // "abc" and 99999999999 (too large for an int32) both read as type 0. Ports 70000 and
             // -5 are out of range and fall back to 32001, and "x" reads as noOffline false.
             ASSERT_EQ(s.routing.size(), 2u);
             EXPECT_EQ(s.routing[0].type, 0);
             EXPECT_EQ(s.routing[0].address.port, 32001);
             EXPECT_FALSE(s.routing[0].noOffline);
             EXPECT_EQ(s.routing[1].type, 0);
             EXPECT_EQ(s.routing[1].address.port, 32001);
         }},
        {"names are case-sensitive",
         "<data><Local><Port>1</Port></Local><dbversion>v</dbversion></data>",
         [](const ServerSettings& s) {
             // <Local> and <dbversion> are not recognised, so port and dbVersion keep their
             // defaults. Like <x/> above, each becomes a type-0 routing entry, giving two.
             EXPECT_EQ(s.address.port, 32001);
             EXPECT_TRUE(s.dbVersion.empty());
             EXPECT_EQ(s.routing.size(), 2u);
         }},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a default ServerSettings, so nothing carries over from the case
        // before. Every case must parse successfully.
        ServerSettings settings;
        ASSERT_TRUE(settings.ParseSettings(c.xml));
        c.check(settings);
    }
}

TEST(ServerSettings, HostileContentFailsOrIsBounded) {
    ServerSettings settings;
    settings.routing.push_back(Entry(0x2000000, "10.0.0.1", 1, "/kept"));
    // 100000 '<' characters, an unclosed document and an empty string all return false.
    EXPECT_FALSE(settings.ParseSettings(std::string(100000, '<')));
    EXPECT_FALSE(settings.ParseSettings("<data><local>"));
    EXPECT_FALSE(settings.ParseSettings(""));
    EXPECT_EQ(settings.routing.size(), 1u);  // a failed parse changes nothing

    // 3000 well-formed routing entries parse successfully, but the list stops at MaxRoutes.
    std::string many = "<data>";
    for (int i = 0; i < 3000; ++i) many += "<routing><Type>33554432</Type></routing>";
    many += "</data>";
    ASSERT_TRUE(settings.ParseSettings(many));
    EXPECT_EQ(settings.routing.size(), ServerSettings::MaxRoutes);
}

TEST(ServerSettings, RouteNumbersKeepPathsWithBlanks) {
    const std::string path = FreshFolder() + "/settings.dat";
    ServerSettings saved(path);
    // The entries are written in map order by path, "/Main…" then "/a  b" then "/peer", as "path
    // type|" with the type in decimal (0x2000003 is 33554435). Blanks inside a path survive
    // because the type follows the last space.
    saved.routeTypes = {{"/Main Building Panel", 0x2000003}, {"/peer", 0x1000002}, {"/a  b", 7}};
    ASSERT_TRUE(saved.SaveRouteNumbers());
    std::string content;
    ASSERT_TRUE(CheckedTextFile::Read(path + ".psv", content));
    EXPECT_EQ(content, "/Main Building Panel 33554435|/a  b 7|/peer 16777218|");

    ServerSettings loaded(path);
    loaded.LoadRouteNumbers();
    EXPECT_EQ(loaded.routeTypes, saved.routeTypes);
}

// Each case starts with a "/stale" entry, and the expected maps never contain it, so parsing
// replaces the map even for empty input.
TEST(ServerSettings, RouteNumberPiecesWithoutTypeAreSkippedAndLaterDuplicatesWin) {
    const struct {
        std::string text;
        std::map<std::string, std::int32_t> expected;
    } cases[] = {
        {"", {}},
        {"|||", {}},
        {"/alone|", {}},
        {" 5|/x |", {}},
        {"/a 1|/a 2|", {{"/a", 2}}},
        {"/a b c 12|/d x|", {{"/a b c", 12}, {"/d", 0}}},
        {"/last 3", {{"/last", 3}}},
    };
    for (const auto& c : cases) {
        ServerSettings settings;
        settings.routeTypes = {{"/stale", 1}};
        settings.ParseRouteNumbers(c.text);
        EXPECT_EQ(settings.routeTypes, c.expected) << c.text;
    }
}

// Builds a protocol route entry, the message-side counterpart of Entry.
TelvarProtocol::RoutingListStruct Route(std::uint32_t type, std::string host, std::uint32_t port,
                                        std::string path, std::string password = {}) {
    TelvarProtocol::RoutingListStruct route;
    route.routeType = type;
    route.host = std::move(host);
    route.port = port;
    route.uriPrefix = std::move(path);
    route.password = std::move(password);
    return route;
}

// Message number 1 and port 0. The export test below shows the number is not kept, and the
// addressing test shows port 0 moves nothing.
TelvarProtocol::ServerConfigurationStruct Configuration(std::string identifier) {
    TelvarProtocol::ServerConfigurationStruct msg;
    msg.number = 1;
    msg.identifier = std::move(identifier);
    msg.addressing.port = 0;
    msg.addressing.deviceName = "Site";
    msg.addressing.uriPrefix = "/VigilonLink";
    msg.routes.push_back(Route(0x2000000, "192.168.1.20", 3000, "/North", "1234"));
    msg.userName = "cloud-user";
    msg.password = "cloud-pass";
    return msg;
}

TEST(ServerSettings, ApplyingTheSameIdentifierAgainChangesNothing) {
    ServerSettings settings;
    ASSERT_TRUE(settings.ApplyServerConfiguration(Configuration("id-1")));
    EXPECT_EQ(settings.dbVersion, "id-1");
    EXPECT_TRUE(settings.networkChanged);
    EXPECT_TRUE(settings.routingChanged);
    ASSERT_EQ(settings.routing.size(), 1u);
    // Route passwords are stored as given. The cloud password is protected and unprotects back,
    // and the cloud user name is not stored as plain text.
    EXPECT_EQ(settings.routing[0].password, "1234");
    EXPECT_EQ(settings.routing[0].address.toString(), "192.168.1.20");
    EXPECT_EQ(settings.routing[0].address.port, 3000);
    std::string plain;
    ASSERT_TRUE(SecretText::Unprotect(settings.cloudPassword, plain));
    EXPECT_EQ(plain, "cloud-pass");
    EXPECT_EQ(settings.cloudUserName.find("cloud-user"), std::string::npos);

    // The flags are cleared so that the next call's effect on them can be seen.
    settings.networkChanged = settings.routingChanged = false;
    auto again = Configuration("id-1");
    again.routes.clear();
    // Same identifier and no routes: the call returns false and leaves routing and routingChanged
    // as they were.
    EXPECT_FALSE(settings.ApplyServerConfiguration(again));
    EXPECT_FALSE(settings.routingChanged);
    EXPECT_EQ(settings.routing.size(), 1u);

    // A server-kind entry forces the configuration through even with the same identifier.
    again.routes.push_back(Route(0x1000002, "10.0.0.8", 32001, "/Peer"));
    EXPECT_TRUE(settings.ApplyServerConfiguration(again));
    EXPECT_TRUE(settings.routingChanged);
    // The forced apply replaces the route list: only the /Peer entry remains.
    ASSERT_EQ(settings.routing.size(), 1u);
    EXPECT_EQ(settings.routing[0].uriPrefix, "/Peer");
}

TEST(ServerSettings, EmptyAddressingKeepsTheNetworkSettings) {
    ServerSettings settings;
    settings.address = Util::SocketAddress("10.0.0.5", 4000);
    settings.subnetMask = "255.0.0.0";
    settings.gateway = "10.0.0.1";
    settings.dns1 = "10.0.0.2";
    settings.dns2 = "10.0.0.3";
    settings.deviceName = "Old";
    settings.uriPrefix = "/Old";
    auto msg = Configuration("id-2");
    msg.addressing = TelvarProtocol::AddressingStruct();
    msg.addressing.port = 0;
    msg.userName.clear();
    msg.password.clear();
    ASSERT_TRUE(settings.ApplyServerConfiguration(msg));
    // With empty addressing and port 0, every network field keeps its old value and networkChanged
    // stays false.
    EXPECT_FALSE(settings.networkChanged);
    EXPECT_EQ(settings.address.toString(), "10.0.0.5");
    EXPECT_EQ(settings.address.port, 4000);
    EXPECT_EQ(settings.subnetMask, "255.0.0.0");
    EXPECT_EQ(settings.dns2, "10.0.0.3");
    EXPECT_EQ(settings.deviceName, "Old");
    EXPECT_EQ(settings.uriPrefix, "/Old");
    EXPECT_EQ(settings.cloudUserName, "");  // empty credentials stay empty: no cloud link
    EXPECT_EQ(settings.cloudPassword, "");

    msg.identifier = "id-3";
    msg.addressing.port = 5000;  // a port alone moves only the port
    ASSERT_TRUE(settings.ApplyServerConfiguration(msg));
    EXPECT_TRUE(settings.networkChanged);
    EXPECT_EQ(settings.address.toString(), "10.0.0.5");
    EXPECT_EQ(settings.address.port, 5000);

    msg.identifier = "id-4";
    msg.addressing.address = "server.example";
    msg.addressing.port = 70000;  // not a port: the current one stays
    ASSERT_TRUE(settings.ApplyServerConfiguration(msg));
    // A name that is not an IP literal goes into host.
    EXPECT_EQ(settings.address.host, "server.example");
    EXPECT_EQ(settings.address.port, 5000);
}

TEST(ServerSettings, ExportGivesBackWhatWasApplied) {
    ServerSettings settings;
    auto applied = Configuration("id-5");
    applied.addressing.address = "10.1.1.1";
    applied.addressing.port = 32010;
    applied.addressing.subnetMask = "255.255.0.0";
    applied.routes.push_back(Route(0x1000001, "peer.example", 32001, "/Peer", "link"));
    applied.routes.back().userName = "op";
    applied.routes.back().noOffline = 1;
    ASSERT_TRUE(settings.ApplyServerConfiguration(applied));

    TelvarProtocol::ServerConfigurationStruct exported;
    settings.ExportConfiguration(exported);
    // The export's number is 0 even though 1 was applied. The identifier comes back from
    // dbVersion, and the cloud credentials come back unprotected.
    EXPECT_EQ(exported.number, 0u);
    EXPECT_EQ(exported.identifier, "id-5");
    EXPECT_EQ(exported.addressing.address, "10.1.1.1");
    EXPECT_EQ(exported.addressing.port, 32010u);
    EXPECT_EQ(exported.addressing.subnetMask, "255.255.0.0");
    EXPECT_EQ(exported.addressing.deviceName, "Site");
    EXPECT_EQ(exported.addressing.uriPrefix, "/VigilonLink");
    EXPECT_EQ(exported.userName, "cloud-user");
    EXPECT_EQ(exported.password, "cloud-pass");
    ASSERT_EQ(exported.routes.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Both routes return field by field as applied, including the link's user name and
        // noOffline.
        EXPECT_EQ(exported.routes[i].routeType, applied.routes[i].routeType);
        EXPECT_EQ(exported.routes[i].userName, applied.routes[i].userName);
        EXPECT_EQ(exported.routes[i].password, applied.routes[i].password);
        EXPECT_EQ(exported.routes[i].host, applied.routes[i].host);
        EXPECT_EQ(exported.routes[i].port, applied.routes[i].port);
        EXPECT_EQ(exported.routes[i].uriPrefix, applied.routes[i].uriPrefix);
        EXPECT_EQ(exported.routes[i].noOffline, applied.routes[i].noOffline);
    }

    // Credentials that do not unprotect are left out.
    settings.cloudPassword = "garbage";
    TelvarProtocol::ServerConfigurationStruct partial;
    settings.ExportConfiguration(partial);
    // Only the failing field is left empty: the user name, which still unprotects, is exported.
    EXPECT_EQ(partial.userName, "cloud-user");
    EXPECT_EQ(partial.password, "");
}

}  // namespace
}  // namespace Telvar::Network
