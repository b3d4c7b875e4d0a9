// The node of the product family's server network inside this service. It owns the message
// router, the router's own endpoint (the local server route), the persisted settings and routing
// entries, the TLS identity and peer keys used on server links, the route types of known routes,
// the database-version record, and the supervision of the shared link password.
//
// Everything runs on the thread of the router's event loop. The service gives that loop a thread
// of its own (Run, ended by Stop from any thread) and reaches the server only by posting to
// Loop(); tests and tools drive it from their own thread instead, one pass per Tick. Start and
// the constructor run before the loop has a thread.
//
// Destruction order: the router (declared last) goes first, deleting every route including the
// local route and then its loop; then the stores and the settings.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/TelemetrySettings.h"
#include "net/CertificateStore.h"
#include "net/PeerKeyStore.h"
#include "routing/Router.h"
#include "routing/RouterServer.h"
#include "server/DatabaseVersions.h"
#include "server/RoutingConfiguration.h"
#include "server/ServerSettings.h"
#include "util/Delegate.h"
#include "util/Stopwatch.h"

namespace TelvarProtocol {
struct ServerConfigurationStruct;
}

class LocalServerRoute;

namespace Telvar::Network {

class EmbeddedServer : public RouterServer, public VersionCache {
public:
    using RoutingChangedEvent =
        Util::Delegate<void, Router::RouteMap&, std::deque<RoutingConfiguration>&>;
    static constexpr std::int64_t PasswordCheckPeriod = Util::Seconds(5);

    struct Setup {
        // Application kind: selects the data folder and the local route type.
        int kind = 0;
        // Whether inbound server links are accepted.
        bool acceptConnections = false;
        // The text shared with the client application for client.dat.
        std::string clientFileEntropy;
        // Folder of settings.dat and its companions; empty: the kind's data folder.
        std::string dataFolder;
        // Port listened on from construction until the settings name one (0: any free port).
        std::uint16_t listenPort = ServerSettings::DefaultPort;
        // Reads the shared link password; empty: from client.dat in the client folder.
        std::function<std::string()> readPassword;
        // The cloud link's broker and its account; unset: those of config.xml in the program
        // folder, read once per process.
        std::optional<Cloud::TelemetrySettings> telemetry;
    };

    // Throws std::filesystem::filesystem_error when the data folder cannot be created.
    explicit EmbeddedServer(Setup setup);
    EmbeddedServer(int kind, bool acceptConnections, std::string clientFileEntropy);
    ~EmbeddedServer() override;
    EmbeddedServer(const EmbeddedServer&) = delete;
    EmbeddedServer& operator=(const EmbeddedServer&) = delete;

    void Start();
    // One pass for an owner that drives the loop itself (tests, tools): what the loop has ready,
    // then the periodic work.
    void Tick();
    // The periodic work: the link password check, pending settings, every route's tick.
    void Periodic();
    // Runs the loop on the calling thread until Stop; the periodic work runs on a timer.
    void Run();
    // After work posted to the loop from outside: runs the periodic work on the next pass.
    void Poke();
    // Any thread: ends Run. Work posted from then on is dropped.
    void Stop();
    Platform::EventLoop& Loop() { return router->loop(); }
    void ApplyConfiguration(TelvarProtocol::ServerConfigurationStruct& msg);
    void ExportConfiguration(TelvarProtocol::ServerConfigurationStruct& msg);
    // Route path -> able to communicate, for every panel route.
    void PanelStates(std::map<std::string, bool>& states);
    void ForgetRoute(const std::string& path);
    std::string CloudAddressText();
    std::string CloudAlternateHostText();
    std::string CloudBrokerHostText();
    std::uint64_t CloudRefusedMessages();

    // Reads the link password; a changed digest (after the first read) drops every server link
    // so it handshakes again. An empty or unreadable password keeps the digest.
    void CheckAccessDigest(bool initial);
    void ApplyPendingSettings(bool force);

    // The settings part of ApplyConfiguration; false when the message was not applied.
    bool ApplyServerConfiguration(const TelvarProtocol::ServerConfigurationStruct& msg);
    bool SaveSettings();
    std::string DatabaseVersion();

    // RouterServer
    void CopyAccessDigest(std::uint8_t* out) override;
    bool AccessDigestEquals(const std::uint8_t* digest) override;
    Util::CertificateStore* Certificates() override { return &identity; }
    Util::PeerKeyStore* PeerKeys() override { return &peerKeys; }
    bool RegisterRoute(Route* route, bool isNew) override;
    void NameRoutingEntry(const Util::SocketAddress& address, const std::string& path) override;
    bool FirstUnnamedRoutingAddress(Util::SocketAddress& address) override;

    // VersionCache (the database-version record)
    bool findCachedVersion(const std::string& key, const std::string& value) override;
    void storeCachedVersion(const std::string& key, const std::string& value) override;

    Router& GetRouter() { return *router; }
    LocalServerRoute* LocalRoute() { return localRoute; }
    // The settings; loop thread only.
    ServerSettings& Settings() { return settings; }
    // The application kind whose data folder holds the settings.
    int Kind() const { return kind; }
    std::map<std::string, std::int32_t> RouteTypes();

    RoutingChangedEvent routingChangedEvent;

private:
    std::vector<std::string> CommunicatingRoutes();
    // Takes the save of the database version record asked for and hands it to the worker.
    void SaveRecord();
    void DropServerLinks(const std::vector<Route*>& routes);
    // Every server link, the unnamed outbound ones included; activeOnly leaves out inbound ones.
    std::vector<Route*> ServerLinks(bool activeOnly);

    const int kind;
    const std::string dataFolder;
    ServerSettings settings;  // loop thread only (checked by the router's dispatchLock)
    Util::CertificateStore identity;
    Util::PeerKeyStore peerKeys;
    Util::Stopwatch passwordWatch{PasswordCheckPeriod};
    // Set by the constructor and then by the periodic password check on the loop thread;
    // read by the handshakes of server links, which run there too.
    std::array<std::uint8_t, 32> accessDigest{};
    const std::string clientFolder;
    const std::string clientFileEntropy;
    const std::function<std::string()> readPassword;
    std::string previousRouterPath;
    DatabaseVersions dbVersions;
    // The owner of the record's writes on the worker.
    std::shared_ptr<const int> writerToken = std::make_shared<const int>(0);
    static constexpr std::int64_t RecordSaveDelay = Util::Seconds(5);
    std::unique_ptr<Platform::Timer> recordSaveTimer;
    LocalServerRoute* localRoute = nullptr;  // owned by the router
    // Set once at construction and never changed, so other threads may read it while the
    // owner below is being destroyed (which stops those threads).
    Router* router = nullptr;
    std::unique_ptr<Router> ownedRouter;
};

}  // namespace Telvar::Network
