// SPDX-License-Identifier: MIT
#include "views/summary.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "views/critical_path.hpp"
#include "views/describe.hpp"
#include "views/files.hpp"
#include "views/json.hpp"

namespace forkkit::views {
namespace {

// Pads on the left up to `width`. Longer text is kept whole, which pushes the later columns right.
std::string right(const std::string& text, std::size_t width) {
    return std::string(text.size() < width ? width - text.size() : 0, ' ') + text;
}

// One line of the table: the figures right-aligned under their headings,
// the program's name last, as long as it is.
std::string table_line(const std::vector<std::string>& figures, const std::string& program) {
    // Each width matches its column's heading and dashed rule. The last two are for the made and
    // read columns.
    static constexpr std::size_t widths[] = {9, 6, 10, 10, 9, 10, 11, 6, 6};
    std::string line;
    for (std::size_t i = 0; i < figures.size(); ++i) {
        line += right(figures[i], widths[i]) + "  ";
    }
    return line + program + "\n";
}

std::string rss(const std::optional<std::int64_t>& kib) {
    // Shows "?" where no peak memory was reported.
    return kib ? std::to_string(*kib) : "?";
}

}  // namespace

// Computes the critical path and the shared time itself. Callers that already hold a SharedTime
// use the overload below.
std::vector<ProgramCost> cost_by_program(const record::Record& record) {
    return cost_by_program(record, share_time(record, critical_path(record)));
}

std::vector<ProgramCost> cost_by_program(const record::Record& record, const SharedTime& shared) {
    std::vector<ProgramCost> rows;
    // Maps a program name to its row, so rows keep the order in which each program was first seen,
    // and `weighted` stays indexed alike.
    std::unordered_map<std::string, std::size_t> row_of;
    std::vector<long double> weighted;
    const std::vector<FileCounts> files = files_by_process(record);
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        const record::Process& process = record.processes[i];
        const std::string program = program_name(process);
        auto [found, added] = row_of.try_emplace(program, rows.size());
        if (added) {
            rows.emplace_back().program = program;
            weighted.push_back(0);
        }
        ProgramCost& row = rows[found->second];
        weighted[found->second] += shared.weighted_ns[i];
        row.critical_ns = record::saturating_sum(row.critical_ns, shared.critical_ns[i]);
        ++row.processes;
        if (failed(process)) {
            ++row.failed;
        }
        // Only ended processes count toward lifetime and longest. An end minus start that
        // overflows counts as INT64_MAX.
        if (process.ended_ns) {
            std::int64_t lifetime = 0;
            if (__builtin_sub_overflow(*process.ended_ns, process.created_ns, &lifetime)) {
                lifetime = INT64_MAX;
            }
            row.lifetime_ns = record::saturating_sum(row.lifetime_ns, lifetime);
            row.longest_ns = std::max(row.longest_ns, lifetime);
        }
        row.cpu_ns = record::saturating_sum(row.cpu_ns,
                                            record::saturating_sum(process.cpu_user_ns.value_or(0),
                                                                   process.cpu_sys_ns.value_or(0)));
        // The row keeps the highest peak among processes that reported one. It stays empty if none
        // did.
        if (process.max_rss_kib) {
            row.max_rss_kib = std::max(row.max_rss_kib.value_or(0), *process.max_rss_kib);
        }
        row.files_made += files[i].made;
        row.files_read += files[i].read;
    }
    // Rounds the fractional shares to whole nanoseconds aimed at `wall_ns`. For example, parts 1.6
    // and 1.4 with a total of 3 floor to 1 and 1; the larger remainder, 0.6, gets the third,
    // giving 2 and 1.
    const std::vector<std::int64_t> whole = whole_shares(weighted, shared.wall_ns);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Assigned before the sort, because `whole` follows the insertion order of `rows`.
        rows[r].weighted_ns = whole[r];
    }
    // The most CPU time comes first, and ties go by program name, so the order does not depend on
    // the hash map.
    std::sort(rows.begin(), rows.end(), [](const ProgramCost& a, const ProgramCost& b) {
        return a.cpu_ns != b.cpu_ns ? a.cpu_ns > b.cpu_ns : a.program < b.program;
    });
    return rows;
}

std::string render_summary(const record::Record& record) {
    // The path is computed once. It feeds both the shared time and the total critical figure.
    const CriticalPath path = critical_path(record);
    const SharedTime shared = share_time(record, path);
    const std::vector<ProgramCost> rows = cost_by_program(record, shared);
    // With the files, each row says how many its processes made and read.
    auto with_files = [&record](std::vector<std::string> figures, std::string made,
                                std::string read) {
        if (record.files) {
            figures.push_back(std::move(made));
            figures.push_back(std::move(read));
        }
        return figures;
    };
    std::string text = table_line(with_files({"processes", "failed", "weighted s", "critical s",
                                              "longest s", "cpu s", "max rss KiB"},
                                             "made", "read"),
                                  "program");
    // The total's weighted and critical figures come from `shared.wall_ns` and the path's total,
    // not from summing the rows. Its longest and peak memory are maxima, not sums.
    ProgramCost total;
    total.program = "total";
    for (const ProgramCost& row : rows) {
        text += table_line(
            with_files({std::to_string(row.processes), std::to_string(row.failed),
                        seconds(row.weighted_ns), seconds(row.critical_ns), seconds(row.longest_ns),
                        seconds(row.cpu_ns), rss(row.max_rss_kib)},
                       std::to_string(row.files_made), std::to_string(row.files_read)),
            visible(row.program));
        total.files_made += row.files_made;
        total.files_read += row.files_read;
        total.processes += row.processes;
        total.failed += row.failed;
        total.longest_ns = std::max(total.longest_ns, row.longest_ns);
        total.cpu_ns = record::saturating_sum(total.cpu_ns, row.cpu_ns);
        if (row.max_rss_kib) {
            total.max_rss_kib = std::max(total.max_rss_kib.value_or(0), *row.max_rss_kib);
        }
    }
    text += table_line(with_files({"---------", "------", "----------", "----------", "---------",
                                   "----------", "-----------"},
                                  "------", "------"),
                       "-------");
    text += table_line(
        with_files({std::to_string(total.processes), std::to_string(total.failed),
                    seconds(shared.wall_ns), seconds(path.total_ns()), seconds(total.longest_ns),
                    seconds(total.cpu_ns), rss(total.max_rss_kib)},
                   std::to_string(total.files_made), std::to_string(total.files_read)),
        total.program);
    text += dropped_line(record);
    // With files, a blank line and the run's file listing follow the table.
    return record.files ? text + "\n" + render_run_files(record) : text;
}

// Gives the same rows as the text table, plus `lifetime_ns`, which the table omits, and the run's
// `wall_ns` at the end.
std::string render_summary_json(const record::Record& record) {
    const SharedTime shared = share_time(record, critical_path(record));
    std::string json = "{\"programs\": [";
    // The first row is preceded only by a newline and indent; each later row also gets a comma.
    const char* separator = "\n  ";
    for (const ProgramCost& row : cost_by_program(record, shared)) {
        json += separator;
        separator = ",\n  ";
        json += "{\"program\": " + record::json_string(row.program) +
                ", \"processes\": " + std::to_string(row.processes) +
                ", \"failed\": " + std::to_string(row.failed) +
                ", \"lifetime_ns\": " + std::to_string(row.lifetime_ns) +
                ", \"longest_ns\": " + std::to_string(row.longest_ns) +
                ", \"weighted_ns\": " + std::to_string(row.weighted_ns) +
                ", \"critical_ns\": " + std::to_string(row.critical_ns) +
                ", \"cpu_ns\": " + std::to_string(row.cpu_ns) +
                ", \"max_rss_kib\": " + json_or_null(row.max_rss_kib);
        if (record.files) {
            json += ", \"files_made\": " + std::to_string(row.files_made) +
                    ", \"files_read\": " + std::to_string(row.files_read);
        }
        json += "}";
    }
    // With no processes there are no rows, and the array closes as "[]" on the same line.
    json += (record.processes.empty() ? "]" : "\n]");
    if (record.files) {
        json += ", \"files\": " + render_run_files_json(record);
    }
    return json + ", \"wall_ns\": " + std::to_string(shared.wall_ns) + "}\n";
}

}  // namespace forkkit::views
