// SPDX-License-Identifier: MIT
// A saved run played again, as the live view replays it: the record after
// each event, forward and back one event at a time, or on to a moment of
// the run. Pure, as the builder it feeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "record/builder.hpp"
#include "record/events.hpp"
#include "record/record.hpp"

namespace forkkit::record {

class Player {
public:
    Player(BuilderSettings settings, std::vector<event::Event> events);

    // The record after the events taken so far.
    [[nodiscard]] const Record& record() const { return builder_.record(); }
    [[nodiscard]] std::size_t taken() const { return taken_; }
    [[nodiscard]] std::size_t size() const { return events_.size(); }

    // The run's time of the last event taken, in nanoseconds since its
    // start; 0 before any. An event that carries no time of its own (a
    // creator found, a process gone) takes the one before it.
    [[nodiscard]] std::int64_t now() const;
    // The run's time of the next event; none after the last.
    [[nodiscard]] std::optional<std::int64_t> next_time() const;

    // Takes the next event; nothing after the last.
    void forward();
    // Leaves out the last event taken, building the record again from the
    // start without it; nothing before the first.
    void back();
    // Takes every event up to `ns` of the run's time.
    void play_until(std::int64_t ns);

private:
    BuilderSettings settings_;
    std::vector<event::Event> events_;
    std::vector<std::int64_t> times_;  // each event's time, never decreasing
    RecordBuilder builder_;
    std::size_t taken_ = 0;
};

}  // namespace forkkit::record
