/*
 * Keeps the gateway's link to the cloud over an MQTT broker. A state machine runs on its own
 * event-loop thread: connect, then announce or register, then wait for delivery or a registration
 * reply, then stay online with heartbeats, then go offline and wait one phase before connecting
 * again. The transport carries frames both ways, and its callbacks feed HandleFrame and move the
 * state on delivery, failure or confirmation timeout. The owner's thread calls Tick to drain
 * queued frames and online changes and to save the XML store when saveTimer expires. Identity,
 * host, queue, properties and status are shared under identityLock, and app events under appLock;
 * Start must run before any state moves.
 */
#include "cloud/CloudConnector.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "cloud/CloudFrames.h"
#include "cloud/MqttClient.h"
#include "net/CheckedTextFile.h"
#include "net/SecretText.h"
#include "net/TrustAnchors.h"
#include "platform/Clock.h"
#include "platform/DataFolders.h"
#include "platform/MacAddress.h"
#include "platform/Random.h"
#include "routing/LocalIdentity.h"
#include "util/Base64.h"
#include "util/EventLog.h"
#include "util/FormatText.h"
#include "util/Sha256.h"
#include "util/Text.h"
#include "util/XmlDocument.h"

namespace Telvar::Cloud {

namespace CP = CloudProtocol;

namespace {

// While frames are in flight the transport's resend, reassembly and confirmation clocks are
// looked at this often; an idle transport arms nothing.
constexpr std::int64_t PumpPeriod = Util::Milliseconds(100);
// The broker's password is derived from the setting, never the setting itself.
constexpr std::size_t MqttPasswordLength = 12;

void DebugOutput(const char* text) {
    Util::EventLog(std::string("Cloud: ") + text);
}

// Names and hosts from the network or the store, fit for one event-log line.
std::string Loggable(std::string_view text) {
    // Cuts the text to 80 characters and passes "?" as the replacement for control characters, so
    // a network-supplied name cannot split or stretch one log line.
    constexpr std::size_t Shown = 80;
    return Util::WithoutControls(text.substr(0, Shown), "?");
}

// With a period of 100 ms and exactly 100 ms elapsed, this gives 1 ns, so the timer fires when
// Expired() is already true. Once past the period it gives 0.
std::int64_t Remaining(const Util::Stopwatch& watch) {
    // Expired() is true only past the period: one nanosecond more.
    return std::max<std::int64_t>(0, watch.Period() - watch.ElapsedNanoseconds() + 1);
}

}  // namespace

CloudConnector::CloudConnector(std::string protectedUser, std::string protectedPassword, int kind,
                               std::string displayName, TelemetrySettings settings)
    : kind(kind),
      protectedUser(std::move(protectedUser)),
      protectedPassword(std::move(protectedPassword)),
      displayName(std::move(displayName)),
      telemetry(std::move(settings)),
      dataFolder(Platform::DataFolder(kind)),
      storePath(StorePath(kind)),
      routeType(Network::LocalRouteType(kind)),
      stateTimer(loop, [this] { Step(); }),
      pumpTimer(loop, [this] { PumpTransport(); }) {
    // Frame ids start at a random value and are never zero, the same rule nextId keeps when it
    // wraps.
    std::uint32_t first = 0;
    Platform::RandomBytes(&first, sizeof first);
    nextFrameId = first == 0 ? 1 : first;
    // Started here so that the first Expired() check in OnlineState counts from construction.
    heartbeatTimer.Start();

    transport.ownQueueName = [this] { return queue; };
    transport.mqttPublish = [this](const std::string& topic, std::span<const std::uint8_t> bytes) {
        // While no client exists, for example between GoOffline and the next Connect, a publish
        // reports NotSent instead of touching a null pointer.
        return mqtt ? mqtt->publish(topic, bytes) : int(MqttClient::NotSent);
    };
    transport.onFrame = [this](const std::string& sender, std::vector<std::uint8_t> frame) {
        HandleFrame(sender, std::move(frame));
    };
    transport.onDelivered = [this](const std::string& topic) {
        // A delivered announcement is what takes the link online. In every other state a delivery
        // to the cloud's queue changes nothing.
        if (topic == telemetry.telemetryQueue && state() == Announced) EnterState(GoingOnline);
    };
    transport.onFailed = [this](const std::string& topic) {
        // A failed frame takes the link down only while Online, whereas a confirmation timeout
        // below does so in any state.
        if (topic == telemetry.telemetryQueue && state() == Online) EnterState(GoingOffline);
    };
    transport.onConfirmTimeout = [this](const std::string& topic) {
        if (topic == telemetry.telemetryQueue) EnterState(GoingOffline);
    };
    // The gateway sends only to the cloud's queue, so nothing but the cloud has cause to write
    // to the gateway's: anything else is refused before it is stored or acknowledged.
    transport.acceptsSender = [this](std::string_view sender) {
        return sender == telemetry.telemetryQueue;
    };
    transport.onRefused = [this](std::string_view sender) {
        Refuse("an envelope from another sender", sender);
    };

    // Logged once here; statusText also keeps appending the warning to every status.
    if (!telemetry.passwordWarning.empty()) DebugOutput(telemetry.passwordWarning.c_str());
    // Must come before the lines below: the local identity, the registered host and a stored queue
    // name all come from the store.
    ReadStore();
    if (id == LocalClientId) telemetry.host = "localhost";
    hostInUse = host.empty() ? telemetry.host : host;
    if (queue.empty()) {
        // With kind 3, for example, the queue name is the MAC text followed by ":03". It is marked
        // stored and saved, so a later start reuses it from the store instead of building it
        // again.
        queue = Util::FormatText("{0}:{1:02X}", {Platform::PhysicalMacAddress(), kind});
        queueStored = true;
        saveTimer.Start();
    }
}

CloudConnector::~CloudConnector() {
    // What the loop owns (the MQTT client, its socket watch and timers) is released on the loop's
    // own thread, which then ends.
    const bool posted = worker.joinable() && loop.Post([this] {
        mqtt.reset();
        stateTimer.Cancel();
        pumpTimer.Cancel();
        loop.Stop();
    });
    if (!posted) loop.Stop();
    if (worker.joinable()) worker.join();
    // Checked only after the join, so the loop thread can no longer change the identity while the
    // store is written.
    bool due = false;
    {
        std::lock_guard guard(identityLock);
        due = saveTimer.IsRunning();
    }
    if (due) SaveStore();
}

void CloudConnector::Start() {
    // Calling Start again does nothing. The first Step is queued before the thread starts, so it
    // is the loop's first job.
    if (worker.joinable()) return;
    loop.Post([this] { Step(); });
    worker = std::thread([this] { loop.Run(); });
}

void CloudConnector::Tick() {
    std::deque<AppEvent> events;
    {
        std::lock_guard guard(appLock);
        // The queue is swapped out under the lock and handled without it, so handlers may send,
        // and the loop may post more, while they run.
        events.swap(appQueue);
    }
    for (AppEvent& event : events) {
        if (!event.isOnlineChange) {
            if (onMessage) onMessage(event.sender, std::move(event.frame));
        } else if (event.online != onlineReported) {
            onlineReported = event.online;
            if (onOnlineChange) onOnlineChange(event.online);
        }
    }
    bool due = false;
    {
        std::lock_guard guard(identityLock);
        due = saveTimer.Expired();
        if (due) saveTimer.Stop();
    }
    if (due) SaveStore();
}

void CloudConnector::send(const std::string& topic, std::vector<std::uint8_t> frame,
                          std::uint32_t frameId, int flags) {
    // The state is read on the caller's thread, and frames are dropped unless Online. The enqueue
    // and pump then run on the loop thread.
    if (state() != Online) return;
    loop.Post([this, topic, frame = std::move(frame), frameId, flags]() mutable {
        transport.enqueue(topic, std::move(frame), frameId, flags);
        PumpTransport();
    });
}

std::uint32_t CloudConnector::nextId() {
    std::uint32_t current = nextFrameId.load();
    std::uint32_t next = 0;
    // Compare-and-swap loop: each caller gets a distinct id and advances the counter. From
    // 4294967295 the call returns 4294967295 and leaves 1, never 0.
    do {
        next = current == UINT32_MAX ? 1 : current + 1;
    } while (!nextFrameId.compare_exchange_weak(current, next));
    return current;
}

// The last problem, then a standing warning about the settings.
std::string CloudConnector::statusText() const {
    std::lock_guard guard(identityLock);
    if (telemetry.passwordWarning.empty()) return status;
    // For example, status "X" and warning "W" give "X; W". An empty status gives just the warning.
    return status.empty() ? telemetry.passwordWarning : status + "; " + telemetry.passwordWarning;
}

std::string CloudConnector::clientId() const {
    std::lock_guard guard(identityLock);
    return id;
}

std::string CloudConnector::brokerHost() const {
    std::lock_guard guard(identityLock);
    return host;
}

std::string CloudConnector::brokerInUse() const {
    std::lock_guard guard(identityLock);
    return hostInUse;
}

std::string CloudConnector::property(const std::string& key) const {
    std::lock_guard guard(identityLock);
    const auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
}

std::vector<std::string> CloudConnector::propertyKeys() const {
    std::lock_guard guard(identityLock);
    std::vector<std::string> keys;
    keys.reserve(properties.size());
    for (const auto& entry : properties) keys.push_back(entry.first);
    return keys;
}

// Does not start the save timer; a change is written only after markDirty.
void CloudConnector::setProperty(const std::string& key, const std::string& value) {
    std::lock_guard guard(identityLock);
    properties[key] = value;
}

void CloudConnector::markDirty() {
    std::lock_guard guard(identityLock);
    saveTimer.Start();
}

int CloudConnector::credentialsDiffer(const std::string& otherUser,
                                      const std::string& otherPassword) const {
    std::string plain[4];
    const bool read = Network::SecretText::Unprotect(protectedUser, plain[0]) &&
                      Network::SecretText::Unprotect(protectedPassword, plain[1]) &&
                      Network::SecretText::Unprotect(otherUser, plain[2]) &&
                      Network::SecretText::Unprotect(otherPassword, plain[3]);
    // Any text that cannot be unprotected counts as a difference. All four plain copies are wiped
    // before returning.
    const bool same = read && plain[0] == plain[2] && plain[1] == plain[3];
    for (std::string& text : plain) Util::Wipe(text);
    // 0 means the same user and password, 1 means different or unreadable.
    return same ? 0 : 1;
}

std::string CloudConnector::StorePath(int kind) {
    return Util::JoinPath(Platform::DataFolder(kind), StoreName);
}

void CloudConnector::deleteStore(int kind) {
    const std::string path = StorePath(kind);
    std::error_code error;
    // A missing file is not an error: remove returns false and nothing is logged. Any other
    // failure throws.
    const bool removed = std::filesystem::remove(path, error);
    if (error) throw std::filesystem::filesystem_error("remove", path, error);
    if (removed) Util::EventLog("Cloud: the stored registration was discarded");
}

// ---- loop thread ----

void CloudConnector::EnterState(State next) {
    // Released so that state() on the owner's thread, used by send, sees the new state.
    currentState.store(next, std::memory_order_release);
    // A change requested from inside a handler or a transport callback takes effect after it
    // returns: the next handler may tear down what the caller is still using.
    if (stepping) {
        stepAgain = true;
    } else {
        stateTimer.Arm(0);
    }
}

void CloudConnector::Step() {
    stepping = true;
    // Repeats while a pass requested another change, so chains such as GoingOnline then Online run
    // within one timer callback.
    do {
        stepAgain = false;
        RunState();
    } while (stepAgain);
    stepping = false;
}

void CloudConnector::StartPhase() {
    // The one phase timer times Announced, Registering and Waiting.
    phaseTimer.SetPeriod(PhasePeriod);
    phaseTimer.Start();
}

void CloudConnector::RunState() {
    switch (state()) {
        case Connect:
            ConnectState();
            break;
        case Announced:
        case Registering:
        case Waiting:
            if (!phaseTimer.Expired()) {
                // Re-armed for the remaining time; an event calling EnterState earlier runs this
                // check sooner.
                stateTimer.Arm(Remaining(phaseTimer));
            } else if (state() == Waiting) {
                // Waiting ends in a new connection. A timed-out announcement or registration goes
                // offline first, which starts Waiting, so a retry comes one phase later.
                EnterState(Connect);
            } else {
                if (state() == Announced) {
                    DebugOutput("Timeout while waiting initial message.");
                } else {
                    DebugOutput("Timeout while waiting for registration response.");
                    std::lock_guard guard(identityLock);
                    status = RegistrationTimeoutText;
                }
                EnterState(GoingOffline);
            }
            break;
        case GoingOnline: {
            std::lock_guard guard(identityLock);
            // Clearing loggedTrouble lets the same trouble be logged again if it returns after
            // this success.
            status.clear();
            loggedTrouble.clear();
        }
            // Online before the owner hears of it: what it sends in answer (the route paths, the
            // current status) must not meet a state that still drops frames.
            EnterState(Online);
            // The fields are: an online change, online true, no sender, no frame.
            PostApp({true, true, {}, {}});
            break;
        case Online:
            OnlineState();
            break;
        case GoingOffline:
            GoOffline();
            break;
    }
}

void CloudConnector::ConnectState() {
    // The old client is handed to the loop for deletion later rather than destroyed within this
    // pass.
    if (mqtt) loop.DeferredDelete(std::move(mqtt));
    // Trust anchors are loaded once and kept across reconnects. A failed load discards them, so
    // the next attempt reads the file again.
    if (!anchors) {
        anchors = std::make_unique<Util::TrustAnchors>();
        if (!anchors->loadPemFile(telemetry.caFile)) {
            NoteTrouble("Cannot check the broker: " + anchors->problem());
            anchors.reset();
            EnterState(GoingOffline);
            return;
        }
    }
    auto client = std::make_unique<MqttClient>(loop, dataFolder, anchors.get());
    MqttClient* raw = client.get();
    // A replaced client may still report during the pass that replaced it: it is ignored.
    client->onMessage = [this, raw](std::span<const std::uint8_t> payload) {
        // Each callback compares its own client with the current one, so only the newest client
        // can drive the transport or the state.
        if (raw != mqtt.get()) return;
        transport.dispatch(payload);
        PumpTransport();
    };
    client->onUp = [this, raw] {
        if (raw == mqtt.get()) PumpTransport();
    };
    client->onClosed = [this, raw] {
        if (raw != mqtt.get()) return;
        // A connection that never came up names its cause; a session lost is simply made again.
        const std::string failure = raw->lastFailureText();
        if (!failure.empty() && !raw->lastWasUp()) NoteTrouble("Cloud broker: " + failure);
        // Lost while online: straight back to connecting. Lost or refused while announcing or
        // registering: nothing more can arrive, so fall back now rather than at the timeout.
        if (state() == Online) EnterState(Connect);
        if (state() == Announced || state() == Registering) EnterState(GoingOffline);
    };
    mqtt = std::move(client);

    std::string source;
    if (!telemetry.PlainPassword(source)) {
        NoteTrouble(
            "The broker password setting is protected for another machine: protect it "
            "again with vigilonctl protect on this one");
        EnterState(GoingOffline);
        return;
    }
    // The broker password is the SHA-256 of the plain setting in Base64, cut to 12 characters: the
    // 32-byte digest encodes to 44 characters, of which the first 12 are kept.
    const auto digest = Util::Sha256Digest(source.data(), source.size());
    Util::Wipe(source);
    std::string password = Util::Base64Encode(digest.data(), digest.size());
    password.resize(std::min(password.size(), MqttPasswordLength));
    std::string brokerName;
    {
        std::lock_guard guard(identityLock);
        // A host given at registration wins over the configured one; hostInUse records the choice
        // for display.
        brokerName = host.empty() ? telemetry.host : host;
        hostInUse = brokerName;
    }
    const bool started = mqtt->connect(brokerName, queue, telemetry.user, password);
    Util::Wipe(password);
    if (!started) {
        EnterState(GoingOffline);
        return;
    }
    // A failed first frame ends the attempt; Waiting then retries after a phase.
    if (!PostIntro()) EnterState(GoingOffline);
}

// The first frame of a connection: an announcement with the stored identity, a heartbeat for a
// cloud service on this machine, or a registration with the configured account.
bool CloudConnector::PostIntro() {
    // Four outcomes. The local identity on the cloud's own queue goes online with no frame. The
    // local identity otherwise sends a heartbeat. A stored identity sends an announcement with the
    // route type and display name. No identity sends a registration, which needs a non-empty user
    // and password.
    const std::string current = clientId();
    const std::uint32_t frameId = nextId();
    std::vector<std::uint8_t> frame;
    State next = Announced;
    if (current == LocalClientId) {
        if (queue == telemetry.telemetryQueue) {
            // Nothing is sent, so no delivery would ever move the state: it goes online at once.
            EnterState(GoingOnline);
            return true;
        }
        CP::TransmitBuffer heartbeat(CP::HeartbeatType, frameId);
        frame = FinishFrame(heartbeat, current, "/", "/");
    } else if (!current.empty()) {
        CP::TransmitBuffer announcement(CP::InformationType, frameId);
        auto* body = NestedBody<CP::InformationStruct, CP::InformationResponseStruct>(
            announcement, CP::InformationResponseType);
        if (body == nullptr) return false;
        auto& item = body->items.emplace_back();
        item.name = "/";
        item.objectId = routeType;
        item.text = displayName;
        frame = FinishFrame(announcement, current, "/", "/*");
    } else {
        std::string user;
        std::string password;
        const bool account = Network::SecretText::Unprotect(protectedUser, user) &&
                             Network::SecretText::Unprotect(protectedPassword, password) &&
                             !user.empty() && !password.empty();
        if (account) {
            CP::TransmitBuffer request(CP::RegistrationType, frameId);
            auto* body = NestedBody<CP::RegistrationStruct, CP::RegistrationRequestStruct>(
                request, CP::RegistrationRequestType);
            if (body != nullptr) {
                body->typeCode = routeType;
                body->displayName = displayName;
                body->userName = user;
                body->password = password;
                frame = FinishFrame(request, "", "/", "/");
                // The password is wiped from the body once it has been encoded into the frame.
                Util::Wipe(body->password);
            }
        }
        Util::Wipe(user);
        Util::Wipe(password);
        if (!account) return false;
        next = Registering;
        // TakeRegistration accepts only a reply carrying this frame id.
        pendingRegistration = frameId;
    }
    // Empty when the frame could not be encoded.
    if (frame.empty()) return false;
    // Enqueued directly, because send drops everything until Online.
    transport.enqueue(telemetry.telemetryQueue, std::move(frame), frameId, 0);
    PumpTransport();
    // Starts the timeout for the Announced or Registering state entered next.
    StartPhase();
    EnterState(next);
    return true;
}

void CloudConnector::OnlineState() {
    // A lost or missing client sends the link back to Connect without going through GoingOffline.
    if (!mqtt || !mqtt->isConnected()) {
        EnterState(Connect);
        return;
    }
    // No heartbeats when the gateway's queue is the cloud's own queue.
    if (queue != telemetry.telemetryQueue && heartbeatTimer.Expired()) {
        heartbeatTimer.Start();
        SendHeartbeat();
    }
    // Armed for the time left until the next heartbeat, so the state is checked again then.
    stateTimer.Arm(Remaining(heartbeatTimer));
}

void CloudConnector::SendHeartbeat() {
    const std::uint32_t frameId = nextId();
    CP::TransmitBuffer heartbeat(CP::HeartbeatType, frameId);
    auto* body = heartbeat.bodyAs<CP::HeartbeatStruct>();
    if (body == nullptr) return;
    body->computerName = Platform::ComputerName();
    body->addresses = Network::LocalAddressListText();
    // The host goes into the heartbeat only when it differs from the default.
    if (telemetry.host != TelemetrySettings::DefaultHost) body->hostText = telemetry.host;
    body->version = Network::ProgramVersionText();
    body->f4 = 1;
    std::vector<std::uint8_t> frame = FinishFrame(heartbeat, clientId(), "/", "/");
    if (frame.empty()) return;
    transport.enqueue(telemetry.telemetryQueue, std::move(frame), frameId, 0);
    PumpTransport();
}

void CloudConnector::GoOffline() {
    // The owner hears of the offline change first; Tick reports it only if it was online before.
    PostApp({true, false, {}, {}});
    pendingRegistration.reset();
    if (mqtt) {
        mqtt->disconnect();
        loop.DeferredDelete(std::move(mqtt));
    }
    // Resetting the transport drops every frame in flight, both to send and half-received.
    transport.reset();
    transportIdle.store(true, std::memory_order_release);
    pumpTimer.Cancel();
    // Waiting runs for one phase before Connect.
    StartPhase();
    EnterState(Waiting);
}

void CloudConnector::HandleFrame(const std::string& sender, std::vector<std::uint8_t> bytes) {
    pcg::Buffer buffer;
    bool consumed = false;
    if (buffer.assign(bytes)) {
        CP::ReceiveBuffer frame(buffer);
        // Message acknowledgements stay with the transport and never reach the owner.
        if (frame.ok && frame.type == CP::MessageAckType) consumed = true;
        auto* registration = frame.ok ? frame.bodyAs<CP::RegistrationStruct>() : nullptr;
        auto* response =
            registration ? registration->bodyAs<CP::RegistrationResponseStruct>() : nullptr;
        if (response != nullptr) {
            // A reply that is not awaited returns here, so it is neither confirmed nor passed on.
            if (!TakeRegistration(sender, frame.id, *response)) return;
            consumed = true;
        } else if (frame.ok && IsCloudRequest(frame)) {
            // A request that names another client id is refused. An empty id is accepted.
            if (!frame.clientId.empty() && frame.clientId != clientId()) {
                Refuse("a request for another client id", sender);
                return;
            }
            // Acknowledged again by the transport, but carried out once.
            if (!seen.FirstSight(sender, frame.id, bytes)) {
                repeated.fetch_add(1, std::memory_order_acq_rel);
                return;
            }
        }
        // Confirmation is sent only for frames that ask for it, and only after the checks above
        // have let the frame through.
        if (frame.ok && (frame.number2 & CP::ProtocolMessage::ConfirmsDelivery) != 0) {
            transport.confirm(sender, frame.id);
        }
    }
    if (!consumed) PostApp({false, false, sender, std::move(bytes)});
}

// A cause the operator must see: in the status until the link is online again, and once in the
// event log (a broker that keeps refusing does not fill the log every ten seconds).
void CloudConnector::NoteTrouble(const std::string& text) {
    std::lock_guard guard(identityLock);
    status = text;
    // Repeating the same text keeps it as the status but logs it once, until GoingOnline clears
    // loggedTrouble.
    if (text == loggedTrouble) return;
    loggedTrouble = text;
    Util::EventLog("Cloud: " + text);
}

// A reply to the registration this connection sent, and only while it is awaited. The local
// identity marks a cloud service on this machine: the network never hands it out.
bool CloudConnector::TakeRegistration(const std::string& sender, std::uint32_t frameId,
                                      const CP::RegistrationResponseStruct& response) {
    // Returning false tells HandleFrame to drop the frame without confirming it.
    if (state() != Registering || pendingRegistration != frameId) {
        Refuse("a registration reply nobody waits for", sender);
        return false;
    }
    if (response.result == 0 && response.clientId == LocalClientId) {
        Refuse("a registration reply with the local identity", sender);
        return false;
    }
    pendingRegistration.reset();
    if (response.result != 0) {
        // A refused registration clears the identity, host and properties, so the next connection
        // registers again. SetIdentity never replaces the local identity.
        SetIdentity({}, {});
        std::lock_guard guard(identityLock);
        properties.clear();
        status = RefusedText;
        EnterState(GoingOffline);
    } else {
        SetIdentity(response.clientId, response.brokerHost);
        EnterState(GoingOnline);
    }
    return true;
}

void CloudConnector::Refuse(std::string_view what, std::string_view sender) {
    refused.fetch_add(1, std::memory_order_acq_rel);
    ++unreportedRefusals;
    const std::int64_t now = Platform::MonotonicNanoseconds();
    // The first refusal is always logged. Later ones within RefusalReportPeriod are only counted:
    // after five suppressed refusals, the next logged line reports 6.
    if (lastRefusalReport && now - *lastRefusalReport < RefusalReportPeriod) return;
    lastRefusalReport = now;
    Util::EventLog("Cloud: refused " + std::to_string(unreportedRefusals) +
                   " message(s) not from the cloud service; the latest: " + std::string(what) +
                   " from \"" + Loggable(sender) + "\"");
    unreportedRefusals = 0;
}

void CloudConnector::SetIdentity(const std::string& newId, const std::string& newHost) {
    bool idChanged = false;
    bool hostChanged = false;
    {
        std::lock_guard guard(identityLock);
        // The local identity is never overwritten. Any change starts the save timer, and Tick then
        // writes the store.
        if (id != LocalClientId && id != newId) {
            id = newId;
            idChanged = true;
            saveTimer.Start();
        }
        if (host != newHost) {
            host = newHost;
            hostChanged = true;
            saveTimer.Start();
        }
    }
    // The identity is the gateway's token at the cloud: its value stays out of the log.
    if (idChanged) {
        Util::EventLog(newId.empty() ? "Cloud: the registration was cleared"
                                     : "Cloud: registered with a new identity");
    }
    if (hostChanged) {
        Util::EventLog(newHost.empty()
                           ? "Cloud: the broker host given at registration was cleared"
                           : "Cloud: broker host given at registration: " + Loggable(newHost));
    }
}

void CloudConnector::PumpTransport() {
    transport.pass();
    // Published for readers on other threads, and checked again after the pass because the pass
    // may empty the transport.
    transportIdle.store(!TransportBusy(), std::memory_order_release);
    if (TransportBusy()) {
        // Armed only if not already armed, so frames arriving often do not keep pushing the pump
        // check later.
        if (!pumpTimer.Armed()) pumpTimer.Arm(PumpPeriod);
    } else {
        pumpTimer.Cancel();
    }
}

bool CloudConnector::TransportBusy() const {
    // Busy while any channel, backlog entry, sending link or half-received message remains.
    return transport.channelCount() != 0 || transport.backlogSize() != 0 ||
           transport.sender.linkCount() != 0 || transport.receiver.openMessages() != 0;
}

void CloudConnector::PostApp(AppEvent event) {
    {
        std::lock_guard guard(appLock);
        appQueue.push_back(std::move(event));
    }
    // The owner is woken outside the lock, so it can call Tick at once without waiting for
    // appLock.
    if (wakeOwner) wakeOwner();
}

// ---- store (owner's thread) ----

void CloudConnector::ReadStore() {
    std::string text;
    Util::XmlDocument document;
    // A missing, unreadable or unparsable store, or one with the wrong root, leaves every field at
    // its default; with no identity, the next connection registers.
    if (!Network::CheckedTextFile::Read(storePath, text) || !document.Parse(text)) return;
    const Util::XmlElement root = document.Root();
    if (root.Name() != "cloud") return;
    for (const Util::XmlElement element : root) {
        const std::string name = element.Name();
        const std::string value = element.Attribute("value");
        if (name == "token") {
            std::string plain;
            // A token that cannot be unprotected becomes an empty identity, which leads to a new
            // registration.
            id = Network::SecretText::Unprotect(value, plain) ? plain : std::string();
            Util::Wipe(plain);
        } else if (name == "host") {
            host = value;
        } else if (name == "address") {
            // An address already set is kept, but either way the queue is marked stored so the
            // next save writes it.
            if (queue.empty()) queue = value;
            queueStored = true;
        } else if (name == "property") {
            const std::string key = element.Attribute("key");
            // Properties with an empty key or value are skipped here, as they are when saving.
            if (!key.empty() && !value.empty()) properties[key] = value;
        }
    }
}

std::string CloudConnector::StoreText() const {
    Util::XmlDocument document;
    Util::XmlElement root("cloud");
    document.SetRoot(root);
    std::lock_guard guard(identityLock);
    // The token is always written, even when empty. The address is written only when marked
    // stored.
    root.AddChild("token").SetAttribute("value", Network::SecretText::Protect(id));
    if (!host.empty()) root.AddChild("host").SetAttribute("value", host);
    if (queueStored) root.AddChild("address").SetAttribute("value", queue);
    for (const auto& [key, value] : properties) {
        if (key.empty() || value.empty()) continue;
        Util::XmlElement property = root.AddChild("property");
        property.SetAttribute("key", key);
        property.SetAttribute("value", value);
    }
    return document.Print();
}

void CloudConnector::SaveStore() {
    // A failed write is only logged; nothing here restarts the save timer.
    if (!Network::CheckedTextFile::Write(storePath, StoreText())) {
        Util::EventLog("Cloud: cannot write " + storePath);
    }
}

}  // namespace Telvar::Cloud
