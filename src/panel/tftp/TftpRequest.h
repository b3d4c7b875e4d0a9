// Queued TFTP downloads: a TFTPRequest names one file and carries its completion and progress
// delegates; TftpDownloadQueue runs the requests one after another, each on a TftpDownload of its
// owner's event loop, so every data packet is acknowledged as it arrives. A file is handed over
// as soon as its last block is acknowledged; its download then lingers on its own (3 s of reading
// and dropping late packets). The next request waits for the linger to end, since a panel's
// server may still be busy with the last block and serve one transfer at a time; a queue whose
// last file was handed over counts as empty at once, so its owner's turn can pass to others.
//
// Owned by the panel route; used on its loop's thread only, and the loop must outlive the queue.
// Callbacks run from the loop, never inside push(). The queue owns its requests and its lingering
// downloads (freed with it: their sockets close) and destroys each request after its completion
// has fired; a completion handler may push further requests but must not destroy the queue.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/SocketAddress.h"
#include "panel/tftp/TftpDownload.h"
#include "util/Delegate.h"

namespace Telvar::Platform {
class EventLoop;
class Timer;
}  // namespace Telvar::Platform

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
    // Where the next download fetches from: the panel's TFTP server and the prefix of the remote
    // file name. Asked as each download starts, so a panel that moved is found where it is now.
    struct Source {
        SocketAddress server;
        std::string prefix;
    };

    explicit TftpDownloadQueue(Platform::EventLoop& loop);
    ~TftpDownloadQueue();
    TftpDownloadQueue(const TftpDownloadQueue&) = delete;
    TftpDownloadQueue& operator=(const TftpDownloadQueue&) = delete;

    // Set by the owner before the first push.
    std::function<Source()> locate;

    // Queues a request; an idle queue starts it on the loop's next pass, or once the download
    // before it has lingered out.
    void push(std::unique_ptr<TFTPRequest> request);

    // No request is queued or running (lingering downloads do not count: their files are handed
    // over already).
    bool empty() const { return queue.empty(); }
    // A request is queued or running, or a finished download still lingers.
    bool active() const { return !queue.empty() || !lingering.empty(); }
    // Whether a request for this file is queued or running.
    bool contains(const std::string& fileName) const;
    bool running() const { return current != nullptr; }
    // Largest file a download accepts; see TftpTransfer::setSizeLimit.
    void setSizeLimit(std::size_t bytes) { sizeLimit = bytes; }
    // The last request that ended failed on the size limit.
    bool lastOversized() const { return lastFailure == TftpTransfer::Failure::TooLarge; }
    // The last request that ended had its download begun (false: no local socket could be bound).
    bool lastStarted() const { return started; }
    // Downloads whose files were handed over and that still read and drop late packets.
    std::size_t lingeringCount() const { return lingering.size(); }

private:
    void startFront();
    void onComplete(TftpDownload::Result& result);
    void onFinished(TftpDownload* download);
    void finishFront(const std::uint8_t* data, std::size_t size);

    Platform::EventLoop& loop;
    std::deque<std::unique_ptr<TFTPRequest>> queue;
    std::unique_ptr<TftpDownload> current;
    std::vector<std::unique_ptr<TftpDownload>> lingering;
    bool started = false;
    TftpTransfer::Failure lastFailure = TftpTransfer::Failure::None;
    std::size_t sizeLimit = 0;
    // Starts the front request from the loop, so no completion ever runs inside push().
    std::unique_ptr<Platform::Timer> kick;
    std::unique_ptr<Platform::Timer> progress;
};

}  // namespace Telvar::Util
