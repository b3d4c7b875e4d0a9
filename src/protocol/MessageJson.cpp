/*
 * Converts protocol messages and whole frames between wire bytes and JSON text. JsonWriter and
 * JsonReader are field visitors driven by a message's visitFields. The writer emits fields in
 * declaration order and masks secret fields unless asked not to. The reader fills the fields
 * present, checks type and range, keeps only the first error with a dotted path, and refuses keys
 * that match no field. decodeFrame and encodeFrame handle the header, the envelope and the
 * optional routing trailer. frameToJson and frameFromJson wrap them with the keys protocol,
 * source, destination and message, and checkFrameRoundTrip chains all of them to check that the
 * forms agree.
 */
#include "protocol/MessageJson.h"

#include <json/json.h>

#include <cstdio>
#include <limits>
#include <set>
#include <sstream>

#include "protocol/cloud/CloudProtocol.h"
#include "protocol/server/TelvarProtocol.h"

namespace pcg {

namespace {

constexpr const char* HiddenText = "<hidden>";

std::string fieldName(const Field& f) {
    // An unnamed field is called "f" plus its index, for example "f3" for index 3. Reader and
    // writer use the same name, so written JSON reads back.
    return f.name ? std::string(f.name) : "f" + std::to_string(f.index);
}

void appendQuoted(std::string& out, const std::string& s) {
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", u);
                    out += esc;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        // High nibble first, in lower case: {0x0F, 0xA0} becomes "0fa0".
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

bool unhex(const std::string& s, std::vector<std::uint8_t>& bytes) {
    // An odd length cannot be whole bytes. On any failure `bytes` is left untouched, since the
    // result is built in a separate vector.
    if (s.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    bytes = std::move(out);
    return true;
}

// Writes one object, field by field, in declaration order.
class JsonWriter final : public FieldVisitor {
public:
    JsonWriter(std::string& out, bool showSecrets) : out(out), showSecrets(showSecrets) {}
    using FieldVisitor::i32;
    using FieldVisitor::u16;
    using FieldVisitor::u32;
    using FieldVisitor::u8;

    void object(Message& m) {
        out += '{';
        // Saves and restores `first` so the commas of a nested object do not affect its parent:
        // {"a": {"b": 1}, "c": 2}.
        bool outerFirst = first;
        first = true;
        m.visitFields(*this);
        first = outerFirst;
        out += '}';
    }

    void u8(const Field& f, std::uint8_t& v, std::uint8_t) override { number(f, v); }
    void u16(const Field& f, std::uint16_t& v, std::uint16_t) override { number(f, v); }
    // Written apart from number, whose uint64 parameter would turn a negative value into a huge
    // positive one.
    void i32(const Field& f, std::int32_t& v, std::int32_t) override {
        key(f);
        out += std::to_string(v);
    }
    void u32(const Field& f, std::uint32_t& v, std::uint32_t) override { number(f, v); }
    void str(const Field& f, std::string& v) override {
        key(f);
        appendQuoted(out, hidden(f) ? HiddenText : v);
    }
    void time(const Field& f, Time& v) override {
        key(f);
        // A time is written as [seconds, second word], the exact form JsonReader::time accepts.
        out += '[' + std::to_string(v.seconds) + ", " + std::to_string(v.secondWord) + ']';
    }
    void bytes(const Field& f, std::vector<std::uint8_t>& v, std::uint32_t) override {
        key(f);
        // Secret strings and byte fields become "<hidden>". Output written that way does not read
        // back to the original values, which is why the round-trip check asks for secrets shown.
        appendQuoted(out, hidden(f) ? HiddenText : hex(v));
    }
    void u32s(const Field& f, std::vector<std::uint32_t>& v, std::uint32_t) override {
        key(f);
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            out += std::to_string(v[i]);
        }
        out += ']';
    }
    void nested(const Field& f, Message& m) override {
        key(f);
        object(m);
    }
    void list(const Field& f, MessageList& items, std::uint32_t) override {
        key(f);
        out += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ", ";
            object(items.at(i));
        }
        out += ']';
    }
    void body(const Field& f, Message&, std::unique_ptr<Message>& body) override {
        key(f);
        if (body) {
            object(*body);
        } else {
            // An absent body is written as null.
            out += "null";
        }
    }

private:
    bool hidden(const Field& f) const { return f.secret() && !showSecrets; }
    void key(const Field& f) {
        if (!first) out += ", ";
        first = false;
        appendQuoted(out, fieldName(f));
        out += ": ";
    }
    void number(const Field& f, std::uint64_t v) {
        key(f);
        out += std::to_string(v);
    }

    std::string& out;
    bool showSecrets;
    bool first = true;
};

// Reads one object into a message; the first problem stops it and is kept in `error`.
class JsonReader final : public FieldVisitor {
public:
    JsonReader(const Json::Value& object, std::string& error, const std::string& path)
        : source(object), error(error), path(path) {}
    using FieldVisitor::i32;
    using FieldVisitor::u16;
    using FieldVisitor::u32;
    using FieldVisitor::u8;

    bool read(Message& m) {
        // At the top level the path is empty, so errors name it "message".
        if (!source.isObject()) return fail(path.empty() ? "message" : path, "is not an object");
        m.visitFields(*this);
        // Once an error is set, lookup stops recording field names, so the unknown-key scan below
        // means something only after a clean visit.
        if (!error.empty()) return false;
        for (const auto& name : source.getMemberNames()) {
            // For example, a misspelt key "nmae" inside "message" fails with "message.nmae is not
            // a field of this struct".
            if (!seen.count(name)) return fail(join(name), "is not a field of this struct");
        }
        return true;
    }

    void u8(const Field& f, std::uint8_t& v, std::uint8_t) override { unsignedField(f, v); }
    void u16(const Field& f, std::uint16_t& v, std::uint16_t) override { unsignedField(f, v); }
    void u32(const Field& f, std::uint32_t& v, std::uint32_t) override { unsignedField(f, v); }
    void i32(const Field& f, std::int32_t& v, std::int32_t) override {
        if (const Json::Value* j = lookup(f)) {
            // isInt holds only for integers in the signed 32-bit range, so 3000000000 or 1.5 is
            // refused.
            if (!j->isInt()) return (void)fail(join(f), "is not a signed 32-bit number");
            v = j->asInt();
        }
    }
    void str(const Field& f, std::string& v) override {
        if (const Json::Value* j = lookup(f)) {
            if (!j->isString()) return (void)fail(join(f), "is not a string");
            if (j->asString().size() > MaxStringLength)
                return (void)fail(join(f), "is longer than 32767 bytes");
            v = j->asString();
        }
    }
    void time(const Field& f, Time& v) override {
        if (const Json::Value* j = lookup(f)) {
            // Both elements must be non-negative integers that fit in 64 bits.
            if (!j->isArray() || j->size() != 2 || !(*j)[0].isUInt64() || !(*j)[1].isUInt64())
                return (void)fail(join(f), "is not [seconds, second word]");
            v.seconds = (*j)[0].asUInt64();
            v.secondWord = (*j)[1].asUInt64();
        }
    }
    void bytes(const Field& f, std::vector<std::uint8_t>& v, std::uint32_t maximum) override {
        if (const Json::Value* j = lookup(f)) {
            // A maximum of 0 means no limit.
            if (!j->isString() || !unhex(j->asString(), v))
                return (void)fail(join(f), "is not a hex string");
            if (maximum != 0 && v.size() > maximum) return (void)fail(join(f), "is too long");
        }
    }
    void u32s(const Field& f, std::vector<std::uint32_t>& v, std::uint32_t maximum) override {
        if (const Json::Value* j = lookup(f)) {
            if (!j->isArray()) return (void)fail(join(f), "is not an array");
            if (maximum != 0 && j->size() > maximum)
                return (void)fail(join(f), "has too many elements");
            // Built apart so `v` is replaced only when every element is a valid u32.
            std::vector<std::uint32_t> values;
            for (const auto& e : *j) {
                if (!e.isUInt()) return (void)fail(join(f), "holds a value that is not a u32");
                values.push_back(e.asUInt());
            }
            v = std::move(values);
        }
    }
    void nested(const Field& f, Message& m) override {
        // The nested reader shares the same error string and extends the path, so a fault deep
        // down reads like "message.body.name is not a string".
        if (const Json::Value* j = lookup(f)) JsonReader(*j, error, join(f)).read(m);
    }
    void list(const Field& f, MessageList& items, std::uint32_t maximum) override {
        if (const Json::Value* j = lookup(f)) {
            if (!j->isArray()) return (void)fail(join(f), "is not an array");
            if (maximum != 0 && j->size() > maximum)
                return (void)fail(join(f), "has too many elements");
            // Existing items are replaced, not added to. The loop stops at the first element that
            // fails.
            items.clear();
            for (Json::ArrayIndex i = 0; error.empty() && i < j->size(); ++i)
                JsonReader((*j)[i], error, join(f) + "[" + std::to_string(i) + "]")
                    .read(items.append());
        }
    }
    void body(const Field& f, Message& owner, std::unique_ptr<Message>& body) override {
        if (!error.empty()) return;
        bool ok = true;
        // The body struct is made before its key is looked up, so a missing "body" key leaves a
        // freshly made body in place rather than none.
        owner.createBody(ok);
        if (!ok || !body) return (void)fail(join(f), "has no struct for this type code");
        const Json::Value* j = lookup(f);
        if (j) JsonReader(*j, error, join(f)).read(*body);
    }

private:
    const Json::Value* lookup(const Field& f) {
        // After the first error, every later field is skipped and not marked seen.
        if (!error.empty()) return nullptr;
        const std::string name = fieldName(f);
        // Marked seen even when the key is absent; the unknown-key scan only needs the names of
        // the struct's fields.
        seen.insert(name);
        // A missing key yields null, so the field keeps the value it already had.
        return source.find(name.data(), name.data() + name.size());
    }
    template <typename T>
    void unsignedField(const Field& f, T& v) {
        if (const Json::Value* j = lookup(f)) {
            // isUInt64 rejects negatives and fractions, and the max() test rejects, for example,
            // 300 for a u8.
            if (!j->isUInt64() || j->asUInt64() > std::numeric_limits<T>::max())
                return (void)fail(join(f), "is not an unsigned number in range");
            v = static_cast<T>(j->asUInt64());
        }
    }
    std::string join(const Field& f) const { return join(fieldName(f)); }
    std::string join(const std::string& name) const {
        return path.empty() ? name : path + "." + name;
    }
    bool fail(const std::string& where, const std::string& what) {
        // Only the first problem is kept; later calls leave the message as it is.
        if (error.empty()) error = where + " " + what;
        return false;
    }

    const Json::Value& source;
    std::string& error;
    std::string path;
    std::set<std::string> seen;
};

bool parseJson(const std::string& text, Json::Value& root, std::string& error) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // Duplicate keys are refused, so a field cannot be given twice with one value silently
    // winning.
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string problem;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &problem)) {
        error = "not valid JSON: " + problem;
        return false;
    }
    return true;
}

}  // namespace

std::string jsonQuoted(const std::string& text) {
    std::string out;
    appendQuoted(out, text);
    return out;
}

std::string messageToJson(Message& message, bool showSecrets) {
    std::string out;
    JsonWriter(out, showSecrets).object(message);
    return out;
}

bool messageFromJson(const Json::Value& object, Message& message, std::string& error,
                     const std::string& path) {
    error.clear();
    return JsonReader(object, error, path).read(message);
}

std::uint32_t protocolNumber(ProtocolKind kind) {
    return kind == ProtocolKind::Server ? TelvarProtocol::ProtocolNumber
                                        : CloudProtocol::ProtocolNumber;
}

std::unique_ptr<UnionMessage> makeEnvelope(ProtocolKind kind) {
    if (kind == ProtocolKind::Server) return std::make_unique<TelvarProtocol::ProtocolMessage>();
    return std::make_unique<CloudProtocol::ProtocolMessage>();
}

bool decodeFrame(ProtocolKind kind, const Bytes& bytes, DecodedFrame& frame, std::string& error) {
    Buffer all;
    all.assign(bytes);
    // Assigns the error text, then returns false through the comma operator.
    if (bytes.size() < FrameHeaderSize) return error = "shorter than a frame header", false;
    const std::uint32_t total = frameTotalLength(all);
    const std::uint32_t routingOffset = frameRoutingOffset(all);
    if (frameProtocol(all) != protocolNumber(kind))
        return error = "protocol number " + std::to_string(frameProtocol(all)) + " in the header",
               false;
    // The header word at offset 12 must be zero.
    if (readWord(all, 12) != 0) return error = "reserved header word is not 0", false;
    frame.hasTrailer = routingOffset != 0;
    // A non-zero routing offset means a trailer, and then the total length must equal the byte
    // count; without a trailer the total must be 0. For example, a 40-byte frame whose offset is
    // 30 needs a total of 40.
    if (frame.hasTrailer ? total != bytes.size() : total != 0)
        return error = "total length " + std::to_string(total) + " does not match", false;
    // The trailer must start at or after the header and before the end of the frame.
    if (frame.hasTrailer && (routingOffset < FrameHeaderSize || routingOffset >= total))
        return error = "routing offset " + std::to_string(routingOffset) + " out of range", false;

    // The envelope is decoded from its own bytes, so it cannot read into the trailer.
    Buffer message;
    const std::size_t end = frame.hasTrailer ? routingOffset : bytes.size();
    // Copies only the envelope's span and starts decoding after the header.
    message.write(bytes.data(), end);
    message.seek(FrameHeaderSize);
    frame.envelope = makeEnvelope(kind);
    frame.envelope->bind(&message, &message);
    bool ok = true;
    frame.envelope->decode(ok);
    // Unbound so the envelope keeps no pointer to this local buffer after return.
    frame.envelope->bind(nullptr, nullptr);
    if (!ok) return error = "the message does not decode", false;
    // The envelope must use its whole span, so stray bytes before the trailer are refused.
    if (message.position() != end) return error = "bytes left after the message", false;
    if (!frame.hasTrailer) return true;

    Buffer trailer;
    trailer.write(bytes.data() + routingOffset, bytes.size() - routingOffset);
    frame.routing.bind(&trailer, &trailer);
    frame.routing.decode(ok);
    frame.routing.bind(nullptr, nullptr);
    if (!ok) return error = "the routing trailer does not decode", false;
    if (trailer.position() != trailer.size()) return error = "bytes left after the trailer", false;
    return true;
}

bool encodeFrame(ProtocolKind kind, DecodedFrame& frame, Bytes& bytes) {
    Buffer out;
    writeFrameHeader(out, protocolNumber(kind));
    out.seek(FrameHeaderSize);
    // A null envelope fails without touching `bytes`.
    bool ok = frame.envelope != nullptr;
    if (ok) {
        frame.envelope->bind(&out, &out);
        frame.envelope->encode(ok);
        frame.envelope->bind(nullptr, nullptr);
    }
    if (ok && frame.hasTrailer)
        ok = rewriteRouting(out, frame.routing.source, frame.routing.destination);
    // `bytes` is replaced only when every step succeeded.
    if (ok) bytes = out.bytes();
    return ok;
}

bool frameToJson(ProtocolKind kind, const Bytes& bytes, std::string& json, std::string& error,
                 bool showSecrets) {
    DecodedFrame frame;
    if (!decodeFrame(kind, bytes, frame, error)) return false;
    // Gives {"protocol": N, "source": "...", "destination": "...", "message": {...}}, with source
    // and destination only when the frame has a trailer.
    json = "{\"protocol\": " + std::to_string(protocolNumber(kind));
    if (frame.hasTrailer) {
        json += ", \"source\": ";
        appendQuoted(json, frame.routing.source);
        json += ", \"destination\": ";
        appendQuoted(json, frame.routing.destination);
    }
    json += ", \"message\": " + messageToJson(*frame.envelope, showSecrets) + "}";
    return true;
}

bool frameFromJson(ProtocolKind kind, const std::string& json, Bytes& bytes, std::string& error) {
    Json::Value root;
    if (!parseJson(json, root, error)) return false;
    if (!root.isObject()) return error = "the frame is not a JSON object", false;
    for (const auto& name : root.getMemberNames()) {
        // Only the four frame keys are allowed, so a misspelt key is refused rather than ignored.
        if (name != "protocol" && name != "source" && name != "destination" && name != "message")
            return error = name + " is not a frame key", false;
    }
    // A missing "protocol" reads as null, which fails isUInt and gives the same error as a wrong
    // number.
    const Json::Value& protocol = root["protocol"];
    if (!protocol.isUInt() || protocol.asUInt() != protocolNumber(kind))
        return error = "protocol must be " + std::to_string(protocolNumber(kind)), false;
    DecodedFrame frame;
    // Either routing key makes a trailer; a key left out stays an empty string.
    frame.hasTrailer = root.isMember("source") || root.isMember("destination");
    for (auto [key, target] : {std::pair{"source", &frame.routing.source},
                               std::pair{"destination", &frame.routing.destination}}) {
        if (!root.isMember(key)) continue;
        if (!root[key].isString()) return error = std::string(key) + " is not a string", false;
        *target = root[key].asString();
    }
    frame.envelope = makeEnvelope(kind);
    // A missing "message" key reads as null and fails with "message is not an object".
    if (!messageFromJson(root["message"], *frame.envelope, error, "message")) return false;
    if (!encodeFrame(kind, frame, bytes))
        return error = "a field does not fit its wire form", false;
    return true;
}

bool checkFrameRoundTrip(ProtocolKind kind, const std::uint8_t* data, std::size_t size,
                         std::string& problem) {
    std::string error;
    DecodedFrame first;
    // Bytes that do not decode at all are no round-trip problem, so it returns true.
    if (!decodeFrame(kind, Bytes(data, data + size), first, error)) return true;
    Bytes encoded;
    if (!encodeFrame(kind, first, encoded))
        return problem = "a decoded frame does not encode", false;
    DecodedFrame second;
    if (!decodeFrame(kind, encoded, second, error))
        return problem = "the re-encoded frame does not decode: " + error, false;
    Bytes again;
    // Encoding the decoded frame again must give exactly the same bytes as the first encoding.
    if (!encodeFrame(kind, second, again) || again != encoded)
        return problem = "encoding is not stable", false;
    // Secrets are shown so that secret fields are compared too.
    const std::string json0 = messageToJson(*first.envelope, true);
    if (json0 != messageToJson(*second.envelope, true))
        return problem = "the decoded messages differ", false;
    std::string json1;
    // The result is ignored because `encoded` has already decoded cleanly above.
    frameToJson(kind, encoded, json1, error, true);
    Bytes fromJson;
    if (!frameFromJson(kind, json1, fromJson, error))
        return problem = "the JSON form does not read back: " + error, false;
    // Reading the JSON form back must give exactly the bytes it came from.
    if (fromJson != encoded)
        return problem = "the JSON form does not encode to the same frame", false;
    return true;
}

}  // namespace pcg
