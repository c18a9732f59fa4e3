// SPDX-License-Identifier: MIT
#include "views/critical_report.hpp"

#include <cstdint>
#include <cstdio>

#include "views/describe.hpp"
#include "views/json.hpp"
#include "views/tree.hpp"

namespace forkkit::views {
namespace {

// A part of the whole as a percentage with one decimal.
std::string share(std::int64_t part, std::int64_t whole) {
    // snprintf never writes past the 32 bytes, so the text returned is at most 31 characters.
    char text[32];
    // A whole of zero or less gives 0.0% instead of dividing by it; for example, a part of
    // 300000000 of a whole of 500000000 gives 100 × 0.6, written "60.0%".
    const double value =
        whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
    std::snprintf(text, sizeof text, "%.1f%%", value);
    return text;
}

// Right-aligns by padding on the left, counting bytes; text as long as `width` or longer comes
// back unpadded and uncut, so for example right("60.0%", 7) adds two spaces.
std::string right(const std::string& text, std::size_t width) {
    return std::string(text.size() < width ? width - text.size() : 0, ' ') + text;
}

// `order` must be an index into record.processes, because operator[] does not check it.
const record::Process& process_of(const record::Record& record, int order) {
    return record.processes[static_cast<std::size_t>(order)];
}

// What a segment was, in words.
std::string segment_text(const record::Record& record, const Segment& segment) {
    // Whatever segment_kind calls "ran" gets the bare word; every other segment is described by
    // where it was entered and left.
    if (std::string_view{segment_kind(record, segment)} == "ran") {
        return "ran";
    }
    const auto who = [&record](int order) { return process_name(process_of(record, order)); };
    std::string text;
    // The two parts can both apply, as in "after X ended, until it created Y"; the comma goes in
    // only when the first part was written.
    if (segment.after) {
        text = "after " + who(*segment.after) + " ended";
    }
    if (segment.before) {
        text +=
            (text.empty() ? "" : ", ") + std::string{"until it created "} + who(*segment.before);
    }
    // A segment with neither `after` nor `before` that segment_kind does not call "ran" falls back
    // to "its own time".
    return text.empty() ? "its own time" : text;
}

// How many columns of a process's arguments an insight gives.
constexpr std::size_t insight_arguments = 40;

// How many processes off the path are listed.
constexpr std::size_t off_path_shown = 5;

// A process as an insight names it: its program, its arguments shortened,
// its pid.
std::string named(const record::Process& process) {
    // The program name passes through visible, so control bytes in it reach the terminal as
    // escapes; the arguments are cut to 40 columns and end with "…".
    std::string text = visible(program_name(process));
    if (const std::string arguments = arguments_text(process); !arguments.empty()) {
        text += " " + shortened(arguments, insight_arguments);
    }
    return text + " " + std::to_string(process.pid);
}

// `total` is the path's length, and is used only as the denominator of the alone share.
std::string insight_text(const record::Record& record, const Insight& insight, std::int64_t total) {
    std::string who = named(process_of(record, insight.order));
    switch (insight.kind) {
        case InsightKind::alone:
            return who + " ran while no other process did, for " + seconds(insight.ns) + " s (" +
                   share(insight.ns, total) + " of the run): making it faster makes the run faster";
        case InsightKind::serial:
            return who + " ran " + std::to_string(insight.count) +
                   " children one after another, none overlapping, none waiting for another: " +
                   seconds(insight.ns) + " s of the path; overlapped, the run would take " +
                   "at least " + seconds(insight.overlapped_ns) + " s";
        // Names the command by its quoted argv, not by `who`, because the finding covers every run
        // of that command line, not the single process `order`.
        case InsightKind::repeated: {
            std::string line;
            for (const std::string& word : insight.argv) {
                line += (line.empty() ? "" : " ") + shell_quoted(word);
            }
            return shortened(line, insight_arguments) + " ran " + std::to_string(insight.count) +
                   " times, " + seconds(insight.ns) + " s in all";
        }
    }
    // Reached only when `kind` holds a value outside the three enumerators.
    return who;
}

// Every kind writes kind, order and pid first and ns last; serial adds `count` under the key
// "children", and repeated adds argv and count.
std::string insight_json(const record::Record& record, const Insight& insight) {
    std::string json = "{\"kind\": \"" + std::string{insight_name(insight.kind)} +
                       "\", \"order\": " + std::to_string(insight.order) +
                       ", \"pid\": " + std::to_string(process_of(record, insight.order).pid);
    switch (insight.kind) {
        case InsightKind::alone:
            break;
        case InsightKind::serial:
            json += ", \"children\": " + std::to_string(insight.count) +
                    ", \"overlapped_ns\": " + std::to_string(insight.overlapped_ns);
            break;
        case InsightKind::repeated:
            json += ", \"argv\": " + json_or_null(std::optional{insight.argv}) +
                    ", \"count\": " + std::to_string(insight.count);
            break;
    }
    return json + ", \"ns\": " + std::to_string(insight.ns) + "}";
}

}  // namespace

// critical_path is computed once here, and off_path, find_insights and share_time all work from
// that same `path`.
std::string render_critical_path(const record::Record& record, std::optional<int> width) {
    const CriticalPath path = critical_path(record);
    const std::int64_t total = path.total_ns();
    const std::size_t count = path.segments.size();
    std::string text = "critical path: " + seconds(total) + " s in " + std::to_string(count) +
                       (count == 1 ? " segment\n" : " segments\n");
    // Without recorded waits, no segment can be entered through a collected child, so each step
    // back on the path goes to a creator.
    if (!record.calls) {
        text +=
            "(the record holds no waits, made without --calls: the path goes through creators "
            "only)\n";
    }
    constexpr std::size_t figures = 10;
    // The columns each row uses before the process label are two 10-wide figures each followed by
    // a space (22), the 7-wide share, and two spaces, 31 in all; this is given to tree_label with
    // `width`.
    constexpr std::size_t lead = 2 * (figures + 1) + 7 + 2;
    text += right("start s", figures) + " " + right("length s", figures) + " " + right("share", 7) +
            "  process\n";
    for (const Segment& segment : path.segments) {
        text += right(seconds(segment.start_ns), figures) + " " +
                right(seconds(segment.length_ns()), figures) + " " +
                right(share(segment.length_ns(), total), 7) + "  " +
                tree_label(process_of(record, segment.order), segment_text(record, segment), lead,
                           width) +
                "\n";
    }
    // At most off_path_shown, which is 5, processes are listed; the heading is written only if
    // there is at least one.
    const std::vector<int> others = off_path(record, path, off_path_shown);
    if (!others.empty()) {
        text += "off the path, longest first:\n";
    }
    for (const int order : others) {
        const record::Process& process = process_of(record, order);
        // The time shown is the process's whole life, from its creation to its end.
        text += "  " + named(process) + " lived " +
                seconds(*process.ended_ns - process.created_ns) + " s\n";
    }
    const std::vector<Insight> insights = find_insights(record, path);
    text += insights.empty() ? "insights: none\n" : "insights:\n";
    for (const Insight& insight : insights) {
        text += "  " + std::string{insight_name(insight.kind)} + ": " +
                insight_text(record, insight, total) + "\n";
    }
    // The wall time comes from share_time and runs from the first process's creation to the last
    // one's end, so it can differ from the path total at the top.
    return text + "wall time: " + seconds(share_time(record, path).wall_ns) + " s\n";
}

std::string render_critical_path_json(const record::Record& record) {
    const CriticalPath path = critical_path(record);
    std::string json = "{\"critical_path\": {\"start_ns\": " + std::to_string(path.start_ns) +
                       ", \"end_ns\": " + std::to_string(path.end_ns) +
                       ", \"total_ns\": " + std::to_string(path.total_ns()) + ", \"segments\": [";
    // The first element is preceded by "\n  " and each later one by ",\n  ", so no trailing comma
    // is written.
    const char* separator = "\n  ";
    for (const Segment& segment : path.segments) {
        json += separator;
        separator = ",\n  ";
        json += "{\"order\": " + std::to_string(segment.order) +
                ", \"pid\": " + std::to_string(process_of(record, segment.order).pid) +
                ", \"start_ns\": " + std::to_string(segment.start_ns) +
                ", \"end_ns\": " + std::to_string(segment.end_ns) + ", \"kind\": \"" +
                segment_kind(record, segment) + "\", \"after\": " + json_or_null(segment.after) +
                ", \"before\": " + json_or_null(segment.before) + "}";
    }
    // An empty array closes as "[]" with no newline; "]}" also closes the critical_path object.
    json += path.segments.empty() ? "]}" : "\n]}";
    json += ", \"off_path\": [";
    // The off-path entries sit on one line, so they start with no separator and are then joined by
    // ", ".
    separator = "";
    for (const int order : off_path(record, path, off_path_shown)) {
        const record::Process& process = process_of(record, order);
        json += separator;
        separator = ", ";
        json += "{\"order\": " + std::to_string(order) +
                ", \"pid\": " + std::to_string(process.pid) +
                ", \"ns\": " + std::to_string(*process.ended_ns - process.created_ns) + "}";
    }
    json += "], \"insights\": [";
    separator = "\n  ";
    const std::vector<Insight> insights = find_insights(record, path);
    for (const Insight& insight : insights) {
        json += separator;
        separator = ",\n  ";
        json += insight_json(record, insight);
    }
    // The insights array uses the same scheme as the segments, with an empty array written as
    // "[]".
    json += insights.empty() ? "]" : "\n]";
    // wall_ns is the last field of the object, which is followed by a newline.
    return json + ", \"wall_ns\": " + std::to_string(share_time(record, path).wall_ns) + "}\n";
}

}  // namespace forkkit::views
