// A TFTP read transfer driven by polling: the TFTP engine on its own UDP socket, for an owner
// that calls step() from its tick (the download queue, on the panel route's tick). A step never
// blocks; it hands the engine every datagram waiting (up to a bound) and acts on due timers.
// Owned by its user and driven from one thread; no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/SocketAddress.h"
#include "panel/tftp/TftpSocket.h"
#include "panel/tftp/TftpTransfer.h"

namespace Telvar::Util {

class TftpPolledTransfer {
public:
    // Datagrams one step hands the engine at most: a fast server cannot hold the owner's loop.
    static constexpr int MaxDatagramsPerStep = 64;

    // Prepares a download of fileName from server on a fresh socket bound to an ephemeral port;
    // false (and the transfer Failed) when no socket could be bound.
    bool begin(const SocketAddress& server, const std::string& fileName);
    // One step; true once the transfer has ended (Failed or Done).
    bool step();

    // Start and LookingUp until the request goes out, then the engine's state.
    TftpTransfer::TftpState state() const;
    int expectedBlock() const { return engine.expectedBlock(); }
    void setSizeLimit(std::size_t bytes) { engine.setSizeLimit(bytes); }
    bool oversized() const { return engine.oversized(); }
    bool fileComplete() const { return engine.fileComplete(); }
    std::vector<std::uint8_t> takeFile() { return engine.takeFile(); }
    std::uint16_t localPort() const { return socket.localPort(); }

private:
    TftpTransfer engine;
    TftpSocket socket;
    TftpLookup lookup;
};

}  // namespace Telvar::Util
