// Replays a committed fuzz corpus through the body of its fuzz target, so the seeds are checked on
// every test run and not only in the fuzz stage.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace Telvar::Test {

using FuzzBody = int (*)(const std::uint8_t*, std::size_t);

// Every seed of fuzz/corpus/<corpus> must be taken (the body returns 0). With `prefixes`, prefixes
// of each seed are fed as well: truncated inputs the parser must survive. The number of seeds.
inline std::size_t ReplayCorpus(const std::string& corpus, FuzzBody body, bool prefixes = false) {
    std::size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(SourcePath("fuzz/corpus/" + corpus))) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        EXPECT_EQ(body(bytes.data(), bytes.size()), 0) << entry.path();
        if (prefixes) {
            for (std::size_t n = 0; n < bytes.size(); n += 1 + n / 8) body(bytes.data(), n);
        }
        ++count;
    }
    return count;
}

}  // namespace Telvar::Test
