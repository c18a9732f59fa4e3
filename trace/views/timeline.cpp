// SPDX-License-Identifier: MIT
#include "views/timeline.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "views/describe.hpp"
#include "views/tree.hpp"

namespace forkkit::trace {
namespace {

std::string milliseconds(std::int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
    return text;
}

}  // namespace

std::string render_timeline(const Record& record, int width) {
    const auto order = tree_order(record);
    std::int64_t last = 1;
    for (const Process& process : record.processes) {
        last = std::max({last, process.created_ns, process.ended_ns.value_or(0)});
        for (const Write& write : process.writes) {
            last = std::max(last, write.end_ns);
        }
        for (const Wait& wait : process.waits) {
            last = std::max(last, wait.end_ns);
        }
    }

    // Each row's process as "program pid", and its label: that, indented
    // by its depth in the tree.
    std::vector<std::string> names;
    std::vector<std::string> labels;
    std::size_t label_width = 0;
    for (const auto& [index, depth] : order) {
        const Process& process = record.processes[static_cast<std::size_t>(index)];
        names.push_back(process_name(process));
        const auto level = static_cast<std::size_t>(depth);
        labels.push_back(std::string(std::min(level, drawn_depth) * 2, ' ') +
                         (level > drawn_depth ? "[" + std::to_string(level) + "] " : "") +
                         names.back());
        label_width = std::max(label_width, labels.back().size());
    }
    // The axis starts at the command's own exec: what comes before it is
    // forktree starting the command, not the command.
    const Process* first = record.processes.empty() ? nullptr : &record.processes.front();
    const std::int64_t origin =
        first != nullptr && !first->execs.empty() ? std::min(first->execs.front().ns, last - 1) : 0;

    // Each row's marks in time order. Marks that fall in one column are set
    // side by side, in their order, so that none hides another (a write at
    // exit beside its X); marks of one kind in one column are one mark.
    struct Mark {
        std::int64_t ns;
        char symbol;
    };
    std::vector<std::vector<Mark>> marks(order.size());
    for (std::size_t row = 0; row < order.size(); ++row) {
        const Process& process = record.processes[static_cast<std::size_t>(order[row].first)];
        std::vector<Mark>& row_marks = marks[row];
        row_marks.push_back({process.created_ns, 'S'});
        for (const Exec& exec : process.execs) {
            row_marks.push_back({exec.ns, 'E'});
        }
        for (const Injection& injection : process.injected) {
            row_marks.push_back({injection.ns, 'F'});
        }
        for (const Wait& wait : process.waits) {
            if (wait.returned) {
                row_marks.push_back({wait.end_ns, 'r'});
            }
        }
        for (const Write& write : process.writes) {
            if (is_output(write)) {
                row_marks.push_back({write.end_ns, 'w'});
            }
        }
        if (process.ended_ns) {
            row_marks.push_back({*process.ended_ns, 'X'});
        }
        // At one time, the order in which a life goes: created, exec'd,
        // failed a call, collected, wrote, ended.
        constexpr std::string_view rank = "SEFrwX";
        std::ranges::stable_sort(row_marks, [&](const Mark& a, const Mark& b) {
            return a.ns != b.ns ? a.ns < b.ns : rank.find(a.symbol) < rank.find(b.symbol);
        });
    }

    // Lays every row out on a bar of the given width; returns the rows and
    // the widest one, which marks set aside may have pushed past it.
    auto lay_out = [&](std::size_t bar_width) {
        auto column = [&](std::int64_t ns) {
            return static_cast<std::size_t>(std::max<std::int64_t>(ns - origin, 0) *
                                            static_cast<std::int64_t>(bar_width - 1) /
                                            (last - origin));
        };
        std::vector<std::string> bars;
        std::size_t widest = 0;
        for (std::size_t row = 0; row < order.size(); ++row) {
            const Process& process = record.processes[static_cast<std::size_t>(order[row].first)];
            std::string bar(bar_width, ' ');
            std::size_t next = 0;
            char previous = 0;
            for (const Mark& mark : marks[row]) {
                const std::size_t at = column(mark.ns);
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
            const std::size_t end = process.ended_ns ? next - 1 : std::max(next, bar_width) - 1;
            for (std::size_t c = begin; c <= end; ++c) {
                if (bar[c] == ' ') {
                    bar[c] = '-';
                }
            }
            while (bar.ends_with(' ')) {
                bar.pop_back();
            }
            widest = std::max(widest, bar.size());
            bars.push_back(std::move(bar));
        }
        return std::pair{std::move(bars), widest};
    };
    // Marks set aside may push a bar past the width asked for; the bar is
    // narrowed by as much, a few times at most, to fit the terminal.
    const auto wanted =
        static_cast<std::size_t>(std::max(10, width - static_cast<int>(label_width) - 2));
    std::size_t bar_width = wanted;
    auto [bars, widest] = lay_out(bar_width);
    for (int attempt = 0; attempt < 3 && widest > wanted && bar_width > 10; ++attempt) {
        bar_width = std::max<std::size_t>(10, bar_width - (widest - wanted));
        std::tie(bars, widest) = lay_out(bar_width);
    }

    std::string text;
    for (std::size_t row = 0; row < order.size(); ++row) {
        std::string label = labels[row];
        label.resize(label_width, ' ');
        text += label;
        text += "  ";
        text += bars[row];
        text += '\n';
    }
    const std::string start = origin == 0 ? "0" : milliseconds(origin);
    const std::string finish = milliseconds(last);
    text +=
        std::string(label_width + 2, ' ') + start +
        std::string(
            bar_width > start.size() + finish.size() ? bar_width - start.size() - finish.size() : 1,
            ' ') +
        finish + "\n";
    text += "S created  E exec  w write  r wait collected a child  X ended";
    text += record.faults ? "  F failed by --fail\n" : "\n";
    text += "marks in one column are set side by side, in the order they happened\n";

    // Every line written to the command's output, in the order the record
    // gives: by the writes' returns (one's bytes land before its return),
    // or by their offsets in a file. Lines of writes whose order is not
    // known are marked, and their marks explained.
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
    for (const WriteAt& at : output_order(record)) {
        const Write& write = record.processes[at.process].writes[at.write];
        const std::size_t row = row_of[at.process];
        any_concurrent = any_concurrent || write.concurrent;
        const std::string prefix = write.stream == Stream::stderr_stream ? "[stderr] " : "";
        if (!write.data) {
            lines.push_back({write.end_ns, row, write.concurrent,
                             prefix + "(" + std::to_string(write.bytes) + " bytes by " +
                                 write.call + ", not kept)"});
            continue;
        }
        std::string_view data = *write.data;
        while (!data.empty()) {
            const auto newline = data.find('\n');
            const std::string_view line = data.substr(0, newline);
            lines.push_back({write.end_ns, row, write.concurrent, prefix + visible(line)});
            data.remove_prefix(newline == std::string_view::npos ? data.size() : newline + 1);
        }
    }
    if (!lines.empty()) {
        text += "\n";
    }
    std::size_t name_width = 0;
    for (const Line& line : lines) {
        name_width = std::max(name_width, names[line.row].size());
    }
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

}  // namespace forkkit::trace
