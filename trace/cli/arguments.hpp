// SPDX-License-Identifier: MIT
// forktree's command line: what it asks for, checked before anything runs.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "runs/run.hpp"
#include "runs/series.hpp"
#include "session/backend.hpp"
#include "session/faults.hpp"

namespace forkkit::cli {

enum class Format { text, json, dot, timeline };

struct Arguments {
    Format format = Format::text;
    std::optional<std::string> output;
    std::optional<std::string> trace_events;
    std::optional<std::string> html;
    std::vector<session::FaultRule> faults;
    bool calls = false;
    bool summary = false;        // the cost table instead of the tree
    bool critical_path = false;  // the critical path instead of the tree
    bool env = false;
    bool times = false;  // each process's lifetime in the text tree
    // --files: record what each process did to files; --file PATH: the
    // story of PATH instead of the tree.
    bool files = false;
    std::optional<std::string> file;
    std::optional<int> runs;
    std::optional<runs::StdoutKind> stdout_kind;
    std::vector<std::string> command;
    // Running processes to watch instead of a command (-p), and whether
    // their descendants already running are watched too.
    std::vector<pid_t> attach;
    bool attach_tree = false;
    // A descriptor told "ready" once the watch has begun (-p, --system).
    std::optional<int> ready_fd;
    // The back end asked for, or the one that the request takes by default.
    const session::Backend* backend = nullptr;
    bool backend_given = false;
    // --system: the whole machine, as `scope` says, instead of a command
    // or processes named; the first of the options for it that was given.
    bool system = false;
    session::MachineScope scope;
    std::optional<std::string> scope_option;
    // Where each event is saved as it happens (--events).
    std::optional<std::string> events;
    // forktree show FILE: the saved events to make the views from, instead
    // of a run.
    std::optional<std::string> show;
    // Show the run, or the saved one, full screen as it happens (--live).
    bool live = false;
    // --step: hold each process at each creation, exec and end until
    // Space; with "all", every process.
    bool step = false;
    bool step_all = false;
};

// Reads forktree's options and command into `arguments`. Returns the exit
// status to end with when they do not describe a run: after --help or
// --version (0), or a usage error, said on standard error (2). Options end
// at the first word that is not one: what follows belongs to the command
// ("forktree ls -l" leaves -l to ls). "forktree show FILE [OPTION]..."
// makes the views from saved events instead of a run.
std::optional<int> parse(int argc, char** argv, Arguments& arguments);

}  // namespace forkkit::cli
