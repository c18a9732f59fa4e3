// SPDX-License-Identifier: MIT
#include "views/replay.hpp"

#include <algorithm>
#include <cstdio>

namespace forkkit::views {

// Starts playing at run time zero, with `now` as the first reading of the caller's clock, at speed
// x1.
Replay::Replay(record::Player& player, std::int64_t now) : player_{player}, clock_at_{now} {}

double Replay::speed() const {
    // The speed is 2 to the power `speed_shift_`: a shift of 3 gives 8.0, and a shift of -2 gives
    // 1.0 / 4 = 0.25.
    return speed_shift_ >= 0 ? double(1 << speed_shift_) : 1.0 / double(1 << -speed_shift_);
}

void Replay::tick(std::int64_t now) {
    if (playing_) {
        // Run time moves by the clock time since the last call, scaled by the speed. For example,
        // 10 ms on the clock at x4 moves the position 40 ms.
        position_ns_ += static_cast<std::int64_t>(double(now - clock_at_) * speed());
        player_.play_until(position_ns_);
        // With no event left, the replay pauses and the position snaps back to the player's time,
        // so it does not show a time past the last event.
        if (!player_.next_time()) {
            playing_ = false;
            position_ns_ = player_.now();
        }
    }
    // Updated even while paused, so that time spent paused is never played when play resumes.
    clock_at_ = now;
}

void Replay::take(Action action, std::int64_t now) {
    switch (action) {
        case Action::pause_or_play:
            // Play resumes only while events remain. Pressing Space at the end leaves the replay
            // paused.
            playing_ = !playing_ && player_.next_time().has_value();
            clock_at_ = now;
            break;
        case Action::faster:
            // Capped at shift 6 (x64). The shift below stops at -6 (x1/64).
            speed_shift_ = std::min(speed_shift_ + 1, 6);
            break;
        case Action::slower:
            speed_shift_ = std::max(speed_shift_ - 1, -6);
            break;
        case Action::back:
        case Action::forward:
            // A step pauses the replay and puts the position at the player's time, so the next
            // tick does not run on from a stale position.
            playing_ = false;
            if (action == Action::back) {
                player_.back();
            } else {
                player_.forward();
            }
            position_ns_ = player_.now();
            break;
    }
}

std::string Replay::status() const {
    char speed_text[32];
    if (speed_shift_ >= 0) {
        std::snprintf(speed_text, sizeof speed_text, "x%d", 1 << speed_shift_);
    } else {
        std::snprintf(speed_text, sizeof speed_text, "x1/%d", 1 << -speed_shift_);
    }
    return std::string{playing_ ? "playing " : "paused "} + speed_text + "   event " +
           std::to_string(player_.taken()) + " of " + std::to_string(player_.size()) +
           "   Space pause  + - speed  left right step  q quit";
}

int Replay::wait_ms(int shortest) const {
    if (!playing_) {
        return -1;
    }
    // The run time until the next event, divided by the speed, gives the clock time to wait. For
    // example, 30 ms of run time at x2 is 15,000,000 ns.
    const auto wait_ns =
        static_cast<std::int64_t>(double(*player_.next_time() - position_ns_) / speed());
    // Milliseconds are rounded up by one (15 becomes 16), then kept between `shortest` and 1000.
    // An event already due gives a negative wait, which becomes `shortest`.
    return static_cast<int>(std::clamp<std::int64_t>(wait_ns / 1'000'000 + 1, shortest, 1000));
}

}  // namespace forkkit::views
