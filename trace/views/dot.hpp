// SPDX-License-Identifier: MIT
// The record as a Graphviz digraph.
#pragma once

#include <string>

#include "record/record.hpp"

namespace forkkit::views {

// A Graphviz digraph with an edge from each creator to each process it
// created; each node gives the program, its pid, its arguments (shortened)
// and how it ended.
std::string render_dot(const record::Record& record);

}  // namespace forkkit::views
