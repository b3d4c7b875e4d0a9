#include "panel/tftp/TftpDownload.h"

#include <sys/epoll.h>

#include "platform/Clock.h"
#include "platform/EventLoop.h"

namespace Telvar::Util {

TftpDownload::TftpDownload(Platform::EventLoop& eventLoop) : loop(eventLoop) {}

TftpDownload::~TftpDownload() = default;

bool TftpDownload::start(const SocketAddress& server, const std::string& name) {
    engine.reset();
    watch.reset();
    reported = false;
    if (!socket.open()) return false;
    lookup.begin(server, name, Platform::MonotonicNanoseconds());
    watch = std::make_unique<Platform::IoWatch>(loop, socket.handle(), EPOLLIN,
                                                [this](std::uint32_t) { onReadable(); });
    if (!timer) timer = std::make_unique<Platform::Timer>(loop, [this] { onTimer(); });
    // The request goes out from the loop, so no callback can run inside start().
    timer->Arm(0);
    return true;
}

void TftpDownload::onTimer() {
    if (!lookup.drive(engine, Platform::MonotonicNanoseconds())) {
        timer->Arm(LookupPollNanoseconds);
        return;
    }
    socket.flush(engine);
    settle();
}

void TftpDownload::onReadable() {
    // Datagrams before the request went out are strays: read and dropped by the engine.
    socket.pump(engine, MaxDatagramsPerEvent);
    settle();
}

// Reports the outcome once, then either waits for the next deadline or closes the socket.
void TftpDownload::settle() {
    if (!reported && (engine.fileComplete() || engine.ended())) {
        reported = true;
        Result result;
        result.ok = engine.fileComplete();
        result.failure = engine.failure();
        result.file = engine.takeFile();
        if (onComplete) onComplete(result);
    }
    if (!engine.ended()) {
        if (lookup.requested()) timer->ArmAt(engine.deadline());
        return;
    }
    timer->Cancel();
    watch.reset();
    socket.close();
    if (onFinished) onFinished();
}

}  // namespace Telvar::Util
