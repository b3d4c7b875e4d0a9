// Base of every encodable struct, and the one field declaration that drives it.
//
// A struct lists its fields once, in `visitFields`, as calls on a FieldVisitor (index, name,
// type, optional default, maximum). Encoding, decoding and every printed form are visitors over
// that list, so they cannot drift apart. Structs that carry one of several bodies ("union"
// structs and the envelopes) override `createBody` and declare their body with `body`.
//
// Messages are plain values owned by their parent (nested structs, arrays, bodies); they are used
// by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/Buffer.h"
#include "codec/Fields.h"

namespace pcg {

class Message;

// Field flags. Optional: omitted when equal to its default, the default stored when absent.
// Secret: a credential; printed forms hide it unless asked otherwise.
constexpr unsigned Optional = 1;
constexpr unsigned Secret = 2;

// How a field is known: wire index, printed name (nullptr: printed as "f<index>") and flags.
struct Field {
    int index = 0;
    const char* name = nullptr;
    unsigned flags = 0;
    bool optional() const { return (flags & Optional) != 0; }
    bool secret() const { return (flags & Secret) != 0; }
};

// A type-erased array of nested structs, so that visitors need no template per element type.
class MessageList {
public:
    virtual ~MessageList() = default;
    virtual std::size_t size() const = 0;
    virtual void clear() = 0;
    virtual void reserve(std::size_t n) = 0;
    virtual Message& append() = 0;  // a fresh, default element
    virtual Message& at(std::size_t i) = 0;
};

class FieldVisitor {
public:
    virtual ~FieldVisitor() = default;
    virtual void u8(const Field& f, std::uint8_t& v, std::uint8_t def) = 0;
    virtual void u16(const Field& f, std::uint16_t& v, std::uint16_t def) = 0;
    virtual void i32(const Field& f, std::int32_t& v, std::int32_t def) = 0;
    virtual void u32(const Field& f, std::uint32_t& v, std::uint32_t def) = 0;
    virtual void str(const Field& f, std::string& v) = 0;  // optional default is ""
    virtual void time(const Field& f, Time& v) = 0;        // optional: omitted when seconds = 0
    virtual void bytes(const Field& f, std::vector<std::uint8_t>& v, std::uint32_t maximum) = 0;
    virtual void u32s(const Field& f, std::vector<std::uint32_t>& v, std::uint32_t maximum) = 0;
    virtual void nested(const Field& f, Message& m) = 0;
    virtual void list(const Field& f, MessageList& items, std::uint32_t maximum) = 0;
    // The body of a union struct; `type` is its selecting code, already visited.
    virtual void body(const Field& f, Message& owner, std::unique_ptr<Message>& body) = 0;

    // Short forms for mandatory fields and defaults of 0.
    void u8(const Field& f, std::uint8_t& v) { u8(f, v, 0); }
    void u16(const Field& f, std::uint16_t& v) { u16(f, v, 0); }
    void i32(const Field& f, std::int32_t& v) { i32(f, v, 0); }
    void u32(const Field& f, std::uint32_t& v) { u32(f, v, 0); }
};

class Message {
public:
    explicit Message(Buffer* buffer = nullptr) : input(buffer), output(buffer) {}
    Message(const Message&) = default;
    Message& operator=(const Message&) = default;
    Message(Message&&) = default;
    Message& operator=(Message&&) = default;
    virtual ~Message() = default;

    virtual void encode(bool& ok);
    virtual void decode(bool& ok);
    // Replaces the body with a fresh one chosen by the current type code; ok = false when the
    // code selects none. Only union structs and envelopes have one.
    virtual void createBody(bool& ok) { ok = false; }
    virtual void visitFields(FieldVisitor&) {}

    void bind(Buffer* decodeFrom, Buffer* encodeInto) {
        input = decodeFrom;
        output = encodeInto;
    }
    Buffer* input = nullptr;
    Buffer* output = nullptr;
};

// Encodes or decodes the fields of any struct with the field codec.
class Encoder final : public FieldVisitor {
public:
    Encoder(Buffer& out, bool& ok) : out(out), ok(ok) {}
    using FieldVisitor::i32;
    using FieldVisitor::u16;
    using FieldVisitor::u32;
    using FieldVisitor::u8;
    void u8(const Field& f, std::uint8_t& v, std::uint8_t def) override;
    void u16(const Field& f, std::uint16_t& v, std::uint16_t def) override;
    void i32(const Field& f, std::int32_t& v, std::int32_t def) override;
    void u32(const Field& f, std::uint32_t& v, std::uint32_t def) override;
    void str(const Field& f, std::string& v) override;
    void time(const Field& f, Time& v) override;
    void bytes(const Field& f, std::vector<std::uint8_t>& v, std::uint32_t maximum) override;
    void u32s(const Field& f, std::vector<std::uint32_t>& v, std::uint32_t maximum) override;
    void nested(const Field& f, Message& m) override;
    void list(const Field& f, MessageList& items, std::uint32_t maximum) override;
    void body(const Field& f, Message& owner, std::unique_ptr<Message>& body) override;

private:
    Buffer& out;
    bool& ok;
};

class Decoder final : public FieldVisitor {
public:
    Decoder(Buffer& in, bool& ok) : in(in), ok(ok) {}
    using FieldVisitor::i32;
    using FieldVisitor::u16;
    using FieldVisitor::u32;
    using FieldVisitor::u8;
    void u8(const Field& f, std::uint8_t& v, std::uint8_t def) override;
    void u16(const Field& f, std::uint16_t& v, std::uint16_t def) override;
    void i32(const Field& f, std::int32_t& v, std::int32_t def) override;
    void u32(const Field& f, std::uint32_t& v, std::uint32_t def) override;
    void str(const Field& f, std::string& v) override;
    void time(const Field& f, Time& v) override;
    void bytes(const Field& f, std::vector<std::uint8_t>& v, std::uint32_t maximum) override;
    void u32s(const Field& f, std::vector<std::uint32_t>& v, std::uint32_t maximum) override;
    void nested(const Field& f, Message& m) override;
    void list(const Field& f, MessageList& items, std::uint32_t maximum) override;
    void body(const Field& f, Message& owner, std::unique_ptr<Message>& body) override;

private:
    Buffer& in;
    bool& ok;
};

// Adapts a std::vector of a struct type to MessageList.
template <typename T>
class ListOf final : public MessageList {
public:
    explicit ListOf(std::vector<T>& items) : items(items) {}
    std::size_t size() const override { return items.size(); }
    void clear() override { items.clear(); }
    void reserve(std::size_t n) override { items.reserve(n); }
    Message& append() override { return items.emplace_back(); }
    Message& at(std::size_t i) override { return items[i]; }

private:
    std::vector<T>& items;
};

// Runs of unnamed fields of one type at consecutive indices, held in a std::array.
template <typename T, std::size_t N, typename Visit>
void visitRun(int first, std::array<T, N>& values, Visit visit) {
    for (std::size_t i = 0; i < N; ++i) visit(Field{first + static_cast<int>(i)}, values[i]);
}
template <std::size_t N>
void strRun(FieldVisitor& v, int first, std::array<std::string, N>& values) {
    visitRun(first, values, [&](const Field& f, std::string& s) { v.str(f, s); });
}
template <std::size_t N>
void u32Run(FieldVisitor& v, int first, std::array<std::uint32_t, N>& values) {
    visitRun(first, values, [&](const Field& f, std::uint32_t& x) { v.u32(f, x); });
}
template <std::size_t N>
void u8Run(FieldVisitor& v, int first, std::array<std::uint8_t, N>& values) {
    visitRun(first, values, [&](const Field& f, std::uint8_t& x) { v.u8(f, x); });
}

// One row of a union struct's code table.
struct BodyKind {
    std::uint16_t code;
    std::unique_ptr<Message> (*make)();
};

template <typename T>
std::unique_ptr<Message> makeBody() {
    return std::make_unique<T>();
}

// createBody over a code table: the new body shares the owner's buffers.
template <std::size_t N>
void createBodyFrom(const BodyKind (&table)[N], std::uint16_t code, Message& owner,
                    std::unique_ptr<Message>& body, bool& ok) {
    body.reset();
    for (const auto& kind : table) {
        if (kind.code == code) {
            body = kind.make();
            body->bind(owner.input, owner.output);
            return;
        }
    }
    ok = false;
}

// Base of the envelopes and union structs: a type code and the body it selects.
class UnionMessage : public Message {
public:
    using Message::Message;
    std::uint16_t type = 0;
    std::unique_ptr<Message> body;
    // The body as its concrete type; nullptr when it is another type or missing.
    template <typename T>
    T* bodyAs() const {
        return dynamic_cast<T*>(body.get());
    }
};

// The common shape of a union struct: type code at `first`, its body right after.
inline void visitTypeAndBody(FieldVisitor& v, UnionMessage& m, int first = 0) {
    v.u16({first, "type"}, m.type);
    v.body({first + 1, "body"}, m, m.body);
}

}  // namespace pcg
