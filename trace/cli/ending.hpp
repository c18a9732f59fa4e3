// SPDX-License-Identifier: MIT
// How forktree ends: the status for a command that could not start, the
// signal that ended the run, and interrupts where forktree is a namespace's
// init.
#pragma once

#include "session/launch.hpp"

namespace forkkit::cli {

// The status for a command that could not be started: 127 when it was not
// found and 126 when it could not be run, as a shell says; 1 otherwise.
int exit_status_for(session::StartFailure reason);

// Ends this process by `signal`, as the signal itself would have, so that
// the caller sees why; without leaving a core file behind.
[[noreturn]] void end_by(int signal);

// The init of a pid namespace (forktree run by `unshare -fp`, or as a
// container's first process) never receives a signal it has no handler for.
// Its interrupts get one that ends it as the signal would end any other
// process; where forktree waits for the command, they are blocked and read
// as usual.
void take_interrupts_as_init();

}  // namespace forkkit::cli
