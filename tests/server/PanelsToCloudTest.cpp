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
