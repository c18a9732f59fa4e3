// SPDX-License-Identifier: MIT
// What both back ends do alike: the record builder that a run's options
// ask for, the walk of the processes a watch starts from, and what a
// process met already running is, read from /proc.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "record/builder.hpp"
#include "record/events.hpp"
#include "session/launch.hpp"
#include "session/session.hpp"
#include "session/signal_watch.hpp"

namespace forkkit::session {

// What the record of a run with `options` holds.
record::BuilderSettings builder_settings(const Options& options);

// The builder for a run with `options`, which hands each event to
// Options::on_event too.
record::RecordBuilder make_builder(const Options& options);

// The environment the command's first process starts with: this process's
// own, when environments are recorded.
std::optional<record::Environment> first_environment(const Options& options);

// Process `pid`, met running when forktree attached, under the attached
// process `parent` when it was met as its descendant: the program it runs,
// with its command line and folder, and its environment with --env.
record::event::Attached attached_process(pid_t pid, pid_t ppid, std::optional<pid_t> parent,
                                         const Options& options);

// Takes process `pid`'s job as /proc shows it now, seen at `ns`, when
// details are read.
void take_job(record::RecordBuilder& builder, pid_t pid, std::int64_t ns, const Options& options);

// The processes a watch starts from, followed one by one: each of `pids`,
// and with `tree` each of their descendants running now, parents before
// their children. `follow(pid, parent)` follows one (`parent`: the process
// it was met under; none for one of `pids`) and returns 0, or the errno that
// says why it could not (ESRCH: it has ended, or is ending); `followed(pid)`
// says whether one is followed already, seen created meanwhile. A process
// is followed before its children are listed: one it creates after that is
// the back end's to see, one created before is in the list. Returns each of
// `pids` that could not be followed, with why, and each descendant that
// could not for another reason than its end.
std::vector<std::pair<pid_t, int>> walk_processes(
    const std::vector<pid_t>& pids, bool tree, const std::function<bool(pid_t)>& followed,
    const std::function<int(pid_t, std::optional<pid_t>)>& follow);

// The launch of `argv` with `options`: the program found as execvp finds
// it, with the caller's signal mask (or the one the options give) and its
// disposition of SIGCHLD, as `signals` kept them. A back end adds how it
// follows the command.
Launch launch_of(const std::vector<std::string>& argv, const Options& options,
                 const SignalWatch& signals);

}  // namespace forkkit::session
