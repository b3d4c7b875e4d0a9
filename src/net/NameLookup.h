// One host name's IPv4 address, looked up without blocking the loop: the blocking lookup runs on
// a short-lived thread of its own, and the answer comes back as a task posted to the loop.
//
// Owned by one object on the loop thread; Start, Cancel and the destructor run there, and so
// does the answer. Starting again or destroying the lookup cancels the one under way, whose late
// answer is then dropped, never delivered to a freed owner. The loop must outlive the lookup.
// Reuse: keep a NameLookup beside the endpoint, Start it where a resolveStep() poll was, and act
// on the answer (0 = not found) in the callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Telvar::Platform {
class EventLoop;
}

namespace Telvar::Util {

class NameLookup {
public:
    // Gets the address in network byte order, 0 when the name did not resolve.
    using Answer = std::function<void(std::uint32_t ipNetworkOrder)>;

    explicit NameLookup(Platform::EventLoop& loop);
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // Looks host up (SocketAddress::LocalHostName: this machine's own name) and calls answer on
    // a later pass of the loop. Dotted text is answered the same way, without the resolver.
    void Start(const std::string& host, Answer answer);
    void Cancel();
    bool Busy() const { return request != nullptr; }

    struct Request;  // shared with the resolver's notification (defined with the implementation)
    // The posted answer of a request, on the loop thread; dropped when its owner cancelled it.
    static void Answered(const std::shared_ptr<Request>& done, std::uint32_t ip);

private:
    void Deliver(const std::shared_ptr<Request>& done, std::uint32_t ip);

    Platform::EventLoop& loop;
    std::shared_ptr<Request> request;
    Answer pendingAnswer;
};

}  // namespace Telvar::Util
