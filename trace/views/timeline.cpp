// SPDX-License-Identifier: MIT
#include "timeline.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "describe.hpp"
#include "tree.hpp"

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
    const auto bar_width =
        static_cast<std::size_t>(std::max(10, width - static_cast<int>(label_width) - 2));
    // The axis starts at the command's own exec: what comes before it is
    // forktree starting the command, not the command.
    const Process* first = record.processes.empty() ? nullptr : &record.processes.front();
    const std::int64_t origin =
        first != nullptr && !first->execs.empty() ? std::min(first->execs.front().ns, last - 1) : 0;
    auto column = [&](std::int64_t ns) {
        return static_cast<std::size_t>(std::max<std::int64_t>(ns - origin, 0) *
                                        static_cast<std::int64_t>(bar_width - 1) / (last - origin));
    };

    std::string text;
    for (std::size_t row = 0; row < order.size(); ++row) {
        const Process& process = record.processes[static_cast<std::size_t>(order[row].first)];
        std::string bar(bar_width, ' ');
        const std::size_t begin = column(process.created_ns);
        const std::size_t end = column(process.ended_ns.value_or(last));
        for (std::size_t c = begin; c <= end && c < bar_width; ++c) {
            bar[c] = '-';
        }
        // Where marks share a column, later ones win: X over S over E over
        // F over w over r, so that a write is never hidden by a wait.
        for (const Wait& wait : process.waits) {
            if (wait.returned) {
                bar[column(wait.end_ns)] = 'r';
            }
        }
        for (const Write& write : process.writes) {
            if (is_output(write)) {
                bar[column(write.end_ns)] = 'w';
            }
        }
        for (const Injection& injection : process.injected) {
            bar[column(injection.ns)] = 'F';
        }
        for (const Exec& exec : process.execs) {
            bar[column(exec.ns)] = 'E';
        }
        bar[begin] = 'S';
        if (process.ended_ns) {
            bar[end] = 'X';
        }
        std::string label = labels[row];
        label.resize(label_width, ' ');
        text += label;
        text += "  ";
        text += bar;
        while (text.ends_with(' ')) {
            text.pop_back();
        }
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
    text += record.faults ? "one column shows the first of X S E F w r\n"
                          : "one column shows the first of X S E w r\n";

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
