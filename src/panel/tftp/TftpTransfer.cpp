#include "panel/tftp/TftpTransfer.h"

namespace Telvar::Util {

TftpTransfer::TftpTransfer() = default;
TftpTransfer::~TftpTransfer() = default;

bool TftpTransfer::begin(const SocketAddress& to, const std::string& name,
                         std::vector<std::uint8_t>& out) {
    server = to;
    serverLocked = false;
    fileName = name;
    output = &out;
    expected = 1;
    current = Start;
    tooLarge = false;
    lastPacket.reset();
    socket = std::make_unique<Socket>(Socket::Udp);
    if (socket->state() == Socket::Connected && socket->bind(0)) return true;
    release();
    current = Failed;
    return false;
}

std::uint16_t TftpTransfer::localPort() const {
    return socket ? socket->localAddress().port : 0;
}

bool TftpTransfer::step() {
    switch (current) {
        case Start:
            stepStart();
            break;
        case LookingUp:
            stepLookingUp();
            break;
        case SendRequest:
            lastPacket = std::make_unique<RRQ>(fileName, "octet");
            retransmitTimer.StartExpired();
            sendLast(true);
            current = AwaitData;
            break;
        case AwaitData:
            stepAwaitData();
            break;
        case AckBlock:
            ackBlock();
            current = AwaitData;
            break;
        case AckLast:
            ackBlock();
            lookupTimer.Start();
            // The file is complete: the owner may take it (and free it) while this lingers.
            output = nullptr;
            current = Linger;
            break;
        case Linger:
            if (lookupTimer.Expired()) {
                current = Done;
            } else {
                receiveBlock(false);
            }
            break;
        case Failed:
        case Done:
            break;
    }
    if (current == Failed || current == Done) {
        release();
        return true;
    }
    return false;
}

void TftpTransfer::stepStart() {
    if (!server.toString().empty() && !server.resolveStep()) {
        current = LookingUp;
        lookupTimer.Start();
        return;
    }
    enterSendRequest();
}

void TftpTransfer::stepLookingUp() {
    if (lookupTimer.Expired()) {
        current = Failed;
    } else if (server.resolveStep()) {
        enterSendRequest();
    }
}

void TftpTransfer::enterSendRequest() {
    // An unknown address would send the request to this machine itself.
    if (server.ip == 0) {
        current = Failed;
        return;
    }
    current = SendRequest;
    dataTimer.Start();
}

void TftpTransfer::stepAwaitData() {
    if (dataTimer.Expired()) {
        current = Failed;
        return;
    }
    sendLast(false);
    switch (receiveBlock(true)) {
        case FullBlock:
            dataTimer.Start();
            current = AckBlock;
            break;
        case LastBlock:
            current = AckLast;
            dataTimer.Start();
            lookupTimer.Start();
            break;
        case ErrorPacket:
            current = Failed;
            break;
        case Nothing:
            break;
    }
}

void TftpTransfer::sendLast(bool force) {
    if (!lastPacket || !socket) return;
    if (!force && !retransmitTimer.Expired()) return;
    std::vector<std::uint8_t> wire = lastPacket->encode();
    socket->sendTo(wire.data(), static_cast<int>(wire.size()), server);
    retransmitTimer.Start();
}

// The server answers from a transfer port of its own; the first answer from the server's address
// fixes that endpoint, and packets from anywhere else are ignored so no other host on the network
// can inject data into the transfer.
bool TftpTransfer::acceptSender(const SocketAddress& sender) {
    if (serverLocked) return sender.ip == server.ip && sender.port == server.port;
    if (sender.ip != server.ip) return false;
    server = SocketAddress(sender.ip, sender.port);
    serverLocked = true;
    return true;
}

TftpTransfer::Received TftpTransfer::receiveBlock(bool keepData) {
    if (!socket || !socket->isReadable()) return Nothing;
    std::uint8_t buffer[1024];
    SocketAddress sender;
    int count = socket->receiveFrom(buffer, sizeof buffer, sender);
    if (count <= 0 || !acceptSender(sender) || !keepData) return Nothing;
    std::unique_ptr<Message> packet = parseMessage(buffer, static_cast<std::size_t>(count));
    if (!packet) return Nothing;
    if (auto* data = dynamic_cast<DATA*>(packet.get())) {
        if (data->block != expected) return Nothing;
        if (sizeLimit != 0 && output->size() + data->data.size() > sizeLimit) {
            // Nothing more of this file is wanted: the server may stop sending at once.
            tooLarge = true;
            const std::vector<std::uint8_t> wire = ERR(3, "File too large").encode();
            socket->sendTo(wire.data(), static_cast<int>(wire.size()), server);
            return ErrorPacket;
        }
        output->insert(output->end(), data->data.begin(), data->data.end());
        return data->data.size() == blockSize ? FullBlock : LastBlock;
    }
    return packet->opcode == Message::OpERR ? ErrorPacket : Nothing;
}

void TftpTransfer::ackBlock() {
    lastPacket = std::make_unique<ACK>(expected);
    ++expected;
    sendLast(true);
}

void TftpTransfer::release() {
    lastPacket.reset();
    socket.reset();
}

}  // namespace Telvar::Util
