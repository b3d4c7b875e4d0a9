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
    return transfer->state() == TftpTransfer::Linger ? TftpTransfer::Done : transfer->state();
}

void TftpDownloadQueue::tick(const SocketAddress& server, const std::string& remotePrefix) {
    stepLingering();
    if (!transferRunning && !queue.empty()) {
        buffer.clear();
        transfer = std::make_unique<TftpTransfer>();
        transfer->setSizeLimit(sizeLimit);
        started = transfer->begin(server, remotePrefix + queue.front()->fileName, buffer);
        if (!started) {
            finishFront(nullptr, 0);
            return;
        }
        transferRunning = true;
        progressTimer.StartExpired();
    }
    if (!transferRunning) return;
    if (stepRunning()) {
        transferRunning = false;
        if (transfer->state() == TftpTransfer::Linger) {
            handOver();
        } else {
            finishFront(nullptr, 0);
        }
        // Downloads are rare and every panel has a queue: the file's memory is not kept.
        std::vector<std::uint8_t>().swap(buffer);
    } else if (progressTimer.Expired()) {
        progressTimer.Start();
        TFTPRequest* front = queue.front().get();
        front->onProgress.Invoke(front, transfer->expectedBlock());
    }
}

bool TftpDownloadQueue::stepRunning() {
    for (int i = 0; i < MaxStepsPerTick; ++i) {
        const TftpTransfer::TftpState before = transfer->state();
        if (transfer->step() || transfer->state() == TftpTransfer::Linger) return true;
        // A step that neither moved the state nor took a block found nothing waiting.
        if (transfer->state() == before) break;
    }
    return false;
}

// The last block is acknowledged: the file is complete, and the 3 s in which late packets are
// read and dropped need neither the request nor its owner's attention.
void TftpDownloadQueue::handOver() {
    lingering.push_back(std::move(transfer));
    transfer = std::make_unique<TftpTransfer>();
    static const std::uint8_t empty = 0;
    // An empty file is a success too: it must not look like the (null, 0) of a failure.
    finishFront(buffer.empty() ? &empty : buffer.data(), buffer.size());
}

void TftpDownloadQueue::stepLingering() {
    std::erase_if(lingering, [](const std::unique_ptr<TftpTransfer>& t) { return t->step(); });
}

void TftpDownloadQueue::finishFront(const std::uint8_t* data, std::size_t size) {
    // Taken off the queue first, so a completion handler may queue further downloads.
    std::unique_ptr<TFTPRequest> front = std::move(queue.front());
    queue.pop_front();
    front->onComplete.Invoke(front.get(), data, size);
}

}  // namespace Telvar::Util
