/*
 * Converts TFTP packets between bytes and objects. parseMessage reads the big-endian opcode in the
 * first two bytes, builds the matching empty packet, and lets its decode read the fields from the
 * whole buffer, opcode included, so every field offset starts at 2. Each encode starts from
 * Message::encode, which writes only the opcode, and appends its own fields, ending each text with
 * a zero byte.
 */
#include "panel/tftp/TftpMessage.h"

#include <algorithm>
#include <cstring>

namespace Telvar::Util {

namespace {

// Big-endian: the bytes 0x01 0x02 give 258. The caller must supply two readable bytes.
int ReadU16(const std::uint8_t* bytes) {
    return (bytes[0] << 8) | bytes[1];
}

// Writes the low 16 bits high byte first, so 258 becomes 0x01 0x02; any bits above 16 are dropped.
void AppendU16(std::vector<std::uint8_t>& out, int value) {
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

void AppendText(std::vector<std::uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// Position of the first zero byte at or after from, or count when there is none.
std::size_t FindZero(const std::uint8_t* bytes, std::size_t from, std::size_t count) {
    const std::uint8_t* end = bytes + count;
    return static_cast<std::size_t>(std::find(bytes + from, end, 0) - bytes);
}

}  // namespace

// A bare Message has no body it can read; parseMessage only builds subclasses, which override
// this.
bool Message::decode(const std::uint8_t*, std::size_t) {
    return false;
}

std::vector<std::uint8_t> Message::encode() const {
    std::vector<std::uint8_t> out;
    AppendU16(out, opcode);
    return out;
}

Request::Request(int opcode, std::string fileName, std::string mode)
    : Message(opcode), fileName(std::move(fileName)), mode(std::move(mode)) {}

bool Request::decode(const std::uint8_t* bytes, std::size_t count) {
    if (count < 4) return false;
    // The name starts after the opcode. nameEnd is count when no terminator follows, and the next
    // check rejects that.
    std::size_t nameEnd = FindZero(bytes, 2, count);
    // The mode must follow the name's terminator.
    if (nameEnd + 1 >= count) return false;
    std::size_t modeEnd = FindZero(bytes, nameEnd + 1, count);
    fileName.assign(reinterpret_cast<const char*>(bytes + 2), nameEnd - 2);
    mode.assign(reinterpret_cast<const char*>(bytes + nameEnd + 1), modeEnd - nameEnd - 1);
    valid = true;
    return true;
}

std::vector<std::uint8_t> Request::encode() const {
    std::vector<std::uint8_t> out = Message::encode();
    AppendText(out, fileName);
    AppendText(out, mode);
    return out;
}

DATA::DATA(int block, const std::uint8_t* bytes, std::size_t count)
    : Message(OpDATA), data(bytes, bytes + count), block(block) {}

bool DATA::decode(const std::uint8_t* bytes, std::size_t count) {
    // Two opcode bytes and two block bytes. A count of exactly 4 decodes as a block with no data,
    // which the engine takes as a short block that ends the file.
    if (count < 4) return false;
    block = ReadU16(bytes + 2);
    data.assign(bytes + 4, bytes + count);
    valid = true;
    return true;
}

std::vector<std::uint8_t> DATA::encode() const {
    std::vector<std::uint8_t> out = Message::encode();
    AppendU16(out, block);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bool ACK::decode(const std::uint8_t* bytes, std::size_t count) {
    // An acknowledgement has no payload, so any other length is rejected.
    if (count != 4) return false;
    block = ReadU16(bytes + 2);
    valid = true;
    return true;
}

std::vector<std::uint8_t> ACK::encode() const {
    std::vector<std::uint8_t> out = Message::encode();
    AppendU16(out, block);
    return out;
}

bool ERR::decode(const std::uint8_t* bytes, std::size_t count) {
    if (count < 4) return false;
    std::size_t end = FindZero(bytes, 4, count);
    // Without a terminator after the message the packet is rejected, so the assign below never
    // reads past count.
    if (end == count) return false;
    errorCode = ReadU16(bytes + 2);
    errorMessage.assign(reinterpret_cast<const char*>(bytes + 4), end - 4);
    valid = true;
    return true;
}

std::vector<std::uint8_t> ERR::encode() const {
    std::vector<std::uint8_t> out = Message::encode();
    AppendU16(out, errorCode);
    AppendText(out, errorMessage);
    return out;
}

std::unique_ptr<Message> parseMessage(const std::uint8_t* bytes, std::size_t count) {
    // Null input, or fewer than 4 bytes (too short for any packet kind), yields nothing before the
    // opcode is read.
    if (!bytes || count < 4) return nullptr;
    std::unique_ptr<Message> message;
    switch (ReadU16(bytes)) {
        case Message::OpRRQ:
            message = std::make_unique<RRQ>();
            break;
        case Message::OpWRQ:
            message = std::make_unique<WRQ>();
            break;
        case Message::OpDATA:
            message = std::make_unique<DATA>();
            break;
        case Message::OpACK:
            message = std::make_unique<ACK>();
            break;
        case Message::OpERR:
            message = std::make_unique<ERR>();
            break;
        default:
            return nullptr;
    }
    // A malformed body discards the half-filled packet instead of returning it with valid still
    // false.
    if (!message->decode(bytes, count)) return nullptr;
    return message;
}

}  // namespace Telvar::Util
