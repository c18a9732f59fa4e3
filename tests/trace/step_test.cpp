// SPDX-License-Identifier: MIT
// Step mode, as the live view drives it but with no terminal: each step the
// tracer shows is let go at once, and the steps and the record are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "fd.hpp"
#include "run.hpp"
#include "runs/run.hpp"

namespace forkkit::testing {
namespace {

using session::Step;

struct Stepped {
    session::Result result;
    std::vector<Step> steps;
    bool none_at_end = false;  // no step was shown after the last let go
};

Stepped run_stepped(const std::vector<std::string>& argv, bool all) {
    const Fd release{::eventfd(0, EFD_CLOEXEC)};
    Stepped stepped;
    session::Options options;
    options.take_interrupts = true;
    options.interventions.stepping =
        session::Stepping{release.get(), all, [&](std::optional<Step> step) {
                              stepped.none_at_end = !step;
                              if (step) {
                                  stepped.steps.push_back(*step);
                                  const std::uint64_t one = 1;
                                  EXPECT_EQ(::write(release.get(), &one, sizeof one), 8);
                              }
                          }};
    stepped.result = runs::run(argv, options);
    return stepped;
}

class StepMode : public ::testing::TestWithParam<bool> {};

// forkthrice under step mode: its exec, each of its seven creations and
// each of its eight ends is one step, in an order the run allows, and the
// run is the one it would be: eight processes, each exited 0, each
// created by the process the step named.
TEST_P(StepMode, ForkthriceIsOneStepPerCreationExecAndEnd) {
    const Stepped stepped = run_stepped({program("forkthrice").string()}, GetParam());
    const record::Record& record = stepped.result.record;
    ASSERT_EQ(record.processes.size(), 8U);
    EXPECT_EQ(stepped.result.status, 0);
    EXPECT_TRUE(stepped.none_at_end);
    for (const record::Process& process : record.processes) {
        EXPECT_EQ(process.exit_status, 0) << process.pid;
    }
    const auto pid_of = [&record](std::optional<int> order) {
        return order ? record.processes[static_cast<std::size_t>(*order)].pid : 0;
    };
    ASSERT_EQ(stepped.steps.size(), 16U);
    EXPECT_EQ(stepped.steps.front(), (Step{record.processes.front().pid, Step::Kind::execd, 0}));
    std::set<pid_t> created;
    std::set<pid_t> ended;
    for (const Step& step : stepped.steps) {
        const auto process =
            std::find_if(record.processes.begin(), record.processes.end(),
                         [&step](const record::Process& p) { return p.pid == step.pid; });
        ASSERT_NE(process, record.processes.end()) << step.pid;
        EXPECT_FALSE(ended.contains(step.pid)) << "a step after its end: " << step.pid;
        if (step.kind == Step::Kind::created) {
            const auto child =
                std::find_if(record.processes.begin(), record.processes.end(),
                             [&step](const record::Process& p) { return p.pid == step.child; });
            ASSERT_NE(child, record.processes.end()) << step.child;
            EXPECT_EQ(pid_of(child->creator), step.pid);
            EXPECT_TRUE(created.insert(step.child).second);
        } else if (step.kind == Step::Kind::ending) {
            EXPECT_TRUE(ended.insert(step.pid).second);
        }
    }
    EXPECT_EQ(created.size(), 7U);
    EXPECT_EQ(ended.size(), 8U);
}

INSTANTIATE_TEST_SUITE_P(Holding, StepMode, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string{"Everyone"} : std::string{"Involved"};
                         });

}  // namespace
}  // namespace forkkit::testing
