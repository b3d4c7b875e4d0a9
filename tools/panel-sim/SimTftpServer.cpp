/*
 * Serves the given files to TFTP read requests, driven by a caller's poll loop. A request on the
 * listening socket starts a Transfer with its own socket on a system-chosen port and sends block
 * 1. service then reads acknowledgements on each transfer's socket, sends the next 512-byte block,
 * and resends the current one after a second without an answer. A transfer is removed and its
 * socket closed once its last block is acknowledged or its sends run out. Each request, completion
 * and timeout is passed to report as a JSON line.
 */
#include "SimTftpServer.h"

#include "Json.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "panel/tftp/TftpMessage.h"
#include "platform/Clock.h"

namespace PanelSim {

namespace {

using Telvar::Util::ACK;
using Telvar::Util::DATA;
using Telvar::Util::ERR;
using Telvar::Util::Message;
using Telvar::Util::RRQ;

// The wait before a block is sent again, and the most sends of one block: after the fifth send
// goes unanswered for a second, the transfer is dropped.
constexpr std::int64_t kResendNs = 1'000'000'000;
constexpr int kMaxTries = 5;

std::int64_t Now() {
    return Telvar::Platform::SystemMonotonicNanoseconds();
}

int OpenUdp(std::uint32_t ip, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // ip is already in network byte order, as given by inet_pton or htonl.
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Errors from sendto are ignored; a lost packet is covered by the resend timer.
void SendTo(int fd, const Message& packet, std::uint32_t ip, std::uint16_t port) {
    const auto wire = packet.encode();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

}  // namespace

SimTftpServer::SimTftpServer(Files f, Report r) : files(std::move(f)), report(std::move(r)) {}

SimTftpServer::~SimTftpServer() {
    if (listenFd >= 0) ::close(listenFd);
    for (auto& t : transfers) ::close(t->fd);
}

bool SimTftpServer::open(const std::string& host, std::uint16_t port) {
    in_addr ip{};
    // Only a dotted IPv4 literal is accepted; port 0 picks a free port, which is read back into
    // boundPort.
    if (::inet_pton(AF_INET, host.c_str(), &ip) != 1) return false;
    listenFd = OpenUdp(ip.s_addr, port);
    if (listenFd < 0) return false;
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &n);
    boundPort = ntohs(a.sin_port);
    return true;
}

void SimTftpServer::addPollEntries(std::vector<pollfd>& entries) const {
    // While held, the listening socket is neither polled nor read, so new requests wait in its
    // queue.
    if (listenFd >= 0 && !held) entries.push_back({listenFd, POLLIN, 0});
    for (const auto& t : transfers) entries.push_back({t->fd, POLLIN, 0});
}

void SimTftpServer::service() {
    if (listenFd >= 0 && !held) acceptRequest();
    // remove_if both advances each transfer and drops those that finished or failed, closing their
    // sockets.
    transfers.erase(std::remove_if(transfers.begin(), transfers.end(),
                                   [this](const std::unique_ptr<Transfer>& t) {
                                       if (serviceTransfer(*t)) return false;
                                       ::close(t->fd);
                                       return true;
                                   }),
                    transfers.end());
}

std::int64_t SimTftpServer::nextDue() const {
    std::int64_t due = INT64_MAX;
    // The earliest resend time over all transfers; INT64_MAX when there are none.
    for (const auto& t : transfers) due = std::min(due, t->sentAt + kResendNs);
    return due;
}

void SimTftpServer::acceptRequest() {
    std::uint8_t buffer[1024];
    sockaddr_in from{};
    socklen_t n = sizeof from;
    ssize_t got =
        ::recvfrom(listenFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got <= 0) return;
    auto packet = Telvar::Util::parseMessage(buffer, static_cast<std::size_t>(got));
    auto* request = dynamic_cast<RRQ*>(packet.get());
    // Only read requests start a transfer; other packets and unparsable ones are dropped.
    if (!request) return;
    auto file = files.find(request->fileName);
    report("{\"tftp\":\"request\",\"file\":" + JsonText(request->fileName) +
           ",\"found\":" + (file != files.end() ? "true" : "false") + "}");
    auto t = std::make_unique<Transfer>();
    // The reply comes from a fresh port, which the peer then uses for the rest of the transfer.
    t->fd = OpenUdp(htonl(INADDR_ANY), 0);
    if (t->fd < 0) return;
    t->peerIp = from.sin_addr.s_addr;
    t->peerPort = ntohs(from.sin_port);
    if (file == files.end()) {
        // An unknown file gets error code 1 from the fresh socket, and no transfer is kept.
        SendTo(t->fd, ERR(1, "File not found"), t->peerIp, t->peerPort);
        ::close(t->fd);
        return;
    }
    // Points at the file's bytes inside files, so that entry must stay in place for the life of
    // the transfer.
    t->data = &file->second;
    t->name = request->fileName;
    sendBlock(*t);
    transfers.push_back(std::move(t));
}

void SimTftpServer::sendBlock(Transfer& t) {
    // Block n covers bytes from (n - 1) * 512, at most 512 of them. Offsets past the end are
    // clamped, so the block after a file of exactly 1024 bytes is empty, which marks the end.
    const std::size_t offset = static_cast<std::size_t>(t.block - 1) * 512;
    const std::size_t size =
        std::min<std::size_t>(512, t.data->size() - std::min(offset, t.data->size()));
    // The block number on the wire is 16 bits.
    SendTo(t.fd, DATA(t.block & 0xffff, t.data->data() + std::min(offset, t.data->size()), size),
           t.peerIp, t.peerPort);
    t.sentAt = Now();
    ++t.tries;
}

bool SimTftpServer::serviceTransfer(Transfer& t) {
    std::uint8_t buffer[1024];
    sockaddr_in from{};
    socklen_t n = sizeof from;
    ssize_t got;
    while ((got = ::recvfrom(t.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                             &n)) > 0) {
        // Packets from any other address or port are skipped.
        if (from.sin_addr.s_addr != t.peerIp || ntohs(from.sin_port) != t.peerPort) continue;
        auto packet = Telvar::Util::parseMessage(buffer, static_cast<std::size_t>(got));
        auto* ack = dynamic_cast<ACK*>(packet.get());
        // Only an ACK for the current block advances the transfer; a repeated ACK for an earlier
        // block is ignored rather than answered.
        if (!ack || ack->block != (t.block & 0xffff)) continue;
        // The last block is the first one shorter than 512 bytes. For 1000 bytes, the ACK of block
        // 2 ends the transfer, since 2 * 512 > 1000; for 1024 bytes, an empty block 3 is sent
        // first.
        if (static_cast<std::size_t>(t.block) * 512 > t.data->size()) {
            report("{\"tftp\":\"sent\",\"file\":" + JsonText(t.name) +
                   ",\"bytes\":" + std::to_string(t.data->size()) + "}");
            return false;
        }
        ++t.block;
        // Each new block starts its own count of sends, and sendBlock raises it to 1.
        t.tries = 0;
        sendBlock(t);
    }
    // Within a second of the last send, the transfer keeps waiting.
    if (Now() - t.sentAt < kResendNs) return true;
    if (t.tries >= kMaxTries) {
        report("{\"tftp\":\"timeout\",\"file\":" + JsonText(t.name) + "}");
        return false;
    }
    sendBlock(t);
    return true;
}

}  // namespace PanelSim
