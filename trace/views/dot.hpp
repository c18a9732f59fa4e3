// SPDX-License-Identifier: MIT
// The record as a Graphviz digraph.
#pragma once

#include <string>

#include "record.hpp"

namespace forkkit::trace {

// A Graphviz digraph with an edge from each creator to each process it created.
std::string render_dot(const Record& record);

}  // namespace forkkit::trace
