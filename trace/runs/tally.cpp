// SPDX-License-Identifier: MIT
#include "runs/tally.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <unordered_map>

#include "views/describe.hpp"
#include "views/json.hpp"
#include "views/tree.hpp"

namespace forkkit::trace {
namespace {

// Each process's path from its tree's root, as place_name takes it: the
// roots numbered among themselves, then creation-order indices.
std::vector<std::vector<int>> paths_of(const Record& record) {
    const std::vector<std::vector<int>> children = created_by(record);
    std::vector<std::vector<int>> paths(record.processes.size());
    auto visit = [&](auto&& self, std::size_t index, std::vector<int> path) -> void {
        const auto& kids = children[index];
        for (std::size_t k = 0; k < kids.size(); ++k) {
            std::vector<int> kid_path = path;
            kid_path.push_back(static_cast<int>(k));
            self(self, static_cast<std::size_t>(kids[k]), std::move(kid_path));
        }
        paths[index] = std::move(path);
    };
    int roots = 0;
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        if (!record.processes[i].creator) {
            visit(visit, i, {roots++});
        }
    }
    return paths;
}

std::string ordinal(int index) {
    static constexpr std::array<const char*, 10> words = {"first", "second", "third",   "fourth",
                                                          "fifth", "sixth",  "seventh", "eighth",
                                                          "ninth", "tenth"};
    if (index >= 0 && static_cast<std::size_t>(index) < words.size()) {
        return words[static_cast<std::size_t>(index)];
    }
    const int n = index + 1;
    const char* suffix = "th";
    if (n % 100 < 11 || n % 100 > 13) {
        suffix = n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
    }
    return std::to_string(n) + suffix;
}

std::string end_in_shape(const Process& process) {
    if (process.killed_by_forktree) {
        return "forktree";
    }
    if (process.exit_status) {
        return std::to_string(*process.exit_status);
    }
    if (process.signal) {
        return signal_name(*process.signal);
    }
    return "?";
}

std::string escaped_name(const std::string& name) {
    std::string escaped;
    for (char c : name) {
        if (c == '\\' || c == ':' || c == '(' || c == ')' || c == ',') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

// Whether `output` starts with the start of `data` (its first line, at
// most 256 bytes), as written or as a terminal passes it on, each "\n" as
// "\r\n".
bool starts_with_start_of(std::string_view output, std::string_view data) {
    const std::size_t line_end = data.find('\n');
    data = data.substr(0, std::min(line_end == std::string_view::npos ? data.size() : line_end + 1,
                                   compared_bytes));
    if (output.starts_with(data)) {
        return true;
    }
    std::string on_terminal;
    for (char c : data) {
        on_terminal += c == '\n' ? "\r\n" : std::string(1, c);
    }
    return output.starts_with(on_terminal);
}

// The process whose bytes the output starts with; -1 when none wrote to
// standard output. Two processes can be inside a write at once, so the
// order of their calls does not decide it: each one's first write to the
// output is matched against what the reader received first, and only
// between writes that match (or when none does, as for a transfer whose
// bytes were not kept) does the one that returned first win.
int first_writer(const Record& record, std::string_view output) {
    int first = -1;
    bool first_matches = false;
    std::int64_t first_ns = 0;
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        const auto& writes = record.processes[i].writes;
        const auto write = std::find_if(writes.begin(), writes.end(), [](const Write& w) {
            return w.stream == Stream::stdout_stream;
        });
        if (write == writes.end()) {
            continue;
        }
        const bool matches = write->data && starts_with_start_of(output, *write->data);
        if (first < 0 || (matches && !first_matches) ||
            (matches == first_matches && write->end_ns < first_ns)) {
            first = static_cast<int>(i);
            first_matches = matches;
            first_ns = write->end_ns;
        }
    }
    return first;
}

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
        lines += visible(output.substr(at, next - at)) + '\n';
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

std::string seconds(std::int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ns) / 1e9);
    return text;
}

}  // namespace

std::string with_pids_named(std::string output, const Record& record) {
    std::unordered_map<long, int> order_of;
    for (const Process& process : record.processes) {
        order_of.emplace(process.pid, process.order);
    }
    // The order of the process whose pid the number at [at, end) is, if any.
    const auto pid_order = [&](std::size_t at, std::size_t end) -> std::optional<int> {
        long value = 0;
        const auto [stop, error] = std::from_chars(output.data() + at, output.data() + end, value);
        const auto found = error == std::errc{} ? order_of.find(value) : order_of.end();
        if (found == order_of.end() || output[at] == '0') {
            return std::nullopt;
        }
        return found->second;
    };
    // Copied only from the first pid on: an output that names none, as a
    // large one seldom does, is given back as it came.
    std::string named;
    bool copying = false;
    std::size_t at = 0;
    while (at < output.size()) {
        if (output[at] < '0' || output[at] > '9') {
            if (copying) {
                named += output[at];
            }
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < output.size() && output[end] >= '0' && output[end] <= '9') {
            ++end;
        }
        const std::optional<int> order = pid_order(at, end);
        if (order && !copying) {
            copying = true;
            named.reserve(output.size() + 16);
            named.append(output, 0, at);
        }
        if (copying) {
            if (order) {
                named += "<p" + std::to_string(*order) + ">";
            } else {
                named.append(output, at, end - at);
            }
        }
        at = end;
    }
    if (copying) {
        return named;
    }
    return output;
}

std::string shape_of(const Record& record) {
    const std::vector<std::vector<int>> children = created_by(record);
    std::string shape;
    auto write = [&](auto&& self, std::size_t index) -> void {
        const Process& process = record.processes[index];
        shape += escaped_name(program_name(process)) + ":" + end_in_shape(process);
        const auto& kids = children[index];
        for (std::size_t k = 0; k < kids.size(); ++k) {
            shape += k == 0 ? "(" : ",";
            self(self, static_cast<std::size_t>(kids[k]));
        }
        if (!kids.empty()) {
            shape += ")";
        }
    };
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        if (!record.processes[i].creator) {
            if (!shape.empty()) {
                shape += ",";
            }
            write(write, i);
        }
    }
    return shape;
}

std::string place_name(std::span<const int> path) {
    if (path.empty()) {
        return "nowhere";
    }
    std::string name = path.front() == 0 ? "the first process"
                                         : "the " + ordinal(path.front()) + " unattached process";
    if (path.size() == 1) {
        return name;
    }
    // Below a root, its own name is left out when it is the first process:
    // "the first child", not "the first process's first child".
    name = path.front() == 0 ? "the " : name + "'s ";
    for (std::size_t i = 1; i < path.size(); ++i) {
        name += (i == 1 ? "" : "'s ") + ordinal(path[i]) + " child";
    }
    return name;
}

void Tally::count(Entries& entries, std::string key) {
    auto [entry, inserted] = entries.try_emplace(std::move(key));
    if (inserted) {
        entry->second.first_seen = runs_;
        // The key keeps no room that it was read into and does not use.
        auto node = entries.extract(entry);
        node.key().shrink_to_fit();
        entry = entries.insert(std::move(node)).position;
    }
    ++entry->second.count;
}

void Tally::add(const Record& record, std::string output, std::string error_output, int status) {
    // Who wrote first is read from the output before it is kept: the
    // tally holds each distinct output once, and no other copy of it.
    const std::vector<std::vector<int>> paths = paths_of(record);
    if (const int first = first_writer(record, output); first >= 0) {
        count(first_writers_, place_name(paths[static_cast<std::size_t>(first)]));
    } else {
        ++silent_runs_;
    }
    count(outputs_, with_pids_named(std::move(output), record));
    count(error_outputs_, with_pids_named(std::move(error_output), record));
    const std::string shape = shape_of(record);
    count(shapes_, shape);
    if (!drawings_.contains(shape)) {
        drawings_.emplace(shape,
                          draw_tree(record, [](const Process& process, std::size_t /*lead*/) {
                              return program_name(process) + " " + how_it_ended(process);
                          }));
    }
    count(statuses_, std::to_string(status));

    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        if (paths[i].size() < 2) {
            continue;  // a root: its parent is forktree
        }
        PlaceCount& place = places_[paths[i]];
        if (place.place.empty()) {
            place.place = place_name(paths[i]);
        }
        ++place.present;
        place.count += record.processes[i].outlived_parent ? 1 : 0;
    }
    ++runs_;
}

std::vector<PlaceCount> Tally::outlived() const {
    std::vector<PlaceCount> places;
    places.reserve(places_.size());
    for (const auto& [path, place] : places_) {
        places.push_back(place);
    }
    return places;
}

const std::string& Tally::drawing(std::string_view shape) const {
    static const std::string none;
    const auto found = drawings_.find(shape);
    return found == drawings_.end() ? none : found->second;
}

std::vector<Counted> Tally::sorted(const Entries& entries) {
    std::vector<std::pair<Entry, const std::string*>> ranked;
    ranked.reserve(entries.size());
    for (const auto& [key, entry] : entries) {
        ranked.emplace_back(entry, &key);
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first.count != b.first.count ? a.first.count > b.first.count
                                              : a.first.first_seen < b.first.first_seen;
    });
    std::vector<Counted> counted;
    counted.reserve(ranked.size());
    for (const auto& [entry, key] : ranked) {
        counted.push_back({*key, entry.count});
    }
    return counted;
}

std::string render_tally_text(const Tally& tally, const SeriesFacts& facts, std::size_t shown) {
    const int runs = tally.runs();
    std::string text = std::to_string(runs) + (runs == 1 ? " run of " : " runs of ") +
                       facts.command + ", standard output " + describe_kind(facts.stdout_kind) +
                       " each time, in " + seconds(facts.wall_ns);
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
    if (runs == 0) {
        return text;
    }

    text += "\nExit status:\n";
    for (const Counted& status : tally.statuses()) {
        text += count_column(status.count, runs) + std::string{status.key} + "\n";
    }

    const auto list = [&](const char* title, const std::vector<Counted>& entries, auto&& lines_of) {
        text += "\n" + std::string{title} + ", " + std::to_string(entries.size()) + " distinct";
        text += entries.size() > 1 ? ", the most frequent first:\n" : ":\n";
        for (std::size_t i = 0; i < entries.size() && i < shown; ++i) {
            text += hanging(count_column(entries[i].count, runs), lines_of(entries[i].key));
        }
        if (entries.size() > shown) {
            text += "  and " + std::to_string(entries.size() - shown) +
                    " more, less frequent (--json lists them all)\n";
        }
    };
    // On a terminal, standard error goes to the same terminal as standard
    // output: what the reader received is both streams'.
    const bool terminal = facts.stdout_kind == "tty";
    list(terminal ? "Outputs on the terminal, both streams" : "Outputs", tally.outputs(),
         shown_output);
    const std::vector<Counted> error_outputs = tally.error_outputs();
    if (std::any_of(error_outputs.begin(), error_outputs.end(),
                    [](const Counted& output) { return !output.key.empty(); })) {
        list("Standard error outputs", error_outputs, shown_output);
    }
    list("Shapes", tally.shapes(), [&](std::string_view shape) { return tally.drawing(shape); });

    if (tally.silent_runs() == runs) {
        const std::vector<Counted> outputs = tally.outputs();
        const bool shown = std::any_of(outputs.begin(), outputs.end(),
                                       [](const Counted& output) { return !output.key.empty(); });
        text += terminal && shown ? "\nNo process wrote to standard output: the terminal's "
                                    "output came through standard error.\n"
                                  : "\nNo process wrote to standard output.\n";
    } else {
        text += "\nWrote first to standard output:\n";
        for (const Counted& writer : tally.first_writers()) {
            text += count_column(writer.count, runs) + std::string{writer.key} + "\n";
        }
        if (tally.silent_runs() > 0) {
            text += count_column(tally.silent_runs(), runs) + "(nobody wrote)\n";
        }
    }

    const std::vector<PlaceCount> places = tally.outlived();
    if (!places.empty()) {
        text += "\nOutlived its parent:\n";
        const int width = static_cast<int>(std::to_string(runs).size());
        for (const PlaceCount& place : places) {
            char column[64];
            std::snprintf(column, sizeof column, "  %*d of %*d %s  ", width, place.count, width,
                          place.present, share(place.count, place.present).c_str());
            text += column + place.place + "\n";
        }
    }
    const std::vector<Counted> outputs = tally.outputs();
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
    char wall[32];
    std::snprintf(wall, sizeof wall, "%.3f", static_cast<double>(facts.wall_ns) / 1e9);
    std::string json = "{\"runs\": " + std::to_string(tally.runs()) +
                       ", \"stdout\": " + json_string(facts.stdout_kind) + ", \"seconds\": " + wall;
    const auto list = [&](const char* name, const char* field,
                          const std::vector<Counted>& entries) {
        json += ",\n \"" + std::string{name} + "\": [";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            json += i == 0 ? "\n  " : ",\n  ";
            json += "{\"count\": " + std::to_string(entries[i].count) + ", \"" + field + "\": ";
            append_json_string(json, entries[i].key);  // an output can be large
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
        json += "{\"place\": " + json_string(places[i].place) +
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

}  // namespace forkkit::trace
