// The cloud connector and client without a broker: the telemetry settings file, the stored
// identity (round trip, a protected token, a tampered or foreign store), the account comparison,
// the frame ids and the texts the status channel shows. The connector is never started here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cloud/CloudClient.h"
#include "cloud/CloudConnector.h"
#include "cloud/SeenRequests.h"
#include "cloud/TelemetrySettings.h"
#include "net/CheckedTextFile.h"
#include "net/SecretText.h"
#include "platform/DataFolders.h"
#include "support/ManualClock.h"
#include "support/TestEnv.h"
#include "util/XmlDocument.h"

namespace {

using Telvar::Cloud::CloudClient;
using Telvar::Cloud::CloudConnector;
using Telvar::Cloud::TelemetrySettings;
using Telvar::Network::CheckedTextFile;
using Telvar::Network::SecretText;
using Telvar::Test::ManualClock;

// Kind picks the store that every test here loads, saves and deletes, so the fixture clears that
// one store before and after each test.
constexpr int Kind = Telvar::Platform::KindVigilonLink;

// Reads the raw bytes, seal included, so a test can search what is actually on disk for text that
// must never appear in plain form.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each case starts from a removed telemetry.xml, so one case's file never leaks into the next, and
// compares all five fields with the expected settings.
TEST(TelemetrySettings, ReadsConfigChildrenInOrderAndKeepsDefaults) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        TelemetrySettings expected;
    };
    // Expected for the third case: the second config element sets telemetryQueue from q1 to q2 and
    // adds caFile, its empty host leaves broker.test:8884 in place, password p from the first
    // config survives, the other element is not read, and user keeps its default.
    TelemetrySettings overridden;
    overridden.telemetryQueue = "q2";
    overridden.host = "broker.test:8884";
    overridden.password = "p";
    overridden.caFile = "/tmp/ca.pem";
    const Case cases[] = {
        {"missing", nullptr, TelemetrySettings{}},
        {"not xml", "<config host=", TelemetrySettings{}},
        {"later wins, empty keeps",
         "<settings><config telemetryQueue=\"q1\" host=\"broker.test:8884\" password=\"p\"/>"
         "<other telemetryQueue=\"ignored\"/>"
         "<config telemetryQueue=\"q2\" host=\"\" caFile=\"/tmp/ca.pem\"/></settings>",
         overridden},
    };
    for (const Case& c : cases) {
        const auto path = Telvar::Test::TestRoot() / "telemetry.xml";
        std::filesystem::remove(path);
        // With nullptr no file is written, so Load must give defaults for a missing file just as
        // it does for text that does not parse.
        if (c.text != nullptr) std::ofstream(path) << c.text;
        const TelemetrySettings s = TelemetrySettings::Load(path.string());
        EXPECT_EQ(s.telemetryQueue, c.expected.telemetryQueue) << c.name;
        EXPECT_EQ(s.host, c.expected.host) << c.name;
        EXPECT_EQ(s.user, c.expected.user) << c.name;
        EXPECT_EQ(s.password, c.expected.password) << c.name;
        EXPECT_EQ(s.caFile, c.expected.caFile) << c.name;
    }
    EXPECT_EQ(TelemetrySettings{}.password, "");  // never a built-in password
    EXPECT_EQ(TelemetrySettings::FilePath(),
              Telvar::Platform::ProgramFilesFolder() + "/Telvar/config.xml");
}

// The fixture for tests that touch the stored identity; deleting the store in both SetUp and
// TearDown means each test starts with no file and leaves none behind.
class ConnectorStore : public ::testing::Test {
protected:
    void SetUp() override { CloudConnector::deleteStore(Kind); }
    void TearDown() override { CloudConnector::deleteStore(Kind); }

    static std::string StorePath() { return CloudConnector::StorePath(Kind); }
    static void WriteStore(const std::string& xml) {
        // Going through CheckedTextFile gives the store the form the connector accepts on load; a
        // plain write would be the rejected unsealed case further down.
        ASSERT_TRUE(CheckedTextFile::Write(StorePath(), xml));
    }
    static std::unique_ptr<CloudConnector> Make() {
        // Empty account credentials, a fixed site name and default settings, so only the store
        // decides the identity these connectors load.
        return std::make_unique<CloudConnector>("", "", Kind, "Site", TelemetrySettings{});
    }

    // The save delay is measured on this clock, so calling AdvanceMs is what makes a pending save
    // due without waiting in real time.
    ManualClock clock;
};

TEST_F(ConnectorStore, FirstStartNamesTheQueueAndSavesItAboutASecondLater) {
    auto connector = Make();
    const std::string queue = connector->queueName();
    // The size check comes first so that substr cannot throw on a name shorter than three
    // characters.
    ASSERT_GE(queue.size(), 3u);
    EXPECT_EQ(queue.substr(queue.size() - 3), ":07");
    // The save is delayed: a Tick right after creation writes nothing, and a Tick after 1001 ms
    // writes the file.
    connector->Tick();
    EXPECT_FALSE(std::filesystem::exists(StorePath()));
    clock.AdvanceMs(1001);
    connector->Tick();
    ASSERT_TRUE(std::filesystem::exists(StorePath()));
    // The saved store must not be readable by other users.
    EXPECT_EQ(
        std::filesystem::status(StorePath()).permissions() & std::filesystem::perms::others_read,
        std::filesystem::perms::none);

    // The first connector is destroyed before a second loads the same file, so the second must
    // find the saved queue name; its client id stays empty because nothing registered.
    connector.reset();
    auto again = Make();
    EXPECT_EQ(again->queueName(), queue);
    EXPECT_EQ(again->clientId(), "");
}

TEST_F(ConnectorStore, RoundTripKeepsTheIdentityWithTheTokenProtected) {
    // Beside the known elements the store holds a property with an empty key and an unknown
    // element, and the known elements must still load.
    WriteStore("<cloud><token value=\"" + SecretText::Protect("site-17") +
               "\"/><host value=\"b.test\"/><address value=\"AA:BB:07\"/>"
               "<property key=\"/p1\" value=\"v1\"/><property key=\"\" value=\"x\"/>"
               "<unknown value=\"1\"/></cloud>");
    auto connector = Make();
    EXPECT_EQ(connector->clientId(), "site-17");
    EXPECT_EQ(connector->brokerHost(), "b.test");
    EXPECT_EQ(connector->queueName(), "AA:BB:07");
    EXPECT_EQ(connector->property("/p1"), "v1");
    // setProperty alone schedules no save, so the next connector reads the unchanged file and
    // finds no /p2.
    connector->setProperty("/p2", "v2");
    connector.reset();  // nothing pending: the file stays as written
    auto same = Make();
    EXPECT_EQ(same->property("/p2"), "");

    same->setProperty("/p2", "v2");
    same->markDirty();
    same.reset();  // a pending save is written on destruction
    const std::string file = ReadFile(StorePath());
    // The raw bytes must not hold the token in plain text, yet reading through CheckedTextFile and
    // unprotecting the token attribute must give it back.
    EXPECT_EQ(file.find("site-17"), std::string::npos);
    std::string text;
    ASSERT_TRUE(CheckedTextFile::Read(StorePath(), text));
    Telvar::Util::XmlDocument document;
    ASSERT_TRUE(document.Parse(text));
    std::string token;
    ASSERT_TRUE(SecretText::Unprotect(document.Root().Child("token").Attribute("value"), token));
    EXPECT_EQ(token, "site-17");
    // /p1 from the hand-written file survives next to /p2, so a save rewrites the whole identity
    // rather than only the change.
    auto back = Make();
    EXPECT_EQ(back->clientId(), "site-17");
    EXPECT_EQ(back->property("/p1"), "v1");
    EXPECT_EQ(back->property("/p2"), "v2");
    EXPECT_EQ(back->queueName(), "AA:BB:07");
}

TEST_F(ConnectorStore, DamagedOrForeignStoreCountsAsEmpty) {
    // Each case damages one thing about good: tampered edits a byte after sealing, unsealed skips
    // the seal, other root uses another root element, and the last holds a token value not made by
    // SecretText::Protect.
    const std::string good = "<cloud><token value=\"" + SecretText::Protect("site-17") +
                             "\"/><address value=\"AA:BB:07\"/></cloud>";
    struct Case {
        const char* name;
        std::string sealed;
    };
    std::string tampered = CheckedTextFile::Seal(good);
    // The first A of AA:BB is changed after sealing, so the content no longer matches its seal.
    tampered[tampered.find("AA:BB")] = 'C';
    const Case cases[] = {
        {"tampered", tampered},
        {"unsealed", good},
        {"other root", CheckedTextFile::Seal("<store><address value=\"AA:BB:07\"/></store>")},
        {"token not ours", CheckedTextFile::Seal("<cloud><token value=\"c2l0ZS0xNw==\"/></cloud>")},
    };
    for (const Case& c : cases) {
        // A plain ofstream writes the text as given, sealed or not, and trunc drops the previous
        // case's file.
        std::ofstream(StorePath(), std::ios::trunc) << c.sealed;
        auto connector = Make();
        EXPECT_EQ(connector->clientId(), "") << c.name;
        // A fresh queue name, instead of the stored AA:BB:07, shows that the whole store was
        // discarded and not partly read.
        EXPECT_NE(connector->queueName(), "AA:BB:07") << c.name;
    }
}

// A stored token of "local" with no stored host replaces the configured broker host with
// localhost.
TEST_F(ConnectorStore, LocalTokenPointsAtThisMachineUnlessAHostIsStored) {
    TelemetrySettings settings;
    settings.host = "broker.test";
    WriteStore("<cloud><token value=\"" + SecretText::Protect("local") + "\"/></cloud>");
    CloudConnector local("", "", Kind, "Site", settings);
    EXPECT_EQ(local.clientId(), "local");
    EXPECT_EQ(local.settings().host, "localhost");
}

TEST_F(ConnectorStore, DeleteStoreIgnoresAMissingFileAndReportsOtherFailures) {
    EXPECT_NO_THROW(CloudConnector::deleteStore(Kind));
    WriteStore("<cloud/>");
    CloudConnector::deleteStore(Kind);
    EXPECT_FALSE(std::filesystem::exists(StorePath()));
    // A directory with content at the store path makes the removal fail, which a missing file does
    // not.
    std::filesystem::create_directories(StorePath() + "/inside");
    try {
        CloudConnector::deleteStore(Kind);
        ADD_FAILURE() << "no failure";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("remove"), std::string::npos);
    }
    // remove_all clears the directory so that TearDown's deleteStore does not throw.
    std::filesystem::remove_all(StorePath());
}

// The comparison is made on unprotected values: the same pair gives no difference, a change of
// either half does, an empty pair does, and a user value not made by Protect does.
TEST(CloudConnector, CredentialsDifferUnlessBothAccountsReadAndMatch) {
    const std::string user = SecretText::Protect("alice@example.com");
    const std::string password = SecretText::Protect("pw1");
    CloudConnector connector(user, password, Kind, "Site", TelemetrySettings{});
    struct Case {
        std::string user;
        std::string password;
        bool differ;
    };
    const Case cases[] = {
        {SecretText::Protect("alice@example.com"), SecretText::Protect("pw1"), false},
        {SecretText::Protect("bob@example.com"), SecretText::Protect("pw1"), true},
        {SecretText::Protect("alice@example.com"), SecretText::Protect("pw2"), true},
        {"", "", true},
        {"bm12NPZke5UdG0ZrJX==", SecretText::Protect("pw1"), true},
    };
    for (const Case& c : cases) {
        // credentialsDiffer returns an integer, and only zero against nonzero is checked.
        EXPECT_EQ(connector.credentialsDiffer(c.user, c.password) != 0, c.differ) << c.user;
    }
    CloudConnector unreadable("garbage", "garbage", Kind, "Site", TelemetrySettings{});
    // When the connector's own values cannot be unprotected, it reports a difference even for
    // byte-identical input.
    EXPECT_NE(unreadable.credentialsDiffer("garbage", "garbage"), 0);
}

TEST(CloudConnector, FrameIdsSkipZeroWhenTheyWrap) {
    CloudConnector connector("", "", Kind, "Site", TelemetrySettings{});
    EXPECT_NE(connector.nextId(), 0u);
    // 4294967294, then 4294967295 (the largest uint32), then a wrap to 1, so 0 is never handed
    // out.
    connector.SetNextId(4294967294u);
    EXPECT_EQ(connector.nextId(), 4294967294u);
    EXPECT_EQ(connector.nextId(), 4294967295u);
    EXPECT_EQ(connector.nextId(), 1u);
    EXPECT_EQ(connector.nextId(), 2u);
}

TEST(CloudClient, TextsForTheStatusChannelBeforeAnyConnection) {
    TelemetrySettings settings;
    // With default settings and no connection, only the connection trouble text is set, and the
    // address text is the connector's queue name.
    CloudClient plain("", "", Kind, "Site", settings);
    EXPECT_EQ(plain.ConnectionTroubleText(), "Unable to Communicate with Vigilon");
    EXPECT_EQ(plain.ConfigurationTroubleText(), "");
    EXPECT_EQ(plain.AlternateHostText(), "");
    EXPECT_EQ(plain.AddressText(), plain.connector.queueName());
    EXPECT_FALSE(plain.IsOnline());
    settings.host = "broker.test:8884";
    CloudClient other("", "", Kind, "Site", settings);
    EXPECT_EQ(other.AlternateHostText(), "broker.test:8884");
}

TEST(CloudClient, RememberPublishedVersionSavesOnlyAChange) {
    // There is no fixture here, so the store is deleted by hand at the start and the end.
    CloudConnector::deleteStore(Kind);
    ManualClock clock;
    CloudClient client("", "", Kind, "Site", TelemetrySettings{});
    clock.AdvanceMs(1001);
    client.Tick();  // the generated queue name is saved
    const auto path = CloudConnector::StorePath(Kind);
    // Removing the file after the first save means any file that appears later must come from a
    // new save.
    std::filesystem::remove(path);
    client.RememberPublishedVersion("/p1", "7");
    EXPECT_EQ(client.PublishedVersion("/p1"), "7");
    clock.AdvanceMs(1001);
    client.Tick();
    ASSERT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);
    // The same version again, given the same 1001 ms and Tick, leaves no file, so an unchanged
    // value schedules no save.
    client.RememberPublishedVersion("/p1", "7");
    clock.AdvanceMs(1001);
    client.Tick();
    EXPECT_FALSE(std::filesystem::exists(path));
    CloudConnector::deleteStore(Kind);
}

// A request is carried out once per 10 minutes: known by sender, frame id and the frame itself,
// and never more of them kept than the bound.
TEST(SeenRequests, ARequestSeenAgainWithinTenMinutesIsNotTakenTwice) {
    using Telvar::Cloud::SeenRequests;
    ManualClock clock;
    SeenRequests seen;
    // Two frames that differ in one byte, which is enough to make them different requests under
    // the same id.
    const std::vector<std::uint8_t> silence = {21, 23, 1};
    const std::vector<std::uint8_t> reset = {21, 24, 1};
    EXPECT_TRUE(seen.FirstSight("telemetry", 5, silence));
    EXPECT_FALSE(seen.FirstSight("telemetry", 5, silence));
    // Another sender, another id, or another frame under the same id (a cloud that restarted
    // its numbering) is a different request.
    EXPECT_TRUE(seen.FirstSight("telemetry2", 5, silence));
    EXPECT_TRUE(seen.FirstSight("telemetry", 6, silence));
    EXPECT_TRUE(seen.FirstSight("telemetry", 5, reset));
    // At exactly 600 s the entry is still known; 1 ms later it and the three entries recorded with
    // it have expired, so size 1 shows that expired entries are purged.
    clock.AdvanceSeconds(600);
    EXPECT_FALSE(seen.FirstSight("telemetry", 5, silence));
    clock.AdvanceMs(1);
    EXPECT_TRUE(seen.FirstSight("telemetry", 5, silence));
    EXPECT_EQ(seen.size(), 1u);

    // One entry plus MaxEntries new ids from 100 is one more than the bound, so the id 5 entry,
    // the oldest, is evicted.
    for (std::uint32_t id = 100; id < 100 + SeenRequests::MaxEntries; ++id) {
        ASSERT_TRUE(seen.FirstSight("telemetry", id, silence));
    }
    EXPECT_EQ(seen.size(), SeenRequests::MaxEntries);
    // The oldest was forgotten to make room; the newest are still known.
    EXPECT_TRUE(seen.FirstSight("telemetry", 5, silence));
    EXPECT_FALSE(seen.FirstSight("telemetry", 100 + SeenRequests::MaxEntries - 1, silence));
    // Re-adding id 5 evicted id 100, so the count stays at the bound.
    EXPECT_EQ(seen.size(), SeenRequests::MaxEntries);
}

}  // namespace
