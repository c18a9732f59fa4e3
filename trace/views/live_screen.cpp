// SPDX-License-Identifier: MIT
#include "views/live_screen.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "views/critical_path.hpp"
#include "views/describe.hpp"
#include "views/files.hpp"
#include "views/tree.hpp"

namespace forkkit::views {
namespace {

// How long a process counts as new, to be marked.
constexpr std::int64_t fresh_ns = 1'000'000'000;

bool has_ended(const record::Process& process) {
    return process.ended_ns || process.exit_status || process.signal;
}

// How a process ended, as the view says it: while the run goes on, one
// whose end has begun but has not been seen whole (its exit stop, where a
// step holds it) is ending.
std::string end_text(const record::Process& process, bool over) {
    if (!over && !process.exit_status && !process.signal && !process.killed_by_forktree) {
        return "ending";
    }
    return how_it_ended(process);
}

// Whether a process is a zombie now: it has ended, while the run goes on,
// and no wait has collected it yet. Only waits that were recorded can tell;
// an orphan's end is collected by init at once, and the first process's by
// forktree.
bool zombie_now(const record::Record& record, const record::Process& process, bool over) {
    return record.calls && !over && process.order != 0 && (process.exit_status || process.signal) &&
           !process.reaped_by && !process.outlived_parent;
}

// The mark on the line under the tree of the rows it has no room for:
// "-- 3 rows above, 12 below "; empty when every row is on screen.
std::string hidden_rows(std::size_t above, std::size_t below) {
    if (above == 0 && below == 0) {
        return {};
    }
    std::string text = "-- ";
    if (above > 0) {
        text += std::to_string(above) + (above == 1 ? " row above" : " rows above");
    }
    if (below > 0) {
        text += (above > 0 ? ", " : "") + std::to_string(below) +
                (above > 0    ? " below"
                 : below == 1 ? " row below"
                              : " rows below");
    }
    return text + " ";
}

// To the millisecond, with the unit: what a screen's line has room for.
std::string in_seconds(std::int64_t ns) {
    return seconds(ns, 3) + " s";
}

// Each process named once, by its program and pid, for a wait's list.
std::string named(const record::Record& record, int order) {
    if (order < 0 || static_cast<std::size_t>(order) >= record.processes.size()) {
        return "?";
    }
    return process_name(record.processes[static_cast<std::size_t>(order)]);
}

std::string names(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

}  // namespace

RunCounts count_processes(const record::Record& record) {
    RunCounts counts;
    for (const record::Process& process : record.processes) {
        if (!has_ended(process)) {
            ++counts.running;
        } else {
            ++counts.ended;
            counts.failed += failed(process) ? 1 : 0;
        }
    }
    counts.ended += record.dropped;
    counts.failed += record.dropped_failed;
    counts.lost = record.lost_events.value_or(0);
    return counts;
}

namespace {

// How an exec's environment differs from the one its process was made with.
std::string env_line(const record::EnvironmentChange& env) {
    std::vector<std::string> changes;
    for (const auto& [name, value] : env.added) {
        changes.push_back("+" + visible(name));
    }
    for (const auto& [name, value] : env.changed) {
        changes.push_back("~" + visible(name));
    }
    for (const std::string& name : env.removed) {
        changes.push_back("-" + visible(name));
    }
    return "env      " + (changes.empty() ? std::string{"as inherited"} : names(changes));
}

// What a process cost: its CPU time and peak memory, as far as known.
std::string cost_line(const record::Process& process) {
    std::string cost = "cost     ";
    if (process.cpu_user_ns || process.cpu_sys_ns) {
        cost += in_seconds(process.cpu_user_ns.value_or(0)) + " user, " +
                in_seconds(process.cpu_sys_ns.value_or(0)) + " system";
    }
    if (process.max_rss_kib) {
        cost += std::string{process.cpu_user_ns || process.cpu_sys_ns ? ", " : ""} + "peak " +
                std::to_string(*process.max_rss_kib) + " KiB";
    }
    return cost;
}

// With the calls recorded: a process's waits, whom they collected, and how
// much it wrote where.
void add_call_lines(const record::Record& record, const record::Process& process,
                    std::vector<std::string>& lines) {
    std::vector<std::string> collected;
    for (const record::Wait& wait : process.waits) {
        if (wait.returned) {
            collected.push_back(named(record, *wait.returned));
        }
    }
    lines.push_back("waits    " + std::to_string(process.waits.size()) +
                    (collected.empty() ? "" : ", collecting " + names(collected)));
    std::uint64_t out = 0;
    std::uint64_t err = 0;
    std::uint64_t elsewhere = 0;
    for (const record::Write& write : process.writes) {
        (write.stream == record::Stream::stdout_stream   ? out
         : write.stream == record::Stream::stderr_stream ? err
                                                         : elsewhere) += write.bytes;
    }
    lines.push_back("wrote    " + std::to_string(out) + " bytes to stdout, " + std::to_string(err) +
                    " to stderr" +
                    (elsewhere > 0 ? ", " + std::to_string(elsewhere) + " elsewhere" : ""));
}

// One row of the tree: its process, indented by its depth, with how it
// ended (marked when on the critical path), styled by its state.
ScreenLine row_line(const record::Record& record, const Jobs& jobs, const LiveRow& row,
                    const LiveView& view, bool on_path, bool selected, std::size_t width) {
    const record::Process& process = record.processes[static_cast<std::size_t>(row.index)];
    const auto depth = static_cast<std::size_t>(row.depth);
    std::string lead =
        depth <= drawn_depth ? std::string(2 * depth, ' ') : "[" + std::to_string(depth) + "] ";
    lead += row.has_children ? (row.folded ? "+ " : "- ") : "  ";
    std::string end = has_ended(process) ? end_text(process, view.over) : "running";
    if (zombie_now(record, process, view.over)) {
        end += ", a zombie";
    }
    if (on_path) {
        end += " *";
    }
    const std::string text = lead + tree_label(process, end, columns(lead), static_cast<int>(width),
                                               notes_of(record, jobs, process));
    LineStyle style = !has_ended(process) ? LineStyle::plain
                      : failed(process)   ? LineStyle::failed
                                          : LineStyle::ended;
    if (!has_ended(process) && view.now_ns - process.created_ns < fresh_ns) {
        style = LineStyle::fresh;
    }
    if (selected) {
        style = LineStyle::selected;
    }
    return {shortened(text, width), style};
}

// How many files it used, and its last few uses, the newest last.
void add_file_lines(const record::Record& record, const record::Process& process,
                    std::vector<std::string>& lines) {
    constexpr std::size_t shown = 3;
    const std::vector<record::FileUse>& files = process.files;
    lines.push_back("files    " + std::to_string(files.size()) +
                    (files.size() == 1 ? " use" : " uses") +
                    (files.size() > shown ? ", the last " + std::to_string(shown) + ":" : ""));
    for (std::size_t i = files.size() > shown ? files.size() - shown : 0; i < files.size(); ++i) {
        lines.push_back("  " + file_use_line(record, files[i]));
    }
}

}  // namespace

std::vector<std::string> process_details(const record::Record& record,
                                         const record::Process& process, bool over) {
    std::vector<std::string> lines;
    const std::string arguments = arguments_text(process);
    // A process first seen with no program of its own (a saved run played
    // from its first event, a watch that found it running): "?" until the
    // exec that names one.
    const bool unknown = program_path(process).empty();
    lines.push_back("command  " + visible(program_name(process)) +
                    (arguments.empty() ? "" : " " + arguments) +
                    (!unknown ? ""
                     : over   ? " (its program was never seen)"
                              : " (its program is not known yet: no exec seen so far)"));
    if (!unknown && is_copy(process)) {
        lines.push_back(std::string{"program  "} +
                        (over || has_ended(process) ? "never exec'd" : "not exec'd so far") +
                        ": a copy of its creator, running its program");
    } else if (const std::string programs = programs_text(process); !programs.empty()) {
        lines.push_back("program  " + programs);
    }
    const record::Exec* last = process.execs.empty() ? nullptr : &process.execs.back();
    if (last != nullptr && last->cwd) {
        lines.push_back("folder   " + visible(*last->cwd));
    }
    if (last != nullptr && last->env) {
        lines.push_back(env_line(*last->env));
    }
    if (process.place) {
        const record::Place& place = *process.place;
        lines.push_back("place    pid " + std::to_string(place.ns_pid) + " in pid namespace " +
                        std::to_string(place.pid_ns) +
                        (place.cgroup.empty() ? "" : ", cgroup " + visible(place.cgroup)));
    }
    std::string lived = "created  " + in_seconds(process.created_ns);
    if (process.ended_ns) {
        lived += ", ended " + in_seconds(*process.ended_ns) + ", " + end_text(process, over);
    } else if (has_ended(process)) {
        lived += ", " + end_text(process, over);
    }
    lines.push_back(lived);
    if (process.cpu_user_ns || process.cpu_sys_ns || process.max_rss_kib) {
        lines.push_back(cost_line(process));
    }
    if (record.calls) {
        add_call_lines(record, process, lines);
    }
    if (record.files) {
        add_file_lines(record, process, lines);
    }
    return lines;
}

std::size_t tree_height(std::size_t details, std::size_t height) {
    if (height == 0) {
        return 0;
    }
    // The details take what they need, with a line of their own above
    // them, up to half the screen, and never the tree's last line.
    const std::size_t room = height - 1;
    const std::size_t details_lines =
        details == 0 || room < 3
            ? 0
            : std::min({details + 1, std::max<std::size_t>(height / 2, 2), room - 1});
    return room - details_lines;
}

std::vector<ScreenLine> live_screen(const record::Record& record, const std::vector<LiveRow>& rows,
                                    const LiveView& view, std::size_t width, std::size_t height) {
    std::vector<ScreenLine> screen;
    if (height == 0 || width == 0) {
        return screen;
    }
    const auto fit = [width](const std::string& text) { return shortened(text, width); };
    const RunCounts counts = count_processes(record);
    screen.push_back(
        {fit("forktree  " + in_seconds(view.now_ns) + "  running " +
             std::to_string(counts.running) + "  ended " + std::to_string(counts.ended) +
             "  failed " + std::to_string(counts.failed) + "  lost " + std::to_string(counts.lost)),
         LineStyle::header});
    std::vector<std::string> details;
    if (view.selected < rows.size()) {
        const record::Process& process =
            record.processes[static_cast<std::size_t>(rows[view.selected].index)];
        details = process_details(record, process, view.over);
    }
    const std::size_t tree_lines = tree_height(details.size(), height);
    const std::size_t details_lines = height - 1 - tree_lines;
    // Once the run is over, its critical path is marked, as the text tree
    // marks it.
    std::vector<bool> on_path;
    if (view.over && record.calls) {
        on_path.resize(record.processes.size());
        for (const Segment& segment : critical_path(record).segments) {
            on_path[static_cast<std::size_t>(segment.order)] = true;
        }
    }
    const Jobs jobs{record};
    for (std::size_t at = view.top; at < rows.size() && at < view.top + tree_lines; ++at) {
        const bool marked = !on_path.empty() && on_path[static_cast<std::size_t>(rows[at].index)];
        screen.push_back(
            row_line(record, jobs, rows[at], view, marked, at == view.selected, width));
    }
    while (screen.size() < 1 + tree_lines) {
        screen.push_back({"", LineStyle::plain});
    }
    if (details_lines > 0) {
        const std::string mark =
            hidden_rows(view.top, rows.size() - std::min(rows.size(), view.top + tree_lines));
        screen.push_back(
            {mark.size() < width ? mark + std::string(width - mark.size(), '-') : fit(mark),
             LineStyle::details});
        for (std::size_t i = 0; i + 1 < details_lines; ++i) {
            screen.push_back({fit(details[i]), LineStyle::details});
        }
    }
    return screen;
}

LiveFrame live_frame(const record::Record& record, const LiveModel& keys, std::size_t top,
                     std::int64_t now_ns, bool over, std::size_t width, std::size_t height) {
    const std::vector<LiveRow> rows = keys.rows(record);
    LiveView view;
    view.selected = keys.selected_row(rows);
    view.now_ns = now_ns;
    view.over = over;
    std::size_t details = 0;
    if (view.selected < rows.size()) {
        const record::Process& process =
            record.processes[static_cast<std::size_t>(rows[view.selected].index)];
        details = process_details(record, process, over).size();
    }
    view.top = scrolled_top(top, view.selected, tree_height(details, height), rows.size());
    return {live_screen(record, rows, view, width, height), view.top,
            rows.empty() && !keys.layout().filter().empty()};
}

}  // namespace forkkit::views
