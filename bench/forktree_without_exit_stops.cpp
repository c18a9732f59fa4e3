// forktree's tracer with its exit stops turned off, for the benchmark alone:
// set beside forktree, it shows what exact orphan marks cost.
//   forktree_without_exit_stops COMMAND [ARG...]
#include <cstdio>
#include <string>
#include <vector>

#include "tracer.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: forktree_without_exit_stops COMMAND [ARG...]\n");
        return 2;
    }
    forkkit::trace::Options options;
    options.stop_at_exits = false;
    try {
        const auto result =
            forkkit::trace::run(std::vector<std::string>{argv + 1, argv + argc}, options);
        return forkkit::trace::shell_status(result.status);
    } catch (const forkkit::trace::StartError& error) {
        std::fprintf(stderr, "forktree_without_exit_stops: %s\n", error.what());
        return 1;
    }
}
