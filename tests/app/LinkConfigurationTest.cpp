/*
 * Tests for LinkConfiguration, which reads the link XML into a link name, cloud credentials and an
 * ordered panel list, saves it back, and turns it into the server configuration message an
 * embedded server stores. Each test builds its own LinkConfiguration, and file tests work in a
 * folder under the test root. Parse and Load return false and keep the earlier values when the
 * input is unreadable. BuildServerConfiguration fills the message it is given, with a new
 * identifier on each call.
 */
#include "app/LinkConfiguration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/DataFolders.h"
#include "protocol/server/TelvarProtocol.h"
#include "server/CheckedTextFile.h"
#include "server/EmbeddedServer.h"
#include "server/SecretText.h"
#include "support/TestEnv.h"

namespace Telvar {
namespace {

using Network::SecretText;

// Creates the folder on every call, so tests need not run in any order.
std::string TestFile(const std::string& name) {
    std::filesystem::path folder = Telvar::Test::TestRoot() / "link-configuration";
    std::filesystem::create_directories(folder);
    return (folder / name).string();
}

// Truncates so that a shorter rewrite, like the second write in the LoadAndApply test, leaves no
// tail of the earlier text.
void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Reads raw bytes, so the checks for plain secrets see the file exactly as stored.
std::string Read(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// Unknown elements, text between elements and a panel's nested children are all skipped, and
// panels keep the order they have in the file.
TEST(LinkConfiguration, ReadsConfigAndPanelsInFileOrder) {
    LinkConfiguration link;
    ASSERT_TRUE(
        link.Parse("<link><config name=\"First\" userName=\"u1\" password=\"p1\"/>"
                   "<panel ip=\"192.168.1.10\" port=\"3000\" address=\"North\" userCode=\"1234\" "
                   "name=\"North hall\"/>"
                   "<ignored ip=\"1.1.1.1\"/>text<panel ip=\"fire.local\" port=\"42abc\"/>"
                   "<panel port=\"abc\" address=\"\"><nested/></panel>"
                   "<config name=\"Second\"/></link>"));
    // The second config element replaces all three strings; the attributes it lacks become empty
    // rather than keeping the first element's values.
    EXPECT_EQ(link.linkName, "Second");
    EXPECT_EQ(link.userName, "");  // the last config element wins, also with missing attributes
    EXPECT_EQ(link.password, "");
    ASSERT_EQ(link.panels.size(), 3u);
    EXPECT_EQ(link.panels[0].ip, "192.168.1.10");
    EXPECT_EQ(link.panels[0].port, 3000);
    EXPECT_EQ(link.panels[0].address, "North");
    EXPECT_EQ(link.panels[0].userCode, "1234");
    EXPECT_EQ(link.panels[0].name, "North hall");
    EXPECT_EQ(link.panels[1].ip, "fire.local");
    // "42abc" reads as 42 because trailing characters are ignored; "abc" has no number and gives
    // 0.
    EXPECT_EQ(link.panels[1].port, 42);
    EXPECT_EQ(link.panels[2].port, 0);
    EXPECT_EQ(link.panels[2].address, "");
}

TEST(LinkConfiguration, UnreadableFilesKeepThePreviousValues) {
    LinkConfiguration link;
    ASSERT_TRUE(
        link.Parse("<link><config name=\"Site\" userName=\"u\" password=\"p\"/>"
                   "<panel ip=\"10.0.0.1\" port=\"1\"/></link>"));
    // A root named "Link" fails because the element name must match in case. The others are a
    // truncated tag, an empty text, text with no element, and a different root.
    for (const char* text :
         {"<Link><config name=\"Other\"/></Link>", "<link><config", "", "not xml", "<other/>"}) {
        EXPECT_FALSE(link.Parse(text)) << text;
        EXPECT_EQ(link.linkName, "Site");
        EXPECT_EQ(link.userName, "u");
        EXPECT_EQ(link.panels.size(), 1u);
    }
    // A missing file fails the same way and leaves the panels alone.
    EXPECT_FALSE(link.Load(TestFile("missing.xml")));
    EXPECT_EQ(link.panels.size(), 1u);

    // A root without children empties the panel list but keeps the config strings.
    ASSERT_TRUE(link.Parse("<link/>"));
    EXPECT_TRUE(link.panels.empty());
    EXPECT_EQ(link.linkName, "Site");
}

TEST(LinkConfiguration, LoadsFilesWithByteOrderMarkAndLineBreaks) {
    const std::string path = TestFile("config.xml");
    // Covers a byte order mark, an XML declaration, CRLF line ends and an entity. The port " -7"
    // keeps its sign after the leading space.
    Write(path,
          "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<link>\r\n  <config name=\"A &amp; B\"/>\r\n"
          "  <panel ip=\"10.0.0.5\" port=\" -7\"/>\n</link>\n");
    LinkConfiguration link;
    ASSERT_TRUE(link.Load(path));
    EXPECT_EQ(link.linkName, "A & B");
    ASSERT_EQ(link.panels.size(), 1u);
    EXPECT_EQ(link.panels[0].port, -7);
}

TEST(LinkConfiguration, SaveWritesUserCodesProtectedAndLoadsThemBack) {
    const std::string path = TestFile("saved.xml");
    LinkConfiguration saved;
    saved.linkName = "Site <1>";
    saved.userName = SecretText::Protect("cloud-user");
    saved.password = SecretText::Protect("cloud-pass");
    // The second panel is all empty, so empty values must survive the round trip too.
    saved.panels = {{"192.168.0.7", 3001, "Panel A", "9876", "Main", ""}, {"", 0, "", "", "", ""}};
    ASSERT_TRUE(saved.Save(path));
    const std::string raw = Read(path);
    // The user code must not appear in plain text. The password was protected before saving, so
    // its plain form must not appear either.
    EXPECT_EQ(raw.find("9876"), std::string::npos);
    EXPECT_EQ(raw.find("cloud-pass"), std::string::npos);

    LinkConfiguration loaded;
    ASSERT_TRUE(loaded.Load(path));
    EXPECT_EQ(loaded.linkName, saved.linkName);
    // The credentials come back as the same protected strings, not unprotected.
    EXPECT_EQ(loaded.userName, saved.userName);
    EXPECT_EQ(loaded.password, saved.password);
    ASSERT_EQ(loaded.panels.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(loaded.panels[i].ip, saved.panels[i].ip);
        EXPECT_EQ(loaded.panels[i].port, saved.panels[i].port);
        EXPECT_EQ(loaded.panels[i].address, saved.panels[i].address);
        EXPECT_EQ(loaded.panels[i].userCode, saved.panels[i].userCode);
        EXPECT_EQ(loaded.panels[i].name, saved.panels[i].name);
    }
}

TEST(LinkConfiguration, HostileFilesAreBounded) {
    std::string many = "<link>";
    for (int i = 0; i < 3000; ++i) many += "<panel ip=\"10.0.0.1\"/>";
    many += "</link>";
    LinkConfiguration link;
    ASSERT_TRUE(link.Parse(many));
    // 3000 panels are cut to MaxPanels rather than refused.
    EXPECT_EQ(link.panels.size(), LinkConfiguration::MaxPanels);

    // A run of 200000 '<' and an element left unclosed after a long text both fail to parse.
    EXPECT_FALSE(link.Parse(std::string(200000, '<')));
    EXPECT_FALSE(link.Parse("<link>" + std::string(100000, 'x') + "<a><a><a>"));
    const std::string huge = TestFile("huge.xml");
    // Nine MiB of spaces inside a well-formed root are still refused.
    Write(huge, "<link>" + std::string(9 * 1024 * 1024, ' ') + "</link>");
    EXPECT_FALSE(link.Load(huge));
}

TEST(LinkConfiguration, BuildsAFreshCompleteServerConfiguration) {
    LinkConfiguration link;
    link.linkName = "Site";
    link.userName = SecretText::Protect("cloud-user");
    link.password = SecretText::Protect("cloud-pass");
    link.panels = {{"10.0.0.7", 3000, "Panel", "1234", "Main", ""},
                   {"fire.local", 0, "", "", "", ""}};
    TelvarProtocol::ServerConfigurationStruct first;
    link.BuildServerConfiguration(first);
    // The number is 0, the 28-character identifier is fresh, and the address and port are empty.
    // The device name is the link name, and the prefix is always "/VigilonLink".
    EXPECT_EQ(first.number, 0u);
    EXPECT_EQ(first.identifier.size(), 28u);
    EXPECT_EQ(first.addressing.port, 0u);
    EXPECT_EQ(first.addressing.address, "");
    EXPECT_EQ(first.addressing.deviceName, "Site");
    EXPECT_EQ(first.addressing.uriPrefix, "/VigilonLink");
    EXPECT_EQ(first.userName, "cloud-user");
    EXPECT_EQ(first.password, "cloud-pass");
    ASSERT_EQ(first.routes.size(), 2u);
    EXPECT_EQ(first.routes[0].routeType, 0x2000000u);
    EXPECT_EQ(first.routes[0].userName, "");
    // A panel route carries the user code as its password, with an empty user name, and its prefix
    // is "/" followed by the panel address.
    EXPECT_EQ(first.routes[0].password, "1234");
    EXPECT_EQ(first.routes[0].host, "10.0.0.7");
    EXPECT_EQ(first.routes[0].port, 3000u);
    EXPECT_EQ(first.routes[0].uriPrefix, "/Panel");
    EXPECT_EQ(first.routes[0].noOffline, 0);
    EXPECT_EQ(first.routes[1].port, 0u);  // the struct's default 32000 is replaced
    EXPECT_EQ(first.routes[1].uriPrefix, "/");

    TelvarProtocol::ServerConfigurationStruct second;
    link.BuildServerConfiguration(second);
    // Two builds from the same link must not share an identifier.
    EXPECT_NE(first.identifier, second.identifier);
}

TEST(LinkConfiguration, CredentialsTravelOnlyWhenBothUnprotect) {
    const std::string valid = SecretText::Protect("x");
    const std::string foreign = SecretText::Protect("x", "another machine");
    const struct {
        std::string user, password;
    } cases[] = {{foreign, valid}, {valid, foreign}, {"", valid}, {valid, ""}, {"plain", "text"}};
    for (const auto& c : cases) {
        LinkConfiguration link;
        link.userName = c.user;
        link.password = c.password;
        TelvarProtocol::ServerConfigurationStruct msg;
        // The stale values show that BuildServerConfiguration clears fields it does not fill.
        msg.userName = msg.password = "stale";
        link.BuildServerConfiguration(msg);
        EXPECT_EQ(msg.userName, "");
        EXPECT_EQ(msg.password, "");
        EXPECT_TRUE(msg.routes.empty());
    }
}

TEST(LinkConfiguration, LoadAndApplyStoresThePanelInTheServerSettings) {
    // The server must be started before LoadAndApply has settings to write.
    Network::EmbeddedServer server(Platform::KindVigilonLink, false, "");
    server.Start();
    const std::string path = TestFile("applied.xml");
    Write(path,
          "<link><config name=\"Site\"/><panel ip=\"10.0.0.9\" port=\"3000\" "
          "address=\"North\" userCode=\"2468\"/></link>");
    LinkConfiguration link;
    link.LoadAndApply(path, server);
    std::string content;
    const std::string settings = Platform::DataFolder(Platform::KindVigilonLink) + "/settings.dat";
    ASSERT_TRUE(Network::CheckedTextFile::Read(settings, content));
    // 33554432 is the route type 0x2000000 in decimal.
    EXPECT_NE(content.find("<Type>33554432</Type>"), std::string::npos);
    EXPECT_NE(content.find("<uriPrefix>/North</uriPrefix>"), std::string::npos);
    EXPECT_NE(content.find("<uriPrefix>/VigilonLink</uriPrefix>"), std::string::npos);
    EXPECT_NE(content.find("<DeviceName>Site</DeviceName>"), std::string::npos);
    EXPECT_EQ(content.find("2468"), std::string::npos);
    // Kept so the next step can show that a failed reload still sends a new configuration.
    const std::string firstVersion = server.DatabaseVersion();

    // An unreadable file re-sends the last good configuration under a new identifier.
    Write(path, "<link><panel");
    link.LoadAndApply(path, server);
    EXPECT_NE(server.DatabaseVersion(), firstVersion);
    // The panel list is still the one from the last good file.
    ASSERT_EQ(link.panels.size(), 1u);
    // After a tick, the server's router takes the link's prefix as its name.
    server.Tick();
    EXPECT_EQ(server.GetRouter().getName(), "/VigilonLink");
}

}  // namespace
}  // namespace Telvar
