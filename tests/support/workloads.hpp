// SPDX-License-Identifier: MIT
// Real workloads that a tracer must follow without changing them: a bash
// script, a parallel make, Python, and arguments and folders of every kind.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace forkkit::testing {

struct Workload {
    const char* label;
    std::vector<const char*> needs;  // programs that must be installed
    std::vector<std::string> command;
    // Files to create in the run's folder.
    std::vector<std::pair<std::string, std::string>> files;
};

inline void PrintTo(const Workload& workload, std::ostream* os) {
    *os << workload.label;
}

// Whether a program is installed, executable, at `path`.
bool installed(const char* path);

// The workloads; each runs in a folder of its own, holding its files.
const std::vector<Workload>& transparency_workloads();

}  // namespace forkkit::testing
