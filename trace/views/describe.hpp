// SPDX-License-Identifier: MIT
// How the views name a process, its end and its text: the words and
// escapes that every view shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/json_text.hpp"
#include "record/record.hpp"

namespace forkkit::views {

// "SIGKILL" for 9, "signal 77" for a number with no name.
std::string signal_name(int signal);

// "exited 0", "killed by SIGKILL", "killed by forktree", "still running" or
// "ended unseen" (its end was not seen: lost, or before an attach).
std::string how_it_ended(const record::Process& process);

// Said under a tree or table when processes that had ended were dropped
// from the record as it grew: how many, and where they are kept; empty
// when none was.
std::string dropped_line(const record::Record& record);

// Where a process runs, where that is news beside its creator's place:
// "pid 1 in a new pid namespace" where its pid namespace is not its
// creator's ("pid 2 in its pid namespace" for one with no creator placed,
// inside a namespace of its own), "cgroup PATH" where its cgroup is not
// its creator's, joined by "; "; empty where neither is, or it has no place.
std::string place_text(const record::Record& record, const record::Process& process);

// When each process's end was collected, by its index: the return of the
// wait, by the traced process that collected it, that returned it. From
// its end until then it was a zombie. None where the record holds no such
// wait (calls not recorded, or an end collected outside the tree). Found
// in one pass over every wait, for a record of any size.
std::vector<std::optional<std::int64_t>> collection_times(const record::Record& record);

// `ns` in milliseconds, to the microsecond, with the unit: "12.782 ms", as
// the timeline's axis and the tree's lifetimes give them.
std::string milliseconds(std::int64_t ns);

// `ns` in seconds, with `places` decimals and no unit: every view writes
// seconds so. Six, to the microsecond ("0.012500"), as strace -c gives
// them, are the summary's and the critical path's figures.
std::string seconds(std::int64_t ns, int places = 6);

// Text as it can be shown on one line: a backslash doubled, line ends,
// tabs and other control characters written as escapes ("\n", "\r",
// "\t", "\x1b").
std::string visible(std::string_view text);
// The same, with each byte that is not part of valid UTF-8 written as an
// escape too ("\xff"): for names, which may hold any byte.
std::string visible_bytes(std::string_view text);

// "program pid", the program's name made visible.
std::string process_name(const record::Process& process);

// A word as a shell needs it to take it as one: as it is when it holds
// only characters that need no quotes, else in '...', or in bash's $'...'
// with escapes ("\n", "\x1b", "\xff") when it holds control bytes or
// bytes that are not UTF-8.
std::string shell_quoted(std::string_view word);

// The arguments after argv[0] of the program a process ran last, each
// quoted as a shell needs it; empty when it had none or they are not known.
std::string arguments_text(const record::Process& process);

// How many columns a line of UTF-8 text takes on a terminal: two for each
// wide character (CJK, most emoji), none for a combining mark.
std::size_t columns(std::string_view text);

// The text cut to `width` columns, its last one a "…" where it was cut.
std::string shortened(std::string_view text, std::size_t width);

}  // namespace forkkit::views
