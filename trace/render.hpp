// SPDX-License-Identifier: MIT
// Renders a record as an indented text tree, as JSON or as a Graphviz
// digraph. Works on the plain record alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "record.hpp"

namespace forkkit::trace {

// "SIGKILL" for 9, "signal 77" for a number with no name.
std::string signal_name(int signal);

// "exited 0", "killed by SIGKILL", "killed by forktree" or "did not end".
std::string how_it_ended(const Process& process);

// A JSON string, quotes included. Valid UTF-8 is kept as it is; each byte
// that is not part of valid UTF-8 becomes \udcXX, XX being the byte (the
// lone surrogates of Python's "surrogateescape"), so no byte is lost.
std::string json_string(std::string_view text);
// The same, appended to `json`, with no copy of its own: for large texts.
void append_json_string(std::string& json, std::string_view text);

// Text as it can be shown on one line: a backslash doubled, line ends,
// tabs and other control characters written as escapes ("\n", "\r",
// "\t", "\x1b").
std::string visible(std::string_view text);

// How many levels of a tree are drawn by indentation; deeper ones give
// their depth as a number ("[40] "), so a chain thousands deep stays
// readable and its text grows linearly.
inline constexpr std::size_t drawn_depth = 16;

// The tree of the record, one line per process with the given label, each
// under its creator in order of creation, drawn with branches.
std::string draw_tree(const Record& record,
                      const std::function<std::string(const Process&)>& label);

// One line per process, each indented under its creator in order of
// creation, then a line of totals such as "16 processes, all exited 0".
std::string render_text(const Record& record);

// {"processes": [{"pid": ..., "ppid": ..., "order": ..., "creator": ...,
//  "exec": [...], "created_ns": ..., "exec_ns": [...], "ended_ns": ...,
//  "exit_status": ..., "signal": ..., "outlived_parent": ...,
//  "killed_by_forktree": ...}, ...]}
// With `kept_bytes`, at most that many bytes of each write to the command's
// output, none of a write that went elsewhere, and "data_left_out": how
// many more there were.
std::string render_json(const Record& record, std::size_t kept_bytes = SIZE_MAX);

// A text timeline `width` columns wide: one row per process in tree order,
// its name, then a bar over the run's time with marks for its creation (S),
// each exec (E), each write (w), each wait's return (r) and its end (X);
// under the rows, an axis, a legend, and every line written, in order, with
// its time and its process. Made for a record of calls (--calls).
std::string render_timeline(const Record& record, int width);

// The record in Chrome's trace-event JSON format, which ui.perfetto.dev and
// chrome://tracing open: one track per process ("program pid") with a
// slice for its life and one per program it exec'd, a flow arrow from each
// creator to each process it created, a slice per wait, and instants for
// each write (with its text) and each end (with its status).
std::string render_trace_events(const Record& record);

// A Graphviz digraph with an edge from each creator to each process it created.
std::string render_dot(const Record& record);

}  // namespace forkkit::trace
