// The MQTT 3.1.1 client protocol state of one broker connection, without I/O: the owner (the MQTT
// client) moves bytes between the engine and its socket and tells it the time. The engine owns a
// fixed 128 KiB send buffer, which holds the packed packets from the front and a 40-byte record
// per queued packet from the back, and a fixed 64 KiB receive buffer; nothing is allocated per
// packet. Every error is sticky: once error() is not Ok the connection is finished and the owner
// drops the engine. Used on one thread only (the cloud link's loop); it takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace Telvar::Cloud {

class MqttEngine {
public:
    static constexpr std::size_t SendBufferSize = 131072;
    static constexpr std::size_t ReceiveBufferSize = 65536;
    static constexpr std::size_t RecordSize = 40;
    static constexpr std::size_t MaxPayload = 32768;
    static constexpr std::uint32_t MaxRemainingLength = 268435455;
    static constexpr std::uint16_t KeepAliveSeconds = 400;
    static constexpr std::int64_t PingAfterSeconds = 300;  // three quarters of the keep-alive
    static constexpr std::int64_t ResponseTimeoutSeconds = 30;

    enum class Error : int {
        Ok = 1,
        NotConnected = 0,  // before the first CONNECT is queued
        ConnectionRefused = -1,
        SubscribeRefused = -2,
        UnmatchedAcknowledgement = -3,
        MalformedResponse = -4,
        MalformedRequest = -5,
        ReceiveBufferTooSmall = -6,
        SocketError = -7,
        SendBufferFull = -8,
    };

    enum PacketType : std::uint8_t {
        Connect = 1,
        ConnAck = 2,
        Publish = 3,
        PubAck = 4,
        PubRec = 5,
        PubRel = 6,
        PubComp = 7,
        Subscribe = 8,
        SubAck = 9,
        Unsubscribe = 10,
        UnsubAck = 11,
        PingReq = 12,
        PingResp = 13,
        Disconnect = 14,
    };

    enum class PublishResult { Queued, Invalid, Failed, BufferFull };

    // Receives the application message of every PUBLISH; the bytes live only during the call.
    using PublishHandler = std::function<void(std::span<const std::uint8_t> payload)>;

    MqttEngine();
    MqttEngine(const MqttEngine&) = delete;
    MqttEngine& operator=(const MqttEngine&) = delete;

    void setPublishHandler(PublishHandler handler) { publishHandler = std::move(handler); }

    Error error() const { return engineError; }
    // The broker's CONNACK return code when it refused the connection (1-5), else 0.
    std::uint8_t refusalCode() const { return connackRefusal; }
    bool ok() const { return engineError == Error::Ok; }
    // Marks the connection failed by the transport (a send or receive failure of the socket).
    void failSocket();

    // CONNECT with keep-alive 400 s; the error becomes Ok when it is queued. Empty user name or
    // password leave their flag and field out.
    bool queueConnect(std::string_view clientId, std::string_view userName,
                      std::string_view password);
    // SUBSCRIBE to one topic filter at QoS 0 with a fresh packet identifier.
    bool queueSubscribe(std::string_view topic);
    // PUBLISH at QoS 0. Invalid: empty topic, a topic with wildcards, empty or oversized payload
    // (the engine stays up). BufferFull: no room even after cleaning (the engine stays up).
    PublishResult queuePublish(std::string_view topic, std::span<const std::uint8_t> payload);

    // Receiving: the owner writes into receiveSpace() and reports how many bytes it wrote, then
    // runs the receive pass, which handles every complete packet. feed() does both from memory.
    std::span<std::uint8_t> receiveSpace();
    void received(std::size_t count);
    bool receivePass();
    std::size_t feed(std::span<const std::uint8_t> bytes);

    // Sending: pendingOutput(now) queues a PINGREQ when the link has been idle for 300 s and
    // returns the unsent rest of the next packet that is due (unsent, or unacknowledged for 30 s),
    // empty when nothing is due; wrote() reports how many of those bytes the socket took. Until
    // the broker acknowledges the CONNECT only the CONNECT is due: the rest waits in the queue.
    std::span<const std::uint8_t> pendingOutput(std::int64_t nowSeconds);
    void wrote(std::size_t count, std::int64_t nowSeconds);
    // The earliest time at which pendingOutput will have something due without new input.
    std::int64_t nextDueSeconds() const;

    // Packet identifiers from the shift register; never 0 and never one a queued packet carries.
    std::uint16_t nextPacketId();

    // The broker has accepted CONNECT and answered the SUBSCRIBE (when one was queued).
    bool sessionUp() const { return connectAcknowledged && !subscribePending; }

    // Inspection for tests and the owner.
    std::size_t queuedRecords() const { return recordCount; }
    std::size_t freeSendSpace() const;
    std::size_t bufferedReceiveBytes() const { return receiveUsed; }

private:
    struct Record {
        std::uint64_t start;
        std::uint64_t size;
        std::int32_t state;
        std::int64_t timeSent;
        std::int32_t type;
        std::uint16_t packetId;
    };
    enum State : std::int32_t { Unsent = 0, Awaiting = 1, Complete = 2 };

    Record record(std::size_t index) const;
    void storeRecord(std::size_t index, const Record& r);
    std::size_t recordOffset(std::size_t index) const;

    // Packs a packet of `type` with first byte `firstByte`: `build` writes the variable header and
    // payload into the given span of exactly `remaining` bytes.
    bool queuePacket(std::uint8_t firstByte, std::uint32_t remaining, std::uint16_t packetId,
                     const std::function<void(std::uint8_t*)>& build);
    bool fits(std::size_t packetSize) const;
    void clean();
    void fail(Error e);

    bool handlePacket(std::uint8_t first, const std::uint8_t* body, std::size_t length);
    bool handlePublish(std::uint8_t flags, const std::uint8_t* body, std::size_t length);
    bool handleAck(std::uint8_t type, const std::uint8_t* body, std::size_t length);
    bool handleSubAck(const std::uint8_t* body, std::size_t length);
    bool completeOldest(std::int32_t type, bool matchId, std::uint16_t id);
    bool hasOpen(std::int32_t type, std::optional<std::uint16_t> id) const;  // any id: nullopt
    bool queueAck(std::uint8_t type, std::uint16_t id);
    std::int32_t stateAfterSending(const Record& r) const;
    std::size_t findDue(std::int64_t nowSeconds) const;

    std::unique_ptr<std::uint8_t[]> sendBuffer;
    std::unique_ptr<std::uint8_t[]> receiveBuffer;
    std::size_t sendUsed = 0;
    std::size_t recordCount = 0;
    std::size_t receiveUsed = 0;
    // The packet being written: its record index and how many of its bytes the socket has taken.
    std::size_t writing = SIZE_MAX;
    std::size_t writtenBytes = 0;

    std::uint16_t packetIdRegister = 0;
    std::uint16_t keepAlive = 0;
    std::int64_t lastSendTime = 0;
    Error engineError = Error::NotConnected;
    bool connectAcknowledged = false;
    std::uint8_t connackRefusal = 0;
    bool subscribePending = false;
    PublishHandler publishHandler;
};

// A topic name a client may publish to: non-empty, at most 65,535 bytes, no '+', '#' or NUL.
bool ValidTopicName(std::string_view topic);

// Remaining-length field of a fixed header (1 to 4 bytes of 7 bits). encode returns the number of
// bytes written into out (4 bytes of room), 0 above the largest value.
std::size_t EncodeRemainingLength(std::uint32_t value, std::uint8_t* out);
// Reads the field from the bytes after the first byte: Complete with the value and its size,
// Incomplete when more bytes are needed, Malformed when a fifth byte would be needed.
enum class LengthParse { Complete, Incomplete, Malformed };
LengthParse DecodeRemainingLength(const std::uint8_t* data, std::size_t size, std::uint32_t& value,
                                  std::size_t& fieldSize);

}  // namespace Telvar::Cloud
