// Carries server-protocol frames over one connected socket in numbered 256-byte blocks, each
// frame followed by its SHA-256 digest (see BlockFraming.h).
//
// Owned by a route (or by the router for an inbound connection that has not identified itself).
// It owns its socket. It runs no thread: everything runs on the loop thread of its socket group,
// which calls onReadable when bytes arrive and onService after a wake and whenever the socket can
// take more of the queue. Sends never wait for the peer: frames queue here and go out as the
// socket takes them. A peer that stops reading cannot make the queue grow without bound: past
// kMaxUnsentBytes the link is closed like a lost one and its owner reconnects. Delegates run
// without `lock` held. A frameReceived subscriber that returns true has taken the connection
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
    // Unsent bytes (in block form) a link may hold. The largest legitimate burst is one frame of
    // the largest size a link accepts (kMaxFrameSize, about 16.3 MiB as blocks) followed by a full
    // signal resynchronisation; a peer further behind than this is not reading.
    static constexpr std::size_t kMaxUnsentBytes = 32u * 1024u * 1024u;
    // Bytes sent to one socket per service turn, so one busy link cannot hold the loop.
    static constexpr std::size_t kSendTurnBytes = 256u * 1024u;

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

    // Replaces the socket; the caller owns the old one. nullptr detaches. For a socket that
    // another object owns and detaches again before either goes (a panel connection's).
    void setSocket(Util::Socket* socket) override;
    // Takes over a socket, replacing (and destroying) the one attached before.
    void attachSocket(std::unique_ptr<Util::Socket> socket);
    // Detaches and returns the socket.
    std::unique_ptr<Util::Socket> takeSocket();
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
    // Bytes queued and not yet taken by the socket.
    std::size_t unsentBytes();
    // Links closed because their peer fell more than kMaxUnsentBytes behind.
    std::size_t overflows() const { return overflowCount; }

private:
    void onReadable(Util::SocketAdapter* adapter);
    void onService(Util::SocketAdapter* adapter);
    // Sends what the socket takes of the head frame; false when nothing more can be sent now.
    bool sendSomeLocked();
    void clearQueueLocked();
    // Waits for writability while bytes are queued here or in the socket.
    void updateWriteInterestLocked();
    void failLocked();
    bool socketConnectedLocked();
    Util::Socket* sockLocked() { return SocketAdapter::socket(); }

    Platform::ThreadAffinity lock;
    std::deque<std::vector<std::uint8_t>> sendQueue;  // block streams; guarded by lock
    std::size_t sendCursor = 0;                       // bytes of the head sent; guarded by lock
    std::size_t queuedBytes = 0;                      // unsent bytes of sendQueue
    bool overflowed = false;  // past the bound: the queue is dropped, the link closes next turn
    std::size_t overflowCount = 0;
    FrameAssembler assembler;  // receive thread only
    std::atomic<bool> connected{false};
    std::atomic<bool> received{false};
    std::atomic<bool> keepOnFailure{false};
};

}  // namespace Telvar::Network
