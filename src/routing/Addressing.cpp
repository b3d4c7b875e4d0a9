#include "routing/Addressing.h"

namespace Telvar::Network {

namespace {
const std::string kEverything = "/*";

// True when name is a whole leading component: "/r1" matches "/r1" and "/r1/x" but not "/r10".
bool StartsWithComponent(const std::string& path, const std::string& name) {
    if (path.compare(0, name.size(), name) != 0) return false;
    return path.size() == name.size() || path[name.size()] == '/';
}
}  // namespace

bool PathContains(const std::string& name, const std::string& path) {
    // The search starts at index 1, so an occurrence at the very front is ignored; only the end of
    // each occurrence is checked against "/".
    for (auto pos = path.find(name, 1); pos != std::string::npos; pos = path.find(name, pos + 1)) {
        const auto end = pos + name.size();
        if (end == path.size() || path[end] == '/') return true;
    }
    return false;
}

std::string FirstComponent(const std::string& path) {
    const auto slash = path.find('/', 1);
    return slash == std::string::npos ? path : path.substr(0, slash);
}

AddressStep ConsumeDestination(const std::string& routerName, const std::string& source,
                               const std::string& destination) {
    AddressStep step;
    step.source = source;
    step.destination = destination;
    // A destination of one character or none has no second component, so it is taken as a single
    // component.
    const auto d = destination.size() > 1 ? destination.find('/', 1) : std::string::npos;
    if (d == std::string::npos) {
        step.toRouter = true;
        step.key = destination;
        if (destination == kEverything) {
            step.broadcast = true;
            // A broadcast whose source already starts with this router keeps that source; if the
            // router appears further back in the source, the frame has looped.
            if (!StartsWithComponent(source, routerName)) {
                if (PathContains(routerName, source)) {
                    step.drop = true;
                } else {
                    step.source = routerName + source;
                }
            }
            return step;
        }
        step.consumed = destination;
        step.destination.clear();
        step.drop = PathContains(destination, source);
        step.source = destination + source;
        return step;
    }
    // Example: routerName "/r", source "/x", destination "/a/b" gives consumed "/a", source
    // "/a/x", destination "/b" and key "/b".
    const std::string first = destination.substr(0, d);
    step.consumed = first;
    step.drop = PathContains(first, source);
    step.source = first + source;
    step.destination = destination.substr(d);
    step.key = FirstComponent(step.destination);
    step.broadcast = step.key == kEverything;
    return step;
}

}  // namespace Telvar::Network
