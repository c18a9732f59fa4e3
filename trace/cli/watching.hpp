// SPDX-License-Identifier: MIT
// forktree -p: the processes named, less those that may not be watched,
// and why the back end could not watch one, in one line; and forktree
// --system.
#pragma once

#include "cli/arguments.hpp"
#include "runs/run.hpp"

namespace forkkit::cli {

// -p: each process named that may be watched, watched with `options`. Sets
// `named_refused` when one of those named could not be; a record with no
// process means none could.
session::Result watch(const Arguments& arguments, session::Options options, bool& named_refused);

// --system: the whole machine watched with `options`, as its scope says.
session::Result watch_machine(const Arguments& arguments, session::Options options);

}  // namespace forkkit::cli
