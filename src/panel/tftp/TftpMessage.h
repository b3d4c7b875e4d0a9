// TFTP packets (read/write requests, data, acknowledgements, errors) in their wire form.
// Plain values: no I/O, no locking. Packets come from devices on the site network, so
// parseMessage accepts any byte sequence and returns nothing for one it cannot read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Telvar::Util {

class Message {
public:
    enum Opcode { OpRRQ = 1, OpWRQ = 2, OpDATA = 3, OpACK = 4, OpERR = 5 };

    explicit Message(int opcode) : opcode(opcode) {}
    virtual ~Message() = default;

    // Reads the packet body from the whole packet (opcode included); sets valid on success.
    virtual bool decode(const std::uint8_t* bytes, std::size_t count);
    // The wire form of the packet.
    virtual std::vector<std::uint8_t> encode() const;

    bool valid = false;
    int opcode = 0;
};

// RRQ and WRQ share one layout: name, zero, mode, zero.
class Request : public Message {
public:
    Request(int opcode, std::string fileName, std::string mode);
    bool decode(const std::uint8_t* bytes, std::size_t count) override;
    std::vector<std::uint8_t> encode() const override;

    std::string fileName;
    std::string mode;
};

class RRQ : public Request {
public:
    RRQ(std::string fileName = {}, std::string mode = {})
        : Request(OpRRQ, std::move(fileName), std::move(mode)) {}
};

class WRQ : public Request {
public:
    WRQ(std::string fileName = {}, std::string mode = {})
        : Request(OpWRQ, std::move(fileName), std::move(mode)) {}
};

class DATA : public Message {
public:
    DATA() : Message(OpDATA) {}
    DATA(int block, const std::uint8_t* bytes, std::size_t count);
    bool decode(const std::uint8_t* bytes, std::size_t count) override;
    std::vector<std::uint8_t> encode() const override;

    std::vector<std::uint8_t> data;
    int block = 0;
};

class ACK : public Message {
public:
    explicit ACK(int block = 0) : Message(OpACK), block(block) {}
    bool decode(const std::uint8_t* bytes, std::size_t count) override;
    std::vector<std::uint8_t> encode() const override;

    int block = 0;
};

class ERR : public Message {
public:
    ERR(int errorCode = 0, std::string errorMessage = {})
        : Message(OpERR), errorCode(errorCode), errorMessage(std::move(errorMessage)) {}
    bool decode(const std::uint8_t* bytes, std::size_t count) override;
    std::vector<std::uint8_t> encode() const override;

    int errorCode = 0;
    std::string errorMessage;
};

// The packet in bytes, or nothing when it is shorter than 4 bytes, has an unknown opcode or is
// malformed for its kind.
std::unique_ptr<Message> parseMessage(const std::uint8_t* bytes, std::size_t count);

}  // namespace Telvar::Util
