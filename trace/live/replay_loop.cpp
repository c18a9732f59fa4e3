// SPDX-License-Identifier: MIT
// A saved run played again in the live view: the loop that polls, reads
// keys and draws, around the replay's model (views/replay.hpp).
#include "live/live.hpp"

#include <cerrno>
#include <csignal>
#include <optional>
#include <poll.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <ncursesw/curses.h>

#include "live/screen.hpp"
#include "record/player.hpp"
#include "views/replay.hpp"

namespace forkkit::live {
namespace {

// What a key asks of the replay, if it asks anything of it.
std::optional<views::Replay::Action> replay_action(const Key& key) {
    // Of the plain characters, only Space, + and - are the replay's. Of the key codes, only left
    // and right are. Every other key goes to the screen.
    if (!key.code) {
        switch (key.value) {
            case ' ':
                return views::Replay::Action::pause_or_play;
            case '+':
                return views::Replay::Action::faster;
            case '-':
                return views::Replay::Action::slower;
            default:
                return std::nullopt;
        }
    }
    if (key.value == KEY_LEFT || key.value == KEY_RIGHT) {
        return key.value == KEY_LEFT ? views::Replay::Action::back : views::Replay::Action::forward;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> play(record::BuilderSettings settings,
                        std::vector<record::event::Event>&& events) {
    // A replay has no command, so there is no pane.
    Screen screen{false};
    record::Player player{settings, std::move(events)};
    // These signals are blocked and read from a descriptor, so that poll wakes for them as it does
    // for keys.
    const Fd signals = signal_reader({SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGQUIT});
    views::Replay replay{player, clock_ns()};
    for (;;) {
        // Each turn brings the replay up to now, draws it, then waits for a key or a signal. The
        // wait is no longer than the replay asks, given a frame of 33 ms (33'000'000 / 1'000'000).
        replay.tick(clock_ns());
        // The run shows as over once the player has no next event.
        screen.draw(player.record(), replay.position(), !player.next_time().has_value(),
                    replay.status());
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signals.get(), POLLIN, 0}};
        // A poll error other than EINTR ends the replay with no interrupt to report.
        if (::poll(watched, 2, replay.wait_ms(frame_ns / 1'000'000)) < 0 && errno != EINTR) {
            return std::nullopt;
        }
        bool resized = false;
        if ((watched[1].revents & POLLIN) != 0) {
            // An interrupt ends the replay and is returned to the caller. A resize is noted and
            // handled below.
            if (const int signal = read_signals(signals.get(), resized); signal != 0) {
                return signal;
            }
        }
        if (resized) {
            screen.resize();
        }
        // Every key waiting is taken before the next frame is drawn.
        while (const std::optional<Key> key = screen.read_key()) {
            if (const auto action = replay_action(*key)) {
                replay.take(*action, clock_ns());
            } else if (screen.press(*key, player.record()) == Screen::Taken::quit) {
                return std::nullopt;
            }
        }
    }
}

}  // namespace forkkit::live
