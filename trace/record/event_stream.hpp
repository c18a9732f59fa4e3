// SPDX-License-Identifier: MIT
// A run's events saved as they happen, one JSON object a line, and the
// record built again from them. The first line says the format's version
// and how the run was recorded:
//   {"forktree_events": 1, "calls": true, "faults": false, "env": false}
// and each line after it is one event, named by its "event" member. A
// reader ignores members and events it does not know, so that later
// versions may add them; it refuses a version above its own.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/builder.hpp"
#include "record/events.hpp"
#include "record/record.hpp"

namespace forkkit::record {

// The version of the format that this forktree writes and reads.
inline constexpr int event_stream_version = 1;

// No line is longer: a write's data is carried over lines of a MiB of it at
// most (a `wrote` line, then `wrote_more` lines), which JSON's escapes make
// 6 MiB at most. A longer line is no event, and is not read to its end.
inline constexpr std::size_t longest_event_line = std::size_t{8} << 20;
inline constexpr std::size_t data_per_line = std::size_t{1} << 20;

// The stream's first line, with its line end.
std::string stream_header(const BuilderSettings& settings);

// One event as a line, with its line end; a write with more data than a
// line carries, as several.
std::string event_line(const event::Event& event);

// The event that one line (without its line end) holds. None when it is
// not readable (`problem` says why), or when it is of a kind this reader
// does not know, which `known` tells apart.
std::optional<event::Event> read_event_line(std::string_view line, bool& known,
                                            std::string* problem = nullptr);

// The record that a saved stream builds, or why it builds none.
struct Replayed {
    std::optional<Record> record;
    // When there is no record, why: "\"pid\" is -4: a pid is above 0", and
    // the line at fault, 0 when the fault is the file's as a whole.
    std::string error;
    std::size_t error_line = 0;
    // The stream ends in a line cut short (the run was killed as it wrote
    // it): that line is left out.
    bool cut = false;
};

// Reads a saved stream to its end, event by event, into a record builder.
// Each event is checked as it is read (see EventCheck): a stream with one
// that is not sound builds no record. Blank lines are passed over.
Replayed replay(std::FILE* in);

// A saved stream's events, in order, and how they were recorded; no
// settings, and why, when it cannot be read.
struct SavedEvents {
    std::optional<BuilderSettings> settings;
    std::vector<event::Event> events;
    std::string error;           // as for Replayed
    std::size_t error_line = 0;  // as for Replayed
    bool cut = false;            // as for Replayed
};
SavedEvents read_events(std::FILE* in);

}  // namespace forkkit::record
