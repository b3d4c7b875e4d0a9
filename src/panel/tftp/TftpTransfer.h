// One TFTP read transfer (RFC 1350, "octet" mode, 512-byte blocks, no options) run as a polled
// state machine on its own UDP socket. The owner calls begin() and then step() on every tick of
// its loop until step() reports the end; a step never blocks and reads at most one packet.
// Owned by value by its user and driven from one thread (the panel route's tick under the
// route's lock); it has no lock of its own. The output vector must outlive the transfer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/Socket.h"
#include "net/SocketAddress.h"
#include "panel/tftp/TftpMessage.h"
#include "util/Stopwatch.h"

namespace Telvar::Util {

class TftpTransfer {
public:
    enum TftpState {
        Start = 0,
        LookingUp = 1,
        SendRequest = 2,
        AwaitData = 3,
        AckBlock = 4,
        AckLast = 5,
        Linger = 6,
        Failed = 7,
        Done = 8
    };
    static constexpr int blockSize = 512;

    TftpTransfer();
    ~TftpTransfer();
    TftpTransfer(const TftpTransfer&) = delete;
    TftpTransfer& operator=(const TftpTransfer&) = delete;

    // Prepares a download of fileName from server into output (appended). Binds a fresh UDP
    // socket to an ephemeral port; false (and no transfer) when that fails.
    bool begin(const SocketAddress& server, const std::string& fileName,
               std::vector<std::uint8_t>& output);
    // One step; true once the transfer has ended (Failed or Done).
    bool step();

    int expectedBlock() const { return expected; }
    TftpState state() const { return current; }
    // Largest file accepted (0: only the 16-bit block counter bounds it). A file that grows past
    // it fails the transfer, and the server is told so.
    void setSizeLimit(std::size_t bytes) { sizeLimit = bytes; }
    // The transfer failed because the file passed the size limit.
    bool oversized() const { return tooLarge; }
    // The local port of the transfer's socket (0 before begin).
    std::uint16_t localPort() const;

private:
    enum Received { Nothing = 0, FullBlock = 1, LastBlock = 2, ErrorPacket = 3 };

    void stepStart();
    void stepLookingUp();
    void enterSendRequest();
    void stepAwaitData();
    void sendLast(bool force);
    Received receiveBlock(bool keepData);
    bool acceptSender(const SocketAddress& sender);
    void ackBlock();
    void release();

    Stopwatch retransmitTimer{Seconds(2)};
    Stopwatch dataTimer{Seconds(5)};
    Stopwatch lookupTimer{Seconds(3)};
    std::unique_ptr<Socket> socket;
    SocketAddress server;
    // Set once the server has answered: from then on only its transfer endpoint is heard.
    bool serverLocked = false;
    int expected = 1;
    TftpState current = Done;
    std::unique_ptr<Message> lastPacket;
    std::string fileName;
    std::vector<std::uint8_t>* output = nullptr;
    std::size_t sizeLimit = 0;
    bool tooLarge = false;
};

}  // namespace Telvar::Util
