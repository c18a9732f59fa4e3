// SPDX-License-Identifier: MIT
// The record in Chrome's trace-event format, for trace viewers.
#pragma once

#include <string>

#include "record/record.hpp"

namespace forkkit::views {

// The record in Chrome's trace-event JSON format, which ui.perfetto.dev and
// chrome://tracing open: one track per process ("program pid") with a
// slice for its life (its last command line, folder, CPU time and peak
// memory in its args) and one per program it exec'd (with that exec's
// command line, folder and, with --env, environment changes), a flow arrow from each
// creator to each process it created, a slice per wait, and instants for
// each write (with its text) and each end (with its status).
std::string render_trace_events(const record::Record& record);

}  // namespace forkkit::views
