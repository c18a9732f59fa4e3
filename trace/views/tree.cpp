// SPDX-License-Identifier: MIT
#include "views/tree.hpp"

#include <algorithm>
#include <map>

#include "views/critical_path.hpp"
#include "views/describe.hpp"

namespace forkkit::views {
namespace {

std::string totals(const record::Record& record) {
    const std::size_t count = record.processes.size();
    std::string text = std::to_string(count) + (count == 1 ? " process" : " processes");
    // Outcomes in a fixed order: exit statuses rising, then signals rising,
    // then those with no end.
    std::map<std::pair<int, int>, int> outcomes;
    for (const record::Process& process : record.processes) {
        if (process.running) {
            ++outcomes[{4, 0}];
        } else if (process.killed_by_forktree) {
            ++outcomes[{3, 0}];
        } else if (process.exit_status) {
            ++outcomes[{0, *process.exit_status}];
        } else if (process.signal) {
            ++outcomes[{1, *process.signal}];
        } else {
            ++outcomes[{2, 0}];
        }
    }
    if (outcomes.size() == 1) {
        return text + (count == 1 ? ", " : ", all ") + how_it_ended(record.processes.front());
    }
    const char* separator = ": ";
    for (const auto& [key, n] : outcomes) {
        record::Process sample;
        if (key.first == 0) {
            sample.exit_status = key.second;
        } else if (key.first == 1) {
            sample.signal = key.second;
        } else if (key.first == 3) {
            sample.killed_by_forktree = true;
        } else if (key.first == 4) {
            sample.running = true;
        }
        text += separator + std::to_string(n) + " " + how_it_ended(sample);
        separator = ", ";
    }
    return text;
}

std::string injected_text(const record::Process& process) {
    // Each call and rule once, in the order they first fired.
    std::vector<std::pair<const record::Injection*, int>> seen;
    for (const record::Injection& injection : process.injected) {
        auto same = std::find_if(seen.begin(), seen.end(), [&](const auto& entry) {
            return entry.first->call == injection.call && entry.first->rule == injection.rule;
        });
        if (same == seen.end()) {
            seen.emplace_back(&injection, 1);
        } else {
            ++same->second;
        }
    }
    std::string text;
    for (const auto& [injection, count] : seen) {
        text += text.empty() ? "" : "; ";
        text += injection->call + " failed";
        text += count > 1 ? " " + std::to_string(count) + " times" : "";
        text += " by --fail " + injection->rule;
    }
    return text;
}

// Said under the tree when the kernel lost events, so that a record with
// gaps is never taken for a whole one.
std::string lost_line(const record::Record& record) {
    if (!record.lost_events || *record.lost_events == 0) {
        return {};
    }
    const std::uint64_t lost = *record.lost_events;
    return std::to_string(lost) + (lost == 1 ? " event was" : " events were") +
           " lost (the BPF ring buffer was full): the record misses what " +
           (lost == 1 ? "it" : "they") + " said\n";
}

}  // namespace

std::string draw_tree(const record::Record& record, const TreeLabel& label) {
    const record::Creations children = created_by(record);
    std::string text;
    // Depth-first, with a stack of its own: a chain of processes can be
    // as deep as the run is long. Each line is prefixed by the branches of
    // its ancestors, down to drawn_depth; deeper lines give their depth as
    // a number, so that the text grows with the number of processes, not
    // with the square of their depth.
    struct Frame {
        int index;
        std::size_t next_child;
        std::size_t lead_size;  // the lead's length before this one's own part
    };
    std::string lead;
    std::vector<Frame> stack;
    // The first process is the root; a process whose creator is unknown
    // starts a tree of its own.
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        if (record.processes[i].creator) {
            continue;
        }
        text += label(record.processes[i], 0) + '\n';
        stack.push_back({static_cast<int>(i), 0, 0});
        while (!stack.empty()) {
            Frame& top = stack.back();
            const auto& kids = children[static_cast<std::size_t>(top.index)];
            if (top.next_child == kids.size()) {
                lead.resize(top.lead_size);
                stack.pop_back();
                continue;
            }
            const int child = kids[top.next_child++];
            const bool last = top.next_child == kids.size();
            const std::size_t depth = stack.size();
            const std::size_t line_start = text.size();
            text += lead;
            if (depth > drawn_depth) {
                text += "[" + std::to_string(depth) + "] ";
            }
            text += last ? "└─ " : "├─ ";
            const std::size_t lead_columns = columns(std::string_view{text}.substr(line_start));
            text += label(record.processes[static_cast<std::size_t>(child)], lead_columns);
            text += '\n';
            const std::size_t lead_size = lead.size();
            if (depth < drawn_depth) {
                lead += last ? "   " : "│  ";
            }
            stack.push_back({child, 0, lead_size});
        }
    }
    return text;
}

// With a stack of its own, as draw_tree.
std::vector<std::pair<int, int>> tree_order(const record::Record& record) {
    const record::Creations children = created_by(record);
    std::vector<std::pair<int, int>> order;
    std::vector<std::pair<int, int>> stack;  // (index, depth), next on top
    for (std::size_t i = record.processes.size(); i-- > 0;) {
        if (!record.processes[i].creator) {
            stack.emplace_back(static_cast<int>(i), 0);
        }
    }
    while (!stack.empty()) {
        const auto [index, depth] = stack.back();
        stack.pop_back();
        order.emplace_back(index, depth);
        const auto& kids = children[static_cast<std::size_t>(index)];
        for (auto kid = kids.rbegin(); kid != kids.rend(); ++kid) {
            stack.emplace_back(*kid, depth + 1);
        }
    }
    return order;
}

std::string programs_text(const record::Process& process) {
    const std::size_t count = process.execs.size();
    if (count < 2) {
        return {};
    }
    const auto name = [&process](std::size_t i) {
        const std::string& path = process.execs[i].path;
        return visible(std::string_view{path}.substr(path.rfind('/') + 1));
    };
    std::string text = "exec'd " + std::to_string(count) + " programs: ";
    for (std::size_t i = 0; i < count; ++i) {
        // A long chain keeps its first two and its last.
        if (count > 4 && i == 2) {
            text += "…, ";
            i = count - 1;
        }
        text += name(i) + (i + 1 < count ? ", " : "");
    }
    return text;
}

std::string notes_of(const record::Record& record, const Jobs& jobs,
                     const record::Process& process) {
    std::string notes = place_text(record, process);
    for (const std::string& note : {programs_text(process), jobs.text(process)}) {
        if (!note.empty()) {
            notes += (notes.empty() ? "" : "; ") + note;
        }
    }
    return notes;
}

std::string tree_label(const record::Process& process, std::string_view end, std::size_t lead,
                       std::optional<int> width, std::string_view notes) {
    std::string after = std::to_string(process.pid) + " " + std::string{end};
    if (process.outlived_parent) {
        after += " (outlived its parent)";
    }
    if (!process.injected.empty()) {
        after += " (" + injected_text(process) + ")";
    }
    if (!notes.empty()) {
        after += " (" + std::string{notes} + ")";
    }
    const std::string name = visible(program_name(process));
    std::string arguments = arguments_text(process);
    if (arguments.empty()) {
        return name + " " + after;
    }
    // On a terminal the arguments give way, so that the pid and the end
    // stay in view.
    if (width) {
        const std::size_t others = lead + columns(name) + columns(after) + 2;
        const auto room = static_cast<std::size_t>(std::max(*width, 1));
        arguments = shortened(arguments, room > others ? room - others : 1);
    }
    return name + " " + arguments + " " + after;
}

bool is_copy(const record::Process& process) {
    return process.execs.empty() && process.creator.has_value();
}

std::string copies_line(const record::Record& record) {
    const auto copies = std::ranges::count_if(record.processes, is_copy);
    if (copies == 0) {
        return {};
    }
    return std::to_string(copies) +
           (copies == 1 ? " never exec'd: a copy of its creator, running its program\n"
                        : " never exec'd: copies of their creators, running their programs\n");
}

namespace {

// A process's lifetime, in milliseconds since the record's start, as the
// timeline's axis gives them.
std::string lifetime(const record::Process& process) {
    std::string text =
        process.attached ? "from before the watch" : "from " + milliseconds(process.created_ns);
    if (process.ended_ns) {
        text += " to " + milliseconds(*process.ended_ns);
    }
    return text;
}

}  // namespace

std::string render_text(const record::Record& record, std::optional<int> width, bool times) {
    // With the calls recorded, the processes on the critical path are
    // marked: the ones that the run's end waited on.
    std::vector<bool> on_path(record.processes.size());
    bool marked = false;
    if (record.calls) {
        for (const Segment& segment : critical_path(record).segments) {
            on_path[static_cast<std::size_t>(segment.order)] = true;
            marked = true;
        }
    }
    const Jobs jobs{record};
    return draw_tree(record,
                     [&](const record::Process& process, std::size_t lead) {
                         std::string end = how_it_ended(process);
                         const auto index = static_cast<std::size_t>(process.order);
                         if (index < on_path.size() && on_path[index]) {
                             end += " *";
                         }
                         if (times) {
                             end += " (" + lifetime(process) + ")";
                         }
                         return tree_label(process, end, lead, width,
                                           notes_of(record, jobs, process));
                     }) +
           totals(record) + "\n" + copies_line(record) +
           (marked ? "* on the critical path: what the run's end waited on\n" : "") +
           lost_line(record) + dropped_line(record);
}

}  // namespace forkkit::views
