// SPDX-License-Identifier: MIT
// What /proc tells about processes, for tests that must prove that nothing
// was left running or stopped. Linux only.
#pragma once

#include <vector>

#include <sys/types.h>

namespace forkkit::testing {

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);

// The state letter of /proc/PID/stat: 'R', 'S', 'T' (stopped), 't' (stopped
// by a tracer), 'Z' (ended, not yet reaped), ...; '\0' when there is no such
// process.
char state_of(pid_t pid);

// Whether `pid` is still there and has not ended: a zombie has ended.
bool alive(pid_t pid);

}  // namespace forkkit::testing
