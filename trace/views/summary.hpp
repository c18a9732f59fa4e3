// SPDX-License-Identifier: MIT
// What each program of a run cost: one row per program, with how many
// processes ran it, how many failed, its share of the run's time and of
// its critical path, the CPU time they used and their largest peak of
// memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/record.hpp"
#include "views/critical_path.hpp"

namespace forkkit::views {

struct ProgramCost {
    // The name of the file it exec'd; a process that never exec'd counts
    // under the program its creator ran when it was created.
    std::string program;
    int processes = 0;
    int failed = 0;  // ended with a status other than 0, or by a signal
    // Lifetimes, from creation to end, of those that ended.
    std::int64_t lifetime_ns = 0;
    std::int64_t longest_ns = 0;
    // Its processes' weighted time: each moment of the run divided among
    // the processes running then (see share_time); over all programs, the
    // run's wall time.
    std::int64_t weighted_ns = 0;
    // Its processes' time on the critical path.
    std::int64_t critical_ns = 0;
    // User and system CPU time of those whose cost is known.
    std::int64_t cpu_ns = 0;
    // The largest peak resident memory among them; none when none is known.
    std::optional<std::int64_t> max_rss_kib;
    // With the record's files: the paths its processes made and read, each
    // counted once a process.
    std::size_t files_made = 0;
    std::size_t files_read = 0;

    bool operator==(const ProgramCost&) const = default;
};

// One row per program, most CPU time first, then by name; the processes
// that ended before the run began to be recorded count too.
std::vector<ProgramCost> cost_by_program(const record::Record& record);
std::vector<ProgramCost> cost_by_program(const record::Record& record, const SharedTime& shared);

// The rows as a table, with a line of totals under them, whose weighted
// and critical times are the run's wall time and its path's length:
//  processes  failed  weighted s  critical s  longest s      cpu s  max rss KiB  program
//          3       1    0.004000    0.003000   0.002000   0.001000         1204  sh
std::string render_summary(const record::Record& record);

// {"programs": [{"program": ..., "processes": ..., "failed": ...,
//  "lifetime_ns": ..., "longest_ns": ..., "weighted_ns": ...,
//  "critical_ns": ..., "cpu_ns": ..., "max_rss_kib": ...}, ...],
//  "wall_ns": ...}
std::string render_summary_json(const record::Record& record);

}  // namespace forkkit::views
