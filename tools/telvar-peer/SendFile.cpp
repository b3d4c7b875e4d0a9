/*
 * Loads the lines of a send file and feeds them to the router one at a time. load keeps each
 * non-blank, non-comment line together with its line number in the file. step works on from next:
 * it turns the JSON into bytes, decodes them, checks the destination's route, fills in a message
 * id, re-encodes, registers the id with the tap and submits. next and waitingSince persist between
 * calls, so a line held back for its route is parsed again on the next call.
 */
#include "SendFile.h"

#include <fstream>

#include "PeerOutput.h"
#include "protocol/MessageJson.h"
#include "protocol/server/TelvarProtocol.h"
#include "routing/Addressing.h"
#include "routing/Route.h"
#include "routing/Router.h"
#include "util/Stopwatch.h"

namespace TelvarPeer {

namespace {

constexpr std::uintmax_t MaxFileBytes = 16 * 1024 * 1024;
// How long a line waits for its route before it is sent anyway.
constexpr std::int64_t RouteWait = Telvar::Util::Seconds(30);

void PrintError(std::size_t line, const std::string& error) {
    PrintLine("{\"event\": \"error\", \"line\": " + std::to_string(line) +
              ", \"error\": " + JsonText(error) + "}");
}

// True when the route the destination leads to is able to communicate (or the destination is
// this server itself, which always is).
bool DestinationReady(Telvar::Network::Router& router, const std::string& destination) {
    // The own name is stripped before the first component is taken; when nothing is left, the
    // destination is this server.
    const std::string own = router.getName();
    std::string rest = destination;
    if (!own.empty() && rest.compare(0, own.size(), own) == 0) rest.erase(0, own.size());
    const std::string key = Telvar::Network::FirstComponent(rest);
    if (key.empty()) return true;
    std::lock_guard guard(router.getDispatchLock());
    Telvar::Network::Route* route = router.findRoute(key);
    return route && route->getCommunicationState();
}

}  // namespace

bool SendFile::load(const std::string& path, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = "cannot read " + path;
        return false;
    }
    in.seekg(0, std::ios::end);
    // The size is checked by seeking to the end before any line is read.
    if (std::uintmax_t(in.tellg()) > MaxFileBytes) {
        problem = path + " is larger than 16 MiB";
        return false;
    }
    in.seekg(0);
    std::string text;
    std::size_t number = 0;
    while (std::getline(in, text)) {
        // Skipped lines are counted too, so the numbers in reports match the file.
        ++number;
        const auto start = text.find_first_not_of(" \t\r");
        if (start == std::string::npos || text[start] == '#') continue;
        lines.push_back({number, text});
    }
    return true;
}

void SendFile::step(Telvar::Network::Router& router, Telvar::Network::Route& from, PeerTap& tap) {
    while (!done()) {
        const Line& line = lines[next];
        pcg::Bytes bytes;
        std::string error;
        pcg::DecodedFrame decoded;
        if (!pcg::frameFromJson(pcg::ProtocolKind::Server, line.text, bytes, error) ||
            !pcg::decodeFrame(pcg::ProtocolKind::Server, bytes, decoded, error)) {
            PrintError(line.number, error);
            // A line that does not parse or decode is reported and skipped, and sending goes on
            // with the next line.
            ++next;
            continue;
        }
        const std::string destination = decoded.routing.destination;
        if (!DestinationReady(router, destination)) {
            const std::int64_t now = Telvar::Platform::MonotonicNanoseconds();
            if (waitingSince < 0) waitingSince = now;
            // Returning leaves next unchanged, so the same line is tried again on each call until
            // 30 s have passed since its first try.
            if (now - waitingSince < RouteWait) return;
        }
        // Reset so the next line that has to wait for its route starts a fresh 30 s.
        waitingSince = -1;
        auto* envelope = dynamic_cast<TelvarProtocol::ProtocolMessage*>(decoded.envelope.get());
        if (envelope && envelope->id == 0) envelope->id = from.nextMessageId();
        if (!envelope || !pcg::encodeFrame(pcg::ProtocolKind::Server, decoded, bytes)) {
            PrintError(line.number, "the frame does not encode");
            ++next;
            continue;
        }
        pcg::Buffer frame;
        frame.assign(bytes);
        // Registered before submit, so an answer that arrives on the router thread is already
        // recognised.
        tap.expectAnswers(envelope->id);
        router.submit(&from, frame);
        PrintLine("{\"event\": \"sent\", \"line\": " + std::to_string(line.number) +
                  ", \"id\": " + std::to_string(envelope->id) +
                  ", \"destination\": " + JsonText(destination) + "}");
        ++next;
    }
}

}  // namespace TelvarPeer
