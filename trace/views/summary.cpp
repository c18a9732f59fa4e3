// SPDX-License-Identifier: MIT
#include "views/summary.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "views/describe.hpp"
#include "views/json.hpp"

namespace forkkit::trace {
namespace {

// Seconds with microseconds, as strace -c gives them.
std::string seconds(std::int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(ns) / 1e9);
    return text;
}

std::string right(const std::string& text, std::size_t width) {
    return std::string(text.size() < width ? width - text.size() : 0, ' ') + text;
}

// One line of the table: the figures right-aligned under their headings,
// the program's name last, as long as it is.
std::string table_line(const std::vector<std::string>& figures, const std::string& program) {
    static constexpr std::size_t widths[] = {9, 6, 10, 9, 9, 11};
    std::string line;
    for (std::size_t i = 0; i < figures.size(); ++i) {
        line += right(figures[i], widths[i]) + "  ";
    }
    return line + program + "\n";
}

std::string rss(const std::optional<std::int64_t>& kib) {
    return kib ? std::to_string(*kib) : "?";
}

// A sum of times, which stops at the largest a time can be rather than
// go round: a record read from a file may hold any.
std::int64_t plus(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? INT64_MAX : INT64_MIN;
    }
    return sum;
}

}  // namespace

std::vector<ProgramCost> cost_by_program(const Record& record) {
    std::vector<ProgramCost> rows;
    std::unordered_map<std::string, std::size_t> row_of;
    for (const Process& process : record.processes) {
        const std::string program = program_name(process);
        auto [found, added] = row_of.try_emplace(program, rows.size());
        if (added) {
            rows.emplace_back().program = program;
        }
        ProgramCost& row = rows[found->second];
        ++row.processes;
        if (failed(process)) {
            ++row.failed;
        }
        if (process.ended_ns) {
            std::int64_t lifetime = 0;
            if (__builtin_sub_overflow(*process.ended_ns, process.created_ns, &lifetime)) {
                lifetime = INT64_MAX;
            }
            row.lifetime_ns = plus(row.lifetime_ns, lifetime);
            row.longest_ns = std::max(row.longest_ns, lifetime);
        }
        row.cpu_ns =
            plus(row.cpu_ns, plus(process.cpu_user_ns.value_or(0), process.cpu_sys_ns.value_or(0)));
        if (process.max_rss_kib) {
            row.max_rss_kib = std::max(row.max_rss_kib.value_or(0), *process.max_rss_kib);
        }
    }
    std::sort(rows.begin(), rows.end(), [](const ProgramCost& a, const ProgramCost& b) {
        return a.cpu_ns != b.cpu_ns ? a.cpu_ns > b.cpu_ns : a.program < b.program;
    });
    return rows;
}

std::string render_summary(const Record& record) {
    const std::vector<ProgramCost> rows = cost_by_program(record);
    std::string text = table_line(
        {"processes", "failed", "lifetime s", "longest s", "cpu s", "max rss KiB"}, "program");
    ProgramCost total;
    total.program = "total";
    for (const ProgramCost& row : rows) {
        text += table_line(
            {std::to_string(row.processes), std::to_string(row.failed), seconds(row.lifetime_ns),
             seconds(row.longest_ns), seconds(row.cpu_ns), rss(row.max_rss_kib)},
            visible(row.program));
        total.processes += row.processes;
        total.failed += row.failed;
        total.lifetime_ns = plus(total.lifetime_ns, row.lifetime_ns);
        total.longest_ns = std::max(total.longest_ns, row.longest_ns);
        total.cpu_ns = plus(total.cpu_ns, row.cpu_ns);
        if (row.max_rss_kib) {
            total.max_rss_kib = std::max(total.max_rss_kib.value_or(0), *row.max_rss_kib);
        }
    }
    text += table_line(
        {"---------", "------", "----------", "---------", "---------", "-----------"}, "-------");
    return text +
           table_line({std::to_string(total.processes), std::to_string(total.failed),
                       seconds(total.lifetime_ns), seconds(total.longest_ns), seconds(total.cpu_ns),
                       rss(total.max_rss_kib)},
                      total.program) +
           dropped_line(record);
}

std::string render_summary_json(const Record& record) {
    std::string json = "{\"programs\": [";
    const char* separator = "\n  ";
    for (const ProgramCost& row : cost_by_program(record)) {
        json += separator;
        separator = ",\n  ";
        json += "{\"program\": " + json_string(row.program) +
                ", \"processes\": " + std::to_string(row.processes) +
                ", \"failed\": " + std::to_string(row.failed) +
                ", \"lifetime_ns\": " + std::to_string(row.lifetime_ns) +
                ", \"longest_ns\": " + std::to_string(row.longest_ns) +
                ", \"cpu_ns\": " + std::to_string(row.cpu_ns) +
                ", \"max_rss_kib\": " + json_or_null(row.max_rss_kib) + "}";
    }
    return json + (record.processes.empty() ? "]}\n" : "\n]}\n");
}

}  // namespace forkkit::trace
