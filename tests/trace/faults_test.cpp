// SPDX-License-Identifier: MIT
// Injected failures: each row runs a demonstration under one fault rule and
// checks how many processes ran, how each ended and what was printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session/faults.hpp"
#include "traced.hpp"

namespace forkkit::testing {
namespace {

struct FaultCase {
    const char* program;
    const char* rule;
    std::vector<int> statuses;  // every process's exit status, sorted
    std::string out;
    std::string err;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.program << " --fail " << c.rule;
}

const std::string value_output = "Child: value = 20\nPARENT: value = 5\n";
const std::string array_output =
    "CHILD: 0\nCHILD: -1\nCHILD: -4\nCHILD: -9\nCHILD: -16\n"
    "PARENT: 0\nPARENT: 1\nPARENT: 2\nPARENT: 3\nPARENT: 4\n";

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

std::vector<int> zeros_and_ones(int zeros, int ones) {
    std::vector<int> statuses(static_cast<std::size_t>(zeros), 0);
    statuses.insert(statuses.end(), static_cast<std::size_t>(ones), 1);
    return statuses;
}

// A process whose fork fails writes "Fork Failed" and returns 1 at once;
// the processes created before it go on as usual. The fan-out rows follow
// from cutting each process's tree at its Nth fork. forkloop with fork:2:
// the first process, its first child and that child's first child each fail
// their second fork (three 1s); the two processes made after them finish
// (two 0s).
const FaultCase fault_cases[] = {
    {"forkvalue", "fork:1", {1}, "", "Fork Failed"},
    {"forkvalue", "fork:all", {1}, "", "Fork Failed"},
    {"forkvalue", "fork:2", {0, 0}, value_output, ""},
    {"forkarray", "fork:1", {1}, "", "Fork Failed"},
    {"forkarray", "fork:all", {1}, "", "Fork Failed"},
    {"forkpids", "fork:1", {1}, "", "Fork Failed"},
    {"forkpids", "fork:all", {1}, "", "Fork Failed"},
    {"forkexec", "fork:1", {1}, "", "Fork Failed"},
    {"forkexec", "fork:all", {1}, "", "Fork Failed"},
    {"forkexec", "exec:1", {0, 0}, "LINE JChild Complete", ""},
    {"forkexec", "exec:all", {0, 0}, "LINE JChild Complete", ""},
    {"forkexec", "exec:2", {0, 0}, "Child Complete", ""},
    {"forkthrice", "fork:1", {1}, "", "Fork Failed"},
    {"forkthrice", "fork:2", zeros_and_ones(2, 2), "", repeated("Fork Failed", 2)},
    {"forkthrice", "fork:3", zeros_and_ones(6, 1), "", "Fork Failed"},
    {"forkthrice", "fork:4", zeros_and_ones(8, 0), "", ""},
    {"forkthrice", "fork:all", {1}, "", "Fork Failed"},
    {"forkloop", "fork:1", {1}, "", "Fork Failed"},
    {"forkloop", "fork:2", zeros_and_ones(2, 3), "", repeated("Fork Failed", 3)},
    {"forkloop", "fork:3", zeros_and_ones(10, 2), "", repeated("Fork Failed", 2)},
    {"forkloop", "fork:4", zeros_and_ones(14, 1), "", "Fork Failed"},
    {"forkloop", "fork:all", {1}, "", "Fork Failed"},
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, ProcessesStatusesAndOutputAsTheMendsPromise) {
    const FaultCase& c = GetParam();
    TempDir empty;  // forkexec lists it: nothing
    auto rule = session::parse_rule(c.rule);
    ASSERT_TRUE(rule.has_value());

    Traced traced = run_traced({program(c.program).string()}, Sink::pipe,
                               {.faults = {*rule}, .cwd = empty.path()});

    std::vector<int> statuses;
    for (const record::Process& process : traced.record.processes) {
        EXPECT_FALSE(process.signal.has_value()) << "pid " << process.pid;
        statuses.push_back(process.exit_status.value_or(-1));
    }
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(traced.outcome.out, c.out);
    EXPECT_EQ(traced.outcome.err, c.err);
    EXPECT_EQ(traced.outcome.exit_code(), traced.record.processes.at(0).exit_status);
}

INSTANTIATE_TEST_SUITE_P(Demonstrations, Faults, ::testing::ValuesIn(fault_cases),
                         [](const auto& info) {
                             std::string name =
                                 std::string{info.param.program} + "_" + info.param.rule;
                             std::replace(name.begin(), name.end(), ':', '_');
                             return name;
                         });

TEST(FaultRules, ParseWhatTheHelpDescribes) {
    struct Case {
        const char* text;
        std::optional<session::FaultRule> rule;
    } cases[] = {
        {"fork:1", session::FaultRule{session::Call::fork, 1}},
        {"fork:12", session::FaultRule{session::Call::fork, 12}},
        {"exec:3", session::FaultRule{session::Call::exec, 3}},
        {"fork:all", session::FaultRule{session::Call::fork, 0}},
        {"exec:all", session::FaultRule{session::Call::exec, 0}},
        {"fork:0", std::nullopt},
        {"fork:-1", std::nullopt},
        {"fork:", std::nullopt},
        {"fork", std::nullopt},
        {"fork:1x", std::nullopt},
        {"fork:99999999999", std::nullopt},
        {"clone:1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(session::parse_rule(c.text), c.rule);
        if (c.rule) {
            EXPECT_EQ(session::to_string(*c.rule), c.text);
        }
    }
}

}  // namespace
}  // namespace forkkit::testing
