// Carries server-protocol frames over one connected socket in numbered 256-byte blocks, each
// frame followed by its SHA-256 digest (see BlockFraming.h).
//
// Owned by a route (or by the router for an inbound connection that has not identified itself).
// It owns its socket. It runs no thread: a SocketGroup calls onReadable on its receive thread and
// onService on its service thread; sendFrame may be called from any thread. `lock` guards the
// socket's use and the send queue; the assembler belongs to the receive thread alone. Delegates
// run without `lock` held. A frameReceived subscriber that returns true has taken the connection
// over and may have destroyed the transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "codec/Buffer.h"
#include "net/SocketAdapter.h"
#include "platform/ThreadAffinity.h"
#include "routing/BlockFraming.h"
#include "util/Delegate.h"

namespace Telvar::Network {

class ProtocolTransportLayer : public Util::SocketAdapter {
public:
    ProtocolTransportLayer();
    template <typename T>
    ProtocolTransportLayer(T* owner, bool (T::*handler)(ProtocolTransportLayer*, pcg::Buffer&))
        : ProtocolTransportLayer() {
        frameReceived.Add(owner, handler);
    }
    ~ProtocolTransportLayer() override;
    ProtocolTransportLayer(const ProtocolTransportLayer&) = delete;
    ProtocolTransportLayer& operator=(const ProtocolTransportLayer&) = delete;

    Util::Delegate<bool, ProtocolTransportLayer*, pcg::Buffer&> frameReceived;
    Util::Delegate<void, Util::SocketAdapter*> disconnected;

    // Replaces the socket; the caller owns the old one. nullptr detaches.
    void setSocket(Util::Socket* socket) override;
    // Detaches and returns the socket (the caller owns it).
    Util::Socket* takeSocket();
    // Closes and destroys the socket, if any.
    void destroySocket();
    // Closes the socket (without reopening) but keeps it attached.
    void closeSocket();
    // A failed socket is then only closed, not destroyed: its owner keeps using the object to
    // reconnect and must not find it deleted under its feet by the receive thread.
    void setKeepSocketOnFailure(bool keep) { keepOnFailure = keep; }

    // Queues a copy of a finished frame. Dropped silently without a connected socket.
    void sendFrame(const pcg::Buffer& frame);
    void refreshConnected();
    void discardQueue();
    bool isConnected() const { return connected.load(); }
    // The socket is attached and Connected, read under the transport's lock (the receive thread
    // may be destroying a failed socket at the same time).
    bool socketConnected();
    // Bytes arrived since the last call.
    bool takeReceived() { return received.exchange(false); }
    bool hasReceived() const { return received.load(); }
    void setFrameLimit(std::uint32_t bytes) { assembler.setLimit(bytes); }
    std::size_t queuedFrames();

private:
    void onReadable(Util::SocketAdapter* adapter);
    void onService(Util::SocketAdapter* adapter);
    // Sends what the socket takes of the head frame; false when nothing more can be sent now.
    bool sendSomeLocked();
    void failLocked();
    bool socketConnectedLocked();
    Util::Socket* sockLocked() { return SocketAdapter::socket(); }

    Platform::ThreadAffinity lock;
    std::deque<std::vector<std::uint8_t>> sendQueue;  // block streams; guarded by lock
    std::size_t sendCursor = 0;                       // bytes of the head sent; guarded by lock
    FrameAssembler assembler;                         // receive thread only
    std::atomic<bool> connected{false};
    std::atomic<bool> received{false};
    std::atomic<bool> keepOnFailure{false};
};

}  // namespace Telvar::Network
