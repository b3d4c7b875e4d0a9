#include "net/NameLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "net/SocketAddress.h"
#include "platform/EventLoop.h"

namespace Telvar::Util {

// The lookup's thread keeps the request alive until it has answered, whatever became of its
// owner.
struct NameLookup::Request {
    std::string name;
    addrinfo hints{};
    std::mutex lock;                      // guards the two below: the seam with the lookup's thread
    Platform::EventLoop* loop = nullptr;  // null once the owner cancelled
    NameLookup* owner = nullptr;
};

namespace {

std::uint32_t FirstIpv4(const addrinfo* list) {
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr) {
            return reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
        }
    }
    return 0;
}

std::string OwnHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// Runs on the lookup's own thread: the blocking lookup, then the answer posted to the loop
// unless the owner cancelled meanwhile.
void Resolve(const std::shared_ptr<NameLookup::Request>& request) {
    addrinfo* result = nullptr;
    const int failed = getaddrinfo(request->name.c_str(), nullptr, &request->hints, &result);
    const std::uint32_t ip = failed == 0 ? FirstIpv4(result) : 0;
    if (result) freeaddrinfo(result);
    std::lock_guard guard(request->lock);
    if (request->loop) request->loop->Post([request, ip] { NameLookup::Answered(request, ip); });
}

}  // namespace

NameLookup::NameLookup(Platform::EventLoop& eventLoop) : loop(eventLoop) {}

NameLookup::~NameLookup() {
    Cancel();
}

void NameLookup::Start(const std::string& host, Answer answer) {
    loop.AssertOnLoopThread();
    Cancel();
    pendingAnswer = std::move(answer);
    auto fresh = std::make_shared<Request>();
    fresh->loop = &loop;
    fresh->owner = this;
    request = fresh;
    in_addr dotted{};
    if (host.empty() || inet_pton(AF_INET, host.c_str(), &dotted) == 1) {
        // Nothing to resolve; the answer still comes on a later pass, like every other.
        const std::uint32_t ip = host.empty() ? 0 : dotted.s_addr;
        loop.Post([fresh, ip] { Answered(fresh, ip); });
        return;
    }
    fresh->name = host == SocketAddress::LocalHostName ? OwnHostName() : host;
    fresh->hints.ai_family = AF_INET;
    fresh->hints.ai_socktype = SOCK_STREAM;
    bool started = !fresh->name.empty();
    if (started) {
        try {
            std::thread([fresh] { Resolve(fresh); }).detach();
        } catch (const std::system_error&) {
            started = false;
        }
    }
    if (!started) loop.Post([fresh] { Answered(fresh, 0); });
}

void NameLookup::Cancel() {
    if (!request) return;
    loop.AssertOnLoopThread();
    std::shared_ptr<Request> old = std::move(request);
    pendingAnswer = nullptr;
    // A lookup still running finishes on its own thread and then finds nobody to tell.
    std::lock_guard guard(old->lock);
    old->loop = nullptr;
    old->owner = nullptr;
}

void NameLookup::Answered(const std::shared_ptr<Request>& done, std::uint32_t ip) {
    NameLookup* owner = nullptr;
    {
        std::lock_guard guard(done->lock);
        owner = done->owner;
    }
    if (owner) owner->Deliver(done, ip);
}

void NameLookup::Deliver(const std::shared_ptr<Request>& done, std::uint32_t ip) {
    if (done != request) return;
    request.reset();
    Answer answer = std::move(pendingAnswer);
    pendingAnswer = nullptr;
    if (answer) answer(ip);
}

}  // namespace Telvar::Util
