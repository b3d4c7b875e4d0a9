// Panels to the cloud over the whole road, every piece real (see PanelsToCloudRoad.h): an alarm
// goes up, commands come down, definitions are published, and the link recovers from the broker
// going away.
#include "PanelsToCloudRoad.h"

namespace {

using Telvar::Cloud::CloudConnector;
using PanelsToCloud = Telvar::Test::Road::PanelsToCloudRoad;
using Telvar::Test::Road::SimPanel;

TEST_F(PanelsToCloud, AlarmGoesUpSilenceComesDownAndEveryBadTargetIsAnsweredAsFailed) {
    ComeOnline(Telvar::Test::FreeLoopbackPort());
    EXPECT_EQ(
        Printed({"\"type\": 7", "\"/QMA801000001\"", "\"/QMA801000002\"", "\"/QMA801000009\""}), 1);

    panels[0].process->write("raise alarm 3D1-5\n");
    ASSERT_TRUE(Until([&] {
        return Printed({Source(panels[0]), "\"type\": 9, \"body\": {\"routeNumber\"", "3D1-5",
                        "\"active\": 1"}) == 1;
    }));

    cloud.write("silence path=/QMA801000001\n");
    ASSERT_TRUE(Until([&] { return panels[0].received("silenceext") == 1; }));
    ASSERT_TRUE(Until([&] { return Printed({"\"answers\": \"silence\"", "\"result\": 1"}) == 1; }));
    EXPECT_EQ(panels[1].received("silenceext"), 0);

    // A path no route has, and a panel that has never communicated: both answered as failed at
    // once, well inside the time a request may wait for its answer.
    cloud.write("reset path=/Nowhere\n");
    ASSERT_TRUE(Until([&] { return Printed({"\"answers\": \"reset\"", "\"result\": 0"}) == 1; }));
    cloud.write("drill path=/QMA801000009\n");
    ASSERT_TRUE(Until([&] { return Printed({"\"answers\": \"drill\"", "\"result\": 0"}) == 1; }));
    EXPECT_EQ(panels[0].received("silenceext") + panels[1].received("silenceext"), 1);
    EXPECT_EQ(panels[0].received("resetext") + panels[1].received("resetext"), 0);
    EXPECT_EQ(server->LocalRoute()->Cloud().PendingCount(), 0u);

    panels[0].process->write("restore alarm 3D1-5\n");
    ASSERT_TRUE(Until([&] {
        return Printed({Source(panels[0]), "\"type\": 9, \"body\": {\"routeNumber\"", "3D1-5",
                        "\"active\": 0"}) == 1;
    }));
}

// A command for every panel is answered once, with what the panels did: done when every panel
// did it, failed when one refused. The server's own endpoint, which takes no panel command, is
// no answer. A panel's refusal of a command for it alone is reported as failed too.
TEST_F(PanelsToCloud, ACommandForEveryPanelIsAnsweredOnceWithWhatThePanelsDid) {
    ComeOnline();
    const auto answers = [&](const std::string& verb) {
        return Printed({"\"answers\": \"" + verb + "\""});
    };
    cloud.write("silence\n");  // every route: "/*"
    ASSERT_TRUE(Until([&] {
        return panels[0].received("silenceext") == 1 && panels[1].received("silenceext") == 1;
    }));
    ASSERT_TRUE(Until([&] { return answers("silence") == 1; }));
    EXPECT_EQ(Printed({"\"answers\": \"silence\"", "\"result\": 1"}), 1);

    // The second panel refuses what it is asked from now on.
    ASSERT_TRUE(panels[1].process->write("commands refuse\n"));
    ASSERT_TRUE(panels[1].process->waitForLine("{\"done\":\"commands\"}"));
    cloud.write("reset\n");
    ASSERT_TRUE(Until([&] {
        return panels[0].received("resetext") == 1 && panels[1].received("resetext") == 1;
    }));
    ASSERT_TRUE(Until([&] { return answers("reset") == 1; }));
    EXPECT_EQ(Printed({"\"answers\": \"reset\"", "\"result\": 0"}), 1);

    cloud.write("drill path=/QMA801000002\n");
    ASSERT_TRUE(Until([&] { return answers("drill") == 1; }));
    EXPECT_EQ(Printed({"\"answers\": \"drill\"", "\"result\": 0"}), 1);
    cloud.write("drill path=/QMA801000001\n");
    ASSERT_TRUE(Until([&] { return answers("drill") == 2; }));
    EXPECT_EQ(Printed({"\"answers\": \"drill\"", "\"result\": 1"}), 1);
    // Nothing more came for the commands to every panel meanwhile.
    EXPECT_EQ(answers("silence"), 1);
    EXPECT_EQ(answers("reset"), 1);
    EXPECT_EQ(server->LocalRoute()->Cloud().PendingCount(), 0u);
}

// A panel that never answers: its route's own "not answered" result, 10 s after the command,
// reaches the cloud as failed, before the request's own time is up.
TEST_F(PanelsToCloud, ACommandThePanelNeverAnswersIsReportedFailedAfterTheRoutesTimeOut) {
    ComeOnline();
    ASSERT_TRUE(panels[0].process->write("commands ignore\n"));
    ASSERT_TRUE(panels[0].process->waitForLine("{\"done\":\"commands\"}"));
    cloud.write("silence path=/QMA801000001\n");
    ASSERT_TRUE(Until([&] { return panels[0].received("silenceext") == 1; }));
    EXPECT_EQ(Printed({"\"answers\": \"silence\""}), 0);
    clock.AdvanceMs(10'500);  // past the panel route's 10 s, short of the request's own time
    Client()->connector.Wake();
    ASSERT_TRUE(Until([&] { return Printed({"\"answers\": \"silence\""}) == 1; }));
    EXPECT_EQ(Printed({"\"answers\": \"silence\"", "\"result\": 0"}), 1);
    EXPECT_EQ(server->LocalRoute()->Cloud().PendingCount(), 0u);
}

TEST_F(PanelsToCloud, DefinitionsReachTheCloudAfterStartAndWhenTheCloudAsks) {
    ComeOnline();
    const auto definitions = [&](const SimPanel& p) {
        return Printed({Source(p) + "\"", "\"type\": 16", "\"objectId\""});
    };
    // The panels downloaded and published their configuration while the link registered.
    ASSERT_TRUE(UntilTimersPass([&] {
        return std::all_of(panels.begin(), panels.end(),
                           [&](const SimPanel& p) { return definitions(p) >= 1; });
    }));

    cloud.write("broadcast path=/QMA801000002\n");
    ASSERT_TRUE(Until([&] {
        return Printed({"\"answers\": \"broadcast\"", "\"result\": 1"}) == 1;
    }));
    ASSERT_TRUE(UntilTimersPass([&] { return definitions(panels[1]) >= 2; }));
    cloud.write("broadcast path=/Nowhere\n");
    ASSERT_TRUE(Until([&] {
        return Printed({"\"answers\": \"broadcast\"", "\"result\": 0"}) == 1;
    }));
}

TEST_F(PanelsToCloud, AfterTheBrokerWasAwayTheCloudGetsTheCurrentStatusOfEveryPanel) {
    ComeOnline();
    std::vector<int> before;
    for (const SimPanel& p : panels) before.push_back(StatusEnds(p));
    const int connected = Printed({"\"event\": \"connected\""});

    broker->stop();
    ASSERT_TRUE(Until([&] { return !Online(); }));
    ASSERT_TRUE(broker->start());
    // The cloud service is back on the broker before the link tries again.
    ASSERT_TRUE(Until([&] { return Printed({"\"event\": \"connected\""}) > connected; }));
    clock.AdvanceMs(CloudConnector::PhasePeriod / 1'000'000 + 100);
    Client()->connector.Wake();
    ASSERT_TRUE(Until([&] { return Online(); }));
    ASSERT_TRUE(UntilTimersPass([&] { return EveryPanelReported(before); }));
}

}  // namespace

// An acknowledge from the cloud whose text holds a NUL or another character XML cannot carry is
// answered as failed and never reaches the panel, whose command channel keeps working.
TEST_F(PanelsToCloud, AnAcknowledgeTextXmlCannotCarryFailsAndThePanelStillAnswers) {
    ComeOnline();
    cloud.write(std::string("ack number=5 path=/QMA801000001 text=\"3D1\0-5\"\n", 46));
    ASSERT_TRUE(Until([&] { return Printed({"\"answers\": \"ack\"", "\"result\": 0"}) == 1; }));
    cloud.write("ack number=6 path=/QMA801000001 text=\"3D1\x1b-5\"\n");
    ASSERT_TRUE(Until([&] { return Printed({"\"answers\": \"ack\"", "\"result\": 0"}) == 2; }));
    EXPECT_EQ(panels[0].received("ackext"), 0);

    cloud.write("silence path=/QMA801000001\n");
    ASSERT_TRUE(Until([&] { return panels[0].received("silenceext") == 1; }));
    ASSERT_TRUE(Until([&] { return Printed({"\"answers\": \"silence\"", "\"result\": 1"}) == 1; }));
    cloud.write("ack number=7 path=/QMA801000001 text=\"3D1-5\"\n");
    ASSERT_TRUE(Until([&] { return Printed({"\"answers\": \"ack\"", "\"result\": 1"}) == 1; }));
    EXPECT_EQ(panels[0].received("ackext"), 1);
}
