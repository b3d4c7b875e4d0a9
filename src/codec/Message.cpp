/*
 * Encode and decode walk a struct's field list with an Encoder or a Decoder over the buffer bound
 * to the message. Both share one ok flag, so the first failure stops every later field. The
 * encoder leaves out optional fields equal to their default, and the decoder stores that default
 * back when they are absent, so a round trip restores the value. Nested structs, lists and bodies
 * write or read a message header and then recurse with the same visitor, so their fields follow
 * inline in the same buffer.
 */
#include "codec/Message.h"

#include <algorithm>

namespace pcg {

// Fails when no output buffer is bound, rather than writing nowhere.
void Message::encode(bool& ok) {
    if (!ok) return;
    if (!output) {
        ok = false;
        return;
    }
    Encoder encoder(*output, ok);
    visitFields(encoder);
}

void Message::decode(bool& ok) {
    if (!ok) return;
    if (!input) {
        ok = false;
        return;
    }
    Decoder decoder(*input, ok);
    visitFields(decoder);
}

// ---- Encoder: optional fields equal to their default are left out.

void Encoder::u8(const Field& f, std::uint8_t& v, std::uint8_t def) {
    // An optional u8 with default 5 and value 5 writes nothing; the decoder then reads it as
    // absent and stores 5.
    if (!(f.optional() && v == def)) putU8(out, ok, f.index, v);
}

void Encoder::u16(const Field& f, std::uint16_t& v, std::uint16_t def) {
    if (!(f.optional() && v == def)) putU16(out, ok, f.index, v);
}

void Encoder::i32(const Field& f, std::int32_t& v, std::int32_t def) {
    if (!(f.optional() && v == def)) putI32(out, ok, f.index, v);
}

void Encoder::u32(const Field& f, std::uint32_t& v, std::uint32_t def) {
    if (!(f.optional() && v == def)) putU32(out, ok, f.index, v);
}

void Encoder::str(const Field& f, std::string& v) {
    if (!(f.optional() && v.empty())) putString(out, ok, f.index, v);
}

void Encoder::time(const Field& f, Time& v) {
    if (!(f.optional() && v.seconds == 0)) putTime(out, ok, f.index, v);
}

void Encoder::bytes(const Field& f, std::vector<std::uint8_t>& v, std::uint32_t maximum) {
    // A maximum of 0 means no limit; a longer vector fails before any header is written.
    if (maximum != 0 && v.size() > maximum) ok = false;
    if (ok) putU8(out, ok, f.index, v.data(), static_cast<int>(v.size()));
}

void Encoder::u32s(const Field& f, std::vector<std::uint32_t>& v, std::uint32_t maximum) {
    if (maximum != 0 && v.size() > maximum) ok = false;
    if (ok) putU32(out, ok, f.index, v.data(), static_cast<int>(v.size()));
}

void Encoder::nested(const Field& f, Message& m) {
    putMessageHeader(out, ok, f.index, SingleValue);
    if (ok) m.visitFields(*this);
}

void Encoder::list(const Field& f, MessageList& items, std::uint32_t maximum) {
    // What we send must be readable by our own decoder, so the maximum binds us as well.
    if ((maximum != 0 && items.size() > maximum) || items.size() > MaxArrayCount) ok = false;
    putMessageHeader(out, ok, f.index, static_cast<int>(items.size()));
    for (std::size_t i = 0; ok && i < items.size(); ++i) items.at(i).visitFields(*this);
}

// A missing body fails, since the type code already written would announce a body that does not
// follow.
void Encoder::body(const Field& f, Message&, std::unique_ptr<Message>& body) {
    if (!body) {
        ok = false;
        return;
    }
    putMessageHeader(out, ok, f.index, SingleValue);
    if (ok) body->visitFields(*this);
}

// ---- Decoder

void Decoder::u8(const Field& f, std::uint8_t& v, std::uint8_t def) {
    getU8(in, ok, f.index, v, f.optional(), def);
}

void Decoder::u16(const Field& f, std::uint16_t& v, std::uint16_t def) {
    getU16(in, ok, f.index, v, f.optional(), def);
}

void Decoder::i32(const Field& f, std::int32_t& v, std::int32_t def) {
    getI32(in, ok, f.index, v, f.optional(), def);
}

void Decoder::u32(const Field& f, std::uint32_t& v, std::uint32_t def) {
    getU32(in, ok, f.index, v, f.optional(), def);
}

void Decoder::str(const Field& f, std::string& v) {
    getString(in, ok, f.index, v, f.optional());
}

void Decoder::time(const Field& f, Time& v) {
    getTime(in, ok, f.index, v, f.optional());
    // The encoder leaves out an optional time whose seconds are 0, whatever its second word;
    // reading such a time as absent keeps decode and encode in agreement.
    if (f.optional() && v.seconds == 0) v = Time{};
}

void Decoder::bytes(const Field& f, std::vector<std::uint8_t>& v, std::uint32_t maximum) {
    getU8Array(in, ok, f.index, v, f.optional(), 0, maximum);
}

void Decoder::u32s(const Field& f, std::vector<std::uint32_t>& v, std::uint32_t maximum) {
    getU32Array(in, ok, f.index, v, f.optional(), 0, maximum);
}

void Decoder::nested(const Field& f, Message& m) {
    if (getMessageHeader(in, ok, f.index, f.optional())) m.visitFields(*this);
}

void Decoder::list(const Field& f, MessageList& items, std::uint32_t maximum) {
    const std::int64_t count = getMessageArrayHeader(in, ok, f.index, maximum, f.optional());
    items.clear();
    // Elements are added as they decode, so a hostile count costs no more memory than the
    // bytes that really follow can fill; the reservation only saves regrowth of honest lists.
    constexpr std::int64_t MaxReserve = 1024;
    // A claimed count of 1,000,000 with 200 bytes left reserves 200 elements; with 5000 bytes left
    // it reserves 1024.
    if (count > 0)
        items.reserve(static_cast<std::size_t>(
            std::min({count, MaxReserve, static_cast<std::int64_t>(in.remaining())})));
    for (std::int64_t i = 0; ok && i < count; ++i) {
        // Each element must start before the end of the input, so a count larger than the data
        // fails instead of appending default elements one after another.
        if (in.position() >= in.size()) {
            ok = false;
            break;
        }
        items.append().visitFields(*this);
    }
    // On failure, no partly decoded list is left behind.
    if (!ok) items.clear();
}

void Decoder::body(const Field& f, Message& owner, std::unique_ptr<Message>& body) {
    // createBody picks the body from the type code decoded just before; an absent optional body
    // leaves body as it was.
    if (!getMessageHeader(in, ok, f.index, f.optional())) return;
    owner.createBody(ok);
    if (ok && body) body->visitFields(*this);
}

}  // namespace pcg
