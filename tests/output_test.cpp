// Every demonstration, run as its own process with standard output on a
// pipe, a file and a terminal: the exact bytes on both streams and the
// exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.hpp"

namespace forkkit::testing {
namespace {

struct Expected {
    const char* program;
    const char* out;
};

// forkpids prints pids that change from run to run; its own test checks it.
// forkexec runs in an empty directory, where the listing is empty.
const Expected expected_output[] = {
    {"forkvalue", "Child: value = 20\nPARENT: value = 5\n"},
    {"forkarray",
     "CHILD: 0\nCHILD: -1\nCHILD: -4\nCHILD: -9\nCHILD: -16\n"
     "PARENT: 0\nPARENT: 1\nPARENT: 2\nPARENT: 3\nPARENT: 4\n"},
    {"forkexec", "Child Complete"},
    {"forkthrice", ""},
    {"forkloop", ""},
};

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
    for (const Expected& row : expected_output) {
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
