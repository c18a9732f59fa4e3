// SPDX-License-Identifier: MIT
// The summaries of a series of runs, for people and as JSON, and the
// progress line while the runs are made.
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "record/json_text.hpp"
#include "runs/tally.hpp"
#include "views/describe.hpp"

namespace forkkit::runs {
namespace {

std::string share(int count, int of) {
    char text[16];
    std::snprintf(text, sizeof text, "%5.1f%%", of == 0 ? 0.0 : 100.0 * count / of);
    return text;
}

// "N runs  SS.S%  " with N right-aligned to the widest count.
std::string count_column(int count, int runs) {
    const int width = static_cast<int>(std::to_string(runs).size());
    char text[48];
    std::snprintf(text, sizeof text, "  %*d %s %s  ", width, count, count == 1 ? "run " : "runs",
                  share(count, runs).c_str());
    return text;
}

// Text of several lines, the first after `head`, the rest indented under it.
std::string hanging(const std::string& head, const std::string& lines) {
    std::string text;
    const std::string indent(head.size(), ' ');
    std::size_t at = 0;
    bool first = true;
    while (at < lines.size()) {
        const std::size_t end = lines.find('\n', at);
        const std::size_t next = end == std::string::npos ? lines.size() : end + 1;
        text += (first ? head : indent) + lines.substr(at, next - at);
        if (end == std::string::npos) {
            text += '\n';
        }
        at = next;
        first = false;
    }
    return text;
}

// An output as lines, each with its line end shown: at most a screenful
// of them, then how much more there was.
std::string shown_output(std::string_view output) {
    constexpr std::size_t most_lines = 20;
    constexpr std::size_t most_bytes = 2000;
    if (output.empty()) {
        return "(nothing)\n";
    }
    std::string lines;
    std::size_t at = 0;
    std::size_t count = 0;
    while (at < output.size() && count < most_lines && at < most_bytes) {
        const std::size_t end = output.find('\n', at);
        std::size_t next = end == std::string::npos ? output.size() : end + 1;
        next = std::min(next, at + most_bytes);
        lines += views::visible(output.substr(at, next - at)) + '\n';
        at = next;
        ++count;
    }
    if (at < output.size()) {
        lines += "... " + std::to_string(output.size() - at) + " more bytes of " +
                 std::to_string(output.size()) + " (--json has them all)\n";
    }
    return lines;
}

// Words of `text` on lines of at most `width` columns. A parenthesis is
// kept whole, as one word, so that no line starts inside one.
std::string wrapped(const std::string& text, int width) {
    std::string lines;
    std::size_t line_length = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t close = text[at] == '(' ? text.find(')', at) : std::string::npos;
        const std::size_t space = text.find(' ', close == std::string::npos ? at : close);
        const std::size_t end = space == std::string::npos ? text.size() : space;
        const std::size_t word = end - at;
        if (line_length > 0 && line_length + 1 + word > static_cast<std::size_t>(width)) {
            lines += '\n';
            line_length = 0;
        } else if (line_length > 0) {
            lines += ' ';
            ++line_length;
        }
        lines.append(text, at, word);
        line_length += word;
        at = end + 1;
    }
    return lines;
}

std::string describe_kind(const std::string& kind) {
    if (kind == "tty") {
        return "a new terminal";
    }
    if (kind == "file") {
        return "a new file";
    }
    return "a new pipe";
}

// To the hundredth, with the unit: a series' time in all.
std::string in_seconds(std::int64_t ns) {
    return views::seconds(ns, 2) + " s";
}

// The summary's head: how many runs of what, on what, in how long, and
// whether fewer were made than asked for.
std::string head_of(int runs, const SeriesFacts& facts) {
    std::string text = std::to_string(runs) + (runs == 1 ? " run of " : " runs of ") +
                       facts.command + ", standard output " + describe_kind(facts.stdout_kind) +
                       " each time, in " + in_seconds(facts.wall_ns);
    if (runs > 0) {
        char each[48];
        std::snprintf(each, sizeof each, " (%.1f ms a run)",
                      static_cast<double>(facts.wall_ns) / 1e6 / runs);
        text += each;
    }
    text = wrapped(text, facts.width) + "\n";
    if (runs < facts.asked) {
        text += wrapped((facts.stopped ? "Stopped: " : "Interrupted: ") + std::to_string(runs) +
                            " of the " + std::to_string(facts.asked) + " runs asked for were made.",
                        facts.width) +
                "\n";
    }
    return text;
}

// A titled list of what the runs gave, the most frequent first, at most
// `shown` of them, each drawn by `lines_of`.
template <typename Lines>
std::string listed(const char* title, const std::vector<Counted>& entries, int runs,
                   std::size_t shown, Lines&& lines_of) {
    std::string text =
        "\n" + std::string{title} + ", " + std::to_string(entries.size()) + " distinct";
    text += entries.size() > 1 ? ", the most frequent first:\n" : ":\n";
    for (std::size_t i = 0; i < entries.size() && i < shown; ++i) {
        text += hanging(count_column(entries[i].count, runs), lines_of(entries[i].key));
    }
    if (entries.size() > shown) {
        text += "  and " + std::to_string(entries.size() - shown) +
                " more, less frequent (--json lists them all)\n";
    }
    return text;
}

bool any_said(const std::vector<Counted>& outputs) {
    return std::any_of(outputs.begin(), outputs.end(),
                       [](const Counted& output) { return !output.key.empty(); });
}

// Who wrote to standard output first, run by run; on a terminal, where
// standard error reaches the same screen, what came through it instead.
std::string first_writers_of(const Tally& tally, int runs, bool terminal) {
    if (tally.silent_runs() == runs) {
        return terminal && any_said(tally.outputs())
                   ? "\nNo process wrote to standard output: the terminal's "
                     "output came through standard error.\n"
                   : "\nNo process wrote to standard output.\n";
    }
    std::string text = "\nWrote first to standard output:\n";
    for (const Counted& writer : tally.first_writers()) {
        text += count_column(writer.count, runs) + std::string{writer.key} + "\n";
    }
    if (tally.silent_runs() > 0) {
        text += count_column(tally.silent_runs(), runs) + "(nobody wrote)\n";
    }
    return text;
}

// Each place in the tree whose process outlived its parent, how often.
std::string outlived_of(const Tally& tally, int runs) {
    const std::vector<PlaceCount> places = tally.outlived();
    if (places.empty()) {
        return "";
    }
    std::string text = "\nOutlived its parent:\n";
    const int width = static_cast<int>(std::to_string(runs).size());
    for (const PlaceCount& place : places) {
        char column[64];
        std::snprintf(column, sizeof column, "  %*d of %*d %s  ", width, place.count, width,
                      place.present, share(place.count, place.present).c_str());
        text += column + place.place + "\n";
    }
    return text;
}

}  // namespace

std::string render_tally_text(const Tally& tally, const SeriesFacts& facts, std::size_t shown) {
    const int runs = tally.runs();
    std::string text = head_of(runs, facts);
    if (runs == 0) {
        return text;
    }
    text += "\nExit status:\n";
    for (const Counted& status : tally.statuses()) {
        text += count_column(status.count, runs) + std::string{status.key} + "\n";
    }
    // On a terminal, standard error goes to the same terminal as standard
    // output: what the reader received is both streams'.
    const bool terminal = facts.stdout_kind == "tty";
    const std::vector<Counted> outputs = tally.outputs();
    text += listed(terminal ? "Outputs on the terminal, both streams" : "Outputs", outputs, runs,
                   shown, shown_output);
    if (const std::vector<Counted> error_outputs = tally.error_outputs(); any_said(error_outputs)) {
        text += listed("Standard error outputs", error_outputs, runs, shown, shown_output);
    }
    text += listed("Shapes", tally.shapes(), runs, shown,
                   [&](std::string_view shape) { return tally.drawing(shape); });
    text += first_writers_of(tally, runs, terminal);
    text += outlived_of(tally, runs);
    if (std::any_of(outputs.begin(), outputs.end(), [](const Counted& output) {
            return output.key.find("<p") != std::string_view::npos;
        })) {
        text +=
            "\nIn outputs, <pK> stands for the pid of the run's process K in order of creation:"
            "\n<p0> is the first process's, <p1> the first child's.\n";
    }
    return text;
}

std::string render_tally_json(const Tally& tally, const SeriesFacts& facts) {
    std::string json = "{\"runs\": " + std::to_string(tally.runs()) +
                       ", \"stdout\": " + record::json_string(facts.stdout_kind) +
                       ", \"seconds\": " + views::seconds(facts.wall_ns, 3);
    const auto list = [&](const char* name, const char* field,
                          const std::vector<Counted>& entries) {
        json += ",\n \"" + std::string{name} + "\": [";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            json += i == 0 ? "\n  " : ",\n  ";
            json += "{\"count\": " + std::to_string(entries[i].count) + ", \"" + field + "\": ";
            record::append_json_string(json, entries[i].key);  // an output can be large
            json += "}";
        }
        json += "]";
    };
    list("outputs", "data", tally.outputs());
    list("stderr_outputs", "data", tally.error_outputs());
    list("shapes", "shape", tally.shapes());
    list("first_writer", "place", tally.first_writers());
    json += ",\n \"outlived\": [";
    const std::vector<PlaceCount> places = tally.outlived();
    for (std::size_t i = 0; i < places.size(); ++i) {
        json += i == 0 ? "\n  " : ",\n  ";
        json += "{\"place\": " + record::json_string(places[i].place) +
                ", \"count\": " + std::to_string(places[i].count) +
                ", \"runs\": " + std::to_string(places[i].present) + "}";
    }
    json += "],\n \"statuses\": [";
    const std::vector<Counted> statuses = tally.statuses();
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        json += i == 0 ? "\n  " : ",\n  ";
        json += "{\"status\": " + std::string{statuses[i].key} +
                ", \"count\": " + std::to_string(statuses[i].count) + "}";
    }
    return json + "]}\n";
}

std::string progress_line(int done, int total, std::int64_t elapsed_ns, int width) {
    std::string counts = " " + std::to_string(done) + "/" + std::to_string(total) + " runs, " +
                         std::to_string(total - done) + " left";
    if (done > 0 && done < total) {
        const double left = static_cast<double>(elapsed_ns) / 1e9 / done * (total - done);
        char estimate[48];
        std::snprintf(estimate, sizeof estimate, ", about %.0f s to go", left < 1 ? 1.0 : left);
        counts += estimate;
    }
    const int bar = std::min(40, width - 3 - static_cast<int>(counts.size()));
    if (bar < 4) {
        return counts.substr(1, static_cast<std::size_t>(std::max(0, width - 1)));
    }
    const int filled = total == 0 ? bar : static_cast<int>(static_cast<long>(bar) * done / total);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(bar - filled), '.') + "]" + counts;
}

}  // namespace forkkit::runs
