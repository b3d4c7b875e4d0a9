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

TftpTransfer::TftpState TftpDownloadQueue::lastState() const {
    if (!transfer) return TftpTransfer::Done;
    // A transfer taken to the lingering list left its file complete behind it.
    return transfer->fileComplete() ? TftpTransfer::Done : transfer->state();
}

void TftpDownloadQueue::tick(const SocketAddress& server, const std::string& remotePrefix) {
    stepLingering();
    if (!transferRunning && !queue.empty()) {
        transfer = std::make_unique<TftpPolledTransfer>();
        transfer->setSizeLimit(sizeLimit);
        started = transfer->begin(server, remotePrefix + queue.front()->fileName);
        if (!started) {
            finishFront(nullptr, 0);
            return;
        }
        transferRunning = true;
        progressTimer.StartExpired();
    }
    if (!transferRunning) return;
    if (transfer->step() || transfer->fileComplete()) {
        transferRunning = false;
        if (transfer->fileComplete()) {
            handOver();
        } else {
            finishFront(nullptr, 0);
        }
    } else if (progressTimer.Expired()) {
        progressTimer.Start();
        TFTPRequest* front = queue.front().get();
        front->onProgress.Invoke(front, transfer->expectedBlock());
    }
}

// The last block is acknowledged: the file is complete, and the 3 s in which late packets are
// read and dropped need neither the request nor its owner's attention.
void TftpDownloadQueue::handOver() {
    // Downloads are rare and every panel has a queue: the file's memory is not kept.
    const std::vector<std::uint8_t> file = transfer->takeFile();
    lingering.push_back(std::move(transfer));
    static const std::uint8_t empty = 0;
    // An empty file is a success too: it must not look like the (null, 0) of a failure.
    finishFront(file.empty() ? &empty : file.data(), file.size());
}

void TftpDownloadQueue::stepLingering() {
    std::erase_if(lingering,
                  [](const std::unique_ptr<TftpPolledTransfer>& t) { return t->step(); });
}

void TftpDownloadQueue::finishFront(const std::uint8_t* data, std::size_t size) {
    // Taken off the queue first, so a completion handler may queue further downloads.
    std::unique_ptr<TFTPRequest> front = std::move(queue.front());
    queue.pop_front();
    front->onComplete.Invoke(front.get(), data, size);
}

}  // namespace Telvar::Util
