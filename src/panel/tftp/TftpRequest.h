// Queued TFTP downloads: a TFTPRequest names one file and carries its completion and progress
// delegates; TftpDownloadQueue runs the requests one after another on a TftpPolledTransfer,
// driven by its owner's tick (the panel route's, on the main-loop thread under the route's lock);
// each tick hands the transfer every datagram waiting, so each block is acknowledged on the tick
// it arrives in (an owner on an event loop uses TftpDownload instead). A file is
// handed over as soon as its last block is acknowledged; its transfer then lingers on its own,
// still stepped by tick, while the next request starts. The queue owns its requests and its
// lingering transfers (freed with it) and destroys each request after its completion has fired;
// completion handlers must not destroy the queue.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/SocketAddress.h"
#include "panel/tftp/TftpPolledTransfer.h"
#include "util/Delegate.h"
#include "util/Stopwatch.h"

namespace Telvar::Util {

class TFTPRequest {
public:
    explicit TFTPRequest(std::string fileName) : fileName(std::move(fileName)) {}

    // Fired once: the received bytes and their count, or (nullptr, 0) when the download failed.
    Delegate<void, TFTPRequest*, const std::uint8_t*, std::size_t> onComplete;
    // Fired about once a second while the download runs, with the block number expected next.
    Delegate<void, TFTPRequest*, int> onProgress;
    std::string fileName;
};

class TftpDownloadQueue {
public:
    void push(std::unique_ptr<TFTPRequest> request);
    // Starts the front request when idle (fetching remotePrefix + its file name from server) or
    // steps the running transfer, firing the delegates as downloads end or progress.
    void tick(const SocketAddress& server, const std::string& remotePrefix);

    // No request is queued or running (lingering transfers do not count: their files are handed
    // over already).
    bool empty() const { return queue.empty(); }
    // A request is queued or running, or a finished transfer still lingers: tick is still needed.
    bool active() const { return !queue.empty() || !lingering.empty(); }
    // Whether a request for this file is queued or running.
    bool contains(const std::string& fileName) const;
    bool running() const { return transferRunning; }
    // State of the running transfer, or how the last one ended (Done once its file was handed
    // over, though its socket may still linger).
    TftpTransfer::TftpState lastState() const;
    // Largest file a transfer accepts; see TftpTransfer::setSizeLimit.
    void setSizeLimit(std::size_t bytes) { sizeLimit = bytes; }
    // The last transfer that ended failed on the size limit.
    bool lastOversized() const { return transfer && transfer->oversized(); }
    // The last request that ended had its transfer begun (false: no local socket could be bound).
    bool lastStarted() const { return started; }
    // Transfers whose files were handed over and that still read and drop late packets.
    std::size_t lingeringCount() const { return lingering.size(); }

private:
    void handOver();
    void stepLingering();
    void finishFront(const std::uint8_t* data, std::size_t size);

    std::deque<std::unique_ptr<TFTPRequest>> queue;
    bool transferRunning = false;
    bool started = false;
    std::size_t sizeLimit = 0;
    std::unique_ptr<TftpPolledTransfer> transfer;
    std::vector<std::unique_ptr<TftpPolledTransfer>> lingering;
    Stopwatch progressTimer{Seconds(1)};
};

}  // namespace Telvar::Util
