// SPDX-License-Identifier: MIT
// What loading the BPF programs costs, step by step: the median of each
// step over ROUNDS loads, without and with --calls, relocated by the kernel's
// types kept apart and by the kernel's own.
//   load_phases [ROUNDS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "backends/backends.hpp"
#include "bpf/programs.hpp"
#include "harness.hpp"
#include "session/launch.hpp"

namespace {

using forkkit::bpf::LoadTimes;

double median_ms(std::vector<std::int64_t> values) {
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[values.size() / 2]) / 1e6;
}

// One row: each step's median over `rounds` loads.
void row(const char* label, bool calls, bool kept, int rounds) {
    // The kernel's own types: a cache folder that cannot be made.
    if (kept) {
        ::unsetenv("XDG_CACHE_HOME");
    } else {
        ::setenv("XDG_CACHE_HOME", "/dev/null", 1);
    }
    forkkit::session::Options options;
    options.backend = forkkit::backends::find_backend("bpf");
    options.calls = calls;
    std::vector<std::int64_t> types, open, load, verify, attach, ring, release, total;
    bool served = true;
    for (int round = 0; round < rounds; ++round) {
        const LoadTimes times = forkkit::bpf::time_load(options);
        served = served && times.kept_types;
        types.push_back(times.types);
        open.push_back(times.open);
        load.push_back(times.load - times.verify);
        verify.push_back(times.verify);
        attach.push_back(times.attach);
        ring.push_back(times.ring);
        release.push_back(times.release);
        total.push_back(times.types + times.open + times.load + times.attach + times.ring +
                        times.release);
    }
    std::printf("%-24s %8.2f %8.2f %14.2f %10.2f %8.2f %8.2f %8.2f %8.2f%s\n", label,
                median_ms(types), median_ms(open), median_ms(load), median_ms(verify),
                median_ms(attach), median_ms(ring), median_ms(release), median_ms(total),
                kept && !served ? "  (the kept types did not serve)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<int> rounds = forkkit::bench::rounds_from(argc, argv, 21);
    if (!rounds) {
        return 2;
    }
    try {
        // The first load on this kernel makes the kept copy.
        forkkit::session::Options options;
        options.backend = forkkit::backends::find_backend("bpf");
        forkkit::bpf::time_load(options);
        std::printf(
            "loading the BPF programs, median ms of %d loads: finding the kernel's types\n"
            "kept apart, reading the object, the maps and relocations, the kernel's\n"
            "verification, attaching, mapping the ring buffer, and releasing it all\n\n",
            *rounds);
        std::printf("%-24s %8s %8s %14s %10s %8s %8s %8s %8s\n", "", "types", "open", "maps+relo",
                    "verify", "attach", "ring", "release", "total");
        row("kept types", false, true, *rounds);
        row("kept types, --calls", true, true, *rounds);
        row("kernel's types", false, false, *rounds);
        row("kernel's types, --calls", true, false, *rounds);
    } catch (const forkkit::session::StartError& error) {
        std::printf("the BPF back end cannot be used here: %s\n", error.what());
    }
    return 0;
}
