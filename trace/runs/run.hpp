// SPDX-License-Identifier: MIT
// One run of a command, or one watch of running processes, with the back
// end that the options name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "session/launch.hpp"
#include "session/session.hpp"

namespace forkkit::runs {

// The session of the back end that `options` names, for runs with those
// options. Throws StartError when that back end cannot be used here.
std::unique_ptr<session::Session> open_session(const session::Options& options);

// Traces argv[0] (looked up as execvp does when it has no slash) with its
// arguments until the last traced process has ended. Throws StartError when
// the command cannot be started or traced. A back end that cannot make
// calls fail does not use the fault rules.
session::Result run(const std::vector<std::string>& argv, const session::Options& options = {});

// Watches processes that are already running instead of starting one:
// follows each pid (with `tree`, each of its descendants already running
// too) and everything they create until they have all ended, or until the
// first interrupt (with take_interrupts), when each is let go and runs on
// as if it had never been watched. Times count from the attach. Each pid
// that could not be followed is given to `refused` with the errno that says
// why (ESRCH: it has ended); a record with no process means none could. A
// descendant that has ended, or is ending, is passed over. Options::faults
// are not used: a running process cannot be given a seccomp filter.
session::Result attach(const std::vector<pid_t>& pids, bool tree, const session::Options& options,
                       const std::function<void(pid_t, int)>& refused);

// Watches the whole machine, as Options::machine scopes it, with a back end
// that can: every process running that it follows, as attach does, and
// every one created, until the first interrupt or the duration's end.
// Processes already running are `attached`; those still running at the
// end are `running`.
session::Result watch_machine(const session::Options& options);

}  // namespace forkkit::runs
