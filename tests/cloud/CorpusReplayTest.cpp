// Replays the committed fuzz corpora of the MQTT receive pass and of the envelope and reassembly
// path through the same checks the fuzz targets run, prefixes of every seed included.
#include <gtest/gtest.h>

#include "support/CorpusReplay.h"

#define LLVMFuzzerTestOneInput FuzzMqttReceive
#include "../../fuzz/mqtt_receive.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzCloudEnvelope
#include "../../fuzz/cloud_envelope.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

using Telvar::Test::ReplayCorpus;

TEST(FuzzCorpusReplay, MqttReceive) {
    EXPECT_GE(ReplayCorpus("mqtt_receive", FuzzMqttReceive, true), 7u);
}

TEST(FuzzCorpusReplay, CloudEnvelope) {
    EXPECT_GE(ReplayCorpus("cloud_envelope", FuzzCloudEnvelope, true), 5u);
}

}  // namespace
