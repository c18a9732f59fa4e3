// SPDX-License-Identifier: MIT
#include "record/player.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

namespace forkkit::record {
namespace {

// The time an event carries: when a process was created, exec'd or ended,
// when a write or a wait returned, when a fault was injected or forktree
// began to kill. None for the others.
std::optional<std::int64_t> time_of(const event::Event& event) {
    // Each alternative is checked at compile time: those whose time lies in a nested record come
    // first, then any other alternative with an `ns` field gives that, and the rest give none, so
    // that the player gives them the time before.
    return std::visit(
        [](const auto& e) -> std::optional<std::int64_t> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::Execd>) {
                return e.exec.ns;
            } else if constexpr (std::is_same_v<E, event::Wrote>) {
                return e.write.end_ns;
            } else if constexpr (std::is_same_v<E, event::Waited>) {
                return e.wait.end_ns;
            } else if constexpr (std::is_same_v<E, event::Injected>) {
                return e.injection.ns;
            } else if constexpr (std::is_same_v<E, event::FileUsed>) {
                return e.use.ns;
            } else if constexpr (std::is_same_v<E, event::Grouped>) {
                return e.group.ns;
            } else if constexpr (requires { e.ns; }) {
                return e.ns;
            } else {
                return std::nullopt;
            }
        },
        event);
}

}  // namespace

Player::Player(BuilderSettings settings, std::vector<event::Event> events)
    : settings_{settings}, events_{std::move(events)}, builder_{settings} {
    times_.reserve(events_.size());
    std::int64_t last = 0;
    for (const event::Event& event : events_) {
        // A running maximum: an event with no time takes the one before it, and one earlier than
        // an event before it is raised to that, so times_ never decreases and play_until can stop
        // at the first later entry. For times 5, none, 3 the entries are 5, 5, 5.
        last = std::max(last, time_of(event).value_or(last));
        times_.push_back(last);
    }
}

std::int64_t Player::now() const {
    return taken_ == 0 ? 0 : times_[taken_ - 1];
}

std::optional<std::int64_t> Player::next_time() const {
    if (taken_ == events_.size()) {
        return std::nullopt;
    }
    return times_[taken_];
}

void Player::forward() {
    if (taken_ < events_.size()) {
        builder_.take(events_[taken_++]);
    }
}

void Player::back() {
    if (taken_ == 0) {
        return;
    }
    const std::size_t wanted = taken_ - 1;
    // A step back starts a fresh builder from the saved settings and takes the first taken_ - 1
    // events again, so its cost grows with how far the player has gone.
    builder_ = RecordBuilder{settings_};
    taken_ = 0;
    while (taken_ < wanted) {
        forward();
    }
}

void Player::play_until(std::int64_t ns) {
    // This never goes back: for a moment before now() nothing is taken.
    while (taken_ < events_.size() && times_[taken_] <= ns) {
        forward();
    }
}

}  // namespace forkkit::record
