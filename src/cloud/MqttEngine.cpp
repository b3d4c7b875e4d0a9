/*
 * Encodes and decodes MQTT 3.1.1 client packets with no socket of its own: the caller feeds
 * received bytes in and writes out the spans it is handed. One send buffer holds queued packet
 * bytes growing up from the front and fixed-size bookkeeping records growing down from the back.
 * The queue methods append a packet and its record, and pendingOutput and wrote walk records from
 * Unsent to Awaiting or Complete. Incoming acknowledgements mark the matching record Complete, and
 * clean later compacts the buffer. queueConnect must come first: it moves the engine out of
 * NotConnected, and until CONNACK accepts it no other packet is handed out.
 */
#include "cloud/MqttEngine.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Telvar::Cloud {

namespace {

// Writes the value big-endian and advances the cursor, so 300 becomes 0x01 0x2C; bits above 16 are
// dropped, so callers check sizes first.
void PutU16(std::uint8_t*& out, std::size_t value) {
    *out++ = static_cast<std::uint8_t>(value >> 8);
    *out++ = static_cast<std::uint8_t>(value);
}

// An MQTT string is a two-byte length followed by the bytes, with no terminator; every caller has
// already limited the text to 0xFFFF bytes.
void PutString(std::uint8_t*& out, std::string_view text) {
    PutU16(out, text.size());
    std::memcpy(out, text.data(), text.size());
    out += text.size();
}

// Reads a big-endian 16-bit value; the caller must have checked that two bytes are present.
std::uint16_t GetU16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>(in[0] << 8 | in[1]);
}

// Flags MQTT 3.1.1 requires in the low nibble of each packet a client receives; PUBLISH carries
// its own flags and is checked apart.
bool FlagsValid(std::uint8_t type, std::uint8_t flags) {
    switch (type) {
        case MqttEngine::PubRel:
            return flags == 2;
        case MqttEngine::ConnAck:
        case MqttEngine::PubAck:
        case MqttEngine::PubRec:
        case MqttEngine::PubComp:
        case MqttEngine::SubAck:
        case MqttEngine::UnsubAck:
        case MqttEngine::PingResp:
            return flags == 0;
        case MqttEngine::Publish:
            // Bits 1-2 of the flags are the QoS; 0x0B (DUP, QoS 1, RETAIN) passes because 0x0B &
            // 0x06 is 0x02.
            return (flags & 0x06) != 0x06;  // QoS 3 does not exist
        // Packet types only a client sends, such as CONNECT or SUBSCRIBE, land here and are
        // rejected as malformed.
        default:
            return false;
    }
}

}  // namespace

// The explicit length 3 keeps the NUL in the character set; a plain literal would end the view
// before it. Wildcards and NUL are refused in topic names used for publishing.
bool ValidTopicName(std::string_view topic) {
    return !topic.empty() && topic.size() <= 0xFFFF &&
           topic.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos;
}

// Fields sit at byte offsets 0, 8, 16, 24, 32 and 36, leaving gaps at 20-23 and 38-39; the sum
// ties this layout to RecordSize.
static_assert(sizeof(std::uint64_t) * 2 + 4 + 4 + 8 + 4 + 2 + 2 == MqttEngine::RecordSize);

// Uses seven bits per byte, low group first, with the high bit set when more bytes follow. For 321
// this writes 0xC1 then 0x02 and returns 2. It returns 0 above MaxRemainingLength, and out needs
// room for four bytes.
std::size_t EncodeRemainingLength(std::uint32_t value, std::uint8_t* out) {
    if (value > MqttEngine::MaxRemainingLength) return 0;
    std::size_t n = 0;
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value > 0) byte |= 0x80;
        out[n++] = byte;
    } while (value > 0);
    return n;
}

// Reads at most four bytes: C1 02 gives 0x41 | 2 << 7 = 321 with fieldSize 2. Running out of input
// first is Incomplete and leaves value partial; a fourth byte still flagged for continuation is
// Malformed.
LengthParse DecodeRemainingLength(const std::uint8_t* data, std::size_t size, std::uint32_t& value,
                                  std::size_t& fieldSize) {
    value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i >= size) return LengthParse::Incomplete;
        value |= static_cast<std::uint32_t>(data[i] & 0x7F) << (7 * i);
        if ((data[i] & 0x80) == 0) {
            fieldSize = i + 1;
            return LengthParse::Complete;
        }
    }
    return LengthParse::Malformed;
}

// Both buffers are fixed in size for the engine's life; nothing grows them.
MqttEngine::MqttEngine()
    : sendBuffer(std::make_unique<std::uint8_t[]>(SendBufferSize)),
      receiveBuffer(std::make_unique<std::uint8_t[]>(ReceiveBufferSize)) {}

// Records sit at the back of the send buffer and grow downwards: the oldest is the highest.
std::size_t MqttEngine::recordOffset(std::size_t index) const {
    // Index 0, the oldest record, occupies the last RecordSize bytes, index 1 the slot just before
    // it, and so on.
    return SendBufferSize - (index + 1) * RecordSize;
}

// memcpy reads the fields at arbitrary byte offsets without needing any alignment.
MqttEngine::Record MqttEngine::record(std::size_t index) const {
    const std::uint8_t* p = sendBuffer.get() + recordOffset(index);
    Record r{};
    std::memcpy(&r.start, p, 8);
    std::memcpy(&r.size, p + 8, 8);
    std::memcpy(&r.state, p + 16, 4);
    std::memcpy(&r.timeSent, p + 24, 8);
    std::memcpy(&r.type, p + 32, 4);
    std::memcpy(&r.packetId, p + 36, 2);
    return r;
}

void MqttEngine::storeRecord(std::size_t index, const Record& r) {
    std::uint8_t* p = sendBuffer.get() + recordOffset(index);
    // Zeroing first keeps the two gap regions of the record at zero.
    std::memset(p, 0, RecordSize);
    std::memcpy(p, &r.start, 8);
    std::memcpy(p + 8, &r.size, 8);
    std::memcpy(p + 16, &r.state, 4);
    std::memcpy(p + 24, &r.timeSent, 8);
    std::memcpy(p + 32, &r.type, 4);
    std::memcpy(p + 36, &r.packetId, 2);
}

// One extra RecordSize is held back for the record of the packet being queued. With sendUsed 100
// and two records of 40 bytes, the space is SendBufferSize - 80 - 140.
std::size_t MqttEngine::freeSendSpace() const {
    const std::size_t recordsStart = SendBufferSize - recordCount * RecordSize;
    const std::size_t taken = sendUsed + RecordSize;
    return recordsStart > taken ? recordsStart - taken : 0;
}

bool MqttEngine::fits(std::size_t packetSize) const {
    return packetSize <= freeSendSpace();
}

void MqttEngine::fail(Error e) {
    // Only the first real failure is kept, so lastError and the publish result report the original
    // cause rather than a later consequence.
    if (engineError == Error::Ok || engineError == Error::NotConnected) engineError = e;
}

void MqttEngine::failSocket() {
    fail(Error::SocketError);
}

// Drops the complete records at the oldest end and moves the rest down: packet bytes to the
// front, records to the back, start offsets fixed.
void MqttEngine::clean() {
    std::size_t dropped = 0;
    // Only a run of Complete records at the oldest end is dropped. It stops at the packet being
    // written, whose bytes are still being handed out.
    while (dropped < recordCount && dropped != writing && record(dropped).state == Complete) {
        ++dropped;
    }
    if (dropped == 0) return;
    // Packets lie in record order, so every byte before the first kept packet's start belongs to
    // dropped records. Records at 0 (30 bytes) and 30 with the first dropped give a shift of 30.
    const std::size_t shift = dropped < recordCount ? record(dropped).start : sendUsed;
    std::memmove(sendBuffer.get(), sendBuffer.get() + shift, sendUsed - shift);
    sendUsed -= shift;
    // Ascending order is needed: each destination slot i - dropped was either dropped or already
    // read before being overwritten.
    for (std::size_t i = dropped; i < recordCount; ++i) {
        Record r = record(i);
        r.start -= shift;
        storeRecord(i - dropped, r);
    }
    recordCount -= dropped;
    // The scan stopped at writing, so writing is never below dropped here.
    if (writing != SIZE_MAX) writing -= dropped;
}

bool MqttEngine::queuePacket(std::uint8_t firstByte, std::uint32_t remaining,
                             std::uint16_t packetId,
                             const std::function<void(std::uint8_t*)>& build) {
    std::uint8_t header[5];
    header[0] = firstByte;
    // The five-byte header holds the fixed byte plus up to four length bytes.
    const std::size_t lengthBytes = EncodeRemainingLength(remaining, header + 1);
    if (lengthBytes == 0) {
        fail(Error::MalformedRequest);
        return false;
    }
    const std::size_t size = 1 + lengthBytes + remaining;
    // Compaction runs only when the packet would not fit. A packet that still does not fit returns
    // false without failing the engine, so each caller chooses the error.
    if (!fits(size)) clean();
    if (!fits(size)) return false;
    std::uint8_t* out = sendBuffer.get() + sendUsed;
    std::memcpy(out, header, 1 + lengthBytes);
    // The builder must write exactly `remaining` bytes; each caller computes remaining to match
    // what its builder writes.
    build(out + 1 + lengthBytes);
    // The record's type is the packet type from the high nibble, and timeSent stays 0 until wrote
    // sets it.
    storeRecord(recordCount, Record{sendUsed, size, Unsent, 0, firstByte >> 4, packetId});
    ++recordCount;
    sendUsed += size;
    return true;
}

bool MqttEngine::queueConnect(std::string_view clientId, std::string_view userName,
                              std::string_view password) {
    if (clientId.size() > 0xFFFF || userName.size() > 0xFFFF || password.size() > 0xFFFF) {
        fail(Error::MalformedRequest);
        return false;
    }
    keepAlive = KeepAliveSeconds;
    // A new engine leaves NotConnected only here. Before this, ok() is false, so the other queue
    // calls report failure.
    if (engineError == Error::NotConnected) engineError = Error::Ok;
    std::uint8_t flags = 0;
    // 12 covers the 10-byte variable header plus the client id's length prefix. Client id "gw1",
    // user "u" and password "pw" give 12 + 3 + 3 + 4 = 22.
    std::uint32_t remaining = 12 + static_cast<std::uint32_t>(clientId.size());
    if (!userName.empty()) {
        // 0x80 announces a user name and 0x40 a password; clean session and will flags stay clear.
        flags |= 0x80;
        remaining += 2 + static_cast<std::uint32_t>(userName.size());
    }
    if (!password.empty()) {
        flags |= 0x40;
        remaining += 2 + static_cast<std::uint32_t>(password.size());
    }
    const bool queued = queuePacket(0x10, remaining, 0, [&](std::uint8_t* out) {
        // The protocol name "MQTT" with its length prefix, then protocol level 4.
        static constexpr std::uint8_t protocol[] = {0, 4, 'M', 'Q', 'T', 'T', 4};
        std::memcpy(out, protocol, sizeof protocol);
        out += sizeof protocol;
        *out++ = flags;
        PutU16(out, keepAlive);
        PutString(out, clientId);
        if (!userName.empty()) PutString(out, userName);
        if (!password.empty()) PutString(out, password);
    });
    // If queuePacket already failed with MalformedRequest, that error is kept and this one is
    // ignored.
    if (!queued) fail(Error::SendBufferFull);
    return queued && ok();
}

bool MqttEngine::queueSubscribe(std::string_view topic) {
    if (topic.empty() || topic.size() > 0xFFFF) {
        fail(Error::MalformedRequest);
        return false;
    }
    const std::uint16_t id = nextPacketId();
    // Packet id, topic length prefix, topic and one requested-QoS byte: topic "gw1" gives 8.
    const auto remaining = static_cast<std::uint32_t>(2 + 2 + topic.size() + 1);
    // 0x82 is SUBSCRIBE with the fixed flags 0010 the protocol requires.
    const bool queued = queuePacket(0x82, remaining, id, [&](std::uint8_t* out) {
        PutU16(out, id);
        PutString(out, topic);
        *out = 0;  // requested QoS
    });
    if (!queued) fail(Error::SendBufferFull);
    // Once set, the flag stays set until handleSubAck recomputes it.
    subscribePending = subscribePending || queued;
    return queued && ok();
}

MqttEngine::PublishResult MqttEngine::queuePublish(std::string_view topic,
                                                   std::span<const std::uint8_t> payload) {
    if (!ValidTopicName(topic) || payload.empty() || payload.size() > MaxPayload) {
        return PublishResult::Invalid;
    }
    // An id is drawn and recorded even though a QoS 0 PUBLISH carries none in its body.
    const std::uint16_t id = nextPacketId();
    if (!ok())
        return engineError == Error::SendBufferFull ? PublishResult::BufferFull
                                                    : PublishResult::Failed;
    // 0x30 is PUBLISH at QoS 0 with DUP and RETAIN clear: the body is the topic's two-byte length
    // prefix, the topic and the payload.
    const auto remaining = static_cast<std::uint32_t>(topic.size() + payload.size() + 2);
    const bool queued = queuePacket(0x30, remaining, id, [&](std::uint8_t* out) {
        PutString(out, topic);
        std::memcpy(out, payload.data(), payload.size());
    });
    if (queued) return PublishResult::Queued;
    // A full buffer with the engine still ok means only this publish is refused and the session
    // goes on.
    return ok() ? PublishResult::BufferFull : PublishResult::Failed;
}

std::uint16_t MqttEngine::nextPacketId() {
    // A zero register would stay zero forever, so it is seeded before use.
    if (packetIdRegister == 0) packetIdRegister = 163;
    for (;;) {
        const bool out = packetIdRegister & 1;
        packetIdRegister >>= 1;
        // A Galois shift register with taps 0xB400 visits every nonzero 16-bit value, so it never
        // yields 0, which MQTT forbids as an identifier.
        if (out) packetIdRegister ^= 0xB400;
        bool used = false;
        // An id still held by any record is skipped, including records that are complete but not
        // yet cleaned.
        for (std::size_t i = 0; i < recordCount && !used; ++i) {
            used = record(i).packetId == packetIdRegister;
        }
        if (!used) return packetIdRegister;
    }
}

// ---- receiving ----

std::span<std::uint8_t> MqttEngine::receiveSpace() {
    // The caller may read the socket straight into this span and then report the count through
    // received.
    return {receiveBuffer.get() + receiveUsed, ReceiveBufferSize - receiveUsed};
}

void MqttEngine::received(std::size_t count) {
    // The count is clamped so receiveUsed never passes the buffer's end.
    receiveUsed += std::min(count, ReceiveBufferSize - receiveUsed);
}

// Copies input in pieces no larger than the free space and parses after each piece, so input
// longer than the buffer works while each packet fits. A return below bytes.size() means the
// engine failed.
std::size_t MqttEngine::feed(std::span<const std::uint8_t> bytes) {
    std::size_t taken = 0;
    while (ok() && taken < bytes.size()) {
        auto space = receiveSpace();
        const std::size_t n = std::min(space.size(), bytes.size() - taken);
        std::memcpy(space.data(), bytes.data() + taken, n);
        received(n);
        taken += n;
        if (!receivePass()) break;
    }
    return taken;
}

bool MqttEngine::receivePass() {
    std::size_t at = 0;
    while (ok()) {
        const std::uint8_t* p = receiveBuffer.get() + at;
        const std::size_t left = receiveUsed - at;
        if (left == 0) break;
        std::uint32_t remaining = 0;
        std::size_t lengthBytes = 0;
        // Skips the fixed header byte. With left == 1 the size passed is 0 and the result is
        // Incomplete.
        const LengthParse parse = DecodeRemainingLength(p + 1, left - 1, remaining, lengthBytes);
        if (parse == LengthParse::Malformed) {
            fail(Error::MalformedResponse);
            break;
        }
        // A complete length naming a packet larger than the whole buffer could never be received.
        if (parse == LengthParse::Complete && 1 + lengthBytes + remaining > ReceiveBufferSize) {
            fail(Error::ReceiveBufferTooSmall);  // it could never fit, so fail now
            break;
        }
        if (parse == LengthParse::Incomplete || left < 1 + lengthBytes + remaining) {
            // A partial packet already at the front of a full buffer could never complete.
            if (at == 0 && receiveUsed == ReceiveBufferSize) fail(Error::ReceiveBufferTooSmall);
            break;
        }
        if (!handlePacket(p[0], p + 1 + lengthBytes, remaining)) break;
        at += 1 + lengthBytes + remaining;
    }
    // Consumed packets are shifted out so that any partial packet starts at offset 0 for the next
    // pass.
    if (at > 0) {
        std::memmove(receiveBuffer.get(), receiveBuffer.get() + at, receiveUsed - at);
        receiveUsed -= at;
    }
    return ok();
}

bool MqttEngine::handlePacket(std::uint8_t first, const std::uint8_t* body, std::size_t length) {
    const std::uint8_t type = first >> 4;
    const std::uint8_t flags = first & 0x0F;
    if (!FlagsValid(type, flags)) {
        fail(Error::MalformedResponse);
        return false;
    }
    switch (type) {
        case ConnAck:
            // The body holds the session-present flag (0 or 1) and a return code of 0-5.
            if (length != 2 || body[0] > 1 || body[1] > 5) break;
            if (!completeOldest(Connect, false, 0)) return false;
            if (body[1] != 0) {
                connackRefusal = body[1];
                fail(Error::ConnectionRefused);
            }
            // Only an accepted CONNECT sets this flag, which releases the held packets in findDue.
            connectAcknowledged = ok();
            return ok();
        case Publish:
            return handlePublish(flags, body, length);
        case SubAck:
            return handleSubAck(body, length);
        case PingResp:
            if (length != 0) break;
            return completeOldest(PingReq, false, 0);
        default:
            if (length != 2) break;
            return handleAck(type, body, length);
    }
    fail(Error::MalformedResponse);
    return false;
}

bool MqttEngine::handlePublish(std::uint8_t flags, const std::uint8_t* body, std::size_t length) {
    const int qos = (flags >> 1) & 3;
    if (length < 2) {
        fail(Error::MalformedResponse);
        return false;
    }
    // Skips the topic's length prefix and name: body 00 03 'a' 'b' 'c' puts at at 5.
    std::size_t at = 2 + GetU16(body);
    std::uint16_t id = 0;
    if (qos > 0) {
        // At QoS 1 or 2 a two-byte identifier follows the topic, and 0 is not a valid identifier.
        if (at + 2 > length || (id = GetU16(body + at)) == 0) {
            fail(Error::MalformedResponse);
            return false;
        }
        at += 2;
    }
    if (at > length) {
        fail(Error::MalformedResponse);
        return false;
    }
    // The acknowledgement is queued before the handler runs, so a handler that fails the engine
    // cannot lose it.
    if (qos == 1 && !queueAck(PubAck, id)) return false;
    if (qos == 2) {
        // A PUBREC still open for this id means the message was already delivered, so the handler
        // is not called again.
        if (hasOpen(PubRec, id)) return true;  // a duplicate of a message already delivered
        if (!queueAck(PubRec, id)) return false;
    }
    // The span points into receiveBuffer, which is compacted after the pass, so it is valid only
    // during the call.
    if (publishHandler) publishHandler({body + at, length - at});
    return ok();
}

bool MqttEngine::handleAck(std::uint8_t type, const std::uint8_t* body, std::size_t) {
    const std::uint16_t id = GetU16(body);
    switch (type) {
        case PubAck:
            return completeOldest(Publish, true, id);
        case PubRec:
            // A PUBREC repeated while our PUBREL for that id is open is ignored.
            if (hasOpen(PubRel, id)) return true;
            return completeOldest(Publish, true, id) && queueAck(PubRel, id);
        case PubRel:
            // An incoming PUBREL closes our PUBREC for the same id, and then PUBCOMP is queued.
            return completeOldest(PubRec, true, id) && queueAck(PubComp, id);
        case PubComp:
            return completeOldest(PubRel, true, id);
        case UnsubAck:
            return completeOldest(Unsubscribe, true, id);
        default:
            fail(Error::MalformedResponse);
            return false;
    }
}

bool MqttEngine::handleSubAck(const std::uint8_t* body, std::size_t length) {
    // The body holds the packet id followed by at least one return code.
    if (length < 3) {
        fail(Error::MalformedResponse);
        return false;
    }
    for (std::size_t i = 2; i < length; ++i) {
        // Valid return codes are the granted QoS 0-2 or 0x80 for a refusal.
        if (body[i] > 2 && body[i] != 0x80) {
            fail(Error::MalformedResponse);
            return false;
        }
    }
    if (!completeOldest(Subscribe, true, GetU16(body))) return false;
    // The flag is recomputed from the SUBSCRIBE records still open.
    subscribePending = hasOpen(Subscribe, std::nullopt);
    for (std::size_t i = 2; i < length; ++i) {
        // A refusal fails the engine only after the record is completed, so the acknowledgement
        // itself still counts as matched.
        if (body[i] == 0x80) fail(Error::SubscribeRefused);
    }
    return ok();
}

// Marks the oldest sent packet of `type` awaiting its acknowledgement (with identifier `id` when
// matchId) complete; none is the unmatched-acknowledgement error. A packet whose resend is being
// written stays in the stream until its last byte is out (see wrote).
bool MqttEngine::completeOldest(std::int32_t type, bool matchId, std::uint16_t id) {
    // Index 0 is the oldest record, so a forward scan finds the oldest match.
    for (std::size_t i = 0; i < recordCount; ++i) {
        Record r = record(i);
        if (r.type == type && r.state == Awaiting && (!matchId || r.packetId == id)) {
            r.state = Complete;
            storeRecord(i, r);
            return true;
        }
    }
    fail(Error::UnmatchedAcknowledgement);
    return false;
}

bool MqttEngine::hasOpen(std::int32_t type, std::optional<std::uint16_t> id) const {
    for (std::size_t i = 0; i < recordCount; ++i) {
        const Record r = record(i);
        if (r.type == type && r.state != Complete && (!id || r.packetId == *id)) return true;
    }
    return false;
}

bool MqttEngine::queueAck(std::uint8_t type, std::uint16_t id) {
    // PUBREL must carry flags 2; every other acknowledgement carries 0.
    const std::uint8_t first = static_cast<std::uint8_t>(type << 4 | (type == PubRel ? 2 : 0));
    if (queuePacket(first, 2, id, [&](std::uint8_t* out) { PutU16(out, id); })) return true;
    fail(Error::SendBufferFull);
    return false;
}

// ---- sending ----

std::int32_t MqttEngine::stateAfterSending(const Record& r) const {
    // Returns the state a packet enters once its last byte is written, or -1 for a type the engine
    // never queues.
    switch (r.type) {
        case Connect:
        case PubRec:
        case PubRel:
        case Subscribe:
        case Unsubscribe:
        case PingReq:
            return Awaiting;
        case Publish:
            // Reads the QoS bits from the stored first byte: a QoS 0 PUBLISH expects no reply and
            // is complete at once.
            return (sendBuffer[r.start] & 0x06) != 0 ? Awaiting : Complete;
        case PubAck:
        case PubComp:
        case Disconnect:
            return Complete;
        default:
            return -1;
    }
}

// Until the broker has accepted the CONNECT nothing else is written: a broker that refuses the
// login closes the connection, and bytes of ours that it never read would make its side reset
// the connection, which can take its refusal with it.
std::size_t MqttEngine::findDue(std::int64_t nowSeconds) const {
    for (std::size_t i = 0; i < recordCount; ++i) {
        const Record r = record(i);
        if (!connectAcknowledged && r.type != Connect) continue;
        if (r.state == Unsent) return i;
        // The comparison is strict: a packet sent at 100 is resent only when now exceeds 100 +
        // ResponseTimeoutSeconds.
        if (r.state == Awaiting && r.timeSent + ResponseTimeoutSeconds < nowSeconds) return i;
    }
    return SIZE_MAX;
}

std::span<const std::uint8_t> MqttEngine::pendingOutput(std::int64_t nowSeconds) {
    if (!ok()) return {};
    // Until its first byte is out a packet may still be passed over (acknowledged meanwhile);
    // after that the stream needs every one of its bytes.
    if (writtenBytes == 0) writing = SIZE_MAX;
    // Compaction waits until the oldest record is complete.
    if (recordCount > 0 && record(0).state == Complete) clean();
    if (writing == SIZE_MAX) {
        writing = findDue(nowSeconds);
        // A PINGREQ (0xC0, empty body) is queued only when nothing else is due and nothing has
        // been sent for more than PingAfterSeconds.
        if (writing == SIZE_MAX && connectAcknowledged &&
            lastSendTime + PingAfterSeconds < nowSeconds) {
            if (!queuePacket(0xC0, 0, 0, [](std::uint8_t*) {})) {
                fail(Error::SendBufferFull);
                return {};
            }
            writing = recordCount - 1;
        }
        // Progress restarts at zero for whichever packet was just chosen.
        writtenBytes = 0;
        if (writing == SIZE_MAX) return {};
    }
    const Record r = record(writing);
    // The caller writes what it can of this span and reports the count through wrote.
    return {sendBuffer.get() + r.start + writtenBytes, r.size - writtenBytes};
}

void MqttEngine::wrote(std::size_t count, std::int64_t nowSeconds) {
    if (writing == SIZE_MAX || !ok()) return;
    Record r = record(writing);
    // A count beyond the packet's end is clamped to its size.
    writtenBytes = std::min<std::size_t>(writtenBytes + count, r.size);
    if (writtenBytes < r.size) return;
    const std::int32_t next = stateAfterSending(r);
    if (next < 0) {
        fail(Error::MalformedRequest);
        return;
    }
    if (r.state != Complete) r.state = next;  // acknowledged while its resend was written
    // timeSent drives resends of this record; lastSendTime drives the ping.
    r.timeSent = nowSeconds;
    lastSendTime = nowSeconds;
    storeRecord(writing, r);
    writing = SIZE_MAX;
}

std::int64_t MqttEngine::nextDueSeconds() const {
    // The minimum value means "now": a partly written packet must be finished before anything
    // else.
    if (writing != SIZE_MAX && writtenBytes > 0) return std::numeric_limits<std::int64_t>::min();
    // The +1 matches the strict comparisons: with lastSendTime 100, the result 101 +
    // PingAfterSeconds is the first second at which the ping test passes.
    std::int64_t due = lastSendTime + PingAfterSeconds + 1;
    for (std::size_t i = 0; i < recordCount; ++i) {
        const Record r = record(i);
        if (!connectAcknowledged && r.type != Connect) continue;  // held until CONNACK
        if (r.state == Unsent) return std::numeric_limits<std::int64_t>::min();
        if (r.state == Awaiting) due = std::min(due, r.timeSent + ResponseTimeoutSeconds + 1);
    }
    return due;
}

}  // namespace Telvar::Cloud
