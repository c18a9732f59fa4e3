// SPDX-License-Identifier: MIT
// A libFuzzer target's kept corpus, replayed through the target's own entry
// as libFuzzer feeds it, so that every build runs what a search once found.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace forkkit::testing {

// Feeds each file of `folder` to `entry`, which must take it (return 0);
// how many files there were.
inline std::size_t feed_corpus(const std::filesystem::path& folder,
                               int (*entry)(const std::uint8_t*, std::size_t)) {
    std::size_t fed = 0;
    for (const auto& file : std::filesystem::directory_iterator{folder}) {
        SCOPED_TRACE(file.path().filename().string());
        std::ifstream in{file.path(), std::ios::binary};
        const std::vector<char> bytes{std::istreambuf_iterator<char>{in}, {}};
        EXPECT_EQ(entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
        ++fed;
    }
    return fed;
}

}  // namespace forkkit::testing
