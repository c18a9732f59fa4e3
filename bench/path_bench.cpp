// SPDX-License-Identifier: MIT
// What finding the critical path costs, beside the run it is found for and
// beside the views that every run pays for: a run of 30,000 processes
// (manyforks fan, each collected by its parent) and a chain 10,000 deep
// (manyforks chain), each recorded once with --calls and --events, then
// shown again, in interleaved rounds, as the tree (show FILE), the summary
// (which finds the path too) and the critical path (show FILE
// --critical-path), with the ratio of each to the tree and to the run.
//   path_bench [ROUNDS]
#include <cstdio>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using forkkit::bench::built;
using forkkit::bench::Command;

struct Workload {
    const char* label;
    std::vector<std::string> command;
};

}  // namespace

int main(int argc, char** argv) {
    forkkit::bench::begin();
    const auto rounds = forkkit::bench::rounds_from(argc, argv, 5);
    if (!rounds) {
        return 2;
    }
    const forkkit::bench::TempFolder folder{"path-bench"};
    const std::vector<Workload> workloads{
        {"fan-out 30000", {built("manyforks"), "fan", "30000"}},
        {"chain 10000", {built("manyforks"), "chain", "10000"}},
    };
    std::printf("%-14s %10s %10s %18s %18s %10s\n", "workload", "run ms", "tree ms", "summary ms",
                "critical path ms", "path/run");
    for (const Workload& workload : workloads) {
        const std::string events = folder.path() + "/run.events";
        Command recorded{"run",
                         {built("forktree"), "--calls", "--events", events, "-o", "/dev/null"}};
        recorded.argv.insert(recorded.argv.end(), workload.command.begin(), workload.command.end());
        // The run under forktree, once: the record's own time, and its events.
        const double run_ms = forkkit::bench::median_ms({recorded}, 1).front();
        const std::vector<Command> shown{
            {"tree", {built("forktree"), "show", events, "-o", "/dev/null"}},
            {"summary", {built("forktree"), "show", events, "--summary", "-o", "/dev/null"}},
            {"path", {built("forktree"), "show", events, "--critical-path", "-o", "/dev/null"}},
        };
        const std::vector<double> ms = forkkit::bench::median_ms(shown, *rounds);
        std::printf("%-14s %10.1f %10.1f %10.1f (%.2f×) %10.1f (%.2f×) %9.2f×\n", workload.label,
                    run_ms, ms[0], ms[1], ms[1] / ms[0], ms[2], ms[2] / ms[0], ms[2] / run_ms);
    }
    return 0;
}
