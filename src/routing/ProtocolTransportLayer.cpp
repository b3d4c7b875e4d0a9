#include "routing/ProtocolTransportLayer.h"

#include "net/Socket.h"
#include "net/SocketGroup.h"

namespace Telvar::Network {

ProtocolTransportLayer::ProtocolTransportLayer() {
    readable.Add(this, &ProtocolTransportLayer::onReadable);
    service.Add(this, &ProtocolTransportLayer::onService);
}

ProtocolTransportLayer::~ProtocolTransportLayer() {
    if (Util::SocketGroup* owner = group()) owner->remove(this);
    // What the socket takes at once (a final frame) still goes out; the rest is dropped with
    // the link rather than waited for. No thread check: whoever destroys the transport owns it
    // alone, the loop's thread or the one that joined it.
    while (sendSomeLocked()) {
    }
    clearQueueLocked();
}

void ProtocolTransportLayer::setSocket(Util::Socket* socket) {
    std::lock_guard guard(lock);
    SocketAdapter::setSocket(socket);
    assembler.reset();
    connected = false;
    overflowed = false;
    wantWritable(false);
}

void ProtocolTransportLayer::attachSocket(std::unique_ptr<Util::Socket> socket) {
    std::unique_ptr<Util::Socket> old = takeSocket();
    setSocket(socket.release());
}

std::unique_ptr<Util::Socket> ProtocolTransportLayer::takeSocket() {
    std::lock_guard guard(lock);
    std::unique_ptr<Util::Socket> socket(sockLocked());
    SocketAdapter::setSocket(nullptr);
    connected = false;
    return socket;
}

void ProtocolTransportLayer::destroySocket() {
    std::unique_ptr<Util::Socket> socket = takeSocket();
    if (socket) socket->close(false);
}

bool ProtocolTransportLayer::socketConnected() {
    std::lock_guard guard(lock);
    return socketConnectedLocked();
}

bool ProtocolTransportLayer::socketConnectedLocked() {
    Util::Socket* sock = sockLocked();
    return sock && sock->state() == Util::Socket::Connected;
}

void ProtocolTransportLayer::sendFrame(const pcg::Buffer& frame) {
    {
        std::lock_guard guard(lock);
        if (!socketConnectedLocked()) return;
        const std::vector<std::uint8_t> bytes = frame.bytes();
        if (bytes.size() < kFrameHeaderSize) return;
        const std::uint32_t total = ReadBigEndian32(bytes.data());
        if (total < kFrameHeaderSize || total > bytes.size()) return;
        if (overflowed) return;
        if (sendQueue.empty()) sendCursor = 0;
        std::vector<std::uint8_t> blocks = EncodeFrameBlocks(bytes.data(), total);
        if (queuedBytes + blocks.size() > kMaxUnsentBytes) {
            // The peer has stopped reading: what it has not taken is dropped now, and the next
            // service turn closes the link (not here: the caller may be in the middle of a
            // route's work).
            overflowed = true;
            ++overflowCount;
            clearQueueLocked();
        } else {
            queuedBytes += blocks.size();
            sendQueue.push_back(std::move(blocks));
        }
    }
    wake();
}

void ProtocolTransportLayer::refreshConnected() {
    bool unread = false;
    {
        std::lock_guard guard(lock);
        if (!socketConnectedLocked()) {
            connected = false;
            return;
        }
        if (connected.load()) return;
        Util::Socket* sock = sockLocked();
        connected = sock->isWritable();
        // Until the link is up the check steps a TLS socket, which may take the last bytes of a
        // handshake or a record from the kernel: the handle then reports nothing more, so what
        // that step made ready (a finished handshake with frames queued, a record to read) is
        // handled from here.
        if (sock->state() != Util::Socket::Connected) return;
        updateWriteInterestLocked();
        unread = sock->hasBufferedInput();
    }
    if (unread) wake();
}

void ProtocolTransportLayer::discardQueue() {
    std::lock_guard guard(lock);
    clearQueueLocked();
}

void ProtocolTransportLayer::clearQueueLocked() {
    sendQueue.clear();
    sendCursor = 0;
    queuedBytes = 0;
}

std::size_t ProtocolTransportLayer::queuedFrames() {
    std::lock_guard guard(lock);
    return sendQueue.size();
}

std::size_t ProtocolTransportLayer::unsentBytes() {
    std::lock_guard guard(lock);
    return queuedBytes - sendCursor;
}

void ProtocolTransportLayer::updateWriteInterestLocked() {
    Util::Socket* sock = sockLocked();
    const bool waiting = socketConnectedLocked() &&
                         (sock->hasPendingOutput() || (!sendQueue.empty() && sock->readyForData()));
    wantWritable(waiting);
}

void ProtocolTransportLayer::closeSocket() {
    std::lock_guard guard(lock);
    if (Util::Socket* sock = sockLocked()) sock->close(false);
    connected = false;
}

void ProtocolTransportLayer::failLocked() {
    if (keepOnFailure) {
        if (Util::Socket* sock = sockLocked()) sock->close(false);
    } else if (std::unique_ptr<Util::Socket> sock{sockLocked()}) {
        SocketAdapter::setSocket(nullptr);
        sock->close(false);
    }
    connected = false;
    overflowed = false;
    clearQueueLocked();
    wantWritable(false);
}

bool ProtocolTransportLayer::sendSomeLocked() {
    if (sendQueue.empty() || !socketConnectedLocked()) return false;
    Util::Socket* sock = sockLocked();
    if (!sock->isWritable()) return false;
    const std::vector<std::uint8_t>& head = sendQueue.front();
    while (sendCursor < head.size()) {
        const int count = sock->send(head.data() + sendCursor, int(head.size() - sendCursor));
        if (count > 0) {
            sendCursor += std::size_t(count);
            continue;
        }
        // A refused send leaves a healthy socket Connected (it would block); any other outcome
        // has closed it or put it in Error.
        if (!socketConnectedLocked()) {
            failLocked();
            return false;
        }
        return false;
    }
    queuedBytes -= head.size();
    sendQueue.pop_front();
    sendCursor = 0;
    return true;
}

void ProtocolTransportLayer::onService(Util::SocketAdapter*) {
    bool failed = false;
    bool unread = false;
    {
        std::lock_guard guard(lock);
        if (overflowed) {
            failLocked();
            failed = true;
        } else if (!socketConnectedLocked()) {
            // Nothing can be sent without a connection; a socket that dropped is the receive
            // side's to report.
            clearQueueLocked();
            wantWritable(false);
        } else {
            // A bounded share per turn, so one busy link cannot hold the loop; a socket that
            // takes no more is waited for, never polled.
            const std::size_t before = queuedBytes - sendCursor;
            while (before - (queuedBytes - sendCursor) < kSendTurnBytes && sendSomeLocked()) {
            }
            failed = !socketConnectedLocked();
            if (failed) {
                failLocked();
            } else {
                // What is left goes on the socket's next writability.
                updateWriteInterestLocked();
                // Sending steps a TLS socket, which may have opened a record the handle will not
                // report.
                unread = sockLocked()->hasBufferedInput();
            }
        }
    }
    if (failed) {
        disconnected.Invoke(this);
    } else if (unread) {
        onReadable(this);
    }
}

void ProtocolTransportLayer::onReadable(Util::SocketAdapter*) {
    for (;;) {
        std::uint8_t data[kBlockSize];
        int count = 0;
        {
            std::lock_guard guard(lock);
            Util::Socket* sock = sockLocked();
            if (!sock || !sock->isReadable()) {
                // A TLS handshake step may have left records the socket did not take.
                if (sock) updateWriteInterestLocked();
                return;
            }
            count = sock->receive(data, int(assembler.roomInBlock()));
            if (count < 1) {
                if (count == 0 && sock->state() == Util::Socket::Connected) return;
                failLocked();
            }
        }
        if (count < 1) {
            disconnected.Invoke(this);
            return;
        }
        received = true;
        std::size_t used = 0;
        switch (assembler.feed(data, std::size_t(count), used)) {
            case FrameAssembler::Result::Frame: {
                pcg::Buffer frame;
                frame.write(assembler.frame().data(), assembler.frame().size());
                if (frameReceived.Size() == 1) {
                    if (frameReceived.Invoke(this, frame)) return;  // taken over
                } else {
                    frameReceived.Invoke(this, frame);
                }
                break;
            }
            case FrameAssembler::Result::TooLarge: {
                {
                    std::lock_guard guard(lock);
                    failLocked();
                }
                disconnected.Invoke(this);
                return;
            }
            default:
                break;
        }
    }
}

}  // namespace Telvar::Network
