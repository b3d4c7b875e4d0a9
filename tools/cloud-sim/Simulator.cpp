/*
 * Runs the simulated cloud side of the protocol on one event loop. Start creates an MQTT client
 * (plain TCP, or TLS with a CA file), wires its callbacks and connects. Incoming payloads go to
 * the CloudTransport, whose onFrame callback hands frames to onFrame here, and outgoing frames are
 * queued on the same transport and sent by pass. passTimer re-arms pass every PassNanoseconds, or
 * at once after traffic. onFrame decodes each frame, checks the sender's client id, logs the frame
 * as a JSON line, answers registrations and confirms other frames. Operator lines arrive through
 * Command, which either lists gateways or sends a request and records the answer it expects in
 * outstanding, for takeAnswer to match.
 */
#include "Simulator.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "protocol/MessageJson.h"
#include "protocol/cloud/CloudProtocol.h"

namespace CloudSim {

namespace {

using namespace CloudProtocol;
using pcg::jsonQuoted;
using Telvar::Cloud::MessageChannel;

// Caps only the list that "gateways" prints; senders past the cap are still served and can still
// become lastGateway.
constexpr std::size_t MaxGateways = 256;

// The union sub-type of a decoded envelope's body, 0 for bodies without one.
std::uint16_t SubType(const pcg::DecodedFrame& frame) {
    // A body that is not a UnionMessage, or a null body, makes the cast yield null and gives 0.
    const auto* inner = dynamic_cast<const pcg::UnionMessage*>(frame.envelope->body.get());
    return inner ? inner->type : 0;
}

const ProtocolMessage& Envelope(const pcg::DecodedFrame& frame) {
    return static_cast<const ProtocolMessage&>(*frame.envelope);
}

// Equal texts, compared in a time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
    // A length mismatch sets the difference from the start. The loop still runs over all of a and
    // reads 0 past the end of b, so its length depends only on a.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    }
    return difference == 0;
}

}  // namespace

std::string UtcTimeText() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Microseconds: the benches measure the road to the cloud against this stamp.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    std::tm parts{};
    // gmtime_r is the POSIX reentrant form: it fills parts without sharing a static buffer.
    gmtime_r(&seconds, &parts);
    char text[96];
    // The format yields 27 characters for a four-digit year, well within the buffer.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(micros));
    return text;
}

Simulator::Simulator(Telvar::Platform::EventLoop& eventLoop, Settings given, Emit output)
    : loop(eventLoop),
      settings(std::move(given)),
      emit(std::move(output)),
      reconnectTimer(eventLoop, [this] { connect(); }),
      passTimer(eventLoop, [this] { pass(); }) {
    // The transport is wired before Start creates the client; mqttPublish reports NotSent while
    // mqtt is still null, so a publish cannot reach a missing client.
    transport.ownQueueName = [this] { return settings.queue; };
    transport.mqttPublish = [this](const std::string& topic, std::span<const std::uint8_t> bytes) {
        return mqtt ? mqtt->publish(topic, bytes) : int(Telvar::Cloud::MqttClient::NotSent);
    };
    transport.onFrame = [this](const std::string& sender, std::vector<std::uint8_t> frame) {
        onFrame(sender, frame);
    };
}

Simulator::~Simulator() = default;

void Simulator::line(const std::string& fields) {
    // fields must already be JSON members without braces; every line begins with the time member.
    emit("{\"time\": " + jsonQuoted(UtcTimeText()) + ", " + fields + "}");
}

bool Simulator::Start() {
    if (settings.plain) {
        mqtt = std::make_unique<Telvar::Cloud::MqttClient>(loop,
                                                           Telvar::Cloud::MqttClient::PlainTcp{});
    } else {
        // A file that loads but yields no anchor is refused as well.
        if (!anchors.loadPemFile(settings.caFile) || anchors.size() == 0) {
            line("\"error\": " + jsonQuoted("no trust anchors in the CA file " + settings.caFile));
            return false;
        }
        mqtt = std::make_unique<Telvar::Cloud::MqttClient>(loop, settings.identityFolder, &anchors);
    }
    mqtt->onMessage = [this](std::span<const std::uint8_t> payload) {
        transport.dispatch(payload);
        passTimer.Arm(0);  // acknowledgements and answers leave without waiting for the tick
    };
    mqtt->onUp = [this] {
        line("\"event\": \"connected\", \"broker\": " + jsonQuoted(settings.broker) +
             ", \"queue\": " + jsonQuoted(settings.queue));
    };
    // Each loss logs the client's last error as a number and arms reconnectTimer, whose callback
    // calls connect again, so attempts repeat every two seconds for as long as they fail.
    mqtt->onClosed = [this] {
        line("\"event\": \"disconnected\", \"reason\": " +
             std::to_string(static_cast<int>(mqtt->lastError())));
        reconnectTimer.Arm(ReconnectNanoseconds);
    };
    std::string host;
    std::uint16_t port = 0;
    // SplitHost is used only to check the text; host and port are discarded, and connect is given
    // the whole broker string.
    if (!Telvar::Cloud::MqttClient::SplitHost(settings.broker, host, port)) {
        line("\"error\": " + jsonQuoted("not a broker host[:port]: " + settings.broker));
        return false;
    }
    connect();
    // The first pass is armed only after the first connect attempt; from then on pass re-arms
    // itself.
    passTimer.Arm(PassNanoseconds);
    return mqtt->isConnected();
}

void Simulator::connect() {
    // A connection that cannot even start is logged and retried after ReconnectNanoseconds; a
    // session that drops later is retried through onClosed.
    if (!mqtt->connect(settings.broker, settings.queue, settings.user, settings.password)) {
        line("\"error\": \"cannot start a connection to the broker\"");
        reconnectTimer.Arm(ReconnectNanoseconds);
    }
}

void Simulator::pass() {
    // Sends whatever the transport has queued, then re-arms for the regular 100 ms tick; send and
    // onMessage arm with 0 to ask for an earlier pass.
    transport.pass();
    passTimer.Arm(PassNanoseconds);
}

void Simulator::onFrame(const std::string& sender, const std::vector<std::uint8_t>& bytes) {
    const std::string from = "\"sender\": " + jsonQuoted(sender);
    pcg::DecodedFrame frame;
    std::string error;
    if (!pcg::decodeFrame(pcg::ProtocolKind::Cloud, bytes, frame, error)) {
        line(from + ", \"error\": " + jsonQuoted("not a valid frame: " + error));
        return;
    }
    const ProtocolMessage& envelope = Envelope(frame);
    // A registration request is the only frame accepted from a sender that lacks the configured
    // client id, since that id is what registration hands out.
    const bool registration =
        envelope.type == RegistrationType && SubType(frame) == RegistrationRequestType;
    // knownSender fails for every frame when no account, or an account with an empty client id, is
    // configured, so in that case only registrations are processed.
    if (!registration && !knownSender(frame)) {
        line(from + ", \"error\": " + jsonQuoted("unknown client id: " + envelope.clientId));
        return;
    }
    // A registration does not mark the sender here; answerRegistration marks it only when the
    // registration is accepted.
    if (!registration) heardFrom(sender);
    const std::string answers = takeAnswer(sender, frame);
    std::string json;
    // json holds a single object; substr(1, size - 2) below drops its braces so that its members
    // join the line.
    pcg::frameToJson(pcg::ProtocolKind::Cloud, bytes, json, error);
    // The frame's own object, with the sender and what it answers in front.
    line(from + (answers.empty() ? "" : ", \"answers\": " + jsonQuoted(answers)) + ", " +
         json.substr(1, json.size() - 2));
    if (registration) {
        answerRegistration(sender, frame);
    } else if (answers.empty() && !(envelope.number2 & ProtocolMessage::ConfirmsDelivery)) {
        // Answers were sent at once and confirmations confirm: neither waits for one.
        confirm(sender, frame);
    }
}

// A gateway this service knows: requests go to the last one unless another is named.
void Simulator::heardFrom(const std::string& sender) {
    // The linear search keeps each sender once, in order of first contact.
    if (std::find(gateways.begin(), gateways.end(), sender) == gateways.end() &&
        gateways.size() < MaxGateways) {
        gateways.push_back(sender);
    }
    lastGateway = sender;
}

bool Simulator::knownSender(const pcg::DecodedFrame& frame) const {
    // Every gateway is compared against the one configured client id, so all gateways registered
    // with that account share it.
    return settings.account && !settings.account->clientId.empty() &&
           Envelope(frame).clientId == settings.account->clientId;
}

// The request this frame answers (it carries the request's id and the answering type), or "".
std::string Simulator::takeAnswer(const std::string& sender, const pcg::DecodedFrame& frame) {
    const ProtocolMessage& envelope = Envelope(frame);
    // A match needs the same gateway, the request's id and the exact answer type and sub-type. A
    // status request records nothing, so its signal frames never match.
    const auto it = std::find_if(outstanding.begin(), outstanding.end(), [&](const auto& o) {
        return o.gateway == sender && o.id == envelope.id && o.answerType == envelope.type &&
               o.answerSubType == SubType(frame);
    });
    if (it == outstanding.end()) return "";
    std::string verb = it->verb;
    // Erasing makes each entry match only once; a second frame with the same id counts as
    // unrelated and gets confirmed.
    outstanding.erase(it);
    return verb;
}

void Simulator::answerRegistration(const std::string& sender, const pcg::DecodedFrame& frame) {
    const auto& request = *static_cast<const RegistrationStruct&>(*frame.envelope->body)
                               .bodyAs<RegistrationRequestStruct>();
    // A missing account or an empty user name refuses every registration.
    const bool accepted = settings.account && !settings.account->userName.empty() &&
                          SameSecret(request.userName, settings.account->userName) &&
                          SameSecret(request.password, settings.account->password);
    TransmitBuffer reply(RegistrationType, Envelope(frame).id);
    // Sets ConfirmsDelivery, the same flag onFrame checks to skip confirming an incoming frame.
    reply.message.number2 = ProtocolMessage::ConfirmsDelivery;
    auto* registration = reply.bodyAs<RegistrationStruct>();
    registration->type = RegistrationResponseType;
    registration->createBody(reply.ok);
    auto* response = registration->bodyAs<RegistrationResponseStruct>();
    if (!response) return;
    // 0 means accepted and 1 refused. A refused reply carries no client id, and its envelope keeps
    // the client id TransmitBuffer started with.
    response->result = accepted ? 0 : 1;
    if (accepted) {
        response->clientId = settings.account->clientId;
        response->brokerHost = settings.account->brokerHost;
        reply.message.clientId = settings.account->clientId;
    }
    reply.setSource("/");
    reply.setDestination("/");
    if (!reply.finish()) return;
    send(sender, reply.frame.bytes(), reply.message.id);
    // Calling heardFrom after the send makes an accepted gateway lastGateway, the target of
    // requests sent without to=.
    if (accepted) heardFrom(sender);
    line("\"sender\": " + jsonQuoted(sender) +
         ", \"registration\": " + (accepted ? "\"accepted\"" : "\"refused\""));
}

// A message-acknowledgement frame with the confirmation bit releases the gateway's channel.
void Simulator::confirm(const std::string& sender, const pcg::DecodedFrame& frame) {
    // The acknowledgement reuses the incoming frame's id and client id, so it refers to the frame
    // the gateway sent.
    TransmitBuffer ack(MessageAckType, Envelope(frame).id);
    ack.message.clientId = Envelope(frame).clientId;
    ack.message.number2 = ProtocolMessage::ConfirmsDelivery;
    ack.setSource("/");
    ack.setDestination("/");
    if (ack.finish()) send(sender, ack.frame.bytes(), ack.message.id);
}

void Simulator::send(const std::string& topic, std::vector<std::uint8_t> frame, std::uint32_t id) {
    // The gateway confirms nothing, so nothing this service sends waits for a confirmation.
    transport.enqueue(topic, std::move(frame), id, MessageChannel::SendAtOnce);
    // Arm(0) asks for a pass right away, so the frame leaves without waiting up to 100 ms.
    passTimer.Arm(0);
}

bool Simulator::Command(const std::string& text) {
    std::vector<std::string> words;
    std::string error;
    // The line is split here only to spot quit and gateways; any other text goes whole to
    // sendRequest, which splits it again.
    if (!SplitWords(text, words, error)) {
        line("\"error\": " + jsonQuoted(error));
        return true;
    }
    // A blank line is ignored without an error line, whereas ParseRequest would report "empty
    // request".
    if (words.empty()) return true;
    if (words[0] == "quit") return false;
    if (words[0] == "gateways") {
        std::string list;
        // Joins the quoted names with ", ", giving for example "gateways": ["a", "b"].
        for (const auto& g : gateways) list += (list.empty() ? "" : ", ") + jsonQuoted(g);
        line("\"gateways\": [" + list + "]");
        return true;
    }
    sendRequest(text);
    return true;
}

void Simulator::sendRequest(const std::string& text) {
    Request request;
    std::string error;
    if (!ParseRequest(text, request, error)) {
        line("\"error\": " + jsonQuoted(error));
        return;
    }
    const std::string gateway = request.gateway.empty() ? lastGateway : request.gateway;
    if (gateway.empty()) {
        line("\"error\": \"no gateway heard from yet: give to=QUEUE\"");
        return;
    }
    const std::string clientId = settings.account ? settings.account->clientId : "";
    // nextId skips 0 when it wraps: after 4294967295 the next id is 1.
    const std::uint32_t id = nextId++;
    if (nextId == 0) nextId = 1;
    std::vector<std::uint8_t> frame;
    if (!BuildRequestFrame(request, clientId, id, frame, error)) {
        line("\"error\": " + jsonQuoted(error));
        return;
    }
    // Information and commands are answered with their own id; the current status comes back
    // as fresh signal frames that want confirming like any other.
    if (request.type == CommandType) {
        outstanding.push_back({gateway, id, request.verb, CommandType, CommandResponseType});
    } else if (request.type == InformationType) {
        outstanding.push_back(
            {gateway, id, request.verb, InformationType, InformationResponseType});
    }
    // The deque keeps at most MaxOutstanding entries. The 1025th request drops the oldest, whose
    // answer, if it comes later, is confirmed like an ordinary frame instead of being labelled.
    if (outstanding.size() > MaxOutstanding) outstanding.pop_front();
    // Only a request that was built reaches this point; a build failure above logs its error and
    // records nothing in outstanding.
    send(gateway, std::move(frame), id);
    line("\"sent\": " + jsonQuoted(request.verb) + ", \"to\": " + jsonQuoted(gateway) +
         ", \"id\": " + std::to_string(id) +
         ", \"destination\": " + jsonQuoted(request.destination));
}

}  // namespace CloudSim
