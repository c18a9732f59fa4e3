// SPDX-License-Identifier: MIT
// Every demonstration, run as its own process with standard output on a
// pipe, a file and a terminal: the exact bytes on both streams and the
// exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected.hpp"
#include "run.hpp"

namespace forkkit::testing {
namespace {

// Arguments change nothing, whatever they look like.
const std::vector<std::vector<std::string>> argument_lists = {
    {},
    {"--help"},
    {"-1", "two words", ""},
};

class Output : public ::testing::TestWithParam<Sink> {};

TEST_P(Output, IsExactWithAnyArguments) {
    const Sink sink = GetParam();
    TempDir empty;
    for (const Expected& row : fixed_outputs()) {
        for (const auto& arguments : argument_lists) {
            std::vector<std::string> argv{program(row.program).string()};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            SCOPED_TRACE(::testing::Message() << row.program << " with " << arguments.size()
                                              << " argument(s), output on a " << name(sink));

            Outcome result = run(argv, sink, empty.path());

            EXPECT_EQ(result.out, as_seen_through(sink, row.out));
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(result.exited());
            EXPECT_EQ(result.exit_code(), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllSinks, Output, ::testing::ValuesIn(all_sinks),
                         [](const auto& info) { return std::string{name(info.param)}; });

}  // namespace
}  // namespace forkkit::testing
