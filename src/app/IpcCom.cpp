/*
 * Opens, reads and writes the two Unix datagram ends of the channel. The constructor derives both
 * socket paths and tries to open both ends, and Poll retries whichever end is closed. Each Poll
 * drains this side's socket through ReadOne, Deliver and JoinPart, tracks the peer's presence and
 * either sends a heartbeat or flushes the write queue. Send splits long texts into parts and
 * queues them. Flush writes the queue until the peer's socket is full, and later calls continue
 * from there. A write error closes the peer end, which also empties the queue and resets
 * queuedBytes.
 */
#include "app/IpcCom.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/DataFolders.h"
#include "util/FormatText.h"
#include "util/Text.h"

namespace Telvar::Util {

namespace {

// Folders are world-writable with the sticky bit, as /tmp is: a program of any user can bind its
// own end there, but nobody can remove another user's socket.
bool MakeSharedFolder(const std::string& path) {
    // mkdir's mode is narrowed by the umask, so chmod sets the sticky, world-writable mode
    // afterwards. A folder that already exists is accepted as it is, as long as it is a directory.
    if (mkdir(path.c_str(), 0755) == 0) return chmod(path.c_str(), 01777) == 0;
    struct stat info {};
    return errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
    // The path must fit together with its terminating zero, which the memcpy below copies.
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int NewDatagramSocket() {
    // Non-blocking, so that no recv or send ever stalls Poll, and close-on-exec, so that started
    // programs do not inherit it.
    return socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

}  // namespace

std::string IpcComBase::MailslotPath(const std::string& name) {
    return FormatText("{0}/mailslot/telvar/{1}", {Platform::RuntimeFolder(), ToLower(name)});
}

IpcComBase::IpcComBase(const std::string& baseName, bool server) : isServer(server) {
    const std::string serverName = FormatText("{0}_server", {baseName});
    const std::string clientName = FormatText("{0}_client", {baseName});
    ownEnd.name = MailslotPath(isServer ? serverName : clientName);
    ownEnd.isReadEnd = true;
    peerEnd.name = MailslotPath(isServer ? clientName : serverName);
    heartbeatWatch.Start();
    peerWatch.Start();
    OpenOwnEnd();
    OpenPeerEnd();
}

IpcComBase::~IpcComBase() {
    // The callbacks are cleared first, so that nothing calls back into an owner that is being
    // destroyed.
    onMessage = nullptr;
    onConnectionChanged = nullptr;
    Close(ownEnd);
    Close(peerEnd);
}

void IpcComBase::TrustSenders(std::vector<unsigned> uids) {
    trustedSenders = std::move(uids);
    // Reopening binds a new socket, so SO_PASSCRED is set before bind when the list is not empty.
    Close(ownEnd);
    OpenOwnEnd();
}

void IpcComBase::Close(MailslotEnd& end) {
    if (end.handle < 0) return;
    close(end.handle);
    end.handle = -1;
    // Only the read end owns a socket file. Closing the write end drops what is queued, since the
    // queued datagrams were meant for that connection.
    if (end.isReadEnd) {
        unlink(end.name.c_str());
    } else {
        outgoing.clear();
        queuedBytes = 0;
    }
}

bool IpcComBase::OpenOwnEnd() {
    if (ownEnd.handle >= 0) return true;
    sockaddr_un address{};
    if (!FillAddress(ownEnd.name, address)) return false;
    // For example, "<runtime>/mailslot/telvar/x_server" gives the folder
    // "<runtime>/mailslot/telvar" and the parent "<runtime>/mailslot", which are created in that
    // order.
    const std::string folder = ownEnd.name.substr(0, ownEnd.name.rfind('/'));
    const std::string parent = folder.substr(0, folder.rfind('/'));
    if (!MakeSharedFolder(parent) || !MakeSharedFolder(folder)) return false;
    // A socket left by an earlier run is replaced; anything else under the name is left alone.
    struct stat info {};
    // lstat does not follow links, so a link placed under the name counts as "not a socket" and
    // makes the open fail.
    if (lstat(ownEnd.name.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) return false;
        unlink(ownEnd.name.c_str());
    }
    const int handle = NewDatagramSocket();
    if (handle < 0) return false;
    const int on = 1;
    const bool credentials =
        trustedSenders.empty() || setsockopt(handle, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
    if (!credentials || bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(ownEnd.name.c_str(), 0666) != 0) {
        close(handle);
        return false;
    }
    ownEnd.handle = handle;
    return true;
}

bool IpcComBase::OpenPeerEnd() {
    if (peerEnd.handle >= 0) return true;
    sockaddr_un address{};
    if (!FillAddress(peerEnd.name, address)) return false;
    const int handle = NewDatagramSocket();
    if (handle < 0) return false;
    if (connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(handle);
        return false;
    }
    peerEnd.handle = handle;
    return true;
}

IpcComBase::ReadResult IpcComBase::ReadOne() {
    char probe = 0;
    // With MSG_PEEK and MSG_TRUNC, recv returns the datagram's full length while copying a single
    // byte and leaving the datagram queued.
    const ssize_t size = recv(ownEnd.handle, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? ReadResult::Empty
                                                                           : ReadResult::Error;
    }
    if (static_cast<std::size_t>(size) > MaxMessageSize) {
        // A one-byte recv on a datagram socket removes the whole datagram, so an oversized one is
        // discarded without being read. Returning Message keeps the loop in Poll reading.
        recv(ownEnd.handle, &probe, 1, MSG_DONTWAIT);
        return ReadResult::Message;
    }
    // The extra zero byte guarantees a terminator even when the sender sent none.
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(ownEnd.handle, &header, MSG_DONTWAIT);
    if (got < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? ReadResult::Empty
                                                                           : ReadResult::Error;
    }
    if (!trustedSenders.empty()) {
        const cmsghdr* item = CMSG_FIRSTHDR(&header);
        // A datagram without credentials, or from an untrusted uid, has already been consumed by
        // recvmsg and is dropped. It does not refresh peerWatch.
        if (!item || item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_CREDENTIALS) {
            return ReadResult::Message;
        }
        ucred sender{};
        std::memcpy(&sender, CMSG_DATA(item), sizeof sender);
        if (std::find(trustedSenders.begin(), trustedSenders.end(), sender.uid) ==
            trustedSenders.end()) {
            return ReadResult::Message;
        }
    }
    peerWatch.Start();
    // The text ends at the first zero byte or at the received length, whichever comes first.
    const std::size_t length = strnlen(buffer.data(), static_cast<std::size_t>(got));
    Deliver(std::string(buffer.data(), length));
    return ReadResult::Message;
}

void IpcComBase::Deliver(const std::string& text) {
    // Heartbeats only refresh peerWatch, which ReadOne has already done.
    if (text == Heartbeat) return;
    if (!isServer && text.starts_with(PartMarker)) {
        JoinPart(text);
        return;
    }
    if (onMessage) onMessage(text);
}

// Parts arrive in order on one socket; anything out of order drops the text being joined.
void IpcComBase::JoinPart(const std::string& text) {
    const std::size_t lineEnd = text.find('\n');
    if (lineEnd == std::string::npos) return;
    char id[16] = {};
    std::size_t index = 0;
    std::size_t count = 0;
    const std::string header = text.substr(0, lineEnd);
    // %15s fits id[16] along with its terminator. A count of zero, a count above MaxParts, or an
    // index that is not below count drops the part.
    if (std::sscanf(header.c_str(), "###PART### %15s %zu %zu", id, &index, &count) != 3 ||
        count == 0 || count > MaxParts || index >= count) {
        return;
    }
    // Part 0 always starts a new join and discards any unfinished one. For example, with count 3,
    // parts 0, 1 and 2 advance next to 1, 2 and 3, and the third part delivers the joined text.
    if (index == 0) joining = Joining{id, count, 0, {}};
    if (joining.id != id || joining.count != count || joining.next != index) {
        joining = Joining{};
        return;
    }
    joining.text.append(text, lineEnd + 1, std::string::npos);
    if (++joining.next < joining.count) return;
    const std::string whole = std::move(joining.text);
    joining = Joining{};
    if (onMessage) onMessage(whole);
}

void IpcComBase::Poll() {
    if (OpenOwnEnd()) {
        for (int read = 0; read < MaxReadsPerPoll; ++read) {
            const ReadResult result = ReadOne();
            // Closing unlinks this side's socket. The next Poll's OpenOwnEnd binds a new one.
            if (result == ReadResult::Error) Close(ownEnd);
            if (result != ReadResult::Message) break;
        }
    }
    const bool present = !peerWatch.Expired();
    if (present != connected) {
        connected = present;
        if (onConnectionChanged) onConnectionChanged(present);
    }
    // A heartbeat goes through Send, which also flushes the queue, so the else branch is needed
    // only between heartbeats.
    if (heartbeatWatch.Expired()) {
        heartbeatWatch.Start();
        Send(Heartbeat);
    } else if (!outgoing.empty() && !Flush()) {
        Close(peerEnd);
    }
}

bool IpcComBase::Flush() {
    while (!outgoing.empty()) {
        const std::string& datagram = outgoing.front();
        if (send(peerEnd.handle, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(datagram.size())) {
            // EAGAIN means the peer's socket is full: the datagram stays at the front and a later
            // call retries it. Any other error returns false.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        queuedBytes -= datagram.size();
        outgoing.pop_front();
    }
    return true;
}

bool IpcComBase::Send(const std::string& text) {
    if (!OpenPeerEnd()) return false;
    std::vector<std::string> datagrams;
    // Texts below MaxMessageSize fit in one datagram with their terminating zero.
    if (text.size() < MaxMessageSize) {
        datagrams.push_back(text + '\0');
    } else {
        // The count is rounded up. For example, a 100000-byte text gives (100000 + 49151) / 49152
        // = 3 parts of up to 48 KiB each.
        const std::size_t count = (text.size() + PartSize - 1) / PartSize;
        if (count > MaxParts) return false;
        const std::string id = std::to_string(++nextPartId);
        for (std::size_t index = 0; index < count; ++index) {
            datagrams.push_back(FormatText("{0} {1} {2} {3}\n", {PartMarker, id, index, count}) +
                                text.substr(index * PartSize, PartSize) + '\0');
        }
    }
    std::size_t bytes = 0;
    for (const std::string& datagram : datagrams) bytes += datagram.size();
    // All parts are queued or none are, so a peer never receives only part of a text because the
    // queue was full.
    if (queuedBytes + bytes > MaxQueuedBytes) return false;
    for (std::string& datagram : datagrams) outgoing.push_back(std::move(datagram));
    queuedBytes += bytes;
    if (Flush()) return true;
    Close(peerEnd);
    return false;
}

bool IpcComBase::WaitWritable(int timeoutMs) {
    if (!OpenPeerEnd()) return false;
    pollfd entry{peerEnd.handle, POLLOUT, 0};
    return poll(&entry, 1, timeoutMs) > 0 && (entry.revents & POLLOUT) != 0;
}

}  // namespace Telvar::Util
