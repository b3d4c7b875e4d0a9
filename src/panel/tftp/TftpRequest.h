// Queued TFTP downloads: a TFTPRequest names one file and carries its completion and progress
// delegates; TftpDownloadQueue runs the requests one after another on a TftpTransfer, driven by
// its owner's tick (the panel route's, on the main-loop thread under the route's lock). The queue
// owns its requests and destroys each one after its completion has fired; completion handlers
// must not destroy the queue.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/SocketAddress.h"
#include "panel/tftp/TftpTransfer.h"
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

    bool empty() const { return queue.empty(); }
    // Whether a request for this file is queued or running.
    bool contains(const std::string& fileName) const;
    bool running() const { return transferRunning; }
    // State of the last transfer that ended (or of the running one).
    TftpTransfer::TftpState lastState() const { return transfer.state(); }
    // Largest file a transfer accepts; see TftpTransfer::setSizeLimit.
    void setSizeLimit(std::size_t bytes) { transfer.setSizeLimit(bytes); }
    // The last transfer that ended failed on the size limit.
    bool lastOversized() const { return transfer.oversized(); }

private:
    void finishFront(const std::uint8_t* data, std::size_t size);

    std::deque<std::unique_ptr<TFTPRequest>> queue;
    bool transferRunning = false;
    TftpTransfer transfer;
    std::vector<std::uint8_t> buffer;
    Stopwatch progressTimer{Seconds(1)};
};

}  // namespace Telvar::Util
