#include "server/CloudBridge.h"

#include <algorithm>
#include <exception>

#include "panel/InformationProperties.h"
#include "protocol/cloud/CloudProtocol.h"
#include "protocol/server/TelvarProtocol.h"
#include "routing/Addressing.h"
#include "util/EventLog.h"

namespace Telvar::Network {
namespace {

namespace TP = TelvarProtocol;
namespace CP = CloudProtocol;
using Cloud::CloudClient;

// The destination of a request for every route.
const std::string Everything = "/*";

// The source of an answer to a request for every route: the request's own destination, "/*",
// behind the links it crossed.
bool IsBroadcastSender(const std::string& sender) {
    return sender.size() >= Everything.size() &&
           sender.compare(sender.size() - Everything.size(), Everything.size(), Everything) == 0;
}

std::vector<CP::InformationResponsePropertyDataStruct> CloudProperties(
    const TP::InformationStruct& info, const std::string& source) {
    std::vector<CP::InformationResponsePropertyDataStruct> out;
    for (Panel::PropertyItem& item : Panel::InformationProperties(info, source)) {
        CP::InformationResponsePropertyDataStruct& p = out.emplace_back();
        p.f0 = std::move(item.key);
        p.f1 = std::move(item.label);
        p.f2 = std::move(item.value);
    }
    return out;
}

// The nested body of a cloud command, or nullptr.
template <typename Body>
const Body* CommandBody(CP::ReceiveBuffer& frame) {
    const auto* command = frame.bodyAs<CP::CommandStruct>();
    return command != nullptr ? command->bodyAs<Body>() : nullptr;
}

// The point number of a cloud disable or activate command (0 when the body is missing).
template <typename Body>
std::uint8_t PointValue(CP::ReceiveBuffer& frame) {
    const auto* body = CommandBody<Body>(frame);
    return body != nullptr ? body->value : 0;
}

// Fills the server-protocol command union with its sub-type and returns its body.
template <typename Body>
Body* ServerCommand(TP::TransmitBuffer& tx, std::uint16_t subType) {
    auto* command = tx.bodyAs<TP::CommandStruct>();
    if (command == nullptr) return nullptr;
    bool ok = true;
    command->type = subType;
    command->createBody(ok);
    return ok ? command->bodyAs<Body>() : nullptr;
}

// A rejection from the router: the request's target is not a route or is not connected.
bool IsRejection(std::uint16_t state) {
    using S = TP::RoutingStateStruct;
    return state == S::NoSuchRoute || state == S::NotConnected || state == S::NotAccepted ||
           state == S::NotSupported;
}

}  // namespace

CloudBridge::CloudBridge(CloudBridgeHost& host, int kind,
                         std::optional<Cloud::TelemetrySettings> telemetry)
    : makeClient([](const std::string& user, const std::string& password, int appKind,
                    const std::string& displayName, const Cloud::TelemetrySettings& settings) {
          return std::make_unique<CloudClient>(user, password, appKind, displayName, settings);
      }),
      host(host),
      kind(kind),
      telemetry(std::move(telemetry)) {}

CloudBridge::~CloudBridge() = default;

void CloudBridge::Refresh(const std::string& protectedUser, const std::string& protectedPassword,
                          const std::string& displayName) {
    if (cloud && cloud->credentialsDiffer(protectedUser, protectedPassword) != 0) {
        cloud.reset();
        try {
            CloudClient::deleteStore(kind);
        } catch (const std::exception& e) {
            Util::EventLog(std::string("cloud registration could not be discarded: ") + e.what());
        }
    }
    // The old client goes first: it saves what it still holds before the new one reads it, and
    // two clients never share the broker under one name.
    cloud.reset();
    if (protectedUser.empty() || protectedPassword.empty()) return;
    std::unique_ptr<CloudClient> fresh =
        makeClient(protectedUser, protectedPassword, kind, displayName,
                   telemetry ? *telemetry : Cloud::TelemetrySettings::Current());
    Bind(*fresh);
    fresh->Start();
    cloud = std::move(fresh);
}

void CloudBridge::Bind(CloudClient& client) {
    auto& h = client.handlers;
    h[CloudClient::CurrentStatusRequest] = [this](const std::string&, CP::ReceiveBuffer&) {
        OnCurrentStatusRequest();
    };
    h[CloudClient::InformationRequest] = [this](const std::string& source,
                                                CP::ReceiveBuffer& frame) {
        ForwardRequest(Request::Information, source, frame, TP::RequestInformationType,
                       [](TP::TransmitBuffer&) { return true; });
    };
    struct Simple {
        CloudClient::Slot slot;
        std::uint16_t command;
    };
    for (const Simple s : {Simple{CloudClient::Silence, TP::SimpleCommandStruct::Silence},
                           Simple{CloudClient::Reset, TP::SimpleCommandStruct::Reset},
                           Simple{CloudClient::Drill, TP::SimpleCommandStruct::Drill}}) {
        h[s.slot] = [this, command = s.command](const std::string& source,
                                                CP::ReceiveBuffer& frame) {
            ForwardRequest(Request::Command, source, frame, TP::CommandType,
                           [command](TP::TransmitBuffer& tx) {
                               auto* body = ServerCommand<TP::SimpleCommandStruct>(
                                   tx, TP::SimpleCommandType);
                               if (body != nullptr) body->command = command;
                               return body != nullptr;
                           });
        };
    }
    // Disable and activate differ only in the action and the cloud body the value comes from.
    struct Point {
        CloudClient::Slot slot;
        std::uint16_t action;
        std::uint8_t (*value)(CP::ReceiveBuffer&);
    };
    for (const Point p : {Point{CloudClient::Disable, TP::PointCommandStruct::EnableDisable,
                                &PointValue<CP::CommandDisableStruct>},
                          Point{CloudClient::Activate, TP::PointCommandStruct::Activate,
                                &PointValue<CP::CommandActivateStruct>}}) {
        h[p.slot] = [this, p](const std::string& source, CP::ReceiveBuffer& frame) {
            const std::uint8_t value = p.value(frame);
            ForwardRequest(Request::Command, source, frame, TP::CommandType,
                           [action = p.action, value](TP::TransmitBuffer& tx) {
                               auto* body =
                                   ServerCommand<TP::PointCommandStruct>(tx, TP::PointCommandType);
                               if (body == nullptr) return false;
                               body->action = action;
                               body->value = value;
                               return true;
                           });
        };
    }
    h[CloudClient::Acknowledge] = [this](const std::string& source, CP::ReceiveBuffer& frame) {
        const auto* cloudBody = CommandBody<CP::CommandAckStruct>(frame);
        const std::uint32_t number = cloudBody != nullptr ? cloudBody->number : 0;
        const std::string text = cloudBody != nullptr ? cloudBody->text : std::string();
        ForwardRequest(Request::Command, source, frame, TP::CommandType,
                       [number, &text](TP::TransmitBuffer& tx) {
                           auto* body = ServerCommand<TP::AckCommandStruct>(tx, TP::AckCommandType);
                           if (body == nullptr) return false;
                           body->number = number;
                           body->text = text;
                           return true;
                       });
    };
    h[CloudClient::BroadcastInformation] = [this](const std::string& source,
                                                  CP::ReceiveBuffer& frame) {
        OnBroadcastInformation(source, frame);
    };
    client.onOnline = [this](bool online) { OnCloudOnline(online); };
}

template <typename Fill>
void CloudBridge::ForwardRequest(Request kind, const std::string& source, CP::ReceiveBuffer& frame,
                                 std::uint16_t type, Fill fill) {
    frame.readRouting();
    const std::string target = host.OwnPath() + frame.routing.destination;
    if (pending.size() >= MaxPending) {
        RefuseRequest(kind, source, frame.id, target);
        return;
    }
    const std::uint32_t id = host.NextMessageId();
    TP::TransmitBuffer tx(type, id);
    tx.setSource("");
    tx.setDestination(target);
    if (!tx.ok || !fill(tx) || !tx.finish()) {
        RefuseRequest(kind, source, frame.id, target);
        return;
    }
    Pending& entry = pending[id];
    entry = Pending{};
    entry.kind = kind;
    entry.cloudSource = source;
    entry.cloudId = frame.id;
    entry.target = target;
    entry.route = FirstComponent(frame.routing.destination);
    entry.broadcast = frame.routing.destination == Everything;
    if (entry.broadcast && kind == Request::Command) entry.expected = host.PanelPaths().size();
    entry.watch = Util::Stopwatch(kind == Request::Command ? CommandPeriod : PendingPeriod);
    entry.watch.Start();
    host.Forward(tx.frame);
    // With no panel route to carry it out, nothing will answer a command for every route.
    if (entry.broadcast && kind == Request::Command && entry.expected == 0) {
        const Pending done = entry;
        pending.erase(id);
        FinishBroadcast(done, true);
    }
}

// The cloud gets an answer for every request it sent: a failure when the request could not be
// passed on or its target turned it away.
void CloudBridge::RefuseRequest(Request kind, const std::string& source, std::uint32_t cloudId,
                                const std::string& target) {
    if (!cloud) return;
    const std::string sender = SenderOf(target);
    if (kind == Request::Information) {
        cloud->SendInformationResponse(source, cloudId, sender, false, 0, {}, {});
    } else {
        cloud->SendCommandResponse(source, cloudId, sender, 0);
    }
}

void CloudBridge::OnCurrentStatusRequest() {
    host.ResynchroniseAllRoutes();
}

void CloudBridge::OnBroadcastInformation(const std::string& source, CP::ReceiveBuffer& frame) {
    frame.readRouting();
    // The router's table holds a panel by its path below this server, which is also how the
    // cloud names it and how its batch is keyed (by the sender of its objects).
    const std::string target = frame.routing.destination;
    std::string version;
    const bool panel = host.PanelVersion(target, version);
    if (panel) {
        BeginDefinitionBatch(target, version);
        host.RepublishPanel(target);
    }
    if (cloud) cloud->SendCommandResponse(source, frame.id, target, panel ? 1 : 0);
}

void CloudBridge::OnCloudOnline(bool online) {
    if (!online || !cloud) return;
    const std::vector<std::string> paths = host.ResynchroniseAllRoutes();
    cloud->SendRoutePaths(paths);
    // A panel that is gone now is published again whenever it comes back.
    for (const std::string& path : cloud->PublishedPaths()) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
            cloud->RememberPublishedVersion(path, "");
        }
    }
    // Panels publish their configuration as soon as it is downloaded, which at start-up is
    // before the cloud link is up; left alone, the cloud would wait for the panel's next
    // version poll (15 minutes) to learn what it holds.
    for (const std::string& path : paths) {
        std::string version;
        if (host.PanelVersion(path, version) && !version.empty() &&
            cloud->PublishedVersion(path) != version && batches.count(path) == 0) {
            BeginDefinitionBatch(path, version);
            host.RepublishPanel(path);
        }
    }
}

void CloudBridge::OnServerFrame(pcg::Buffer& frame) {
    if (!cloud) return;
    TP::ReceiveBuffer received(frame);
    if (!received.ok || !received.readRouting()) return;
    const std::string sender = SenderOf(received.routing.source);
    switch (received.type) {
        case TP::InformationType:
            if (const auto* info = received.bodyAs<TP::InformationStruct>();
                info != nullptr && info->objectId != ClientApplicationType) {
                OnInformation(received.id, sender, *info);
            }
            break;
        case TP::SignalType:
            if (const auto* s = received.bodyAs<TP::SignalStruct>();
                s != nullptr && s->routeNumber != ClientApplicationType) {
                cloud->SendSignal(sender, s->routeNumber, s->sourceName, s->code, s->detail,
                                  s->text, s->time.seconds, s->active != 0, s->flag != 0);
            }
            break;
        case TP::SignalResponseType:
            if (const auto* r = received.bodyAs<TP::SignalResponseStruct>()) {
                if (r->state == 0) cloud->SendCurrentStatusStart(sender, r->fromPanel == 1 ? 1 : 0);
                if (r->state == 1) cloud->SendCurrentStatusEnd(sender);
            }
            break;
        case TP::SignalSetNormalType:
            if (const auto* n = received.bodyAs<TP::SignalSetNormalStruct>()) {
                cloud->SendSignalSetNormal(sender, n->code == 1 ? 1 : 0);
            }
            break;
        case TP::SignalClearType:
            if (const auto* c = received.bodyAs<TP::SignalClearStruct>()) {
                cloud->SendSignalClear(sender, c->scope == 1 ? 1 : 0, c->number, c->text);
            }
            break;
        case TP::CommandResponseType:
            if (const auto* r = received.bodyAs<TP::CommandResponseStruct>()) {
                OnCommandResponse(received.id, sender, r->result);
            }
            break;
        case TP::RoutingStateType:
            if (const auto* r = received.bodyAs<TP::RoutingStateStruct>();
                r != nullptr && IsRejection(r->state)) {
                OnRejection(received.id, sender, r->state);
            }
            break;
        default:
            break;
    }
}

void CloudBridge::OnInformation(std::uint32_t messageId, const std::string& sender,
                                const TP::InformationStruct& info) {
    const bool answer = info.type != TP::InformationErrorType;
    if (const auto it = Match(messageId, sender);
        it != pending.end() && it->second.kind == Request::Information) {
        cloud->SendInformationResponse(it->second.cloudSource, it->second.cloudId, sender, answer,
                                       info.objectId, info.name, CloudProperties(info, sender));
        pending.erase(it);
        return;
    }
    if (!answer) return;
    // The batch is the panel's: the sender up to its second "/".
    const std::size_t cut = sender.find('/', 1);
    const std::string key = sender.substr(0, cut);
    const auto batch = batches.find(key);
    if (batch == batches.end() || batch->second.items.size() >= MaxBatchItems) return;
    CloudClient::InformationItem& item = batch->second.items.emplace_back();
    item.name = cut == std::string::npos ? "/" : sender.substr(cut);
    item.objectId = info.objectId;
    item.text = info.name;
    item.properties = CloudProperties(info, sender);
    batch->second.watch.Start();
}

std::map<std::uint32_t, CloudBridge::Pending>::iterator CloudBridge::Match(
    std::uint32_t messageId, const std::string& sender) {
    const auto it = pending.find(messageId);
    if (it == pending.end()) return it;
    // An answer to a request for every route comes back from where the request went: "/*" from
    // this server's routes, ".../*" through a link to another server; never from the server.
    if (it->second.broadcast) return IsBroadcastSender(sender) ? it : pending.end();
    return FirstComponent(sender) == it->second.route ? it : pending.end();
}

void CloudBridge::OnCommandResponse(std::uint32_t messageId, const std::string& sender,
                                    std::uint16_t result) {
    const auto it = Match(messageId, sender);
    if (it == pending.end() || it->second.kind != Request::Command) return;
    Pending& entry = it->second;
    if (!entry.broadcast) {
        cloud->SendCommandResponse(entry.cloudSource, entry.cloudId, sender, result == 0 ? 1 : 0);
        pending.erase(it);
        return;
    }
    ++entry.answers;
    if (sender == Everything) ++entry.ownAnswers;
    entry.failed = entry.failed || result != 0;
    if (FinishBroadcast(entry, false)) pending.erase(it);
}

// The router that turns a forwarded request away answers with no source of its own, so a
// rejection reaches this route from the server itself, whichever route refused.
void CloudBridge::OnRejection(std::uint32_t messageId, const std::string& sender,
                              std::uint16_t state) {
    const auto it = pending.find(messageId);
    if (it == pending.end()) return;
    Pending& entry = it->second;
    if (!sender.empty() && FirstComponent(sender) != entry.route) return;
    if (!entry.broadcast) {
        const Pending done = entry;
        pending.erase(it);
        RefuseRequest(done.kind, done.cloudSource, done.cloudId, done.target);
        return;
    }
    // Of the routes a command for every route reaches, only a panel route whose panel is not
    // logged in turns it away: that panel did not carry it out. A route that does not take such
    // commands at all is no answer.
    if (entry.kind != Request::Command || state != TP::RoutingStateStruct::NotConnected) return;
    ++entry.turnedAway;
    entry.failed = true;
    if (FinishBroadcast(entry, false)) pending.erase(it);
}

bool CloudBridge::FinishBroadcast(const Pending& entry, bool timeUp) {
    if (!timeUp && entry.ownAnswers + entry.turnedAway < entry.expected) return false;
    // Done only when some panel did it and no panel reported otherwise.
    const bool done = entry.answers > 0 && !entry.failed;
    if (cloud) cloud->SendCommandResponse(entry.cloudSource, entry.cloudId, Everything, done);
    return true;
}

void CloudBridge::Tick() {
    if (!cloud) {
        SetTroubleTexts("", "");
        batches.clear();
        pending.clear();
        return;
    }
    cloud->Tick();
    SetTroubleTexts(cloud->ConnectionTroubleText(), cloud->ConfigurationTroubleText());
    ExpirePending();
    if (cloud->IsOnline()) {
        SendDueBatches();
    } else {
        batches.clear();
    }
}

// An information request whose time is up goes unanswered; a command is answered as failed
// (for every route: with what the panels answered), so the cloud learns of every command's end.
void CloudBridge::ExpirePending() {
    for (auto it = pending.begin(); it != pending.end();) {
        if (!it->second.watch.Expired()) {
            ++it;
            continue;
        }
        const Pending entry = it->second;
        it = pending.erase(it);
        if (entry.kind != Request::Command) continue;
        if (entry.broadcast) {
            FinishBroadcast(entry, true);
        } else {
            RefuseRequest(entry.kind, entry.cloudSource, entry.cloudId, entry.target);
        }
    }
}

void CloudBridge::SendDueBatches() {
    for (auto it = batches.begin(); it != batches.end();) {
        if (!it->second.watch.Expired()) {
            ++it;
            continue;
        }
        // A panel that had nothing to publish yet (its download still running) publishes when
        // the download ends; an empty list would make the cloud think it holds this version.
        // The version is recorded only when every message of it went to the cloud link: one
        // that did not is published again when the link comes back or the panel is polled.
        if (!it->second.items.empty() && cloud->SendPanelDefinitions(it->first, it->second.items)) {
            cloud->RememberPublishedVersion(it->first, it->second.version);
        }
        it = batches.erase(it);
    }
}

// A trouble whose text changes is cleared and raised again, so the new text is what is shown.
void CloudBridge::SetTroubleTexts(const std::string& connection, const std::string& configuration) {
    struct Trouble {
        std::uint32_t code;
        std::string& shown;
        const std::string& now;
    };
    for (Trouble t : {Trouble{ConnectionTroubleCode, connectionTroubleText, connection},
                      Trouble{ConfigurationTroubleCode, configurationTroubleText, configuration}}) {
        if (t.shown == t.now) continue;
        if (!t.shown.empty()) host.RaiseTrouble(t.code, t.shown, false);
        t.shown = t.now;
        if (!t.now.empty()) host.RaiseTrouble(t.code, t.now, true);
    }
}

bool CloudBridge::CloudVersionDiffers(const std::string& path, const std::string& version) {
    return cloud && cloud->IsOnline() && cloud->PublishedVersion(path) != version;
}

void CloudBridge::BeginDefinitionBatch(const std::string& path, const std::string& version) {
    Batch& batch = batches[path];
    batch.items.clear();
    batch.version = version;
    batch.watch.Start();
}

std::string CloudBridge::AddressText() const {
    return cloud ? cloud->AddressText() : std::string();
}

std::string CloudBridge::AlternateHostText() const {
    return cloud ? cloud->AlternateHostText() : std::string();
}

std::string CloudBridge::SenderOf(const std::string& source) {
    const std::string own = host.OwnPath();
    if (!own.empty() && source.rfind(own, 0) == 0) return source.substr(own.size());
    return source;
}

}  // namespace Telvar::Network
