#include "app/IpcCom.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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
    if (mkdir(path.c_str(), 0755) == 0) return chmod(path.c_str(), 01777) == 0;
    struct stat info {};
    return errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int NewDatagramSocket() {
    return socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

}  // namespace

std::string IpcComBase::MailslotPath(const std::string& name) {
    return FormatText("{0}/mailslot/telvar/{1}", {Platform::RuntimeFolder(), ToLower(name)});
}

IpcComBase::IpcComBase(const std::string& baseName, bool isServer) {
    const std::string server = FormatText("{0}_server", {baseName});
    const std::string client = FormatText("{0}_client", {baseName});
    ownEnd.name = MailslotPath(isServer ? server : client);
    ownEnd.isReadEnd = true;
    peerEnd.name = MailslotPath(isServer ? client : server);
    heartbeatWatch.Start();
    peerWatch.Start();
    OpenOwnEnd();
    OpenPeerEnd();
}

IpcComBase::~IpcComBase() {
    onMessage = nullptr;
    onConnectionChanged = nullptr;
    Close(ownEnd);
    Close(peerEnd);
}

void IpcComBase::Close(MailslotEnd& end) {
    if (end.handle < 0) return;
    close(end.handle);
    end.handle = -1;
    if (end.isReadEnd) unlink(end.name.c_str());
}

bool IpcComBase::OpenOwnEnd() {
    if (ownEnd.handle >= 0) return true;
    sockaddr_un address{};
    if (!FillAddress(ownEnd.name, address)) return false;
    const std::string folder = ownEnd.name.substr(0, ownEnd.name.rfind('/'));
    const std::string parent = folder.substr(0, folder.rfind('/'));
    if (!MakeSharedFolder(parent) || !MakeSharedFolder(folder)) return false;
    // A socket left by an earlier run is replaced; anything else under the name is left alone.
    struct stat info {};
    if (lstat(ownEnd.name.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) return false;
        unlink(ownEnd.name.c_str());
    }
    const int handle = NewDatagramSocket();
    if (handle < 0) return false;
    if (bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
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

bool IpcComBase::ReadOne() {
    char probe = 0;
    const ssize_t size = recv(ownEnd.handle, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (static_cast<std::size_t>(size) > MaxMessageSize) {
        recv(ownEnd.handle, &probe, 1, MSG_DONTWAIT);
        return true;
    }
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
    const ssize_t got = recv(ownEnd.handle, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    peerWatch.Start();
    const std::size_t length = strnlen(buffer.data(), static_cast<std::size_t>(got));
    const std::string text(buffer.data(), length);
    if (text != Heartbeat && onMessage) onMessage(text);
    return true;
}

void IpcComBase::Poll() {
    if (OpenOwnEnd() && !ReadOne()) Close(ownEnd);
    const bool present = !peerWatch.Expired();
    if (present != connected) {
        connected = present;
        if (onConnectionChanged) onConnectionChanged(present);
    }
    if (heartbeatWatch.Expired()) {
        heartbeatWatch.Start();
        Send(Heartbeat);
    }
}

bool IpcComBase::Send(const std::string& text) {
    if (text.size() >= MaxMessageSize || !OpenPeerEnd()) return false;
    if (send(peerEnd.handle, text.c_str(), text.size() + 1, MSG_DONTWAIT | MSG_NOSIGNAL) ==
        static_cast<ssize_t>(text.size() + 1)) {
        return true;
    }
    Close(peerEnd);
    return false;
}

}  // namespace Telvar::Util
