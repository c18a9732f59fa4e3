// SPDX-License-Identifier: MIT
// The record as a text tree: each process under the one that created it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/record.hpp"
#include "views/jobs.hpp"

namespace forkkit::views {

// How many levels of a tree are drawn by indentation; deeper ones give
// their depth as a number ("[40] "), so a chain thousands deep stays
// readable and its text grows linearly.
inline constexpr std::size_t drawn_depth = 16;

// A process's label in a tree, given how many columns the branches before
// it take.
using TreeLabel = std::function<std::string(const record::Process&, std::size_t lead)>;

// The tree of the record, one line per process with the given label, each
// under its creator in order of creation, drawn with branches.
std::string draw_tree(const record::Record& record, const TreeLabel& label);

// The processes' indices in the order the tree draws them, each with its
// depth.
std::vector<std::pair<int, int>> tree_order(const record::Record& record);

// A process's chain of programs, where it exec'd more than one: "exec'd 3
// programs: pyenv, bash, python3", a long chain shortened to its first two
// and its last; empty for one exec or none.
std::string programs_text(const record::Process& process);

// A process that never exec'd: a copy of its creator, running its program.
bool is_copy(const record::Process& process);

// Said once under the tree and the timeline, rather than on each line: how
// many processes never exec'd, copies of their creators, which is why their
// lines name their creators' programs, with no arguments of their own:
// "7 never exec'd: copies of their creators, running their programs\n";
// empty when none.
std::string copies_line(const record::Record& record);

// What the tree notes of a process beside its creator: where it runs
// (place_text), its chain of programs (programs_text) and its job
// (Jobs::text), joined by "; "; empty when none is news.
std::string notes_of(const record::Record& record, const Jobs& jobs,
                     const record::Process& process);

// A process's label in the tree: its program, its arguments as a shell
// would take them, its pid, `end` (how it ended, or that it runs) and its
// marks, with `notes` (notes_of). For a terminal `width` columns wide,
// with `lead` columns of branches before it, the arguments are shortened
// ("…") so that it fits.
std::string tree_label(const record::Process& process, std::string_view end, std::size_t lead,
                       std::optional<int> width, std::string_view notes = {});

// One line per process, each indented under its creator in order of
// creation, then a line of totals such as "16 processes, all exited 0".
// Each line gives the program's name, its arguments as a shell would take
// them, its pid and how it ended. For a terminal `width` columns wide, the
// arguments are shortened ("…") so that each line fits; with no width,
// they are written whole. With `times`, each line also gives the process's
// lifetime: "(from 12.782 ms to 19.426 ms)".
std::string render_text(const record::Record& record, std::optional<int> width = std::nullopt,
                        bool times = false);

}  // namespace forkkit::views
