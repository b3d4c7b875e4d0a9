/*
 * Tests the record of which database version each URI holds and which routes held it when it was
 * marked. IsCurrent asks the route lister on every call and is true only when each listed route is
 * in the stored set. MarkCurrent either saves at once or, once a saver is set, asks for one save
 * whose job TakeSave hands out and which writes the newest state when it runs. Print, Parse and
 * the streaming ReadRecord are checked against the XML document model. Files are sealed through
 * CheckedTextFile, and any damage fails the load while keeping the map. The last tests drive the
 * same record through the server's storeCachedVersion and findCachedVersion, its worker and its
 * five-second save timer.
 */
#include "server/DatabaseVersions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "TestFiles.h"
#include "net/TextFile.h"
#include "platform/Clock.h"
#include "protocol/server/TelvarProtocol.h"
#include "routing/RoutingTestSupport.h"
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
    // The password reader returns a fixed text, so building the server needs no client file.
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
    // The lister is called afresh by each IsCurrent, so the routes can change between calls;
    // listings proves it was consulted.
    DatabaseVersions versions(path, [&] {
        ++listings;
        return routes;
    });
    EXPECT_FALSE(versions.IsCurrent("/db", "v1"));
    // The stored set is the routes listed at this moment, {"/P1", "/P2"}.
    versions.MarkCurrent("/db", "v1");
    EXPECT_TRUE(versions.IsCurrent("/db", "v1"));
    EXPECT_FALSE(versions.IsCurrent("/db", "v2"));
    EXPECT_FALSE(versions.IsCurrent("/other", "v1"));

    // "/P3" is not in the stored set, so one listed route lacks the version and the record is
    // stale.
    routes.push_back("/P3");  // a route that came up later has not received it
    EXPECT_FALSE(versions.IsCurrent("/db", "v1"));
    // {"/P1"} lies inside the stored {"/P1", "/P2"}, so the version counts as current again.
    routes = {"/P1"};  // routes that went down do not matter
    EXPECT_TRUE(versions.IsCurrent("/db", "v1"));
    EXPECT_GT(listings, 0);

    // Marking a version that is already current does not rewrite the set.
    versions.MarkCurrent("/db", "v1");
    // The set stays {"/P1", "/P2"}, although the lister now returns only {"/P1"}.
    EXPECT_EQ(versions.Entries().at("/db").cachedRoutes, (std::set<std::string>{"/P1", "/P2"}));

    // MarkCurrent saved the file; a new record reads it back.
    DatabaseVersions reloaded(path, [&] { return routes; });
    ASSERT_TRUE(reloaded.Load());
    EXPECT_TRUE(reloaded.IsCurrent("/db", "v1"));
    EXPECT_EQ(reloaded.Entries().at("/db").version, "v1");
}

TEST(DatabaseVersions, PrintAndParseRoundTripAndIncompleteItemsAreIgnored) {
    DatabaseVersions versions;
    // Only the first item has both a URI and a Version. The empty URI, the missing Version and the
    // unknown <other/> are all dropped, and a cachedURI with a space is kept as written.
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
    // Each route holds characters that XML must escape, so the two printers have to agree on
    // escaping too.
    const std::vector<std::string> routes = {"/a&b", "/<x>", "/\"q'", "/plain"};
    DatabaseVersions versions({}, [&] { return routes; });
    versions.MarkCurrent("/db&<>\"'", "v\"1");
    versions.MarkCurrent("/db2", "2");

    Util::XmlDocument document;
    document.SetRoot(Util::XmlElement("data"));
    // Entries come in map order by URI, and routes in set order, so the model is built in the
    // order the record prints.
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
    // All four escaped routes come back through Parse unchanged.
    EXPECT_EQ(reread.Entries().at("/db&<>\"'").cachedRoutes.size(), 4u);
    // An empty record prints a self-closed root.
    EXPECT_EQ(DatabaseVersions().Print(), "<data/>");
}

TEST(DatabaseVersions, DamagedOrMissingFileLeavesTheRecordEmpty) {
    const std::string path = FreshFolder() + "/dbversion.dat";
    DatabaseVersions versions(path, {});
    // No file exists yet, so the load fails.
    EXPECT_FALSE(versions.Load());
    ASSERT_TRUE(CheckedTextFile::Write(path,
                                       "<data><DBVersion><URI>/a</URI><Version>1</Version>"
                                       "</DBVersion></data>"));
    std::string raw = Telvar::Test::ReadRaw(path);
    // One byte of the body changes while the seal stays as it was, so the check fails and the
    // record stays empty.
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
        // With a saver set, MarkCurrent no longer writes. It calls the saver once when a save
        // first becomes pending.
        versions.SetSaver([&] { ++asked; });
        EXPECT_FALSE(versions.TakeSave());  // nothing asked for yet
        for (int n = 0; n < 50; ++n) versions.MarkCurrent("/db" + std::to_string(n), "v1");
        ASSERT_EQ(asked, 1);  // the marks that followed joined the save asked for
        // Taking the job clears the pending request, so the next TakeSave returns nothing.
        job = versions.TakeSave();
        ASSERT_TRUE(job);
        EXPECT_FALSE(versions.TakeSave());  // taken
        // The job has not run, so no file is on disk yet.
        EXPECT_FALSE(DatabaseVersions(path, {}).Load());

        routes.push_back("/late");
        // The job was taken, so this mark asks the saver again: asked goes from 1 to 2.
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
    // 51 routes: the 50 listed at first plus "/late", which was listed when "/db0" was marked
    // again.
    EXPECT_EQ(reloaded.Entries().at("/db0").cachedRoutes.size(), 51u);
    // "/db1" was marked with the 50 first routes, and the lister now also returns "/late".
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
    // The first job has run, so this mark counts as a new request: asked is 2 and TakeSave again
    // hands out a job.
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
    // Each route is 14 characters, and its "&" prints as "&amp;". With the cachedURI tags that is
    // about 41 bytes a route, so 3,000 routes in each of 3 items print roughly 370,000 bytes, well
    // over 3 × 64 KiB.
    for (int n = 0; n < 3000; ++n) routes.push_back("/QMA80" + std::to_string(1000000 + n) + "&");
    DatabaseVersions versions({}, [&] { return routes; });
    for (int n = 0; n < 3; ++n) versions.MarkCurrent("/QMA80" + std::to_string(n), "v1");
    const std::string text = versions.Print();
    ASSERT_GT(text.size(), 3u * 64 * 1024);
    versions.SetPath(folder + "/dbversion.dat");
    ASSERT_TRUE(versions.Save());
    // The file must equal the seal of the whole print, not a concatenation of separately sealed
    // pieces.
    EXPECT_EQ(Telvar::Test::ReadRaw(folder + "/dbversion.dat"), CheckedTextFile::Seal(text));
    DatabaseVersions reloaded(folder + "/dbversion.dat", [&] { return routes; });
    ASSERT_TRUE(reloaded.Load());
    EXPECT_TRUE(reloaded.IsCurrent("/QMA802", "v1"));
}

// Items as the document model reads them, for comparing the streaming reader with it.
std::map<std::string, DatabaseVersions::Entry> DocumentEntries(const std::string& text) {
    Util::XmlDocument document;
    EXPECT_TRUE(document.Parse(text)) << text;
    std::map<std::string, DatabaseVersions::Entry> entries;
    for (Util::XmlElement item : document.Root()) {
        if (item.Name() != "DBVersion") continue;
        std::string uri;
        DatabaseVersions::Entry entry;
        for (Util::XmlElement field : item) {
            if (field.Name() == "URI") uri = field.Text();
            if (field.Name() == "Version") entry.version = field.Text();
            if (field.Name() == "cachedURI") entry.cachedRoutes.insert(field.Text());
        }
        if (!uri.empty() && !entry.version.empty()) entries[uri] = std::move(entry);
    }
    return entries;
}

// Feeds text in pieces cut at the given offsets.
bool ReadCut(DatabaseVersions& versions, const std::string& text,
             const std::vector<std::size_t>& cuts) {
    // ReadRecord passes a feed, and the pushing function returns false as soon as the feed rejects
    // a piece. Cuts must be ascending and no larger than the text.
    return versions.ReadRecord([&](const DatabaseVersions::Feed& feed) {
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            if (!feed(std::string_view(text).substr(from, cut - from))) return false;
            from = cut;
        }
        return feed(std::string_view(text).substr(from));
    });
}

TEST(DatabaseVersionsReading, ReadsWhatTheDocumentModelReadsInPiecesOfAnySize) {
    // The texts cover a byte order mark, named and numeric character references, empty and
    // repeated fields, whitespace-only values, unknown nested elements, a duplicate URI, and
    // whitespace between and inside tags.
    const std::vector<std::string> texts = {
        "<data/>",
        "\xEF\xBB\xBF<data/>",
        "<data></data>",
        "<data><DBVersion><URI>/a&#38;&#60;&#62;&#34;&#39;</URI><Version>v&amp;&lt;&gt;&quot;"
        "&apos;</Version><cachedURI/><cachedURI>/x y</cachedURI><cachedURI>&#x41;&#233;&#8364;"
        "&#128512;</cachedURI><cachedURI>a & b > c</cachedURI></DBVersion>"
        "<DBVersion><URI>  </URI><Version>1</Version></DBVersion><DBVersion/>"
        "<other><a x='1'><b/></a>text</other>"
        "<DBVersion><URI>/b</URI><Version> 2 </Version><note><c/></note><cachedURI>/p</cachedURI>"
        "<cachedURI>/p</cachedURI></DBVersion>"
        "<DBVersion><URI>/b</URI><Version>3</Version></DBVersion></data>",
        "<data>\t<DBVersion > <URI>/c</URI>\r<Version>1</Version> </DBVersion>\n</data> ",
    };
    for (const std::string& text : texts) {
        const auto expected = DocumentEntries(text);
        DatabaseVersions whole;
        ASSERT_TRUE(whole.Parse(text)) << text;
        EXPECT_EQ(whole.Entries(), expected) << text;
        // A single cut anywhere from 0 to the full size, so the first or the last piece may be
        // empty.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            DatabaseVersions split;
            ASSERT_TRUE(ReadCut(split, text, {cut})) << text << " cut at " << cut;
            EXPECT_EQ(split.Entries(), expected) << text << " cut at " << cut;
        }
        std::vector<std::size_t> everyByte;
        // Every byte arrives as a piece of its own, so each token spans as many borders as it can.
        for (std::size_t cut = 1; cut < text.size(); ++cut) everyByte.push_back(cut);
        DatabaseVersions bytes;
        ASSERT_TRUE(ReadCut(bytes, text, everyByte)) << text;
        EXPECT_EQ(bytes.Entries(), expected) << text;
    }
}

TEST(DatabaseVersionsReading, MalformedOrCutRecordsFailAndKeepTheMap) {
    // One byte longer than 64 KiB, used as a URI and as a route that the reader must refuse.
    const std::string longPath(64 * 1024 + 1, 'p');
    const std::vector<std::string> texts = {
        "",
        "<data>",
        "<data><DBVersion><URI>/a</URI><Version>1</Version>",
        "<data><DBVersion><URI>/a</URI><Version>1</Version></DBVersion></data",
        "<data><DBVersion><URI>/a</URI><Version>1</Version></DBVersion>",
        "<data><DBVersion><URI>/a</Version><Version>1</Version></DBVersion></data>",
        "<data><DBVersion><URI>/a<b/></URI><Version>1</Version></DBVersion></data>",
        "<data><DBVersion><URI>/a</URI><Version>1</Version></data></DBVersion>",
        "<data></DBVersion></data>",
        "<data><DBVersion><URI>/a&#0;</URI><Version>1</Version></DBVersion></data>",
        "<data><DBVersion><URI>/a&#65</URI><Version>1</Version></DBVersion></data>",
        "<data><DBVersion><URI>/a&#x110000;</URI><Version>1</Version></DBVersion></data>",
        std::string(
            "<data><DBVersion><URI>/a\0b</URI><Version>1</Version></DBVersion></data>",
            sizeof "<data><DBVersion><URI>/a\0b</URI><Version>1</Version></DBVersion></data>" - 1),
        "<data><DBVersion><URI>" + longPath + "</URI><Version>1</Version></DBVersion></data>",
        "<data><DBVersion><URI>/a</URI><Version>1</Version><cachedURI>" + longPath +
            "</cachedURI></DBVersion></data>",
        "<data><other>" + std::string(200, '<') + "</other></data>",
        "<data/><data/>",
        "<data/>x",
        "<data>text</data>",
        "<data><DBVersion><URI x=\"1\">/a</URI><Version>1</Version></DBVersion></data>",
    };
    for (const std::string& text : texts) {
        DatabaseVersions versions;
        // A known record is loaded first, so that each failure can be shown to leave it untouched.
        ASSERT_TRUE(
            versions.Parse("<data><DBVersion><URI>/kept</URI><Version>1</Version>"
                           "<cachedURI>/k</cachedURI></DBVersion></data>"));
        const auto before = versions.Entries();
        EXPECT_FALSE(versions.Parse(text)) << text;
        EXPECT_EQ(versions.Entries(), before) << text;
        std::vector<std::size_t> everyByte;
        for (std::size_t cut = 1; cut < text.size(); ++cut) everyByte.push_back(cut);
        // The same text fed byte by byte must fail the same way and also keep the map.
        EXPECT_FALSE(ReadCut(versions, text, everyByte)) << text;
        EXPECT_EQ(versions.Entries(), before) << text;
    }
}

// A record of 1,000-odd panels is far larger than any other text file; it must load back after
// a restart, read as it streams.
TEST(DatabaseVersionsReading, ARecordLargerThanAnyTextFileLoadsBack) {
    const std::string path = FreshFolder() + "/dbversion.dat";
    std::vector<std::string> routes;
    // The escaped characters inflate each printed route, which helps push the file past the text
    // file limit.
    for (int n = 0; n < 1200; ++n)
        routes.push_back("/QMA80" + std::to_string(100000 + n) + "/&<'\"");
    DatabaseVersions versions(path, [&] { return routes; });
    // The saver does nothing, so the marks write no file; the single Save below does.
    versions.SetSaver([] {});  // saved once below
    for (int n = 0; n < 150; ++n) {
        // At n = 49, 99 and 149 a route is added, so later items hold more routes than earlier
        // ones.
        if (n % 50 == 49) routes.push_back("/late" + std::to_string(n));
        versions.MarkCurrent("/db>" + std::to_string(n), "v&" + std::to_string(n));
    }
    ASSERT_TRUE(versions.Save());
    // The file exceeds TextFile::MaxSize, so it can only load by streaming.
    ASSERT_GT(std::filesystem::file_size(path), TextFile::MaxSize);
    DatabaseVersions reloaded(path, {});
    ASSERT_TRUE(reloaded.Load());
    EXPECT_EQ(reloaded.Entries(), versions.Entries());
}

TEST(DatabaseVersionsReading, AFileDamagedAnywhereFailsTheLoadAndKeepsTheMap) {
    const std::string folder = FreshFolder();
    const std::string path = folder + "/dbversion.dat";
    std::vector<std::string> routes;
    for (int n = 0; n < 5000; ++n) routes.push_back("/QMA80" + std::to_string(1000000 + n));
    DatabaseVersions written(path, [&] { return routes; });
    written.MarkCurrent("/db", "v1");
    // No saver is set, so MarkCurrent wrote the sealed file at once.
    const std::string sealed = Telvar::Test::ReadRaw(path);
    ASSERT_GT(sealed.size(), 2u * 64 * 1024);

    const std::string keptPath = folder + "/kept.dat";
    ASSERT_TRUE(CheckedTextFile::Write(
        keptPath, "<data><DBVersion><URI>/k</URI><Version>1</Version></DBVersion></data>"));
    // The small record is loaded first; the big path is set afterwards, so every failed load must
    // leave these entries in place.
    DatabaseVersions versions(keptPath, {});
    ASSERT_TRUE(versions.Load());
    const auto before = versions.Entries();
    versions.SetPath(path);

    auto failsWith = [&](const std::string& bytes, const std::string& what) {
        Telvar::Test::WriteRaw(path, bytes);
        EXPECT_FALSE(versions.Load()) << what;
        EXPECT_EQ(versions.Entries(), before) << what;
    };
    // The low bit is flipped at the first byte, on either side of 65536, in the middle, just
    // before the last 64 bytes, and at the last byte.
    for (std::size_t at : {std::size_t{0}, std::size_t{65535}, std::size_t{65536},
                           sealed.size() / 2, sealed.size() - 65, sealed.size() - 1}) {
        std::string flipped = sealed;
        flipped[at] ^= 0x01;
        failsWith(flipped, "flipped at " + std::to_string(at));
    }
    // The cuts include an empty file, lengths around 64 and 65536, and lengths just short of the
    // whole.
    for (std::size_t length : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{65536},
                               sealed.size() - 64, sealed.size() - 1}) {
        failsWith(sealed.substr(0, length), "cut to " + std::to_string(length));
    }
    failsWith(sealed + "0", "one digit too many");
    // A body with a valid seal still fails when its XML is malformed.
    failsWith(CheckedTextFile::Seal("<data><DBVersion><URI>/a</URI></data>"), "sealed malformed");

    // Once the intact file is back, the same record loads the written entries.
    Telvar::Test::WriteRaw(path, sealed);
    ASSERT_TRUE(versions.Load());
    EXPECT_EQ(versions.Entries(), written.Entries());
}

// The server counts as holders of a version only the routes that take published configurations:
// a route that drops them (as every panel does) coming up leaves the record current, a route
// that takes them makes it stale until the version is marked again.
TEST(DatabaseVersions, TheServerCountsOnlyRoutesThatTakePublications) {
    EmbeddedServer server(ServerIn(FreshFolder()));
    Router& router = server.GetRouter();
    auto add = [&router](const std::string& path, bool takesPublications) {
        // The raw pointer goes straight into a unique_ptr that the router takes.
        auto* route = new ::Telvar::Test::RecordingRoute(router, path, Route::KindPassive, true);
        // Declining InformationType makes the route one that drops published configurations.
        if (!takesPublications) route->declined.insert(TelvarProtocol::InformationType);
        router.addRoute(std::unique_ptr<Route>(route));
    };
    add("/Peer", true);
    // Only "/Peer" takes publications here, so it alone is stored as a holder.
    server.storeCachedVersion("/P1", "v1");
    ASSERT_TRUE(server.findCachedVersion("/P1", "v1"));
    add("/P2", false);
    EXPECT_TRUE(server.findCachedVersion("/P1", "v1"));
    // "/Late" takes publications and is not in the stored set, so the version turns stale.
    add("/Late", true);
    EXPECT_FALSE(server.findCachedVersion("/P1", "v1"));
    // Marking again lists "/Late" as well, which makes the version current again.
    server.storeCachedVersion("/P1", "v1");
    EXPECT_TRUE(server.findCachedVersion("/P1", "v1"));
}

// The server's record is written by the loop's worker, never by the loop: while the worker is
// busy the loop goes on and the file is untouched; the writes are then made in order, and those
// still queued are made before the server is gone.
TEST(DatabaseVersions, TheServerWritesTheRecordOffTheLoopInOrder) {
    const std::string folder = FreshFolder();
    const std::string path = folder + "/dbversion.dat";
    {
        EmbeddedServer server(ServerIn(folder));
        // The held worker cannot run the record's writes while hold is in scope.
        Telvar::Test::HeldWorker hold(server.GetRouter().worker());
        ASSERT_TRUE(hold.Held());
        // Twenty-one marks are made while the worker is held. The lookup is answered from memory,
        // and the file stays unwritten.
        for (int i = 1; i <= 20; ++i) server.storeCachedVersion("/db", "v" + std::to_string(i));
        server.storeCachedVersion("/other", "x");
        EXPECT_TRUE(server.findCachedVersion("/db", "v20"));
        DatabaseVersions early(path, {});
        EXPECT_FALSE(early.Load());
    }
    // At the end of the block hold is destroyed before server, so the worker is free again. The
    // queued writes ran before the server was gone, and the last one holds v20.
    DatabaseVersions reloaded(path, {});
    ASSERT_TRUE(reloaded.Load());
    EXPECT_EQ(reloaded.Entries().at("/db").version, "v20");
    EXPECT_EQ(reloaded.Entries().at("/other").version, "x");
}

// The server's save waits 5 s on the loop's timer (on the test clock), taking every mark made
// meanwhile, and is then written by the worker: no file before the timer, every mark in it after.
TEST(DatabaseVersions, TheServerSavesTheRecordWhenItsTimerFires) {
    // The manual clock replaces the test clock, so only the Advance calls move the server's time.
    Telvar::Test::ManualClock clock;
    const std::string folder = FreshFolder();
    const std::string path = folder + "/dbversion.dat";
    EmbeddedServer server(ServerIn(folder));
    // True once every job handed to the worker before now has run.
    auto workerDone = [&server] {
        // The marker job is submitted and then waited on with a yield loop. The limit is 20 s of
        // the real monotonic clock, not of the manual one.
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
    // The first mark at t = 0 starts the 5 s wait.
    server.storeCachedVersion("/db", "v1");
    clock.AdvanceSeconds(3);
    server.Tick();
    server.storeCachedVersion("/other", "x");
    // The time is now 3 + 1.999 = 4.999 s. The mark at 3 s joined the pending save without
    // restarting the wait, so nothing is written yet.
    clock.AdvanceMs(1999);
    server.Tick();
    ASSERT_TRUE(workerDone());
    EXPECT_FALSE(std::filesystem::exists(path)) << "saved before the 5 s wait";

    // At exactly 5.000 s the timer fires, and the worker writes both marks.
    clock.AdvanceMs(1);
    server.Tick();
    ASSERT_TRUE(workerDone());
    DatabaseVersions saved(path, {});
    ASSERT_TRUE(saved.Load());
    EXPECT_EQ(saved.Entries().at("/db").version, "v1");
    EXPECT_EQ(saved.Entries().at("/other").version, "x");

    // The next mark waits its own 5 s.
    server.storeCachedVersion("/db", "v2");
    // v2 was marked at t = 5 s, so at t = 9 s the file still holds v1. At t = 10 s it holds v2.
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
