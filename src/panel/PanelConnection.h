// The session with one fire-alarm panel bound to its TCP socket on an event loop: the
// `PanelEngine` does the protocol, this adapter moves its bytes. It owns the socket and watches it
// with an `IoWatch` (for the outcome while a connect is under way, for bytes once connected),
// looks host names up through `Util::NameLookup` (the answer is posted to the loop), writes each
// message whole or reports the link lost, and steps the engine after each event. Time-driven steps
// (retry, login and heartbeat periods) come from the owner's tick when a stopwatch expires; where
// the engine can act at once without an event (a connect to begin, a failed link to drop) the
// adapter steps it again on the loop's next pass. Nothing here polls.
//
// Owned by its panel route; created, used and destroyed on the loop's thread, and the loop
// outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/NameLookup.h"
#include "net/Socket.h"
#include "panel/PanelEngine.h"
#include "platform/EventLoop.h"

namespace Telvar::Panel::Network {

class PanelConnection final : private PanelWire, public PanelEngine {
public:
    static constexpr int receiveChunk = 4999;

    PanelConnection(Platform::EventLoop& loop, const Util::SocketAddress& endpoint,
                    std::string userCode, bool legacyLogin);
    ~PanelConnection() override;

    void tick() override;

private:
    // PanelWire, over the socket.
    LinkState linkState() const override;
    void close(bool reopen) override;
    bool connect(const Util::SocketAddress& to) override;
    bool write(const std::string& bytes) override;
    void lookup(const std::string& host) override;
    void cancelLookup() override;
    std::uint16_t peerPort() const override;

    void settled() override;
    void onReady(std::uint32_t events);
    // Brings the watch in line with the socket's handle and state, and asks for a step on the
    // next pass when the engine can act without an event.
    void follow();
    void dropWatch();

    Platform::EventLoop& loop;
    Util::Socket sock{Util::Socket::Tcp};
    Util::NameLookup names;
    std::unique_ptr<Platform::IoWatch> watch;
    std::uint64_t watchedSerial = 0;
    // The handle whose connect outcome was reported already: it is taken up by the next step
    // that polls the connect, not watched again.
    std::uint64_t connectReported = 0;
    Platform::Timer nextPass;
};

}  // namespace Telvar::Panel::Network
