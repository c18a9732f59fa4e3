// SPDX-License-Identifier: MIT
// A process tree with no pids or times: what two tracers of the same
// workload must agree on, as one string that compares equal however their
// processes interleaved.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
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
    // What it did to files, a use a line: "call path access" or "call path
    // to", and the error after a failure; in any order.
    std::vector<std::string> files;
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

// A use of a file as a tree's node gives it.
std::string file_use_text(std::string_view call, std::string_view path, std::string_view detail,
                          std::string_view error);

// A record's tree; with `marks`, each process's outlived mark and, when the
// record has its calls, who reaped it; with the record's files, its files.
Tree from_record(const record::Record& record, bool marks = false);

}  // namespace forkkit::testing
