#include "panel/tftp/TftpRequest.h"

namespace Telvar::Util {

void TftpDownloadQueue::push(std::unique_ptr<TFTPRequest> request) {
    if (request) queue.push_back(std::move(request));
}

bool TftpDownloadQueue::contains(const std::string& fileName) const {
    for (const auto& request : queue) {
        if (request->fileName == fileName) return true;
    }
    return false;
}

void TftpDownloadQueue::tick(const SocketAddress& server, const std::string& remotePrefix) {
    if (!transferRunning && !queue.empty()) {
        buffer.clear();
        if (!transfer.begin(server, remotePrefix + queue.front()->fileName, buffer)) {
            finishFront(nullptr, 0);
            return;
        }
        transferRunning = true;
        progressTimer.StartExpired();
    }
    if (!transferRunning) return;
    if (transfer.step()) {
        transferRunning = false;
        if (transfer.state() == TftpTransfer::Done) {
            // An empty file is a success too: it must not look like the (null, 0) of a failure.
            static const std::uint8_t empty = 0;
            finishFront(buffer.empty() ? &empty : buffer.data(), buffer.size());
        } else {
            finishFront(nullptr, 0);
        }
        // Downloads are rare and every panel has a queue: the file's memory is not kept.
        std::vector<std::uint8_t>().swap(buffer);
    } else if (progressTimer.Expired()) {
        progressTimer.Start();
        TFTPRequest* front = queue.front().get();
        front->onProgress.Invoke(front, transfer.expectedBlock());
    }
}

void TftpDownloadQueue::finishFront(const std::uint8_t* data, std::size_t size) {
    // Taken off the queue first, so a completion handler may queue further downloads.
    std::unique_ptr<TFTPRequest> front = std::move(queue.front());
    queue.pop_front();
    front->onComplete.Invoke(front.get(), data, size);
}

}  // namespace Telvar::Util
