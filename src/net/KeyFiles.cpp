/*
 * Holds the path extension rule, PEM decoding through BearSSL's streaming decoder, PEM encoding
 * with the program's base64, and a bounded file read. DecodePem routes decoded bytes through the
 * appendBytes callback into whichever block's der vector PemState points to at the time.
 */
#include "net/KeyFiles.h"

#include <bearssl.h>
#include <fstream>

#include "util/Base64.h"

namespace Telvar::Util {

std::string ReplaceExtension(const std::string& path, const std::string& extension) {
    std::size_t dot = path.rfind('.');
    std::size_t separator = path.find_last_of("/\\");
    // A dot inside a folder name is not an extension.
    bool hasExtension = dot != std::string::npos && dot + 1 < path.size() &&
                        (separator == std::string::npos || dot > separator);
    return (hasExtension ? path.substr(0, dot) : path) + extension;
}

namespace {

struct PemState {
    std::vector<std::uint8_t>* target = nullptr;
};

void appendBytes(void* context, const void* data, std::size_t size) {
    auto* state = static_cast<PemState*>(context);
    // Bytes decoded while no block is open are dropped.
    if (!state->target) return;
    auto* bytes = static_cast<const std::uint8_t*>(data);
    state->target->insert(state->target->end(), bytes, bytes + size);
}

}  // namespace

std::vector<PemBlock> DecodePem(std::string_view text, std::size_t maxBlocks) {
    std::vector<PemBlock> blocks;
    br_pem_decoder_context decoder;
    br_pem_decoder_init(&decoder);
    PemState state;
    br_pem_decoder_setdest(&decoder, appendBytes, &state);
    // Lines may end in carriage returns (files written in text mode); the decoder wants bare line
    // feeds, and a final one lets it see a footer that ends the text.
    std::string input;
    input.reserve(text.size() + 1);
    for (char c : text) {
        if (c != '\r') input += c;
    }
    input += '\n';
    std::size_t offset = 0;
    bool inBlock = false;
    // Stops once maxBlocks blocks are open or done and none is open; a block already started is
    // always read to its footer or error.
    while (offset < input.size() && (inBlock || blocks.size() < maxBlocks)) {
        // The push returns how many bytes it took, stopping early at an event.
        offset += br_pem_decoder_push(&decoder, input.data() + offset, input.size() - offset);
        switch (br_pem_decoder_event(&decoder)) {
            case BR_PEM_BEGIN_OBJ:
                blocks.push_back({br_pem_decoder_name(&decoder), {}});
                // Set only after push_back, so a reallocation of blocks cannot leave target
                // pointing at a moved vector.
                state.target = &blocks.back().der;
                inBlock = true;
                break;
            case BR_PEM_END_OBJ:
                state.target = nullptr;
                inBlock = false;
                break;
            case BR_PEM_ERROR:
                if (inBlock) blocks.pop_back();
                return blocks;
            default:
                break;
        }
    }
    // A block without its footer is dropped, so every returned block is complete.
    if (inBlock) blocks.pop_back();
    return blocks;
}

std::string EncodePem(const std::string& name, const std::vector<std::uint8_t>& der) {
    std::string base64 = Base64Encode(der);
    std::string text = "-----BEGIN " + name + "-----\n";
    for (std::size_t i = 0; i < base64.size(); i += 64) text += base64.substr(i, 64) + "\n";
    text += "-----END " + name + "-----\n";
    return text;
}

bool ReadFilePrefix(const std::string& path, std::size_t maxBytes, std::string& content) {
    content.clear();
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    // A shorter file gives fewer bytes and still true; a caller that must notice an oversized file
    // asks for one byte more than its limit.
    content.resize(maxBytes);
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(file.gcount()));
    return true;
}

}  // namespace Telvar::Util
