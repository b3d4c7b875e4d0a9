// The frames telvar-peer sends for --send FILE: one JSON frame per line (the form `vigilonctl
// frame` reads and writes; blank lines and lines starting with '#' are skipped). Each is sent from
// the peer's own server route once the route its destination leads to communicates, or after a
// wait of 30 s (the router then answers an unreachable destination). A message id of 0 is
// replaced by a fresh one, so answers can be told apart. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace Telvar::Network {
class Router;
class Route;
}  // namespace Telvar::Network

namespace TelvarPeer {

class PeerTap;

class SendFile {
public:
    // Reads the file; false (with the problem) when it cannot be read or is too large.
    bool load(const std::string& path, std::string& problem);
    // Sends what is due; call on every pass of the main loop.
    void step(Telvar::Network::Router& router, Telvar::Network::Route& from, PeerTap& tap);
    bool done() const { return next >= lines.size(); }

private:
    struct Line {
        std::size_t number = 0;
        std::string text;
    };
    std::vector<Line> lines;
    std::size_t next = 0;
    std::int64_t waitingSince = -1;
};

}  // namespace TelvarPeer
