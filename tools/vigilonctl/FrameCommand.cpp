// "vigilonctl frame": shows a binary frame as JSON and builds a frame from JSON, so operators can
// read captures and craft frames by hand. Both directions read standard input and write standard
// output; nothing that does not decode is printed as if it did.
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "protocol/MessageJson.h"

namespace Vigilonctl {
namespace {

// Frames are at most a few megabytes; refuse to buffer more than this from standard input.
constexpr std::size_t MaxInput = 256u * 1024 * 1024;

bool ReadAll(FILE* in, std::vector<std::uint8_t>& data) {
    std::uint8_t chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        if (data.size() + n > MaxInput) return false;
        data.insert(data.end(), chunk, chunk + n);
    }
    return !std::ferror(in);
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "vigilonctl frame: %s\n", what.c_str());
    return 1;
}

int RunFrame(const Arguments& args) {
    if (args.empty() || (args[0] != "decode" && args[0] != "encode"))
        return Fail("expected 'decode' or 'encode'"), 2;
    pcg::ProtocolKind kind = pcg::ProtocolKind::Server;
    bool showSecrets = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--cloud") {
            kind = pcg::ProtocolKind::Cloud;
        } else if (args[i] == "--show-secrets") {
            showSecrets = true;
        } else {
            return Fail("unknown option '" + args[i] + "'"), 2;
        }
    }
    std::vector<std::uint8_t> input;
    if (!ReadAll(stdin, input)) return Fail("cannot read standard input");
    std::string error;
    if (args[0] == "decode") {
        std::string json;
        if (!pcg::frameToJson(kind, input, json, error, showSecrets))
            return Fail("not a valid frame: " + error);
        std::printf("%s\n", json.c_str());
        return 0;
    }
    std::vector<std::uint8_t> frame;
    if (!pcg::frameFromJson(kind, std::string(input.begin(), input.end()), frame, error))
        return Fail("cannot build the frame: " + error);
    if (std::fwrite(frame.data(), 1, frame.size(), stdout) != frame.size())
        return Fail("cannot write standard output");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

const CommandRegistration registration(
    "frame",
    "frame decode|encode [--cloud] [--show-secrets]\n"
    "      decode: binary frame on stdin -> JSON on stdout (credentials hidden unless\n"
    "      --show-secrets); encode: JSON on stdin -> binary frame on stdout. --cloud selects\n"
    "      the cloud protocol (1) instead of the server protocol (6).",
    RunFrame);

}  // namespace
}  // namespace Vigilonctl
