// SPDX-License-Identifier: MIT
// The record as a text timeline, for a terminal.
#pragma once

#include <string>

#include "record/record.hpp"

namespace forkkit::views {

// A text timeline `width` columns wide: one row per process in tree order,
// its name, then a bar over the run's time with marks for its creation (S),
// each exec (E), each write (w), each wait's return (r) and its end (X);
// under the rows, an axis, a legend, and every line written, in order, with
// its time and its process. Made for a record of calls (--calls).
std::string render_timeline(const record::Record& record, int width);

}  // namespace forkkit::views
