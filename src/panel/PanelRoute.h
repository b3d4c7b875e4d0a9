// The route through which one fire-alarm panel takes part in the router's message network. It
// owns the panel's connection, turns what the panel reports (login, heartbeat serial, version,
// events, silence) into signal and information frames, executes server-protocol commands on the
// panel with transaction numbers it tracks, answers version, maintenance, object-list and
// information requests, and keeps the panel's configuration files current by TFTP downloads that
// the host admits.
//
// Owned by the router, created and updated by the route reconciliation. Everything runs on the
// router's loop thread: `send`, `tick`, the connection's notifications and the downloads' ends.
// The route's `lock` (the base's) is a thread check, not a mutex; the sections it marks are kept
// so that frames are still handed to the router outside them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/SocketAddress.h"
#include "panel/PanelConnection.h"
#include "panel/PanelDataFormatter.h"
#include "panel/PanelLink.h"
#include "panel/PanelRouteHost.h"
#include "panel/PanelRouteTasks.h"
#include "panel/db/ConfigDB.h"
#include "panel/db/DSDB.h"
#include "panel/tftp/TftpRequest.h"
#include "protocol/server/TelvarProtocol.h"
#include "routing/Route.h"
#include "util/Stopwatch.h"

class PanelRoute : public Telvar::Network::Route, public PanelDownloadCandidate {
public:
    using PanelConnection = Telvar::Panel::Network::PanelConnection;
    using PanelLink = Telvar::Panel::Network::PanelLink;
    // Makes the route's session with its panel (endpoint and user code as configured). The
    // default binds the session to a TCP socket on the router's loop.
    using LinkFactory = std::function<std::unique_ptr<PanelLink>(
        const Telvar::Util::SocketAddress& endpoint, const std::string& userCode)>;

    static constexpr std::uint32_t LoginFailedCode = 0x100000a;
    static constexpr std::uint32_t UnsupportedCode = 0x100000b;
    static constexpr std::uint32_t SerialMismatchCode = 0x100000c;
    static constexpr std::uint32_t Resound24HourCode = 0x100000d;
    static constexpr std::uint32_t SilenceCode = 0x1010001;
    static constexpr std::uint32_t TftpTroubleCode = 0x1010002;
    static constexpr std::int64_t PollPeriodSeconds = 900;

    // typeCode: the configured panel type, the route number until the panel's own serial
    // replaces it at login. path: "/" + the panel's expected serial text (the route name below
    // the server). endpoint: the panel's host (dotted IPv4 or name) and TCP port. name: the
    // configured display name (may be empty; the panel's own name replaces it at login).
    // makeLink: the session's maker (empty: the real one). Opens the connection.
    PanelRoute(Telvar::Network::Router& router, std::uint32_t typeCode, const std::string& path,
               const Telvar::Util::SocketAddress& endpoint, const std::string& userCode,
               const std::string& name, const LinkFactory& makeLink = {});
    PanelRoute(Telvar::Network::Router& router, std::uint32_t typeCode, const std::string& path,
               const std::string& host, std::uint16_t port, const std::string& userCode,
               const std::string& name);
    ~PanelRoute() override;

    // Route slots.
    int kind() const override { return KindPanel; }
    void send(pcg::Buffer& frame) override;
    bool takesBroadcast(int type) override;
    bool open() override;
    bool close() override;
    void tick() override;
    bool needsPolling() override;
    void sendFinal() override {}
    bool isConnected() override { return true; }
    bool requestRefresh(const Telvar::Network::RoutingAddress* requester) override;
    bool republishState(int ignored, const Telvar::Network::RoutingAddress* requester) override;
    void reportCommunicationState(bool able, int ignored,
                                  const Telvar::Network::RoutingAddress* requester) override;
    std::string displayName(bool full) override;
    virtual void reportTftp(bool restored);

    // Used by the host's download admission.
    std::string getPath() override { return Route::getPath(); }
    void queueDownload(bool full) override;
    bool downloadBusy() override;
    void publishConfiguration();

    // Updates from the route reconciliation; each takes effect at the next connection attempt
    // (a new endpoint drops the current session and reconnects at once).
    void setUserCode(const std::string& userCode);
    void setEndpoint(const Telvar::Util::SocketAddress& endpoint);
    void setEndpoint(const std::string& host, std::uint16_t port);
    void setConfiguredName(const std::string& name);
    // Where downloads are admitted and cloud versions checked. Without one, the router's local
    // route is used when it implements PanelRouteHost; with neither, downloads start at once.
    void setHost(PanelRouteHost* host);

    // Read-only views for the status answer and tests.
    PanelLink& getConnection() { return *connection; }
    PanelLink::ConnectionState connectionState() const { return connection->state(); }
    std::string panelName() const { return connection->panelName(); }
    bool isLoginFailed();
    bool isUnsupported();
    bool isSerialMismatch();
    bool hasConfiguration();
    std::string databaseVersion();
    // True once the panel has answered a version request.
    bool versionKnown();
    std::size_t pendingCommandCount();

    // Device-type code of a panel model, from its serial text (0 for unknown models).
    static std::uint32_t panelTypeCode(const std::string& serial);

private:
    struct PendingCommand {
        pcg::Buffer frame;
        Telvar::Util::Stopwatch age;
    };
    // A download that ended on the loop, taken in by the route's next periodic work.
    struct Download {
        std::string file;
        bool started = false;  // false: the transfer could not begin (no local port)
        bool ok = false;
        std::string refused;  // the file passed a size limit: why
        std::vector<std::uint8_t> bytes;
    };

    void construct();
    PanelRouteHost* host();
    std::uint16_t nextTid();
    void raisePanelSignal(std::uint32_t code, const std::string& text, bool active);
    void setCondition(bool PanelRoute::*flag, std::uint32_t code, const char* activeText,
                      const char* inactiveText, bool active);
    void setUnsupported(bool active);
    void setSerialMismatch(bool active);
    void sendPanelSignal(std::uint32_t code, const std::string& text, bool active, bool flag);

    // Connection notifications.
    void onLoginResult(PanelLink& c, bool ok);
    void onStateChanged(PanelLink& c, PanelLink::ConnectionState state);
    void onEvent(PanelLink& c, Telvar::Panel::Network::PanelEvent& event);
    void onSilenced(PanelLink& c, PanelLink::SilenceState state);
    void onResound24Hour(PanelLink& c);
    void onRefreshEnd();
    void onHeartbeat(PanelLink& c, std::string& serial);
    void onVersion(PanelLink& c, std::string& id);
    void onDbVersion(PanelLink& c, std::string& value);
    void onCommandResponse(PanelLink& c, unsigned tid, unsigned error, std::string& name);

    // Requests from the router.
    void handleCommand(pcg::Buffer& frame, TelvarProtocol::ReceiveBuffer& received);
    void answerCommand(const pcg::Buffer& request, std::uint16_t result);
    void fillVersion(TelvarProtocol::VersionResponseStruct& body);
    PanelRouteInfo routeInfoLocked();

    // Downloads and publication.
    void requestDownload(PanelRouteHost* admission, bool full);
    void queueFileLocked(const char* file);
    void driveDownloads();
    void onDownloadComplete(Telvar::Util::TFTPRequest* request, const std::uint8_t* data,
                            std::size_t size);
    // A downloaded file on its way through the parser (on the router's worker).
    struct ParsedFile {
        std::string file;
        bool ok = false;
        std::string refused;  // why a file over a limit was turned away
        std::unique_ptr<Telvar::PanelDB::ConfigDB> configuration;
        std::unique_ptr<Telvar::PanelDB::DSDB> details;
    };
    void downloadEnded(Download& d);
    void parseOffLoop(const std::string& file, std::vector<std::uint8_t> bytes);
    static void ParseFile(ParsedFile& parsed, std::vector<std::uint8_t> bytes);
    void parseEnded(ParsedFile& parsed, std::uint64_t generation);
    void downloadFailed(const std::string& file, const std::string& refused);
    void configurationArrived();
    void publishNodeLocked(const Telvar::PanelDB::ConfigTreeElem& node,
                           std::vector<pcg::Buffer>& frames);
    void publishPointLocked(const Telvar::PanelDB::ConfigTreeElem& device,
                            const Telvar::PanelDB::ConfigPoint& point,
                            std::vector<pcg::Buffer>& frames);
    void sendPublishedLocked(TelvarProtocol::TransmitBuffer& tb, const std::string& sub,
                             std::vector<pcg::Buffer>& frames);
    void rearmPollRandom();
    void pollDbVersion();
    Telvar::Util::SocketAddress tftpServerLocked();
    // The TFTP trouble for one requester (none: every route).
    void reportTftpTo(bool restored, const Telvar::Network::RoutingAddress* requester);

    bool loginFailed = false;
    bool unsupported = false;
    bool serialMismatch = false;
    std::unique_ptr<PanelLink> connection;
    Telvar::Util::TftpDownloadQueue downloads;
    Telvar::Util::Stopwatch refreshTimer{Telvar::Util::Seconds(20)};
    bool refreshRunning = false;
    Telvar::Util::Stopwatch dbVersionTimer{Telvar::Util::Seconds(10)};
    Telvar::Util::Stopwatch versionTimer{Telvar::Util::Seconds(10)};
    std::unique_ptr<Telvar::Network::RoutingAddress> refreshRequester;
    PanelRouteTasks tasks;
    PanelRouteTasks::Task* pollTask = nullptr;
    std::unique_ptr<Telvar::PanelDB::ConfigDB> configDb;
    std::unique_ptr<Telvar::PanelDB::DSDB> dsDb;
    std::string dbVersion;
    std::uint16_t commandCounter = 0;
    std::map<std::uint16_t, PendingCommand> pendingCommands;
    std::string versionId;
    std::map<std::string, Telvar::Util::Stopwatch> suppression;
    int tftpRetriesLeft = 3;
    bool tftpReportPending = false;
    bool publishPending = false;
    std::string configuredName;
    std::string currentUserCode;  // mirrors the connection's, for the remote file names
    PanelRouteHost* explicitHost = nullptr;
    bool inPool = false;  // the transport is registered with the router's socket groups
    PanelLink::ConnectionState lastState = PanelLink::Initial;
    // Database versions the panel sent while none was asked for; reported at most once a minute.
    std::uint64_t unaskedDbVersions = 0;
    std::uint64_t unaskedReported = 0;
    Telvar::Util::Stopwatch unaskedReport{Telvar::Util::Seconds(60)};
    std::vector<Download> finished;
    // Files with the worker; their results count only for the session they were fetched in
    // (closing, a lost link or a new user code starts another).
    int parsing = 0;
    std::uint64_t sessionGeneration = 0;
    // Watched by the worker: a result whose route is gone is dropped.
    std::shared_ptr<const int> alive = std::make_shared<const int>(0);
};
