// SPDX-License-Identifier: MIT
// forkexec's child becomes /bin/ls: whatever ls prints in a directory,
// forkexec prints the same there, then "Child Complete" with no line end.
#include <gtest/gtest.h>

#include <string>

#include "run.hpp"

namespace forkkit::testing {
namespace {

class ForkExec : public ::testing::TestWithParam<Sink> {};

TEST_P(ForkExec, PrintsWhatLsPrintsThenChildComplete) {
    const Sink sink = GetParam();
    TempDir dir;
    dir.add_file("alpha");
    dir.add_file("beta.txt", "some bytes\n");
    dir.add_file("Gamma");
    dir.add_file("name with spaces");

    Outcome ls = run({"/bin/ls"}, sink, dir.path());
    Outcome forkexec = run({program("forkexec").string()}, sink, dir.path());

    ASSERT_EQ(ls.exit_code(), 0) << ls.err;
    ASSERT_NE(ls.out, "");
    EXPECT_EQ(forkexec.out, ls.out + "Child Complete");
    EXPECT_EQ(forkexec.err, "");
    EXPECT_EQ(forkexec.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(AllSinks, ForkExec, ::testing::ValuesIn(all_sinks),
                         [](const auto& info) { return std::string{name(info.param)}; });

}  // namespace
}  // namespace forkkit::testing
