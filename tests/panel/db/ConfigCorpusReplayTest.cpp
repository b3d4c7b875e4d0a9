// Replays the committed fuzz corpora of the configuration file and device table parsers
// through the same checks the fuzz targets run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/TestEnv.h"

#define LLVMFuzzerTestOneInput FuzzConfigDb
#include "../../../fuzz/config_db.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput FuzzDsDb
#include "../../../fuzz/ds_db.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

using FuzzBody = int (*)(const std::uint8_t*, std::size_t);

std::size_t ReplayCorpus(const std::string& corpus, FuzzBody body) {
    std::size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(Telvar::Test::SourcePath("fuzz/corpus/" + corpus))) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        EXPECT_EQ(body(bytes.data(), bytes.size()), 0) << entry.path();
        // Every prefix of a seed is a truncated file the parser must survive as well.
        for (std::size_t n = 0; n < bytes.size(); n += 1 + n / 8) body(bytes.data(), n);
        ++count;
    }
    return count;
}

TEST(ConfigFuzzCorpus, ConfigDb) {
    EXPECT_GE(ReplayCorpus("config_db", FuzzConfigDb), 4u);
}

TEST(ConfigFuzzCorpus, DsDb) {
    EXPECT_GE(ReplayCorpus("ds_db", FuzzDsDb), 2u);
}

}  // namespace
