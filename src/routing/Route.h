// One endpoint of the router: another server linked over TLS, a panel, or the embedded server.
// The base owns a transport, supervises the link (25 s receive timeout, 10 s heartbeats), turns
// link changes into signals and routing states, and builds the frames its subclasses originate.
//
// Owned by the router, which frees it on its loop after the event that removed it. Everything
// runs on the router's loop thread: `send`, `tick` and the frame handler. `lock` is a thread
// check (debug builds stop when another thread reaches the route), not a mutex; the sections it
// marks are kept so that frames are still handed to the router outside them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "codec/Buffer.h"
#include "platform/ThreadAffinity.h"
#include "routing/Messages.h"
#include "routing/ProtocolTransportLayer.h"
#include "util/Stopwatch.h"

namespace Telvar::Util {
class Socket;
}

namespace Telvar::Network {

class Router;
// The router's event loop, for members that are declared where the router is incomplete.
const Platform::EventLoop& LoopOf(Router& router);

class Route {
public:
    enum Kind { KindServer = 0, KindPanel = 2, KindPassive = 3, KindActive = 4 };

    Route(int typeCode, const std::string& displayName, Router& router, const std::string& path,
          bool supervised);
    virtual ~Route();
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

    virtual int kind() const = 0;
    virtual void send(pcg::Buffer& frame);
    // False for a broadcast of this message type that the route would only drop: the router
    // then neither copies the frame for it nor calls send.
    virtual bool takesBroadcast(int /*type*/) { return true; }
    virtual bool open() = 0;
    virtual bool close() = 0;
    virtual void tick();
    // True while the route waits for something no event reports: the loop then ticks it every
    // millisecond instead of waiting for the next stopwatch, bytes or answer. Server links never
    // do (connects, handshakes and lookups end in events).
    virtual bool needsPolling();
    virtual void sendFinal() {}
    virtual bool isRemovable() { return true; }
    virtual bool isServerLink() { return false; }
    virtual bool isConnected() { return transport.isConnected(); }
    virtual bool handleIncoming(pcg::Buffer&) { return false; }
    virtual void forward(pcg::Buffer& frame);
    virtual bool isListening() { return false; }
    virtual Util::Socket* socket() { return transport.socket(); }
    // Takes over the socket of a link (replacing the one it had); empty detaches.
    virtual void attachSocket(std::unique_ptr<Util::Socket> socket);
    virtual bool requestRefresh(const RoutingAddress*) { return true; }
    virtual bool republishState(int ignored, const RoutingAddress* requester);
    virtual void reportCommunicationState(bool able, int ignored, const RoutingAddress* requester);
    virtual std::string displayName(bool forceAddress);

    void raiseSignal(const std::string& subAddress, std::uint32_t typeCode,
                     const std::string& sourceName, std::uint32_t code, const std::string& detail,
                     const std::string& text, bool active, const RoutingAddress* requester,
                     bool flag);
    void clearSignals(const std::string& subAddress, std::uint16_t scope, std::uint32_t number,
                      const std::string& text);
    void replyToSender(pcg::Buffer& frame);
    void setVersionTrouble(bool trouble);
    void setCommunicationState(bool able);
    void sendInitial();
    void addToPool();
    void removeFromPool();

    std::string getPath();
    void setPath(const std::string& path);
    std::uint32_t getTypeCode();
    void setTypeCode(std::uint32_t typeCode);
    void setDisplayName(const std::string& name);
    bool getCommunicationState();
    void setQuiet(bool quiet);
    // Takes the current message number and advances it.
    std::uint32_t nextMessageId();
    Router& owner() { return router; }
    ProtocolTransportLayer& getTransport() { return transport; }
    Platform::ThreadAffinity& routeLock() { return lock; }

protected:
    // The frame handler every route subscribes to its transport.
    bool onFrame(ProtocolTransportLayer* transport, pcg::Buffer& frame);
    // source of frames the route originates ("/" + sub-address form for the embedded server).
    std::string originLocked(const std::string& subAddress);
    void sendHeartbeatLocked();

    Router& router;
    ProtocolTransportLayer transport;
    std::uint32_t messageCounter = 1;
    Util::Stopwatch receiveTimer;
    Util::Stopwatch heartbeatTimer;
    bool supervised;
    bool communicationState;
    std::atomic<std::uint32_t> typeCode;  // read without lock by other routes' handshakes
    std::string label;  // the display name field; displayName() derives the shown name from it
    bool silentLink = false;
    bool versionTrouble = false;
    Platform::ThreadAffinity lock{LoopOf(router)};
    std::string path;
    bool forceReport = true;
    bool quiet = false;
};

// The route of an inbound server link, created when another server connects and proves that it
// knows the access digest. The same object serves the peer's later reconnections.
class PassiveRoute : public Route {
public:
    PassiveRoute(int typeCode, const std::string& displayName, Router& router,
                 const std::string& path);
    ~PassiveRoute() override;
    int kind() const override { return KindPassive; }
    bool open() override;
    bool close() override;
    void sendFinal() override;
    bool isServerLink() override { return true; }
    void attachSocket(std::unique_ptr<Util::Socket> socket) override;

protected:
    bool isOpen = false;  // guarded by lock
};

// True for the route type codes that the device-type table marks as server kinds.
bool IsServerTypeCode(std::uint32_t typeCode);

}  // namespace Telvar::Network
