// Address arithmetic of the router, kept apart from frames and locks so it can be checked as a
// table. A path is a sequence of components, each "/" followed by a name; every router that
// passes a frame on consumes the first component of its destination and puts it in front of the
// source, so the source is always the way back to the sender.
#pragma once

#include <string>

namespace Telvar::Network {

// True when `name` occurs in `path` after its first character and the occurrence ends at a "/"
// or at the end of `path`: the frame has already passed a router of that name.
bool PathContains(const std::string& name, const std::string& path);

// The first component of a path: up to the next "/" at or after index 1, or all of it.
std::string FirstComponent(const std::string& path);

struct AddressStep {
    bool drop = false;        // the frame has looped and must be dropped silently
    bool toRouter = false;    // the destination was a single component
    bool broadcast = false;   // the (remaining) destination is "/*"
    std::string key;          // the route to look up ("/*" for a broadcast)
    std::string consumed;     // the component taken off the destination ("" for a broadcast)
    std::string source;       // the rewritten source
    std::string destination;  // the rewritten destination
};

// One router's step on a frame's addresses; `routerName` is the router's own name.
AddressStep ConsumeDestination(const std::string& routerName, const std::string& source,
                               const std::string& destination);

}  // namespace Telvar::Network
