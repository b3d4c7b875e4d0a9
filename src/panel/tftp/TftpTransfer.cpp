#include "panel/tftp/TftpTransfer.h"

#include <algorithm>
#include <memory>

#include "panel/tftp/TftpMessage.h"

namespace Telvar::Util {

namespace {

// A period that started at `from` has passed once more than `period` has gone by.
bool Passed(std::int64_t now, std::int64_t from, std::int64_t period) {
    return now - from > period;
}

}  // namespace

void TftpTransfer::reset() {
    current = Start;
    why = Failure::None;
    peer = {};
    serverLocked = false;
    complete = false;
    expected = 1;
    lastPacket.clear();
    std::vector<std::uint8_t>().swap(file);
    outbox.clear();
}

void TftpTransfer::start(TftpEndpoint server, const std::string& fileName, std::int64_t now) {
    reset();
    peer = server;
    if (server.ip == 0) {
        fail(Failure::NoAddress);
        return;
    }
    current = SendRequest;
    lastPacket = RRQ(fileName, "octet").encode();
    progressAt = now;
    sendLast(now);
    current = AwaitData;
}

void TftpTransfer::receive(const std::uint8_t* bytes, std::size_t count, TftpEndpoint from,
                           std::int64_t now) {
    advance(now);
    // While lingering, late packets (a repeated last block) are read and dropped: the final
    // acknowledgement is not repeated.
    if (current == AwaitData && bytes) accept(bytes, count, from, now);
}

void TftpTransfer::advance(std::int64_t now) {
    if (current == AwaitData) {
        if (Passed(now, progressAt, DataTimeoutNanoseconds)) {
            fail(Failure::TimedOut);
        } else if (Passed(now, sentAt, RetransmitNanoseconds)) {
            sendLast(now);
        }
    } else if (current == Linger && Passed(now, lingerFrom, LingerNanoseconds)) {
        current = Done;
    }
}

void TftpTransfer::fail(Failure reason) {
    if (ended()) return;
    current = Failed;
    why = reason;
    complete = false;
    std::vector<std::uint8_t>().swap(file);
    lastPacket.clear();
}

bool TftpTransfer::nextDatagram(Datagram& out) {
    if (outbox.empty()) return false;
    out = std::move(outbox.front());
    outbox.pop_front();
    return true;
}

std::int64_t TftpTransfer::deadline() const {
    if (current == AwaitData) {
        return std::min(progressAt + DataTimeoutNanoseconds, sentAt + RetransmitNanoseconds) + 1;
    }
    if (current == Linger) return lingerFrom + LingerNanoseconds + 1;
    return NoDeadline;
}

std::vector<std::uint8_t> TftpTransfer::takeFile() {
    std::vector<std::uint8_t> taken;
    taken.swap(file);
    return taken;
}

// The server answers from a transfer port of its own. Before it has answered, any port of its
// address may; the first packet that takes part in the transfer (the first block, or an error)
// fixes that endpoint, and from then on packets from anywhere else are ignored, so no other host
// or port can inject data into the transfer or end it.
bool TftpTransfer::fromServer(TftpEndpoint from) const {
    return serverLocked ? from == peer : from.ip == peer.ip;
}

void TftpTransfer::accept(const std::uint8_t* bytes, std::size_t count, TftpEndpoint from,
                          std::int64_t now) {
    if (!fromServer(from)) return;
    std::unique_ptr<Message> packet = parseMessage(bytes, count);
    if (!packet) return;
    if (auto* data = dynamic_cast<DATA*>(packet.get())) {
        // A duplicate gets no acknowledgement: the last one is repeated on its own timer. A block
        // longer than the block size is malformed.
        if (data->block != expected || data->data.size() > std::size_t(blockSize)) return;
        peer = from;
        serverLocked = true;
        acceptData(data->data.data(), data->data.size(), now);
    } else if (packet->opcode == Message::OpERR) {
        peer = from;
        serverLocked = true;
        fail(Failure::ServerError);
    }
}

void TftpTransfer::acceptData(const std::uint8_t* data, std::size_t size, std::int64_t now) {
    if (sizeLimit != 0 && file.size() + size > sizeLimit) {
        // Nothing more of this file is wanted: the server may stop sending at once.
        queue(ERR(3, "File too large").encode());
        fail(Failure::TooLarge);
        return;
    }
    file.insert(file.end(), data, data + size);
    lastPacket = ACK(expected).encode();
    ++expected;
    sendLast(now);
    progressAt = now;
    if (size == std::size_t(blockSize)) {
        current = AwaitData;
        return;
    }
    // A short block ends the file.
    complete = true;
    lingerFrom = now;
    lastPacket.clear();
    current = Linger;
}

void TftpTransfer::queue(std::vector<std::uint8_t> bytes) {
    if (outbox.size() == MaxQueued) outbox.pop_front();
    outbox.push_back({std::move(bytes), peer});
}

void TftpTransfer::sendLast(std::int64_t now) {
    if (lastPacket.empty()) return;
    queue(lastPacket);
    sentAt = now;
}

}  // namespace Telvar::Util
