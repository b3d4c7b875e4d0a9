// What telvar-peer prints: one JSON line per frame that reaches its server, per link change and
// per frame it sends. PeerTap sits on the local server route's frame tap (router thread); the
// main thread prints the send results. Lines are written whole, from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "codec/Buffer.h"
#include "routing/Router.h"

namespace TelvarPeer {

void PrintLine(const std::string& line);
std::string JsonText(const std::string& text);

class PeerTap {
public:
    // Set before the first frame can arrive.
    void setRouter(Telvar::Network::Router& r) { router = &r; }

    // Prints the frame (and a link event for a link coming up or going down). Answers to frames
    // this peer sent are taken, so its own server does not treat them as requests.
    bool onFrame(const pcg::Buffer& frame);
    // A frame with this id was sent; what comes back with the id from elsewhere answers it.
    void expectAnswers(std::uint32_t id);

private:
    Telvar::Network::Router* router = nullptr;
    std::mutex sentLock;
    std::set<std::uint32_t> sent;  // message ids, guarded by sentLock
};

}  // namespace TelvarPeer
