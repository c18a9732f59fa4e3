// SPDX-License-Identifier: MIT
// The replay of a saved run in the live view, apart from the terminal: where
// it is in the run, whether it plays, and how fast. The clock and what the
// user asks go in; the player moves, and the status line and the time until
// the next event is due come out. Pure, so that it is tested without a
// terminal; the live view only polls, reads keys and draws.
#pragma once

#include <cstdint>
#include <string>

#include "record/player.hpp"

namespace forkkit::views {

class Replay {
public:
    // What the user can ask of a replay.
    enum class Action { pause_or_play, faster, slower, back, forward };

    // Plays `player` from its start, as of `now` on the caller's clock.
    Replay(record::Player& player, std::int64_t now);

    // Moves on by the time since the last call, at the speed asked; a run
    // played to its end pauses there.
    void tick(std::int64_t now);
    void take(Action action, std::int64_t now);

    // The run's time shown, and whether the replay plays.
    [[nodiscard]] std::int64_t position() const { return position_ns_; }
    [[nodiscard]] bool playing() const { return playing_; }
    // "playing x1   event 3 of 9   Space pause  + - speed ...".
    [[nodiscard]] std::string status() const;
    // How long to wait for the next event at this speed, in milliseconds
    // from `shortest` to a second; none when paused.
    [[nodiscard]] int wait_ms(int shortest) const;

private:
    [[nodiscard]] double speed() const;

    record::Player& player_;
    bool playing_ = true;
    int speed_shift_ = 0;  // the speed is 2 to this power, from 1/64 to 64
    std::int64_t position_ns_ = 0;
    std::int64_t clock_at_ = 0;
};

}  // namespace forkkit::views
