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
    const Creations children = created_by(record);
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
    const Creations children = created_by(record);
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

}  // namespace forkkit::trace
