// SPDX-License-Identifier: MIT
// What both back ends do alike: the record builder that a run's options
// ask for, and what a process met already running is, read from /proc.
#pragma once

#include <optional>

#include <sys/types.h>

#include "record/builder.hpp"
#include "record/events.hpp"
#include "session/session.hpp"

namespace forkkit::trace {

// What the record of a run with `options` holds.
BuilderSettings builder_settings(const Options& options);

// The builder for a run with `options`, which hands each event to
// Options::on_event too.
RecordBuilder make_builder(const Options& options);

// The environment the command's first process starts with: this process's
// own, when environments are recorded.
std::optional<Environment> first_environment(const Options& options);

// Process `pid`, met running when forktree attached, under the attached
// process `parent` when it was met as its descendant: the program it runs,
// with its command line and folder, and its environment with --env.
event::Attached attached_process(pid_t pid, pid_t ppid, std::optional<pid_t> parent,
                                 const Options& options);

}  // namespace forkkit::trace
