// SPDX-License-Identifier: MIT
// Times each demonstration side by side in one run: the default build, a
// statically and a dynamically linked build of the same code, and the floor
// (a static program that only exits). Prints the medians and the ratios.
//   demonstration_bench [ROUNDS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

using forkkit::bench::built;
using forkkit::bench::Command;

namespace {

// The static and dynamic builds and the floor live beside the benchmark.
std::string variant(const std::string& name) {
    std::string path = FORKKIT_BENCH_DIR;
    path += '/';
    path += name;
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    forkkit::bench::begin();
    const std::optional<int> rounds = forkkit::bench::rounds_from(argc, argv, 101);
    if (!rounds) {
        return 2;
    }
    const char* programs[] = {"forkvalue", "forkarray",  "forkpids",
                              "forkexec",  "forkthrice", "forkloop"};

    std::printf("median of %d interleaved runs, in ms; default build is %s\n\n", *rounds,
                FORKKIT_DEFAULT_LINKING);
    std::printf("%-11s %8s %8s %8s %8s %16s %14s\n", "program", "default", "static", "dynamic",
                "floor", "default/fastest", "static/dynamic");
    for (const char* program : programs) {
        const std::string name{program};
        std::vector<Command> commands = {
            {"default", {built(name)}},
            {"static", {variant(name + "_static")}},
            {"dynamic", {variant(name + "_dynamic")}},
            {"floor", {variant("floor")}},
        };
        std::vector<double> ms = forkkit::bench::median_ms(commands, *rounds);
        const double fastest = std::min(ms[1], ms[2]);
        std::printf("%-11s %8.3f %8.3f %8.3f %8.3f %15.2fx %13.2fx\n", program, ms[0], ms[1], ms[2],
                    ms[3], ms[0] / fastest, ms[1] / ms[2]);
    }
    return 0;
}
