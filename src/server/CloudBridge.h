// The bridge between the server network and the cloud service: it owns the cloud client, turns
// cloud requests and commands into server-protocol frames (matching each answer on its id and on
// the route it came from), passes signals, command results and information from the server
// network up to the cloud, and collects a panel's published objects into definitions messages
// 5 s after the last of them. A command for every route ("/*") is answered once, for all panels.
// Owned by the local server route, which calls every operation on its own thread (the core's
// loop); the cloud client's handlers run inside Tick on that thread too. No locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/CloudClient.h"
#include "cloud/TelemetrySettings.h"
#include "codec/Buffer.h"
#include "util/Stopwatch.h"

namespace TelvarProtocol {
class InformationStruct;
}

namespace Telvar::Network {

// What the bridge asks of the local server route and its router.
class CloudBridgeHost {
public:
    virtual ~CloudBridgeHost() = default;
    // The local route's next message id (each frame sent on the cloud's behalf takes one).
    virtual std::uint32_t NextMessageId() = 0;
    // The local route's path: it prefixes destinations and is taken off sources.
    virtual std::string OwnPath() = 0;
    // Hands a frame built on the cloud's behalf to the router.
    virtual void Forward(pcg::Buffer& frame) = 0;
    // Asks every route for its current signals again; returns the paths of every route but the
    // local one, in table order.
    virtual std::vector<std::string> ResynchroniseAllRoutes() = 0;
    // The database version of the panel route at `path`; false when `path` is not a panel route.
    virtual bool PanelVersion(const std::string& path, std::string& version) = 0;
    // Asks the panel route at `path` to publish its configuration again.
    virtual void RepublishPanel(const std::string& path) = 0;
    // The paths of the panel routes in the table: the routes a command for every route waits for.
    virtual std::vector<std::string> PanelPaths() = 0;
    virtual void RaiseTrouble(std::uint32_t code, const std::string& text, bool active) = 0;
};

class CloudBridge {
public:
    static constexpr std::uint32_t ConnectionTroubleCode = 0x100001c;
    static constexpr std::uint32_t ConfigurationTroubleCode = 0x100001d;
    // Signals and information about the maker's own client application stay local.
    static constexpr std::uint32_t ClientApplicationType = 0x1000001;
    // An information request waits this long for its answer.
    static constexpr std::int64_t PendingPeriod = Util::Seconds(10);
    // A command waits longer: a panel route answers a command its panel left unanswered with its
    // own "not answered" result 10 s after it sent it, on its next pass, and that result still
    // has to cross the router. Two seconds more lets it arrive while the cloud still hears
    // within seconds of the panel's own time-out.
    static constexpr std::int64_t CommandPeriod = Util::Seconds(12);
    static constexpr std::int64_t BatchPeriod = Util::Seconds(5);
    // Requests from the cloud waiting for their answer. Past this, a new request is answered as
    // failed at once, so a flood from the cloud cannot grow the table.
    static constexpr std::size_t MaxPending = 512;
    // Objects one panel can publish (its points, devices and zones are bounded by the file
    // limits); a batch past it is cut there.
    static constexpr std::size_t MaxBatchItems = 140000;

    using ClientFactory = std::function<std::unique_ptr<Cloud::CloudClient>(
        const std::string& protectedUser, const std::string& protectedPassword, int kind,
        const std::string& displayName, const Cloud::TelemetrySettings& telemetry)>;

    // `telemetry` names the broker every client of this bridge uses; unset, the program's
    // config.xml does (read once per process, when the first client is made).
    CloudBridge(CloudBridgeHost& host, int kind, std::optional<Cloud::TelemetrySettings> telemetry);
    ~CloudBridge();
    CloudBridge(const CloudBridge&) = delete;
    CloudBridge& operator=(const CloudBridge&) = delete;

    // Makes a cloud client for the given broker; the owner replaces it to hook the client's
    // wake-ups to its loop.
    ClientFactory makeClient;

    // After a routing change: drops a client whose account changed (and its saved registration),
    // then starts a fresh client while an account is configured.
    void Refresh(const std::string& protectedUser, const std::string& protectedPassword,
                 const std::string& displayName);
    // The cloud part of the route's tick: incoming cloud frames, the two troubles, expired
    // requests and due definition batches.
    void Tick();
    // A frame from the server network addressed to the server; only the cloud's kinds are used.
    void OnServerFrame(pcg::Buffer& frame);

    // The cloud holds other definitions for `path` than those of `version` (false offline).
    bool CloudVersionDiffers(const std::string& path, const std::string& version);
    // The panel at `path` is about to publish its configuration of `version`.
    void BeginDefinitionBatch(const std::string& path, const std::string& version);

    std::string AddressText() const;
    std::string AlternateHostText() const;
    Cloud::CloudClient* Client() { return cloud.get(); }
    std::size_t PendingCount() const { return pending.size(); }
    std::size_t BatchCount() const { return batches.size(); }

private:
    enum class Request { Information, Command };
    struct Pending {
        Request kind = Request::Command;
        std::string cloudSource;
        std::uint32_t cloudId = 0;
        std::string target;  // where the request went
        // The route that answers: the first component of the target below this server ("" for
        // the server itself). Every route numbers its frames on its own, so an id alone does not
        // tell whose answer a frame is.
        std::string route;
        // A command for every route: how many panel routes it reached, how many answered (from
        // this server's own routes, and in all), how many turned it away, and whether one of
        // them failed. Answered once, when every panel route has answered or the command's time
        // is up.
        bool broadcast = false;
        std::size_t expected = 0;
        std::size_t ownAnswers = 0;
        std::size_t answers = 0;
        std::size_t turnedAway = 0;
        bool failed = false;
        Util::Stopwatch watch{PendingPeriod};
    };
    struct Batch {
        std::string version;
        std::vector<Cloud::CloudClient::InformationItem> items;
        Util::Stopwatch watch{BatchPeriod};
    };

    void Bind(Cloud::CloudClient& client);
    // Forwards a request built by `fill` to the cloud message's target; false when it cannot.
    template <typename Fill>
    void ForwardRequest(Request kind, const std::string& source,
                        CloudProtocol::ReceiveBuffer& frame, std::uint16_t type, Fill fill);
    void RefuseRequest(Request kind, const std::string& source, std::uint32_t cloudId,
                       const std::string& target);
    void OnCurrentStatusRequest();
    void OnBroadcastInformation(const std::string& source, CloudProtocol::ReceiveBuffer& frame);
    void OnCloudOnline(bool online);
    void OnInformation(std::uint32_t messageId, const std::string& sender,
                       const TelvarProtocol::InformationStruct& info);
    void OnCommandResponse(std::uint32_t messageId, const std::string& sender,
                           std::uint16_t result);
    void OnRejection(std::uint32_t messageId, const std::string& sender, std::uint16_t state);
    // The pending request `messageId` when `sender` is the route it went to; end() otherwise.
    std::map<std::uint32_t, Pending>::iterator Match(std::uint32_t messageId,
                                                     const std::string& sender);
    // Sends the one answer of a command for every route once nothing more is awaited.
    bool FinishBroadcast(const Pending& entry, bool timeUp);
    void SetTroubleTexts(const std::string& connection, const std::string& configuration);
    void ExpirePending();
    void SendDueBatches();
    std::string SenderOf(const std::string& source);

    CloudBridgeHost& host;
    int kind;
    std::optional<Cloud::TelemetrySettings> telemetry;
    std::unique_ptr<Cloud::CloudClient> cloud;
    std::map<std::uint32_t, Pending> pending;
    std::map<std::string, Batch> batches;
    std::string connectionTroubleText;
    std::string configurationTroubleText;
};

}  // namespace Telvar::Network
