// Replays the committed fuzz corpora of the panel stream framing and the TFTP packet parser
// through the same checks the fuzz targets run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/TestEnv.h"

#define LLVMFuzzerTestOneInput FuzzPanelStream
#include "../../../fuzz/panel_stream.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzTftpPacket
#include "../../../fuzz/tftp_packet.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

using FuzzBody = int (*)(const std::uint8_t*, std::size_t);

std::size_t Replay(const std::string& corpus, FuzzBody body) {
    std::size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(Telvar::Test::SourcePath("fuzz/corpus/" + corpus))) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        EXPECT_EQ(body(bytes.data(), bytes.size()), 0) << entry.path();
        ++count;
    }
    return count;
}

TEST(FuzzCorpusReplay, PanelStream) {
    EXPECT_GT(Replay("panel_stream", FuzzPanelStream), 0u);
}

TEST(FuzzCorpusReplay, TftpPacket) {
    EXPECT_GT(Replay("tftp_packet", FuzzTftpPacket), 0u);
}

}  // namespace
