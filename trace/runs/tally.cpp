// SPDX-License-Identifier: MIT
#include "runs/tally.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>

#include "views/describe.hpp"
#include "views/json.hpp"
#include "views/tree.hpp"

namespace forkkit::runs {
namespace {

// Each process's path from its tree's root, as place_name takes it: the
// roots numbered among themselves, then creation-order indices. Places are
// told apart down to told_generations below a root; a deeper process's path
// ends there, in further_down, so that a chain thousands deep has a few
// dozen places, each with a short path, not one a process.
std::vector<std::vector<int>> paths_of(const record::Record& record) {
    const record::Creations children = created_by(record);
    std::vector<std::vector<int>> paths(record.processes.size());
    std::vector<std::size_t> stack;  // processes whose children have no path yet
    int roots = 0;
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        if (record.processes[i].creator) {
            continue;
        }
        paths[i] = {roots++};
        stack.push_back(i);
        while (!stack.empty()) {
            const std::size_t index = stack.back();
            stack.pop_back();
            const std::span<const int> kids = children[index];
            for (std::size_t k = 0; k < kids.size(); ++k) {
                const auto kid = static_cast<std::size_t>(kids[k]);
                paths[kid] = paths[index];
                if (paths[kid].size() <= told_generations) {
                    paths[kid].push_back(static_cast<int>(k));
                } else if (paths[kid].back() != further_down) {
                    paths[kid].push_back(further_down);
                }
                stack.push_back(kid);
            }
        }
    }
    return paths;
}

// Paths in the order of std::vector's comparison, for spans of them.
struct PathOrder {
    bool operator()(std::span<const int> a, std::span<const int> b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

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

std::string end_in_shape(const record::Process& process) {
    if (process.killed_by_forktree) {
        return "forktree";
    }
    if (process.exit_status) {
        return std::to_string(*process.exit_status);
    }
    if (process.signal) {
        return views::signal_name(*process.signal);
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
int first_writer(const record::Record& record, std::string_view output) {
    int first = -1;
    bool first_matches = false;
    std::int64_t first_ns = 0;
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        const auto& writes = record.processes[i].writes;
        const auto write = std::find_if(writes.begin(), writes.end(), [](const record::Write& w) {
            return w.stream == record::Stream::stdout_stream;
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

std::string with_pids_named(std::string output, const record::Record& record) {
    std::unordered_map<long, int> order_of;
    for (const record::Process& process : record.processes) {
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

std::string shape_of(const record::Record& record) {
    const record::Creations children = created_by(record);
    const auto process_shape = [&record](std::size_t index) {
        const record::Process& process = record.processes[index];
        return escaped_name(program_name(process)) + ":" + end_in_shape(process);
    };
    std::string shape;
    // Depth-first, with a stack of its own: each process, and the next of
    // its children to write.
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        if (record.processes[i].creator) {
            continue;
        }
        if (!shape.empty()) {
            shape += ",";
        }
        shape += process_shape(i);
        stack.emplace_back(i, 0);
        while (!stack.empty()) {
            auto& [index, next] = stack.back();
            const std::span<const int> kids = children[index];
            if (next == kids.size()) {
                if (!kids.empty()) {
                    shape += ")";
                }
                stack.pop_back();
                continue;
            }
            shape += next == 0 ? "(" : ",";
            const auto kid = static_cast<std::size_t>(kids[next++]);
            shape += process_shape(kid);
            stack.emplace_back(kid, 0);
        }
    }
    return shape;
}

namespace {

std::string named_place(std::span<const int> path) {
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

}  // namespace

std::string place_name(std::span<const int> path) {
    if (path.size() > 1 && path.back() == further_down) {
        return named_place(path.first(path.size() - 1)) + "'s descendants further down";
    }
    return named_place(path);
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

void Tally::add(const record::Record& record, std::string output, std::string error_output,
                int status) {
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
        drawings_.emplace(shape, views::draw_tree(record, [](const record::Process& process,
                                                             std::size_t /*lead*/) {
                              return program_name(process) + " " + views::how_it_ended(process);
                          }));
    }
    count(statuses_, std::to_string(status));

    // Each place is counted once a run: the one for the places further
    // down holds many processes, and counts a run where any outlived.
    std::map<std::span<const int>, bool, PathOrder> outlived_at;
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        if (paths[i].size() < 2) {
            continue;  // a root: its parent is forktree
        }
        bool& outlived = outlived_at[paths[i]];
        outlived = outlived || record.processes[i].outlived_parent;
    }
    for (const auto& [path, outlived] : outlived_at) {
        auto [entry, added] = places_.try_emplace(std::vector<int>(path.begin(), path.end()));
        PlaceCount& place = entry->second;
        if (added) {
            place.place = place_name(path);
        }
        ++place.present;
        place.count += outlived ? 1 : 0;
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

}  // namespace forkkit::runs
