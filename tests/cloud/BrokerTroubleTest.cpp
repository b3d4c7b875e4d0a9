// Why the cloud link is down, as the operator sees it: the cloud client against a real mosquitto
// (or an openssl s_server standing in for a broker that only speaks TLS 1.0), each failure of the
// broker connection naming its cause in the status text and once in the event log. Also the
// broker password setting in its protected form and the warning for a plain one that other
// users can read. The connector runs on its own loop thread; time stays on the manual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cloud/CloudClient.h"
#include "net/SecretText.h"
#include "platform/DataFolders.h"
#include "support/BrokerSupport.h"
#include "support/ManualClock.h"
#include "util/EventLog.h"

namespace {

using Telvar::Cloud::CloudClient;
using Telvar::Cloud::CloudConnector;
using Telvar::Cloud::TelemetrySettings;
using Telvar::Network::SecretText;
using Telvar::Test::Broker;
using Telvar::Test::ChildProcess;
using Telvar::Test::RunUntil;
namespace fs = std::filesystem;

constexpr int Kind = Telvar::Platform::KindVigilonLink;
constexpr const char* SettingPassword = "site-broker-setting";

class BrokerTrouble : public ::testing::Test {
protected:
    void SetUp() override {
        CloudConnector::deleteStore(Kind);
        broker = std::make_unique<Broker>("trouble");
        ASSERT_TRUE(broker->ready);
        ASSERT_TRUE(Telvar::Test::AddCloudAccounts(*broker, SettingPassword));
        settings.host = broker->host();
        settings.password = SettingPassword;
        settings.caFile = broker->caFile().string();
    }
    void TearDown() override {
        client.reset();
        CloudConnector::deleteStore(Kind);
    }

    // Starts a client with `settings` and waits until its first failure has settled: its
    // status then; the event lines written meanwhile are kept in `logged`.
    std::string Trouble() {
        lastTrouble.clear();
        client = std::make_unique<CloudClient>(SecretText::Protect("alice@example.com"),
                                               SecretText::Protect("account-pw"), Kind, "Site",
                                               settings);
        ::testing::internal::CaptureStderr();
        client->Start();
        RunUntil(loop, [&] {
            client->Tick();
            lastTrouble = client->ConfigurationTroubleText();
            return lastTrouble != "" && client->connector.state() == CloudConnector::Waiting;
        });
        EXPECT_EQ(client->ConnectionTroubleText(), CloudClient::ConnectionTrouble);
        client.reset();
        logged = ::testing::internal::GetCapturedStderr();
        return lastTrouble;
    }
    std::size_t LoggedCount(const std::string& text) const {
        std::size_t count = 0;
        for (std::size_t at = logged.find(text); at != std::string::npos;
             at = logged.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    Telvar::Test::ManualClock clock;
    std::unique_ptr<Broker> broker;
    Telvar::Platform::EventLoop loop;
    TelemetrySettings settings;
    std::unique_ptr<CloudClient> client;
    std::string logged;
    std::string lastTrouble;
};

// Each cause of a failed broker connection has its own words, in the status and in the log.
TEST_F(BrokerTrouble, EachBrokerFailureNamesItsCause) {
    const fs::path folder = broker->folder;
    std::ofstream(folder / "empty.pem") << "no certificate here\n";
    ASSERT_TRUE(Telvar::Test::MakeCertificates(folder / "other", ""));
    struct Case {
        const char* name;
        std::function<void(TelemetrySettings&)> change;
        std::string trouble;
    };
    const Case cases[] = {
        {"missing CA file", [&](auto& s) { s.caFile = (folder / "none.pem").string(); },
         "Cannot check the broker: the CA file " + (folder / "none.pem").string() + " is missing"},
        {"unreadable CA file", [&](auto& s) { s.caFile = folder.string(); },
         "Cannot check the broker: the CA file " + folder.string() + " cannot be read"},
        {"CA file without certificates",
         [&](auto& s) { s.caFile = (folder / "empty.pem").string(); },
         "Cannot check the broker: the CA file " + (folder / "empty.pem").string() +
             " holds no usable certificate"},
        {"certificate of another CA",
         [&](auto& s) { s.caFile = (folder / "other" / "ca.pem").string(); },
         "Cloud broker: the broker's certificate does not verify: not issued by a trusted CA"},
        {"certificate for another name",
         [&](auto& s) { s.host = "127.0.0.1:" + std::to_string(broker->port); },
         "Cloud broker: the broker's certificate does not verify: not issued for the broker's "
         "name"},
        {"login refused", [](auto& s) { s.password = "not-the-setting"; },
         "Cloud broker: the broker refused the login: not authorised"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings = TelemetrySettings{};
        settings.host = broker->host();
        settings.password = SettingPassword;
        settings.caFile = broker->caFile().string();
        c.change(settings);
        EXPECT_EQ(Trouble(), c.trouble);
        EXPECT_EQ(LoggedCount("Cloud: " + c.trouble), 1u) << logged;
    }
}

// A broker that offers nothing newer than TLS 1.0 is refused, and the status says so.
TEST_F(BrokerTrouble, ABrokerOfferingOnlyTls10IsRefused) {
    broker->stop();
    const std::string f = broker->folder.string();
    ChildProcess server;
    ASSERT_TRUE(server.start({"/usr/bin/openssl", "s_server", "-tls1", "-cipher",
                              "DEFAULT@SECLEVEL=0", "-accept", std::to_string(broker->port),
                              "-cert", f + "/server.pem", "-key", f + "/server.key"}));
    ASSERT_TRUE(server.waitForLine("ACCEPT"));
    EXPECT_EQ(Trouble(), "Cloud broker: the broker does not offer TLS 1.2 or later");
    EXPECT_EQ(LoggedCount("Cloud: Cloud broker: the broker does not offer TLS 1.2"), 1u) << logged;
}

// The password setting in the form `vigilonctl protect` prints logs in like the plain one; a
// protected text that does not open here is a trouble, never a password.
TEST_F(BrokerTrouble, AProtectedPasswordSettingLogsIn) {
    settings.password = SecretText::Protect(SettingPassword);
    ASSERT_FALSE(settings.password.empty());
    client =
        std::make_unique<CloudClient>(SecretText::Protect("alice@example.com"),
                                      SecretText::Protect("account-pw"), Kind, "Site", settings);
    client->Start();
    // Logged in and subscribed: the link registers next (nobody answers it here).
    ASSERT_TRUE(RunUntil(loop, [&] {
        client->Tick();
        return client->connector.state() == CloudConnector::Registering;
    }));
    client.reset();

    std::string other = SecretText::Protect(SettingPassword);
    other[10] = other[10] == 'A' ? 'B' : 'A';  // a protected text of another machine
    settings.password = other;
    EXPECT_EQ(Trouble(),
              "The broker password setting is protected for another machine: protect it again "
              "with vigilonctl protect on this one");
}

// A plain password in a settings file that group or others can read is a warning; the password
// still works. A protected one, or a file only its owner reads, is no warning.
TEST(TelemetrySettingsFile, APlainPasswordOthersCanReadIsAWarning) {
    const fs::path file = Telvar::Test::TestRoot() / "telemetry-config.xml";
    const std::string protectedText = SecretText::Protect("secret-setting");
    struct Case {
        std::string password;
        mode_t mode;
        bool warned;
    } cases[] = {
        {"secret-setting", 0644, true}, {"secret-setting", 0640, true},
        {"secret-setting", 0604, true}, {"secret-setting", 0600, false},
        {protectedText, 0644, false},   {"", 0644, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.mode) + " " + c.password);
        fs::remove(file);
        std::ofstream(file) << "<settings><config host=\"broker.test\" password=\"" << c.password
                            << "\"/></settings>";
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        const TelemetrySettings settings = TelemetrySettings::Load(file.string());
        EXPECT_EQ(settings.password, c.password);
        EXPECT_EQ(!settings.passwordWarning.empty(), c.warned) << settings.passwordWarning;
        std::string plain;
        EXPECT_TRUE(settings.PlainPassword(plain));
        EXPECT_EQ(plain, c.password.empty() ? "" : "secret-setting");
        if (c.warned) {
            EXPECT_NE(settings.passwordWarning.find(file.string()), std::string::npos);
            // The status shows it, beside any other problem, for as long as the link runs.
            CloudConnector connector("", "", Kind, "Site", settings);
            EXPECT_EQ(connector.statusText(), settings.passwordWarning);
        }
    }
}

}  // namespace
