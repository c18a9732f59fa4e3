// SPDX-License-Identifier: MIT
// The live view: a full-screen terminal interface that shows a run's tree
// as it grows, a header with its counts, and the selected process's
// details; the command runs on a terminal of its own, drawn in a pane below
// (Tab moves the keyboard between the two). A saved run can be played
// again in it. The tracer never waits for the screen: it hands each event
// over and goes on, and the screen draws what came at most 30 times a
// second, and less often as the run grows and a frame costs more.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "record/builder.hpp"
#include "record/events.hpp"
#include "session/session.hpp"

namespace forkkit::live {

// Why the live view cannot start: no terminal to draw on, or a forktree
// built without it.
class LiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether this forktree was built with the live view.
bool built();

// Step mode: none; each creation, exec and end holds the processes it
// involves until Space; or it holds every process.
enum class Steps { none, involved, all };

// A run, or a watch of running processes, shown as it happens. Made before
// the run starts, it takes the terminal; it gives it back as it was when
// it goes, whichever way that is.
class Watch {
public:
    // With `command`, the command gets a terminal of its own, in a pane.
    // `watching` is a watch (-p), which q lets go on untraced rather than
    // ends.
    Watch(record::BuilderSettings settings, bool command, bool watching, Steps steps = Steps::none);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

    // The command's terminal, for its standard streams and as its
    // controlling terminal; -1 without a pane.
    [[nodiscard]] int command_terminal() const;

    // What the tracer needs for step mode, in which Space lets each step
    // go on; none without it.
    [[nodiscard]] std::optional<session::Stepping> stepping();

    // Called on the tracer's thread with each event, as it happens.
    void take(const record::event::Event& event);

    // The run is over: the view stays until q, or ends at once after an
    // interrupt. Returns the interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
    // that ended the view meanwhile, for forktree to end by once its
    // outputs are written.
    std::optional<int> ended(bool interrupted);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Plays a saved run on the terminal until q: Space pauses and goes on, +
// and - change the speed, left and right step one event. Returns the
// interrupt that ended it instead, if one did.
std::optional<int> play(record::BuilderSettings settings,
                        std::vector<record::event::Event>&& events);

}  // namespace forkkit::live
