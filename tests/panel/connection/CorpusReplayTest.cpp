// Replays the committed fuzz corpora of the panel stream framing and the TFTP packet parser
// through the same checks the fuzz targets run.
#include <gtest/gtest.h>

#include "support/CorpusReplay.h"

#define LLVMFuzzerTestOneInput FuzzPanelStream
#include "../../../fuzz/panel_stream.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzTftpPacket
#include "../../../fuzz/tftp_packet.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

using Telvar::Test::ReplayCorpus;

TEST(FuzzCorpusReplay, PanelStream) {
    EXPECT_GT(ReplayCorpus("panel_stream", FuzzPanelStream), 0u);
}

TEST(FuzzCorpusReplay, TftpPacket) {
    EXPECT_GT(ReplayCorpus("tftp_packet", FuzzTftpPacket), 0u);
}

}  // namespace
