// SPDX-License-Identifier: MIT
// forktree's options, once: the table that the parser, --help and the bash
// completion are all made from, so that none of them can name an option
// the others do not know.
#pragma once

#include <getopt.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace forkkit::cli {

// The options that have no one-letter form, by the number getopt_long
// gives for them.
enum LongOnly : int {
    json_option = 256,
    dot_option,
    timeline_option,
    trace_events_option,
    html_option,
    fail_option,
    calls_option,
    summary_option,
    critical_path_option,
    env_option,
    runs_option,
    stdout_option,
    version_option,
    attach_tree_option,
    backend_option,
    ready_fd_option,
    events_option,
    live_option,
    step_option,
    system_option,
    duration_option,
    user_option,
    cgroup_option,
    program_option,
    exclude_program_option,
    files_option,
    file_option,
    times_option
};

// What an option's value is, for the completion: a file, a running
// process, one of the given words, or none at all (a flag).
enum class ValueKind { none, file, process, word };

struct OptionRow {
    const char* name;      // the long name, without "--"
    int letter;            // its one-letter form, or its LongOnly number
    ValueKind value;       // what it takes
    const char* argument;  // the value's name in the help, "" for a flag
    const char* words;     // the words offered for a ValueKind::word value
    const char* help;      // its help, lines of at most 53 columns, '\n' between
};

// `text` with what it says of the back ends filled in from their registry:
// @NAMES@ and @WORDS@ (their names, between bars and spaces), @STEP@ and
// @MACHINE@ (those that can step and watch the machine, as a sentence
// names them),
// @UNUSABLE@ (what each failing to start is called) and @BACKENDS@
// (--backend's help). The table's help and words hold these marks.
std::string with_backends(std::string_view text);

// Every option, in the order that --help lists them.
std::span<const OptionRow> option_table();

// The table as getopt_long takes it, ended by a zero entry, and its short
// options ("+:ho:p:").
std::vector<option> long_options();
std::string short_options();

// The option lines of --help: each option, its value's name and its help.
std::string options_help();

// forktree's bash completion: its options, their values, and after the
// options the command, completed as that command would be on its own.
std::string completion_script();

}  // namespace forkkit::cli
