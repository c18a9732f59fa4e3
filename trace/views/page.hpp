// SPDX-License-Identifier: MIT
// The run as one HTML page that needs no network and no server: the tree,
// a timeline drawn as SVG and the output, linked, with a replay; each
// process's details, and the cost by program. The page is a view of the
// record: the same JSON as --json and --summary --json, embedded in it.
#pragma once

#include <string>

#include "record/record.hpp"

namespace forkkit::views {

std::string render_html(const record::Record& record);

}  // namespace forkkit::views
