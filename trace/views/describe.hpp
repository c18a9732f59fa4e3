// SPDX-License-Identifier: MIT
// How the views name a process, its end and its text: the words and
// escapes that every view shares.
#pragma once

#include <string>
#include <string_view>

#include "record.hpp"

namespace forkkit::trace {

// "SIGKILL" for 9, "signal 77" for a number with no name.
std::string signal_name(int signal);

// "exited 0", "killed by SIGKILL", "killed by forktree" or "did not end".
std::string how_it_ended(const Process& process);

// Text as it can be shown on one line: a backslash doubled, line ends,
// tabs and other control characters written as escapes ("\n", "\r",
// "\t", "\x1b").
std::string visible(std::string_view text);

// "program pid", the program's name made visible.
std::string process_name(const Process& process);

}  // namespace forkkit::trace
