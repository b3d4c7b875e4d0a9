#include "panel/PanelRoute.h"

#include <cstdio>
#include <memory>

#include "net/SocketGroup.h"
#include "panel/PanelDataFormatter.h"
#include "panel/PanelRouteCommand.h"
#include "panel/PanelRouteParts.h"
#include "panel/PanelSignals.h"
#include "panel/db/ProductCatalog.h"
#include "platform/Random.h"
#include "platform/Worker.h"
#include "protocol/server/TelvarProtocol.h"
#include "routing/Router.h"
#include "routing/SignalSync.h"
#include "util/EventLog.h"

namespace TP = TelvarProtocol;
using Telvar::Network::RoutingAddress;
using Telvar::Panel::Network::PanelEvent;
using Telvar::Util::Seconds;
using TelvarProtocol::SignalStruct;
using namespace PanelRouteParts;

// ---- Downloads

void PanelRoute::queueDownload(bool full) {
    std::lock_guard guard(lock);
    if (!communicationState) return;
    for (const char* file : {ConfigFile, DetailFile}) {
        if (!full && std::string_view(file) == ConfigFile) continue;
        // Admitted while an earlier request is still being fetched: each file once.
        if (!downloads.contains(file)) queueFileLocked(file);
    }
    LogEvent(path, std::string("download started (") + (full ? "full" : "device details") + ")");
}

void PanelRoute::queueFileLocked(const char* file) {
    auto request = std::make_unique<Telvar::Util::TFTPRequest>(file);
    request->onComplete.Add(this, &PanelRoute::onDownloadComplete);
    downloads.push(std::move(request));
}

// A file handed over but still being parsed keeps the slot: at most four panels' files are in
// memory at once.
bool PanelRoute::downloadBusy() {
    std::lock_guard guard(lock);
    return !downloads.empty() || parsing > 0;
}

Telvar::Util::SocketAddress PanelRoute::tftpServerLocked() {
    Telvar::Util::SocketAddress server = connection->endpoint();
    const std::uint16_t tcpPort = connection->remotePort();
    const std::string serial = connection->panelSerial();
    // Networked panels sharing one address each serve their files beside their own TCP port.
    const bool networked = serial.size() >= 4 && serial.rfind("QMX", 0) == 0 && tcpPort != 32000;
    server.port = networked ? std::uint16_t(tcpPort + 1000) : std::uint16_t(69);
    return server;
}

// Runs from the loop as a transfer ends, possibly while the route is inside a call of its own:
// the outcome is only noted here and handled by the route's periodic work, which is asked for at
// once (the admission then sees the slot free in the same pass).
void PanelRoute::onDownloadComplete(Telvar::Util::TFTPRequest* request, const std::uint8_t* data,
                                    std::size_t size) {
    Download done;
    done.file = request->fileName;
    done.started = downloads.lastStarted();
    done.ok = data != nullptr;
    if (data) done.bytes.assign(data, data + size);
    if (!data && downloads.lastOversized()) {
        done.refused = "more than " + std::to_string(MaxDownloadBytes) + " bytes";
    }
    finished.push_back(std::move(done));
    if (const auto& wake = router.activityHook()) wake();
}

void PanelRoute::driveDownloads() {
    std::vector<Download> ended;
    bool pollMissing = false;
    {
        std::lock_guard guard(lock);
        ended.swap(finished);
        if (downloads.empty() && dbVersionTimer.Expired()) {
            dbVersionTimer.Stop();
            pollMissing = true;
        }
    }
    for (Download& d : ended) downloadEnded(d);
    if (pollMissing) requestDownload(host(), true);
}

void PanelRoute::downloadEnded(Download& d) {
    const std::string where = getPath();
    // A transfer that never started (no local port) says nothing about the panel.
    if (!d.started) {
        LogEvent(where, "download of " + d.file + " could not start");
        return;
    }
    if (!d.ok) return downloadFailed(d.file, d.refused);
    LogEvent(where,
             "download of " + d.file + " finished (" + std::to_string(d.bytes.size()) + " bytes)");
    parseOffLoop(d.file, std::move(d.bytes));
}

// A file of a few MiB takes long enough to parse to hold up every other panel: it is parsed on
// the router's worker and taken in on the loop. A result that comes back after the route closed
// or changed its panel is dropped; a route that is gone never sees it.
void PanelRoute::parseOffLoop(const std::string& file, std::vector<std::uint8_t> bytes) {
    auto parsed = std::make_shared<ParsedFile>();
    parsed->file = file;
    auto input = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock);
        generation = sessionGeneration;
        ++parsing;
    }
    const bool queued = router.worker().Submit(alive, [this, parsed, input, generation] {
        ParseFile(*parsed, std::move(*input));
        return Telvar::Platform::Worker::Continuation(
            [this, parsed, generation] { parseEnded(*parsed, generation); });
    });
    if (queued) return;
    // The worker refused (full or stopping): parsing here is slower for the others, not wrong.
    ParseFile(*parsed, std::move(*input));
    parseEnded(*parsed, generation);
}

// On the worker thread: touches nothing but its arguments.
void PanelRoute::ParseFile(ParsedFile& parsed, std::vector<std::uint8_t> bytes) {
    if (parsed.file == ConfigFile) {
        auto db = std::make_unique<Telvar::PanelDB::ConfigDB>(std::move(bytes));
        parsed.ok = db->parse();
        if (parsed.ok) {
            parsed.configuration = std::move(db);
        } else {
            parsed.refused = db->refusal();
        }
        return;
    }
    auto db = std::make_unique<Telvar::PanelDB::DSDB>(std::string(bytes.begin(), bytes.end()));
    std::vector<std::uint8_t>().swap(bytes);
    parsed.ok = db->parse();
    if (parsed.ok) {
        parsed.details = std::move(db);
    } else {
        parsed.refused = db->refusal();
    }
}

void PanelRoute::parseEnded(ParsedFile& parsed, std::uint64_t generation) {
    bool stale = false;
    {
        std::lock_guard guard(lock);
        --parsing;
        stale = generation != sessionGeneration;
    }
    // The admission may hand the slot on now that the file is in.
    if (const auto& wake = router.activityHook()) wake();
    if (stale) {
        LogEvent(getPath(), parsed.file + " from before the panel's link was reset: dropped");
        return;
    }
    if (!parsed.ok) return downloadFailed(parsed.file, parsed.refused);
    if (parsed.configuration) {
        {
            std::lock_guard guard(lock);
            configDb = std::move(parsed.configuration);
        }
        configurationArrived();
    } else {
        std::lock_guard guard(lock);
        dsDb = std::move(parsed.details);
    }
    bool report = false;
    {
        std::lock_guard guard(lock);
        report = tftpRetriesLeft == 0;
        tftpRetriesLeft = 2;
        if (report) tftpReportPending = true;
    }
    if (report) reportCommunicationState(true, 0, nullptr);
}

// refused: why the file was turned away (over a size or content limit), empty for a transfer
// that failed. A refused file will be refused again, so it raises the trouble at once; the
// poll still tries again later, for a panel whose file has since been put right.
void PanelRoute::downloadFailed(const std::string& file, const std::string& refused) {
    const std::string where = getPath();
    if (refused.empty()) {
        LogEvent(where, "download of " + file + " failed");
    } else {
        LogEvent(where, "download of " + file + " refused: the file holds " + refused +
                            "; the panel's previous data stays in use");
    }
    bool report = false;
    bool noConfiguration = false;
    {
        std::lock_guard guard(lock);
        noConfiguration = configDb == nullptr;
        if (tftpRetriesLeft > 0) {
            tftpRetriesLeft = refused.empty() ? tftpRetriesLeft - 1 : 0;
            report = tftpRetriesLeft == 0;
            if (report) tftpReportPending = true;
        }
    }
    // With no configuration yet the next successful download must be published.
    if (noConfiguration) router.storeCachedVersion(where, "0");
    if (report) reportCommunicationState(false, 0, nullptr);
    rearmPollRandom();
}

void PanelRoute::configurationArrived() {
    const std::string where = getPath();
    std::string version;
    PanelRouteHost* admission = nullptr;
    {
        std::lock_guard guard(lock);
        version = dbVersion;
        admission = host();
    }
    const bool notCurrent = !router.findCachedVersion(where, version);
    const bool cloudDiffers = admission && admission->CloudVersionDiffers(where, version);
    bool publish = notCurrent || cloudDiffers;
    {
        std::lock_guard guard(lock);
        publish = publish || publishPending;
        if (publish) publishPending = false;
    }
    if (!publish) return;
    if (cloudDiffers) admission->BeginDefinitionBatch(where, version);
    publishConfiguration();
    if (notCurrent) router.storeCachedVersion(where, version);
}
