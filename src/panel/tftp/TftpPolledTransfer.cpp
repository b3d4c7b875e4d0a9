/*
 * Drives a TFTP read through repeated step() calls. TftpLookup resolves the server and sends the
 * request; after that, each step sends the engine's queued datagrams, feeds it the received ones,
 * and closes the socket once the engine has ended.
 */
#include "panel/tftp/TftpPolledTransfer.h"

#include "platform/Clock.h"

namespace Telvar::Util {

bool TftpPolledTransfer::begin(const SocketAddress& server, const std::string& name) {
    engine.reset();
    if (!socket.open()) {
        engine.fail(TftpTransfer::Failure::NoSocket);
        return false;
    }
    lookup.begin(server, name, Platform::MonotonicNanoseconds());
    return true;
}

TftpTransfer::TftpState TftpPolledTransfer::state() const {
    if (lookup.requested() || engine.ended()) return engine.state();
    return lookup.pending() ? TftpTransfer::LookingUp : TftpTransfer::Start;
}

bool TftpPolledTransfer::step() {
    // While the lookup is pending, the socket is neither written nor read.
    if (!lookup.drive(engine, Platform::MonotonicNanoseconds())) return false;
    socket.flush(engine);
    socket.pump(engine, MaxDatagramsPerStep);
    if (!engine.ended()) return false;
    socket.close();
    return true;
}

}  // namespace Telvar::Util
