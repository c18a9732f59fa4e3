// SPDX-License-Identifier: MIT
// Times forktree --runs against the same runs untraced, side by side in one
// run: 1000 runs of forkpids, each with a fresh pseudo-terminal as its standard
// output, read to its end. Beside them, 1000 runs of a forktree started once
// per run, which is what --runs saves. Prints the medians and the ratios to
// the bare runs.
//   runs_bench [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

using forkkit::bench::built;
using forkkit::bench::Command;

int main(int argc, char** argv) {
    forkkit::bench::begin();
    const std::optional<int> rounds = forkkit::bench::rounds_from(argc, argv, 5);
    if (!rounds) {
        return 2;
    }
    const std::string runs = "1000";
    const std::string bare_runs = built("bare_runs");
    const std::vector<Command> commands = {
        {"bare runs", {bare_runs, runs, "tty", built("forkpids")}},
        {"forktree --runs",
         {built("forktree"), "--runs", runs, "--stdout", "tty", "-o", "/dev/null", "--",
          built("forkpids")}},
        {"forktree per run",
         {bare_runs, runs, "tty", built("forktree"), "-o", "/dev/null", "--", built("forkpids")}},
    };
    const std::vector<double> ms = forkkit::bench::median_ms(commands, *rounds);

    std::printf("%s runs of forkpids, each on a new pseudo-terminal: median of %d rounds\n\n",
                runs.c_str(), *rounds);
    std::printf("%-18s %10s %8s %14s\n", "", "total ms", "ms/run", "ratio to bare");
    for (std::size_t i = 0; i < commands.size(); ++i) {
        std::printf("%-18s %10.1f %8.3f %13.2fx\n", commands[i].label.c_str(), ms[i],
                    ms[i] / std::stod(runs), ms[i] / ms[0]);
    }
    return 0;
}
