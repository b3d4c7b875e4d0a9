// A small TFTP server for the simulated panel: read requests only, octet mode, 512-byte blocks.
// Each transfer answers from a port of its own, as real servers do, and repeats its last block
// every second until it is acknowledged (five tries). Driven by the simulator's poll loop.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace PanelSim {

class SimTftpServer {
public:
    using Files = std::map<std::string, std::vector<std::uint8_t>>;
    // Called with one line of JSON per notable event (request, end of a transfer).
    using Report = std::function<void(const std::string&)>;

    SimTftpServer(Files files, Report report);
    ~SimTftpServer();

    // Binds host:port; false when that fails.
    bool open(const std::string& host, std::uint16_t port);
    std::uint16_t port() const { return boundPort; }

    // While held, read requests wait unread in the socket (transfers already running go on).
    void setHeld(bool held) { this->held = held; }

    void addPollEntries(std::vector<pollfd>& entries) const;
    // Reads what is ready and repeats blocks whose acknowledgement is late.
    void service();
    // When service() next has a block to repeat, in monotonic nanoseconds; INT64_MAX when no
    // transfer runs.
    std::int64_t nextDue() const;

private:
    struct Transfer {
        int fd = -1;
        std::uint32_t peerIp = 0;
        std::uint16_t peerPort = 0;
        const std::vector<std::uint8_t>* data = nullptr;
        std::string name;
        int block = 1;
        int tries = 0;
        std::int64_t sentAt = 0;
    };

    void acceptRequest();
    void sendBlock(Transfer& t);
    // False when the transfer has ended.
    bool serviceTransfer(Transfer& t);

    Files files;
    Report report;
    int listenFd = -1;
    bool held = false;
    std::uint16_t boundPort = 0;
    std::vector<std::unique_ptr<Transfer>> transfers;
};

}  // namespace PanelSim
