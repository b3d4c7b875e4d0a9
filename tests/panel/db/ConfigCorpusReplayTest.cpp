// Replays the committed fuzz corpora of the configuration file and device table parsers
// through the same checks the fuzz targets run.
#include <gtest/gtest.h>

#include "support/CorpusReplay.h"

#define LLVMFuzzerTestOneInput FuzzConfigDb
#include "../../../fuzz/config_db.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzDsDb
#include "../../../fuzz/ds_db.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

using Telvar::Test::ReplayCorpus;

TEST(ConfigFuzzCorpus, ConfigDb) {
    EXPECT_GE(ReplayCorpus("config_db", FuzzConfigDb, true), 4u);
}

TEST(ConfigFuzzCorpus, DsDb) {
    EXPECT_GE(ReplayCorpus("ds_db", FuzzDsDb, true), 2u);
}

}  // namespace
