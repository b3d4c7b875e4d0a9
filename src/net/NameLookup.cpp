#include "net/NameLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "net/SocketAddress.h"
#include "platform/EventLoop.h"

namespace Telvar::Util {

// glibc writes into the request block from its own thread until it notifies, so the block keeps
// itself alive (`self`) until the notification has run, whatever became of its owner.
struct NameLookup::Request {
    std::string name;
    addrinfo hints{};
    gaicb block{};
    sigevent notify{};
    std::mutex lock;  // guards the three below: the seam with the notification's thread
    std::shared_ptr<Request> self;
    Platform::EventLoop* loop = nullptr;  // null once the owner cancelled
    NameLookup* owner = nullptr;

    ~Request() {
        if (block.ar_result) freeaddrinfo(block.ar_result);
    }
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

// Runs on a thread of glibc's once the lookup has ended.
void Notified(sigval value) {
    auto* raw = static_cast<NameLookup::Request*>(value.sival_ptr);
    std::shared_ptr<NameLookup::Request> request;
    {
        std::lock_guard guard(raw->lock);
        request = std::move(raw->self);
    }
    const std::uint32_t ip =
        gai_error(&request->block) == 0 ? FirstIpv4(request->block.ar_result) : 0;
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
    fresh->block.ar_name = fresh->name.c_str();
    fresh->block.ar_request = &fresh->hints;
    fresh->notify.sigev_notify = SIGEV_THREAD;
    fresh->notify.sigev_value.sival_ptr = fresh.get();
    fresh->notify.sigev_notify_function = Notified;
    gaicb* list[1] = {&fresh->block};
    std::lock_guard guard(fresh->lock);
    fresh->self = fresh;
    if (fresh->name.empty() || getaddrinfo_a(GAI_NOWAIT, list, 1, &fresh->notify) != 0) {
        fresh->self.reset();
        loop.Post([fresh] { Answered(fresh, 0); });
    }
}

void NameLookup::Cancel() {
    if (!request) return;
    loop.AssertOnLoopThread();
    std::shared_ptr<Request> old = std::move(request);
    pendingAnswer = nullptr;
    std::shared_ptr<Request> released;
    std::lock_guard guard(old->lock);
    old->loop = nullptr;
    old->owner = nullptr;
    // A lookup removed before it ran is never notified, so its block is released here; one
    // that is running or done releases itself when its notification runs.
    if (old->self && gai_cancel(&old->block) == EAI_CANCELED) released = std::move(old->self);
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
