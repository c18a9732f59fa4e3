// SPDX-License-Identifier: MIT
// The critical path of a real chain 10,000 deep (each process creates one
// child and exits, so that the last ends last): in the stress label, as the
// user runs it, and again from its saved events.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "run.hpp"

namespace forkkit::testing {
namespace {

std::int64_t number_after(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : std::stoll(json.substr(at + key.size() + 4));
}

TEST(PathSoak, AChainTenThousandDeepIsOnePathThroughEveryProcess) {
    constexpr std::size_t depth = 10000;
    TempDir dir;
    const std::string json = (dir.path() / "path.json").string();
    const std::string events = (dir.path() / "run.events").string();
    const Outcome traced =
        run({program("forktree").string(), "--critical-path", "--json", "-o", json, "--events",
             events, program("manyforks").string(), "chain", std::to_string(depth)},
            Sink::pipe);
    ASSERT_EQ(traced.exit_code(), 0) << traced.err;
    const std::string path = read_text(json);
    // Each process's own time until it created the next, and the last one's
    // whole life.
    EXPECT_EQ(count_of(path, "{\"order\": "), depth) << path.substr(0, 2000);
    EXPECT_EQ(count_of(path, "\"kind\": \"ran\""), 1U);
    EXPECT_EQ(number_after(path, "total_ns"), number_after(path, "wall_ns"));
    const Outcome shown = run(
        {program("forktree").string(), "show", events, "--critical-path", "--json"}, Sink::pipe);
    ASSERT_EQ(shown.exit_code(), 0) << shown.err;
    EXPECT_TRUE(shown.out == path) << "show of the saved events gives the run's own path";
}

}  // namespace
}  // namespace forkkit::testing
