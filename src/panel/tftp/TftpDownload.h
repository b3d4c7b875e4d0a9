// One TFTP download on an event loop: the TFTP engine bound to its own non-blocking UDP socket
// (an IoWatch hands the engine every datagram as it arrives, so each block is acknowledged at
// once) and one Timer at the engine's next deadline (retransmission, time-outs, the linger).
//
// Lifecycle: start() -> onComplete, exactly once, with the file or the failure -> the transfer
// lingers 3 s after the last block, reading and dropping late packets -> onFinished once the
// socket is closed (right after onComplete when the download failed). The file is handed over
// at the last block: the linger never delays onComplete. An owner that wants the linger keeps
// the download until onFinished; freeing it earlier just closes its socket.
//
// Used on the loop's thread only; the loop must outlive it. Callbacks run on that thread, never
// from inside start(). A callback must not destroy the download: hand it to the loop's
// DeferredDelete instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/SocketAddress.h"
#include "panel/tftp/TftpSocket.h"
#include "panel/tftp/TftpTransfer.h"

namespace Telvar::Platform {
class EventLoop;
class IoWatch;
class Timer;
}  // namespace Telvar::Platform

namespace Telvar::Util {

class TftpDownload {
public:
    struct Result {
        bool ok = false;  // the whole file arrived; `file` holds it (possibly empty)
        TftpTransfer::Failure failure = TftpTransfer::Failure::None;
        std::vector<std::uint8_t> file;
    };
    // Poll interval of a name lookup in progress (the resolver has no descriptor to watch).
    static constexpr std::int64_t LookupPollNanoseconds = Milliseconds(5);
    // Datagrams taken per readiness event: other work on the loop gets a turn in between.
    static constexpr int MaxDatagramsPerEvent = 64;

    explicit TftpDownload(Platform::EventLoop& loop);
    ~TftpDownload();
    TftpDownload(const TftpDownload&) = delete;
    TftpDownload& operator=(const TftpDownload&) = delete;

    std::function<void(Result& result)> onComplete;
    std::function<void()> onFinished;

    // Largest file accepted (0: no limit but the 16-bit block counter); see TftpTransfer.
    void setSizeLimit(std::size_t bytes) { engine.setSizeLimit(bytes); }
    // Downloads fileName from server (a host name is looked up without blocking, within 3 s).
    // False when no local socket could be bound: nothing runs and no callback fires.
    bool start(const SocketAddress& server, const std::string& fileName);

    // The socket is open: the download runs or lingers.
    bool active() const { return socket.isOpen(); }
    bool lingering() const { return engine.state() == TftpTransfer::Linger; }
    int expectedBlock() const { return engine.expectedBlock(); }
    std::uint16_t localPort() const { return socket.localPort(); }

private:
    void onTimer();
    void onReadable();
    void settle();

    Platform::EventLoop& loop;
    TftpTransfer engine;
    TftpSocket socket;
    TftpLookup lookup;
    bool reported = false;
    std::unique_ptr<Platform::Timer> timer;
    std::unique_ptr<Platform::IoWatch> watch;
};

}  // namespace Telvar::Util
