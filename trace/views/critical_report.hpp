// SPDX-License-Identifier: MIT
// The critical path as forktree writes it: one line a segment, then the
// insights, then the run's wall time; or all of it as one JSON object.
#pragma once

#include <optional>
#include <string>

#include "record/record.hpp"
#include "views/critical_path.hpp"

namespace forkkit::views {

// The text, for a terminal `width` columns wide (arguments shortened so
// that each line fits) or, with no width, whole:
//   critical path: 0.500 s in 4 segments
//        start s   length s   share  process
//       0.000000   0.300000   60.0%  sleep 0.3 1234 ran
//       0.300000   0.000400    0.1%  sh -c … 1233 after sleep 1234 ended, until it created sleep
//       1236
//   insights:
//     alone: sleep 0.3 1234 ran while no other process did, for 0.300000 s (60.0%
//       of the run): making it faster makes the run faster
//   wall time: 0.500000 s
std::string render_critical_path(const record::Record& record,
                                 std::optional<int> width = std::nullopt);

// {"critical_path": {"start_ns": S, "end_ns": E, "total_ns": N, "segments":
//  [{"order": O, "pid": P, "start_ns": S, "end_ns": E, "kind": "ran",
//  "after": O, "before": O}, ...]}, "insights": [{"kind": "alone",
//  "order": O, "pid": P, "ns": N}, ...], "wall_ns": W}
std::string render_critical_path_json(const record::Record& record);

}  // namespace forkkit::views
