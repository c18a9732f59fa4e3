// SPDX-License-Identifier: MIT
#include "views/timeline.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "views/critical_path.hpp"
#include "views/describe.hpp"
#include "views/jobs.hpp"
#include "views/tree.hpp"

namespace forkkit::views {
namespace {

// A row's label takes at most two fifths of the width, the rest left to its
// bar: a process's arguments are shortened to what its label has left, but
// keep a few columns however narrow the width.
constexpr std::size_t label_share_fifths = 2;
constexpr std::size_t fewest_argument_columns = 8;

// Each row's process as "program pid", and its label: its program, its
// arguments shortened to fit `width` and its pid, indented by its depth in
// the tree.
struct Rows {
    std::vector<std::string> names;
    std::vector<std::string> labels;
    std::size_t label_width = 0;
};

Rows rows_of(const record::Record& record, const std::vector<std::pair<int, int>>& order,
             std::size_t width) {
    const std::size_t label_columns = width * label_share_fifths / 5;
    Rows rows;
    for (const auto& [index, depth] : order) {
        const record::Process& process = record.processes[static_cast<std::size_t>(index)];
        rows.names.push_back(process_name(process));
        const auto level = static_cast<std::size_t>(depth);
        const std::string lead = std::string(std::min(level, drawn_depth) * 2, ' ') +
                                 (level > drawn_depth ? "[" + std::to_string(level) + "] " : "");
        const std::string program = visible(program_name(process));
        const std::string pid = " " + std::to_string(process.pid);
        std::string label = lead + program;
        if (const std::string arguments = arguments_text(process); !arguments.empty()) {
            const std::size_t taken = columns(label) + 1 + pid.size();
            label +=
                " " + shortened(arguments, std::max(fewest_argument_columns,
                                                    label_columns > taken ? label_columns - taken
                                                                          : std::size_t{0}));
        }
        rows.labels.push_back(label + pid);
        rows.label_width = std::max(rows.label_width, columns(rows.labels.back()));
    }
    return rows;
}

struct Mark {
    std::int64_t ns;
    char symbol;
};

// A process's marks in time order.
std::vector<Mark> marks_of(const record::Process& process) {
    std::vector<Mark> marks;
    marks.push_back({process.created_ns, 'S'});
    for (const record::Exec& exec : process.execs) {
        marks.push_back({exec.ns, 'E'});
    }
    for (const record::Injection& injection : process.injected) {
        marks.push_back({injection.ns, 'F'});
    }
    for (const record::Wait& wait : process.waits) {
        if (wait.returned) {
            marks.push_back({wait.end_ns, 'r'});
        }
    }
    for (const record::Write& write : process.writes) {
        if (is_output(write)) {
            marks.push_back({write.end_ns, 'w'});
        }
    }
    if (process.ended_ns) {
        marks.push_back({*process.ended_ns, 'X'});
    }
    // At one time, the order in which a life goes: created, exec'd, failed
    // a call, collected, wrote, ended.
    constexpr std::string_view rank = "SEFrwX";
    std::ranges::stable_sort(marks, [&](const Mark& a, const Mark& b) {
        return a.ns != b.ns ? a.ns < b.ns : rank.find(a.symbol) < rank.find(b.symbol);
    });
    return marks;
}

// The time axis, from `origin` to `last`, on a bar `width` columns wide.
struct Axis {
    std::int64_t origin;
    std::int64_t last;
    std::size_t width;

    // A time outside the axis is drawn at its nearer end. Taken in long
    // double, where no span of times overflows.
    [[nodiscard]] std::size_t column(std::int64_t ns) const {
        const long double span = static_cast<long double>(last) - static_cast<long double>(origin);
        const long double from = static_cast<long double>(ns) - static_cast<long double>(origin);
        const long double at = from * static_cast<long double>(width - 1) / span;
        return at <= 0 ? 0 : std::min(static_cast<std::size_t>(at), width - 1);
    }
};

// One process's bar. Marks that fall in one column are set side by side,
// in their order, so that none hides another (a write at exit beside its
// X); marks of one kind in one column are one mark. So a bar may run past
// the axis's width.
// The parts of a process's life on the critical path are drawn with '='
// where the rest of its bar has '-'.
using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

std::string bar_of(const record::Process& process, const std::vector<Mark>& marks,
                   const Spans& on_path, std::optional<std::int64_t> collected, const Axis& axis) {
    std::string bar(axis.width, ' ');
    std::size_t next = 0;
    char previous = 0;
    for (const Mark& mark : marks) {
        const std::size_t at = axis.column(mark.ns);
        if (mark.symbol == previous && next > at) {
            continue;
        }
        const std::size_t placed = std::max(at, next);
        if (placed >= bar.size()) {
            bar.resize(placed + 1, ' ');
        }
        bar[placed] = mark.symbol;
        next = placed + 1;
        previous = mark.symbol;
    }
    // Still running at the end: the bar runs to the axis's end.
    const std::size_t begin = bar.find('S');
    const std::size_t end = process.ended_ns ? next - 1 : std::max(next, axis.width) - 1;
    for (std::size_t c = begin; c <= end; ++c) {
        if (bar[c] == ' ') {
            bar[c] = '-';
        }
    }
    for (const auto& [from, to] : on_path) {
        for (std::size_t c = axis.column(from); c <= axis.column(to) && c < bar.size(); ++c) {
            if (bar[c] == '-') {
                bar[c] = '=';
            }
        }
    }
    // Ended, and not yet collected: a zombie, up to the wait that collected it.
    if (const std::size_t ended = bar.rfind('X'); collected && ended != std::string::npos) {
        const std::size_t until = axis.column(*collected);
        if (until >= bar.size()) {
            bar.resize(until + 1, ' ');
        }
        for (std::size_t c = ended + 1; c <= until; ++c) {
            if (bar[c] == ' ') {
                bar[c] = 'z';
            }
        }
    }
    while (bar.ends_with(' ')) {
        bar.pop_back();
    }
    return bar;
}

// Every row's bar on an axis as wide as `wanted` columns, or a little
// narrower: marks set aside may push a bar past the width asked for, and
// the axis is narrowed by as much, a few times at most, to fit.
std::pair<std::vector<std::string>, Axis> bars_of(const record::Record& record,
                                                  const std::vector<std::pair<int, int>>& order,
                                                  const std::vector<std::vector<Mark>>& marks,
                                                  const std::vector<Spans>& on_path, Axis axis,
                                                  std::size_t wanted) {
    const std::vector<std::optional<std::int64_t>> collected_at = collection_times(record);
    std::vector<std::optional<std::int64_t>> collected;
    collected.reserve(order.size());
    for (const auto& [index, depth] : order) {
        collected.push_back(collected_at[static_cast<std::size_t>(index)]);
    }
    std::vector<std::string> bars;
    for (int attempt = 0; attempt <= 3; ++attempt) {
        bars.clear();
        std::size_t widest = 0;
        for (std::size_t row = 0; row < order.size(); ++row) {
            const record::Process& process =
                record.processes[static_cast<std::size_t>(order[row].first)];
            bars.push_back(bar_of(process, marks[row], on_path[row], collected[row], axis));
            widest = std::max(widest, bars.back().size());
        }
        if (attempt == 3 || widest <= wanted || axis.width <= 10) {
            break;
        }
        axis.width = std::max<std::size_t>(10, axis.width - (widest - wanted));
    }
    return {std::move(bars), axis};
}

// Every line written to the command's output, in the order the record
// gives: by the writes' returns (one's bytes land before its return), or by
// their offsets in a file. Lines of writes whose order is not known are
// marked, and their marks explained.
// Under the legend, each process that left its creator's job, in the rows'
// order, with the job it went to: "  ls 4244: job 4244 in the foreground,
// pipeline 1 of 2"; nothing when none did.
std::string job_lines(const record::Record& record, const std::vector<std::pair<int, int>>& order,
                      const std::vector<std::string>& names) {
    const Jobs jobs{record};
    std::string text;
    for (std::size_t row = 0; row < order.size(); ++row) {
        const std::string job =
            jobs.text(record.processes[static_cast<std::size_t>(order[row].first)]);
        if (!job.empty()) {
            text += "  " + names[row] + ": " + job + "\n";
        }
    }
    return text.empty() ? text : "jobs, where a process left its creator's:\n" + text;
}

std::string output_lines(const record::Record& record,
                         const std::vector<std::pair<int, int>>& order,
                         const std::vector<std::string>& names) {
    struct Line {
        std::int64_t ns;
        std::size_t row;
        bool concurrent;
        std::string text;
    };
    std::vector<std::size_t> row_of(record.processes.size(), 0);
    for (std::size_t row = 0; row < order.size(); ++row) {
        row_of[static_cast<std::size_t>(order[row].first)] = row;
    }
    std::vector<Line> lines;
    bool any_concurrent = false;
    for (const record::WriteAt& at : output_order(record)) {
        const record::Write& write = record.processes[at.process].writes[at.write];
        const std::size_t row = row_of[at.process];
        any_concurrent = any_concurrent || write.concurrent;
        const std::string prefix = write.stream == record::Stream::stderr_stream ? "[stderr] " : "";
        if (!write.data) {
            lines.push_back({write.end_ns, row, write.concurrent,
                             prefix + "(" + std::to_string(write.bytes) + " bytes by " +
                                 write.call + ", not kept)"});
            continue;
        }
        std::string_view data = *write.data;
        while (!data.empty()) {
            const auto newline = data.find('\n');
            lines.push_back(
                {write.end_ns, row, write.concurrent, prefix + visible(data.substr(0, newline))});
            data.remove_prefix(newline == std::string_view::npos ? data.size() : newline + 1);
        }
    }
    std::size_t name_width = 0;
    for (const Line& line : lines) {
        name_width = std::max(name_width, names[line.row].size());
    }
    std::string text = lines.empty() ? "" : "\n";
    for (const Line& line : lines) {
        std::string name = names[line.row];
        name.resize(name_width, ' ');
        std::string time = milliseconds(line.ns);
        time.insert(0, time.size() < 11 ? 11 - time.size() : 0, ' ');
        text += time;
        text += any_concurrent ? (line.concurrent ? " ~" : "  ") : "";
        text += "  ";
        text += name;
        text += "  ";
        text += line.text;
        text += '\n';
    }
    if (any_concurrent) {
        text += "~ written while another ~ write was under way: their order is not known\n";
    }
    return text;
}

}  // namespace

std::string render_timeline(const record::Record& record, int width) {
    const auto order = tree_order(record);
    const std::int64_t last = latest_time(record);
    const Rows rows = rows_of(record, order, static_cast<std::size_t>(std::max(width, 0)));
    // The axis starts at the command's own exec: what comes before it is
    // forktree starting the command, not the command.
    const record::Process* first = record.processes.empty() ? nullptr : &record.processes.front();
    const std::int64_t origin =
        first != nullptr && !first->execs.empty() ? std::min(first->execs.front().ns, last - 1) : 0;
    std::vector<std::vector<Mark>> marks;
    marks.reserve(order.size());
    for (const auto& [index, depth] : order) {
        marks.push_back(marks_of(record.processes[static_cast<std::size_t>(index)]));
    }
    const auto wanted =
        static_cast<std::size_t>(std::max(10, width - static_cast<int>(rows.label_width) - 2));
    std::vector<std::size_t> row_of(record.processes.size());
    for (std::size_t row = 0; row < order.size(); ++row) {
        row_of[static_cast<std::size_t>(order[row].first)] = row;
    }
    // The path, where the record holds the waits that find it.
    std::vector<Spans> on_path(order.size());
    const CriticalPath path = record.calls ? critical_path(record) : CriticalPath{};
    for (const Segment& segment : path.segments) {
        on_path[row_of[static_cast<std::size_t>(segment.order)]].emplace_back(segment.start_ns,
                                                                              segment.end_ns);
    }
    const auto [bars, axis] =
        bars_of(record, order, marks, on_path, Axis{origin, last, wanted}, wanted);

    std::string text;
    for (std::size_t row = 0; row < order.size(); ++row) {
        const std::string& label = rows.labels[row];
        text +=
            label + std::string(rows.label_width - columns(label), ' ') + "  " + bars[row] + '\n';
    }
    const std::string start = origin == 0 ? "0" : milliseconds(origin);
    const std::string finish = milliseconds(last);
    const std::size_t ends = start.size() + finish.size();
    text += std::string(rows.label_width + 2, ' ') + start +
            std::string(axis.width > ends ? axis.width - ends : 1, ' ') + finish + "\n";
    text += "S created  E exec  w write  r wait collected a child  X ended";
    text += record.faults ? "  F failed by --fail\n" : "\n";
    text += "marks in one column are set side by side, in the order they happened\n";
    if (std::ranges::any_of(
            bars, [](const std::string& bar) { return bar.find('z') != std::string::npos; })) {
        text += "z ended, not yet collected by a wait: a zombie\n";
    }
    if (!path.segments.empty()) {
        text += "= the critical path: what the run's end waited on\n";
    }
    text += copies_line(record);
    return text + job_lines(record, order, rows.names) + output_lines(record, order, rows.names);
}

}  // namespace forkkit::views
