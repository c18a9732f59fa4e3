// SPDX-License-Identifier: MIT
// What each demonstration must print, shared by the exact-output tests and
// the stress test.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "run.hpp"

namespace forkkit::testing {

struct Expected {
    const char* program;
    const char* out;
};

// The five programs whose output never varies, each run in an empty
// directory (forkexec lists it: nothing).
std::span<const Expected> fixed_outputs();

// forkpids prints pids that change from run to run; what holds is how they
// relate. Returns why `out` breaks that, or an empty string when it holds.
// `started` is the pid of the process the test started.
std::string forkpids_fault(std::string_view out, Sink sink, pid_t started);

}  // namespace forkkit::testing
