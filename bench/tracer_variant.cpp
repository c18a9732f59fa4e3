// SPDX-License-Identifier: MIT
// forktree's tracer with one of its costs turned off, for the benchmark
// alone: set beside forktree, each shows what it buys and what it costs.
//   tracer_variant --no-exit-stops COMMAND [ARG...]
//       without exit stops: what exact orphan marks cost
//   tracer_variant --spare-exit-stops COMMAND [ARG...]
//       with exit stops only for processes that made a task of their own,
//       which forktree keeps for every task so that a creator killed on
//       its way to a fork event still shows the child it made
//   tracer_variant --no-untraced-guard COMMAND [ARG...]
//       without the filter that keeps CLONE_UNTRACED children traced
//   tracer_variant --no-details COMMAND [ARG...]
//       without reading each exec's command line and folder and each
//       process's cost
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runs/run.hpp"

int main(int argc, char** argv) {
    forkkit::session::Options options;
    if (argc >= 3 && std::strcmp(argv[1], "--no-exit-stops") == 0) {
        options.measured.stop_at_exits = false;
    } else if (argc >= 3 && std::strcmp(argv[1], "--spare-exit-stops") == 0) {
        options.measured.spare_exit_stops = true;
    } else if (argc >= 3 && std::strcmp(argv[1], "--no-untraced-guard") == 0) {
        options.measured.guard_untraced = false;
    } else if (argc >= 3 && std::strcmp(argv[1], "--no-details") == 0) {
        options.details = false;
    } else {
        std::fprintf(stderr,
                     "usage: tracer_variant "
                     "--no-exit-stops|--spare-exit-stops|--no-untraced-guard|--no-details "
                     "COMMAND [ARG...]\n");
        return 2;
    }
    try {
        const auto result =
            forkkit::runs::run(std::vector<std::string>{argv + 2, argv + argc}, options);
        return forkkit::session::shell_status(result.status);
    } catch (const forkkit::session::StartError& error) {
        std::fprintf(stderr, "tracer_variant: %s\n", error.what());
        return 1;
    }
}
