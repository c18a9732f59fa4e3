// SPDX-License-Identifier: MIT
// A run's events saved as they happen, one JSON object a line, and the
// record built again from them. The first line says the format's version
// and how the run was recorded:
//   {"forktree_events": 1, "calls": true, "faults": false, "env": false}
// and each line after it is one event, named by its "event" member. A
// reader ignores members and events it does not know, so that later
// versions may add them; it refuses a version above its own.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/builder.hpp"
#include "record/events.hpp"
#include "record/record.hpp"

namespace forkkit::trace {

// The version of the format that this forktree writes and reads.
inline constexpr int event_stream_version = 1;

// The stream's first line, with its line end.
std::string stream_header(const BuilderSettings& settings);

// One event as a line, with its line end.
std::string event_line(const event::Event& event);

// The event that one line (without its line end) holds. None when it is
// not readable, or when it is of a kind this reader does not know, which
// `known` tells apart.
std::optional<event::Event> read_event_line(std::string_view line, bool& known);

// The record that a saved stream builds, or why it builds none.
struct Replayed {
    std::optional<Record> record;
    std::string error;  // when there is no record: "line 3: not an event"
    // The stream ends in a line cut short (the run was killed as it wrote
    // it): that line is left out.
    bool cut = false;
};

// Reads a saved stream to its end, event by event, into a record builder.
Replayed replay(std::FILE* in);

// A saved stream's events, in order, and how they were recorded; no
// settings, and why, when it cannot be read.
struct SavedEvents {
    std::optional<BuilderSettings> settings;
    std::vector<event::Event> events;
    std::string error;
    bool cut = false;  // as for Replayed
};
SavedEvents read_events(std::FILE* in);

}  // namespace forkkit::trace
