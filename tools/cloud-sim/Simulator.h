// The stand-in cloud service behind cloud-sim: one MQTT session on the cloud's queue, the cloud
// transport over it, registration answers for one configured account, confirmations, request
// frames built from command lines, and one JSON line per event for the operator. Owns its MQTT
// client and transport; runs on the thread of the event loop it is given (the program's main
// thread), which must outlive it. Lines leave through the `emit` callable on that thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Requests.h"
#include "cloud/CloudTransport.h"
#include "cloud/MqttClient.h"
#include "net/TrustAnchors.h"
#include "platform/EventLoop.h"

namespace pcg {
struct DecodedFrame;
}

namespace CloudSim {

// The one cloud account this service accepts, and the identity it hands out for it.
struct Account {
    std::string userName;
    std::string password;
    std::string clientId;
    std::string brokerHost;  // may be empty: the gateway keeps its own broker setting
};

struct Settings {
    std::string broker;  // host[:port]
    bool plain = false;  // TCP without TLS, for a broker on this machine
    std::string caFile;
    std::string identityFolder;  // the TLS client identity, made on first use
    std::string user;            // the MQTT account of this service
    std::string password;
    std::string queue = "telemetry";
    std::optional<Account> account;  // none: every registration is refused
};

class Simulator {
public:
    using Emit = std::function<void(const std::string& line)>;
    static constexpr std::int64_t ReconnectNanoseconds = 2'000'000'000;
    static constexpr std::int64_t PassNanoseconds = 100'000'000;
    // Requests whose answers are still expected (oldest forgotten first).
    static constexpr std::size_t MaxOutstanding = 1024;

    Simulator(Telvar::Platform::EventLoop& loop, Settings settings, Emit emit);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Starts connecting (and reconnects after every loss). False, with an error line, when the
    // settings cannot work: a bad broker name, or no usable CA file for TLS.
    bool Start();
    // One line of standard input. False for "quit".
    bool Command(const std::string& line);

private:
    struct Outstanding {
        std::string gateway;
        std::uint32_t id;
        std::string verb;
        std::uint16_t answerType;
        std::uint16_t answerSubType;
    };

    void connect();
    void onFrame(const std::string& sender, const std::vector<std::uint8_t>& frame);
    void heardFrom(const std::string& sender);
    bool knownSender(const pcg::DecodedFrame& frame) const;
    std::string takeAnswer(const std::string& sender, const pcg::DecodedFrame& frame);
    void answerRegistration(const std::string& sender, const pcg::DecodedFrame& frame);
    void confirm(const std::string& sender, const pcg::DecodedFrame& frame);
    void sendRequest(const std::string& line);
    void send(const std::string& topic, std::vector<std::uint8_t> frame, std::uint32_t id);
    void pass();
    void line(const std::string& fields);

    Telvar::Platform::EventLoop& loop;
    Settings settings;
    Emit emit;
    Telvar::Util::TrustAnchors anchors;
    std::unique_ptr<Telvar::Cloud::MqttClient> mqtt;
    Telvar::Cloud::CloudTransport transport;
    Telvar::Platform::Timer reconnectTimer;
    Telvar::Platform::Timer passTimer;
    std::vector<std::string> gateways;  // known senders heard from, in order of first contact
    std::string lastGateway;
    std::deque<Outstanding> outstanding;
    std::uint32_t nextId = 1;
};

// Wall-clock time as "2026-12-15T14:30:12.345Z".
std::string UtcTimeText();

}  // namespace CloudSim
