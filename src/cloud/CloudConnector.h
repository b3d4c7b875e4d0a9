// Keeps the gateway registered and online at the cloud service: the MQTT client and the message
// transport, a seven-state connection machine (connect, announce or register, go online,
// heartbeat, fall back, wait, reconnect) and the gateway's cloud identity in cloudConnector.dat.
// Only the cloud service is listened to: envelopes whose sender is not the cloud's queue, requests
// naming another client id and registration replies nobody waits for are refused (counted, and
// reported in the event log at most once a minute); a request seen again is not passed on twice.
//
// Threads. The connector owns an event loop and the thread that runs it (started by Start,
// stopped and joined by the destructor): the state machine, the transport and the MQTT client
// live on that thread alone, driven by readiness, posted tasks and timers on the replaceable
// clock. The owner's thread constructs, calls Tick, send, the accessors and destroys. The two
// meet through the work queue (tasks posted to the loop), the application queue (a small
// mutex-guarded queue that Tick drains, calling onMessage and onOnlineChange on the owner's
// thread) and the identity fields under `identityLock`. Set the callables and `wakeOwner` before
// Start.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/CloudTransport.h"
#include "cloud/SeenRequests.h"
#include "cloud/TelemetrySettings.h"
#include "platform/EventLoop.h"
#include "util/Stopwatch.h"

namespace CloudProtocol {
struct RegistrationResponseStruct;
}

namespace Telvar::Util {
class TrustAnchors;
}

namespace Telvar::Cloud {

class MqttClient;

class CloudConnector {
public:
    enum State : int {
        Connect = 0,
        Announced = 1,
        Registering = 2,
        GoingOnline = 3,
        Online = 4,
        GoingOffline = 5,
        Waiting = 6,
    };
    static constexpr std::int64_t PhasePeriod = Util::Seconds(10);
    static constexpr std::int64_t HeartbeatPeriod = Util::Seconds(30);
    static constexpr std::int64_t SaveDelay = Util::Seconds(1);
    static constexpr const char* StoreName = "cloudConnector.dat";
    static constexpr const char* LocalClientId = "local";
    static constexpr const char* RefusedText = "Check Email and Password";
    static constexpr const char* RegistrationTimeoutText = "Timeout. Server may be unavailable.";
    // Refusals are reported in the event log at most this often.
    static constexpr std::int64_t RefusalReportPeriod = Util::Seconds(60);

    // The account in protected form (empty extra entropy), as the server settings keep it;
    // `settings` name the broker and its account (the service reads them from config.xml).
    CloudConnector(std::string protectedUser, std::string protectedPassword, int kind,
                   std::string displayName, TelemetrySettings settings);
    ~CloudConnector();
    CloudConnector(const CloudConnector&) = delete;
    CloudConnector& operator=(const CloudConnector&) = delete;

    // Owner's thread, inside Tick.
    std::function<void(const std::string& sender, std::vector<std::uint8_t> frame)> onMessage;
    std::function<void(bool online)> onOnlineChange;
    // Loop thread: something waits in the application queue. An owner on an event loop posts its
    // Tick from here instead of polling. Must not call back into the connector.
    std::function<void()> wakeOwner;

    void Start();
    // Delivers queued frames and online changes, then writes the store when its save is due.
    void Tick();
    // Queues a frame for `topic` while online; dropped otherwise. Any thread.
    void send(const std::string& topic, std::vector<std::uint8_t> frame, std::uint32_t id,
              int flags);
    // Frame ids never repeat 0: after the largest value comes 1.
    std::uint32_t nextId();
    // Where the sequence goes on (tests of the wrap); 0 becomes 1.
    void SetNextId(std::uint32_t next) { nextFrameId = next == 0 ? 1 : next; }

    const std::string& queueName() const { return queue; }
    const std::string& name() const { return displayName; }
    std::string statusText() const;
    bool online() const { return onlineReported; }  // as last delivered by Tick
    std::string clientId() const;
    std::string brokerHost() const;
    // The broker host of the current (or, before the first, the next) connection.
    std::string brokerInUse() const;
    // Any thread: messages refused since construction (see above), and requests seen again and
    // not passed on.
    std::uint64_t refusedMessages() const { return refused.load(std::memory_order_acquire); }
    std::uint64_t repeatedRequests() const { return repeated.load(std::memory_order_acquire); }
    const TelemetrySettings& settings() const { return telemetry; }
    int state() const { return currentState.load(std::memory_order_acquire); }

    // The stored published versions of the owner, by route path.
    std::string property(const std::string& key) const;
    void setProperty(const std::string& key, const std::string& value);
    std::vector<std::string> propertyKeys() const;
    // Starts the save timer: the store is written on a Tick about 1 s later.
    void markDirty();

    // 0 when both accounts unprotect and are equal, non-zero otherwise. No plaintext survives.
    int credentialsDiffer(const std::string& otherUser, const std::string& otherPassword) const;
    // Deletes the store of an application kind; a missing file is no failure. Throws
    // std::filesystem::filesystem_error ("remove") on any other failure.
    static void deleteStore(int kind);
    static std::string StorePath(int kind);

    // Any thread: nothing is in flight on the transport (every frame sent is acknowledged and
    // confirmed, nothing waits in the backlog or in a reassembly).
    bool TransportIdle() const { return transportIdle.load(std::memory_order_acquire); }
    // Any thread: the loop reads the clock again (tests that move a manual clock).
    void Wake() { loop.Wake(); }
    // The loop thread's own count of wake-ups (idle checks).
    std::uint64_t LoopWakeups() const { return loop.Wakeups(); }

private:
    struct AppEvent {
        bool isOnlineChange = false;
        bool online = false;
        std::string sender;
        std::vector<std::uint8_t> frame;
    };

    // Loop thread.
    void Step();
    void RunState();
    void EnterState(State next);
    void ConnectState();
    bool PostIntro();
    void OnlineState();
    void GoOffline();
    void HandleFrame(const std::string& sender, std::vector<std::uint8_t> bytes);
    bool TakeRegistration(const std::string& sender, std::uint32_t frameId,
                          const CloudProtocol::RegistrationResponseStruct& response);
    void Refuse(std::string_view what, std::string_view sender);
    void SendHeartbeat();
    void StartPhase();
    void PumpTransport();
    bool TransportBusy() const;
    void PostApp(AppEvent event);
    void SetIdentity(const std::string& id, const std::string& host);
    void NoteTrouble(const std::string& text);

    // Owner's thread.
    void ReadStore();
    std::string StoreText() const;
    void SaveStore();

    // The loop goes first, so that it outlives everything registered with it.
    Platform::EventLoop loop;
    std::thread worker;

    const int kind;
    const std::string protectedUser;
    const std::string protectedPassword;
    const std::string displayName;
    TelemetrySettings telemetry;  // own copy: "local" stores move the host
    std::string dataFolder;
    std::string storePath;
    std::uint32_t routeType = 0;
    std::string queue;  // settled at construction, then read-only
    bool queueStored = false;

    mutable std::mutex identityLock;  // guards the fields down to saveTimer
    std::string id;
    std::string host;
    std::string status;
    std::string loggedTrouble;  // the last trouble written to the event log
    std::string hostInUse;
    std::map<std::string, std::string> properties;
    Util::Stopwatch saveTimer{SaveDelay};

    std::atomic<std::uint32_t> nextFrameId{1};
    std::atomic<int> currentState{Connect};
    std::atomic<bool> transportIdle{true};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> repeated{0};
    bool onlineReported = false;  // owner's thread

    std::mutex appLock;  // guards appQueue only
    std::deque<AppEvent> appQueue;

    // Loop thread only.
    std::unique_ptr<Util::TrustAnchors> anchors;
    std::unique_ptr<MqttClient> mqtt;
    CloudTransport transport;
    Util::Stopwatch phaseTimer{PhasePeriod};
    Util::Stopwatch heartbeatTimer{HeartbeatPeriod};
    Platform::Timer stateTimer;
    Platform::Timer pumpTimer;
    std::optional<std::uint32_t> pendingRegistration;  // frame id of the registration sent
    SeenRequests seen;
    std::uint64_t unreportedRefusals = 0;
    std::optional<std::int64_t> lastRefusalReport;
    bool stepping = false;
    bool stepAgain = false;
};

}  // namespace Telvar::Cloud
