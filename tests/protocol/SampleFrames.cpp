/*
 * Builds one encoded sample frame for every message code path of a protocol kind. Filler walks a
 * message's fields through the FieldVisitor interface and gives each a value derived from its
 * field index. The successive "type" fields take the codes of the path in turn. SampleFrames fills
 * a fresh envelope this way, adds fixed routing and a trailer, and keeps only the frames
 * encodeFrame accepts. CodePaths lists each envelope code either alone or paired with each of its
 * body codes.
 */
#include "SampleFrames.h"

#include <cstring>
#include <deque>

namespace ProtocolTest {

namespace {

using pcg::Field;

class Filler final : public pcg::FieldVisitor {
public:
    // Codes are taken from the front, one per "type" field visited; once they run out, each
    // further "type" field gets fallback.
    Filler(std::vector<std::uint16_t> codes, std::uint16_t fallback)
        : codes(codes.begin(), codes.end()), fallback(fallback) {}
    using FieldVisitor::i32;
    using FieldVisitor::u16;
    using FieldVisitor::u32;
    using FieldVisitor::u8;

    void u8(const Field& f, std::uint8_t& v, std::uint8_t) override {
        // The cast wraps the sum modulo 256.
        v = static_cast<std::uint8_t>(200 + f.index);
    }
    void u16(const Field& f, std::uint16_t& v, std::uint16_t) override {
        if (f.name && std::strcmp(f.name, "type") == 0) {
            v = fallback;
            if (!codes.empty()) {
                v = codes.front();
                codes.pop_front();
            }
            return;
        }
        v = static_cast<std::uint16_t>(40000 + f.index);
    }
    void i32(const Field& f, std::int32_t& v, std::int32_t) override { v = -1000 - f.index; }
    void u32(const Field& f, std::uint32_t& v, std::uint32_t) override {
        v = 0x12345600u + static_cast<std::uint32_t>(f.index);
    }
    void str(const Field& f, std::string& v) override {
        // String fields carry embedded quotes and bytes above 0x7F.
        v = "text " + std::to_string(f.index) + " \"\xC3\xA9\"";
    }
    void time(const Field& f, pcg::Time& v) override {
        v = {1700000000u + static_cast<std::uint64_t>(f.index), 0};
    }
    void bytes(const Field& f, std::vector<std::uint8_t>& v, std::uint32_t maximum) override {
        // A field whose maximum is 32 is filled to 32 bytes; any other gets 5.
        v.assign(maximum == 32 ? 32 : 5, static_cast<std::uint8_t>(f.index + 0xA0));
    }
    void u32s(const Field&, std::vector<std::uint32_t>& v, std::uint32_t) override {
        v = {1, 300, 70000};
    }
    void nested(const Field&, pcg::Message& m) override { m.visitFields(*this); }
    // Every list is refilled with exactly two items, each filled the same way.
    void list(const Field&, pcg::MessageList& items, std::uint32_t) override {
        items.clear();
        for (int i = 0; i < 2; ++i) items.append().visitFields(*this);
    }
    void body(const Field&, pcg::Message& owner, std::unique_ptr<pcg::Message>& body) override {
        bool ok = true;
        // The owner builds its body from its fields as filled so far. If that fails or yields no
        // body, nothing more is filled.
        owner.createBody(ok);
        if (ok && body) body->visitFields(*this);
    }

private:
    std::deque<std::uint16_t> codes;
    std::uint16_t fallback;
};

std::vector<std::uint16_t> Range(std::uint16_t first, std::uint16_t last) {
    std::vector<std::uint16_t> v;
    // Both ends are included: Range(5, 7) gives 5, 6 and 7.
    for (auto c = first; c <= last; ++c) v.push_back(c);
    return v;
}

}  // namespace

void FillMessage(pcg::Message& message, std::vector<std::uint16_t> codes,
                 std::uint16_t fallbackCode) {
    Filler filler(std::move(codes), fallbackCode);
    message.visitFields(filler);
}

std::vector<std::vector<std::uint16_t>> CodePaths(pcg::ProtocolKind kind) {
    std::vector<std::vector<std::uint16_t>> paths;
    auto add = [&](std::uint16_t envelope, std::vector<std::uint16_t> inner) {
        // Without body codes the envelope code stands alone; otherwise it appears only paired, so
        // add(4, Range(5, 7)) gives {4,5}, {4,6} and {4,7}.
        if (inner.empty()) paths.push_back({envelope});
        for (auto c : inner) paths.push_back({envelope, c});
    };
    if (kind == pcg::ProtocolKind::Server) {
        for (std::uint16_t c : {2,  3,  9,  30, 32, 33, 34, 35, 36, 44, 45, 46, 47,
                                48, 49, 52, 53, 54, 56, 57, 58, 59, 60, 61, 62})
            add(c, {});
        add(4, Range(5, 7));
        add(10, {11, 12, 13, 14, 15, 16, 17, 21, 22, 23, 24, 25, 26, 28, 29});
        add(37, Range(38, 43));
    } else {
        for (std::uint16_t c : {2, 3, 7, 9, 10, 11}) add(c, {});
        add(4, Range(5, 6));
        add(12, Range(13, 15));
        add(16, Range(17, 18));
        add(21, Range(22, 29));
        add(30, Range(31, 32));
    }
    return paths;
}

std::vector<Sample> SampleFrames(pcg::ProtocolKind kind) {
    std::vector<Sample> samples;
    const std::string prefix = kind == pcg::ProtocolKind::Server ? "server" : "cloud";
    for (const auto& path : CodePaths(kind)) {
        pcg::DecodedFrame frame;
        frame.envelope = pcg::makeEnvelope(kind);
        // Once the path's codes are used up, any further "type" field gets 17.
        FillMessage(*frame.envelope, path, 17);
        frame.hasTrailer = true;
        frame.routing.source = "/server1/panel2";
        frame.routing.destination = "/*";
        Sample s;
        s.name = prefix;
        // Names read like "server-4-5", with one part per code.
        for (auto c : path) s.name += "-" + std::to_string(c);
        if (pcg::encodeFrame(kind, frame, s.bytes)) samples.push_back(std::move(s));
    }
    return samples;
}

}  // namespace ProtocolTest
