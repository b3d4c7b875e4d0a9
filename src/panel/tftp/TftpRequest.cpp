#include "panel/tftp/TftpRequest.h"

#include "platform/EventLoop.h"

namespace Telvar::Util {

TftpDownloadQueue::TftpDownloadQueue(Platform::EventLoop& eventLoop)
    : loop(eventLoop),
      kick(std::make_unique<Platform::Timer>(eventLoop, [this] { startFront(); })),
      progress(std::make_unique<Platform::Timer>(eventLoop, [this] {
          if (!current || queue.empty()) return;
          TFTPRequest* front = queue.front().get();
          front->onProgress.Invoke(front, current->expectedBlock());
          progress->Arm(Seconds(1));
      })) {}

TftpDownloadQueue::~TftpDownloadQueue() = default;

void TftpDownloadQueue::push(std::unique_ptr<TFTPRequest> request) {
    if (!request) return;
    queue.push_back(std::move(request));
    if (!current) kick->Arm(0);
}

bool TftpDownloadQueue::contains(const std::string& fileName) const {
    for (const auto& request : queue) {
        if (request->fileName == fileName) return true;
    }
    return false;
}

void TftpDownloadQueue::startFront() {
    // A lingering download's end starts the front request (onFinished).
    if (current || queue.empty() || !lingering.empty()) return;
    const Source source = locate ? locate() : Source{};
    auto download = std::make_unique<TftpDownload>(loop);
    download->setSizeLimit(sizeLimit);
    download->onComplete = [this](TftpDownload::Result& result) { onComplete(result); };
    TftpDownload* raw = download.get();
    download->onFinished = [this, raw] { onFinished(raw); };
    started = download->start(source.server, source.prefix + queue.front()->fileName);
    if (!started) {
        lastFailure = TftpTransfer::Failure::NoSocket;
        finishFront(nullptr, 0);
        return;
    }
    current = std::move(download);
    progress->Arm(0);
}

// The last block is acknowledged (or the download failed): the request ends here, and the 3 s in
// which late packets are read and dropped need neither the request nor its owner's attention.
void TftpDownloadQueue::onComplete(TftpDownload::Result& result) {
    progress->Cancel();
    lastFailure = result.failure;
    // Downloads are rare and every panel has a queue: the file's memory is not kept.
    const std::vector<std::uint8_t> file = std::move(result.file);
    lingering.push_back(std::move(current));
    static const std::uint8_t none = 0;
    // An empty file is a success too: it must not look like the (null, 0) of a failure.
    if (result.ok) {
        finishFront(file.empty() ? &none : file.data(), file.size());
    } else {
        finishFront(nullptr, 0);
    }
}

// The socket is closed: the download may go, but not while its own callback runs. The server
// is done with this transfer: the next request may start.
void TftpDownloadQueue::onFinished(TftpDownload* download) {
    for (auto it = lingering.begin(); it != lingering.end(); ++it) {
        if (it->get() != download) continue;
        loop.DeferredDelete(std::move(*it));
        lingering.erase(it);
        if (!current && !queue.empty()) kick->Arm(0);
        return;
    }
}

void TftpDownloadQueue::finishFront(const std::uint8_t* data, std::size_t size) {
    // Taken off the queue first, so a completion handler may queue further downloads.
    std::unique_ptr<TFTPRequest> front = std::move(queue.front());
    queue.pop_front();
    if (!queue.empty()) kick->Arm(0);
    front->onComplete.Invoke(front.get(), data, size);
}

}  // namespace Telvar::Util
