#include "panel/PanelConnection.h"

#include <sys/epoll.h>

namespace Telvar::Panel::Network {

using Util::Socket;

PanelConnection::PanelConnection(Platform::EventLoop& eventLoop,
                                 const Util::SocketAddress& endpoint, std::string userCode,
                                 bool legacyLogin)
    : PanelEngine(*this, endpoint, std::move(userCode), legacyLogin),
      loop(eventLoop),
      names(eventLoop),
      nextPass(eventLoop, [this] { tick(); }) {
    sock.setBlocking(false);
}

PanelConnection::~PanelConnection() {
    // The engine's own stop would reach this wire after it is gone.
    stop();
    names.Cancel();
    watch.reset();
}

void PanelConnection::tick() {
    PanelEngine::tick();
    follow();
}

PanelWire::LinkState PanelConnection::linkState() const {
    switch (sock.state()) {
        case Socket::Error:
            return Failed;
        case Socket::Connecting:
            return Connecting;
        case Socket::Connected:
            return Connected;
        default:
            return Idle;
    }
}

void PanelConnection::close(bool reopen) {
    // The watch goes before the handle, so its number is never dropped from the loop after reuse.
    dropWatch();
    sock.close(reopen);
    if (reopen) sock.setBlocking(false);
}

bool PanelConnection::connect(const Util::SocketAddress& to) {
    const bool result = sock.connect(to);
    follow();
    return result;
}

bool PanelConnection::write(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = sock.send(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) {
            follow();
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void PanelConnection::lookup(const std::string& host) {
    names.Start(host, [this](std::uint32_t ip) {
        resolved(ip);
        tick();
    });
}

void PanelConnection::cancelLookup() {
    names.Cancel();
}

std::uint16_t PanelConnection::peerPort() const {
    return sock.remoteAddress().port;
}

void PanelConnection::onReady(std::uint32_t) {
    if (sock.state() == Socket::Connecting) {
        // Reported once per handle: the engine takes the outcome up with its next connect step.
        if (connectReported == sock.handleSerial()) return;
        connectReported = sock.handleSerial();
        tick();
        return;
    }
    if (sock.state() == Socket::Connected) {
        char chunk[receiveChunk];
        const int n = sock.receive(chunk, receiveChunk);
        if (n > 0) {
            received(chunk, static_cast<std::size_t>(n));
        } else if (!(n < 0 && sock.wouldBlock())) {
            // A spurious wake-up is not a lost link; an error or the panel's close is.
            readFailed();
        }
    }
    follow();
}

void PanelConnection::settled() {
    follow();
}

void PanelConnection::dropWatch() {
    // A watch may be dropped from inside its own callback: it is freed after the callback.
    if (watch) loop.DeferredDelete(std::move(watch));
}

void PanelConnection::follow() {
    const std::uint64_t serial = sock.handleSerial();
    std::uint32_t wanted = 0;
    if (sock.state() == Socket::Connected) {
        wanted = EPOLLIN;
    } else if (sock.state() == Socket::Connecting && connectReported != serial) {
        wanted = EPOLLOUT;
    }
    if (sock.handle() == Socket::NoHandle) {
        dropWatch();
    } else if (watch && watchedSerial == serial) {
        // A handle is never registered twice, so its watch stays while it is open; with nothing
        // to wait for, an error or hang-up is still reported, but once only.
        watch->SetEvents(wanted != 0 ? wanted : std::uint32_t(EPOLLET));
    } else {
        dropWatch();
        if (wanted != 0) {
            watchedSerial = serial;
            watch = std::make_unique<Platform::IoWatch>(
                loop, sock.handle(), wanted, [this](std::uint32_t events) { onReady(events); });
        }
    }
    if (!nextPass.Armed() && wantsStep()) nextPass.Arm(0);
}

}  // namespace Telvar::Panel::Network
