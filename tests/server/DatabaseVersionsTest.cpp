#include "server/DatabaseVersions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "TestFiles.h"
#include "platform/Clock.h"
#include "server/CheckedTextFile.h"
#include "server/EmbeddedServer.h"
#include "support/HeldWorker.h"
#include "support/ManualClock.h"
#include "util/XmlDocument.h"

namespace Telvar::Network {
namespace {

using Test::FreshFolder;

// A server of the link's kind keeping its files in folder, listening nowhere.
EmbeddedServer::Setup ServerIn(const std::string& folder) {
    EmbeddedServer::Setup setup;
    setup.kind = 7;
    setup.dataFolder = folder;
    setup.listenPort = 0;
    setup.readPassword = [] { return std::string("secret"); };
    return setup;
}

TEST(DatabaseVersions, CurrentOnlyWhenEveryCommunicatingRouteHoldsTheVersion) {
    const std::string path = FreshFolder() + "/dbversion.dat";
    std::vector<std::string> routes = {"/P1", "/P2"};
    int listings = 0;
    DatabaseVersions versions(path, [&] {
        ++listings;
        return routes;
    });
    EXPECT_FALSE(versions.IsCurrent("/db", "v1"));
    versions.MarkCurrent("/db", "v1");
    EXPECT_TRUE(versions.IsCurrent("/db", "v1"));
    EXPECT_FALSE(versions.IsCurrent("/db", "v2"));
    EXPECT_FALSE(versions.IsCurrent("/other", "v1"));

    routes.push_back("/P3");  // a route that came up later has not received it
    EXPECT_FALSE(versions.IsCurrent("/db", "v1"));
    routes = {"/P1"};  // routes that went down do not matter
    EXPECT_TRUE(versions.IsCurrent("/db", "v1"));
    EXPECT_GT(listings, 0);

    // Marking a version that is already current does not rewrite the set.
    versions.MarkCurrent("/db", "v1");
    EXPECT_EQ(versions.Entries().at("/db").cachedRoutes, (std::set<std::string>{"/P1", "/P2"}));

    // MarkCurrent saved the file; a new record reads it back.
    DatabaseVersions reloaded(path, [&] { return routes; });
    ASSERT_TRUE(reloaded.Load());
    EXPECT_TRUE(reloaded.IsCurrent("/db", "v1"));
    EXPECT_EQ(reloaded.Entries().at("/db").version, "v1");
}

TEST(DatabaseVersions, PrintAndParseRoundTripAndIncompleteItemsAreIgnored) {
    DatabaseVersions versions;
    ASSERT_TRUE(versions.Parse(
        "<data><DBVersion><URI>/a</URI><Version>3</Version><cachedURI>/x y</cachedURI>"
        "<cachedURI>/z</cachedURI></DBVersion>"
        "<DBVersion><URI></URI><Version>1</Version></DBVersion>"
        "<DBVersion><URI>/b</URI></DBVersion><other/></data>"));
    auto entries = versions.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries["/a"].version, "3");
    EXPECT_EQ(entries["/a"].cachedRoutes, (std::set<std::string>{"/x y", "/z"}));
    EXPECT_EQ(versions.Print(),
              "<data><DBVersion><URI>/a</URI><Version>3</Version><cachedURI>/x y</cachedURI>"
              "<cachedURI>/z</cachedURI></DBVersion></data>");

    EXPECT_FALSE(versions.Parse("<data>"));
    EXPECT_EQ(versions.Entries().size(), 1u);  // a failed parse keeps the map
    versions.Clear();
    EXPECT_TRUE(versions.Entries().empty());
}

// The record prints itself without a document tree; it must print what the tree would.
TEST(DatabaseVersions, PrintsWhatTheDocumentModelPrints) {
    const std::vector<std::string> routes = {"/a&b", "/<x>", "/\"q'", "/plain"};
    DatabaseVersions versions({}, [&] { return routes; });
    versions.MarkCurrent("/db&<>\"'", "v\"1");
    versions.MarkCurrent("/db2", "2");

    Util::XmlDocument document;
    document.SetRoot(Util::XmlElement("data"));
    for (const auto& [uri, entry] : versions.Entries()) {
        Util::XmlElement item = document.Root().AddChild("DBVersion");
        item.AddChild("URI").SetText(uri);
        item.AddChild("Version").SetText(entry.version);
        for (const std::string& route : entry.cachedRoutes)
            item.AddChild("cachedURI").SetText(route);
    }
    EXPECT_EQ(versions.Print(), document.Print());

    DatabaseVersions reread;
    ASSERT_TRUE(reread.Parse(versions.Print()));
    EXPECT_EQ(reread.Entries().at("/db&<>\"'").cachedRoutes.size(), 4u);
    EXPECT_EQ(DatabaseVersions().Print(), "<data/>");
}

TEST(DatabaseVersions, DamagedOrMissingFileLeavesTheRecordEmpty) {
    const std::string path = FreshFolder() + "/dbversion.dat";
    DatabaseVersions versions(path, {});
    EXPECT_FALSE(versions.Load());
    ASSERT_TRUE(CheckedTextFile::Write(path,
                                       "<data><DBVersion><URI>/a</URI><Version>1</Version>"
                                       "</DBVersion></data>"));
    std::string raw = Telvar::Test::ReadRaw(path);
    raw[raw.find("/a")] = 'x';
    Telvar::Test::WriteRaw(path, raw);
    EXPECT_FALSE(versions.Load());
    EXPECT_TRUE(versions.Entries().empty());
}

TEST(DatabaseVersions, AQueuedSaveWritesTheNewestStateOnce) {
    const std::string path = FreshFolder() + "/dbversion.dat";
    std::vector<std::string> routes;
    for (int n = 0; n < 50; ++n) routes.push_back("/P" + std::to_string(n));
    int asked = 0;
    std::function<void()> job;
    {
        DatabaseVersions versions(path, [&] { return routes; });
        versions.SetSaver([&] { ++asked; });
        EXPECT_FALSE(versions.TakeSave());  // nothing asked for yet
        for (int n = 0; n < 50; ++n) versions.MarkCurrent("/db" + std::to_string(n), "v1");
        ASSERT_EQ(asked, 1);  // the marks that followed joined the save asked for
        job = versions.TakeSave();
        ASSERT_TRUE(job);
        EXPECT_FALSE(versions.TakeSave());  // taken
        EXPECT_FALSE(DatabaseVersions(path, {}).Load());

        routes.push_back("/late");
        versions.MarkCurrent("/db0", "v2");
        EXPECT_EQ(asked, 2);
        // The job handed out has not started: it takes this newer copy, no second job.
        EXPECT_FALSE(versions.TakeSave());
    }
    job();  // the save may run after the record is gone
    DatabaseVersions reloaded(path, [&] { return routes; });
    ASSERT_TRUE(reloaded.Load());
    EXPECT_EQ(reloaded.Entries().size(), 50u);
    EXPECT_TRUE(reloaded.IsCurrent("/db0", "v2"));
    EXPECT_EQ(reloaded.Entries().at("/db0").cachedRoutes.size(), 51u);
    EXPECT_FALSE(reloaded.IsCurrent("/db1", "v1"));  // "/late" has not received it
}

TEST(DatabaseVersions, AMarkAfterTheJobRanAsksForANewSave) {
    const std::string path = FreshFolder() + "/dbversion.dat";
    std::vector<std::string> routes = {"/P1"};
    int asked = 0;
    DatabaseVersions versions(path, [&] { return routes; });
    versions.SetSaver([&] { ++asked; });
    versions.MarkCurrent("/db", "v1");
    auto first = versions.TakeSave();
    ASSERT_TRUE(first);
    first();
    versions.MarkCurrent("/db", "v2");
    EXPECT_EQ(asked, 2);
    auto second = versions.TakeSave();
    ASSERT_TRUE(second);
    second();
    DatabaseVersions reloaded(path, [&] { return routes; });
    ASSERT_TRUE(reloaded.Load());
    EXPECT_TRUE(reloaded.IsCurrent("/db", "v2"));
}

// The file is printed and sealed piece by piece; it must be exactly the sealed text of the whole
// print, also when the text spans many pieces and a route path sits across their borders.
TEST(DatabaseVersions, TheFileWrittenInPiecesIsTheSealedPrint) {
    const std::string folder = FreshFolder();
    std::vector<std::string> routes;
    for (int n = 0; n < 3000; ++n) routes.push_back("/QMA80" + std::to_string(1000000 + n) + "&");
    DatabaseVersions versions({}, [&] { return routes; });
    for (int n = 0; n < 3; ++n) versions.MarkCurrent("/QMA80" + std::to_string(n), "v1");
    const std::string text = versions.Print();
    ASSERT_GT(text.size(), 3u * 64 * 1024);
    versions.SetPath(folder + "/dbversion.dat");
    ASSERT_TRUE(versions.Save());
    EXPECT_EQ(Telvar::Test::ReadRaw(folder + "/dbversion.dat"), CheckedTextFile::Seal(text));
    DatabaseVersions reloaded(folder + "/dbversion.dat", [&] { return routes; });
    ASSERT_TRUE(reloaded.Load());
    EXPECT_TRUE(reloaded.IsCurrent("/QMA802", "v1"));
}

// The server's record is written by the loop's worker, never by the loop: while the worker is
// busy the loop goes on and the file is untouched; the writes are then made in order, and those
// still queued are made before the server is gone.
TEST(DatabaseVersions, TheServerWritesTheRecordOffTheLoopInOrder) {
    const std::string folder = FreshFolder();
    const std::string path = folder + "/dbversion.dat";
    {
        EmbeddedServer server(ServerIn(folder));
        Telvar::Test::HeldWorker hold(server.GetRouter().worker());
        ASSERT_TRUE(hold.Held());
        for (int i = 1; i <= 20; ++i) server.storeCachedVersion("/db", "v" + std::to_string(i));
        server.storeCachedVersion("/other", "x");
        EXPECT_TRUE(server.findCachedVersion("/db", "v20"));
        DatabaseVersions early(path, {});
        EXPECT_FALSE(early.Load());
    }
    DatabaseVersions reloaded(path, {});
    ASSERT_TRUE(reloaded.Load());
    EXPECT_EQ(reloaded.Entries().at("/db").version, "v20");
    EXPECT_EQ(reloaded.Entries().at("/other").version, "x");
}

// The server's save waits 5 s on the loop's timer (on the test clock), taking every mark made
// meanwhile, and is then written by the worker: no file before the timer, every mark in it after.
TEST(DatabaseVersions, TheServerSavesTheRecordWhenItsTimerFires) {
    Telvar::Test::ManualClock clock;
    const std::string folder = FreshFolder();
    const std::string path = folder + "/dbversion.dat";
    EmbeddedServer server(ServerIn(folder));
    // True once every job handed to the worker before now has run.
    auto workerDone = [&server] {
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto token = std::make_shared<const int>(0);
        if (!server.GetRouter().worker().Submit(token, [done] {
                *done = true;
                return Telvar::Platform::Worker::Continuation();
            })) {
            return false;
        }
        const auto limit = Telvar::Platform::SystemMonotonicNanoseconds() + 20'000'000'000LL;
        while (!done->load()) {
            if (Telvar::Platform::SystemMonotonicNanoseconds() > limit) return false;
            std::this_thread::yield();
        }
        return true;
    };
    server.Tick();
    server.storeCachedVersion("/db", "v1");
    clock.AdvanceSeconds(3);
    server.Tick();
    server.storeCachedVersion("/other", "x");
    clock.AdvanceMs(1999);
    server.Tick();
    ASSERT_TRUE(workerDone());
    EXPECT_FALSE(std::filesystem::exists(path)) << "saved before the 5 s wait";

    clock.AdvanceMs(1);
    server.Tick();
    ASSERT_TRUE(workerDone());
    DatabaseVersions saved(path, {});
    ASSERT_TRUE(saved.Load());
    EXPECT_EQ(saved.Entries().at("/db").version, "v1");
    EXPECT_EQ(saved.Entries().at("/other").version, "x");

    // The next mark waits its own 5 s.
    server.storeCachedVersion("/db", "v2");
    clock.AdvanceSeconds(4);
    server.Tick();
    ASSERT_TRUE(workerDone());
    ASSERT_TRUE(saved.Load());
    EXPECT_EQ(saved.Entries().at("/db").version, "v1");
    clock.AdvanceSeconds(1);
    server.Tick();
    ASSERT_TRUE(workerDone());
    ASSERT_TRUE(saved.Load());
    EXPECT_EQ(saved.Entries().at("/db").version, "v2");
}

}  // namespace
}  // namespace Telvar::Network
