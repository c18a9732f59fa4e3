// SPDX-License-Identifier: MIT
// The ptrace back end: follows a command, or processes already running, by
// stopping each of their tasks at the events and calls the record needs. It
// needs no privilege beyond being allowed to trace them, and loads nothing,
// so a session costs nothing to open.
#pragma once

#include <memory>
#include <string>

#include <sys/types.h>

#include "session/session.hpp"

namespace forkkit::ptrace {

std::unique_ptr<session::Session> open(const session::Options& options);

// Why `pid` could not be seized (`error`), and how to get past that: its
// tracer, its owner or privilege, or Yama's scope.
std::string why_refused(pid_t pid, int error);

// Seizes the command's first process as it waits before its exec, with
// `options`, so that nothing it creates is missed; throws StartError when it
// cannot be (a tracer of forktree's own took it first, say).
void seize_command(pid_t child, long options);

}  // namespace forkkit::ptrace
