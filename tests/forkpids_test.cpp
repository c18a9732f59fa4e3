// SPDX-License-Identifier: MIT
// forkpids prints numbers that differ from run to run; what holds is how
// they relate: the child's pid line is 0, the parent's pid is the child's
// pid1, the parent's pid1 is the process the test started, and each process
// prints pid before pid1; on a pipe or a file the child's lines come first.
#include <gtest/gtest.h>

#include <string>

#include "expected.hpp"
#include "run.hpp"

namespace forkkit::testing {
namespace {

class ForkPids : public ::testing::TestWithParam<Sink> {};

TEST_P(ForkPids, NumbersRelateAsForkAndGetpidPromise) {
    const Sink sink = GetParam();
    Outcome result = run({program("forkpids").string(), "ignored"}, sink);

    EXPECT_EQ(forkpids_fault(result.out, sink, result.pid), "") << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(AllSinks, ForkPids, ::testing::ValuesIn(all_sinks),
                         [](const auto& info) { return std::string{name(info.param)}; });

// The checker itself, on outputs made by hand: it must refuse each way the
// output could be wrong.
TEST(ForkPidsChecker, RefusesEachWrongOutput) {
    const pid_t started = 100;
    struct Case {
        const char* out;
        Sink sink;
        bool right;
    } cases[] = {
        {"child: pid = 0\nchild: pid1 = 101\nparent: pid = 101\nparent: pid1 = 100\n", Sink::pipe,
         true},
        {"parent: pid = 101\nchild: pid = 0\nchild: pid1 = 101\nparent: pid1 = 100\n", Sink::pipe,
         false},
        {"parent: pid = 101\r\nchild: pid = 0\r\nchild: pid1 = 101\r\nparent: pid1 = 100\r\n",
         Sink::terminal, true},
        {"child: pid1 = 101\nchild: pid = 0\nparent: pid = 101\nparent: pid1 = 100\n", Sink::file,
         false},
        {"child: pid = 5\nchild: pid1 = 101\nparent: pid = 101\nparent: pid1 = 100\n", Sink::pipe,
         false},
        {"child: pid = 0\nchild: pid1 = 101\nparent: pid = 102\nparent: pid1 = 100\n", Sink::pipe,
         false},
        {"child: pid = 0\nchild: pid1 = 101\nparent: pid = 101\nparent: pid1 = 99\n", Sink::pipe,
         false},
        {"child: pid = 0\nchild: pid1 = 101\nparent: pid = 101\n", Sink::pipe, false},
        {"child: pid = 0\nchild: pid1 = 101\nparent: pid = 101\nparent: pid1 = 100", Sink::pipe,
         false},
        {"child: pid = 0\nchild: pid1 = 101\nparent: pid = 101\nparent: pid1 = 100\n",
         Sink::terminal, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(forkpids_fault(c.out, c.sink, started).empty(), c.right);
    }
}

}  // namespace
}  // namespace forkkit::testing
