// SPDX-License-Identifier: MIT
// A process tree with no pids or times: what two tracers of the same
// workload must agree on, as one string that compares equal however their
// processes interleaved.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "record/record.hpp"

namespace forkkit::testing {

struct Node {
    // Each exec: its path, its arguments and the folder it ran in.
    std::vector<std::string> execs;
    std::string end;
    std::vector<std::size_t> children;
    // What it wrote to the command's standard output and error, in order.
    std::string out;
    std::string err;
    // Marks that only a record has: "outlived its parent", and who
    // collected its end ("reaped by its creator", "reaped by another",
    // "not reaped in the tree"); empty when not compared.
    std::vector<std::string> marks;
};

struct Tree {
    std::vector<Node> nodes;  // the first is the root
};

// An exec as the canonical tree shows it: "path [arg, arg] in folder",
// every byte visible. The compiler's temporary files have names of their
// own in each run ("/tmp/ccA1b2C3.s"): both runs' become "ccXXXXXX".
std::string exec_text(const std::string& path, const std::vector<std::string>& argv,
                      const std::string& cwd);

// The tree as one string, children sorted.
std::string canonical(const Tree& tree);

// A record's tree; with `marks`, each process's outlived mark and, when the
// record has its calls, who reaped it.
Tree from_record(const record::Record& record, bool marks = false);

}  // namespace forkkit::testing
