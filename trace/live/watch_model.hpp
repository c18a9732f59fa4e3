// SPDX-License-Identifier: MIT
// The live view's session as a model, with no terminal, no thread and no
// signal: what the user asked (an Action) and what the run did go in, and
// out come the state, the status line, and what the edge must do (an
// Effect): let a step go on, end or let go of the run, end the view. The
// screen's own keys (moving, folding, filtering, the pane) are Screen's.
#pragma once

#include <optional>
#include <string>

#include "record/record.hpp"
#include "session/session.hpp"

namespace forkkit::live {

// What a key asks of the session, as the model reads it.
enum class Action {
    escape,   // Esc
    go_on,    // Space
    end_run,  // e while asked what to do, for a run
    let_go,   // l while asked what to do, for a watch
    other,    // any other character
    code,     // a key code (an arrow, a page key): the screen's alone
};

// What the edge does after an action.
enum class Effect {
    none,
    redraw,
    release_step,  // the step shown goes on
    end_run,       // as a second interrupt: every process killed
    let_go,        // as a watch's first interrupt: every process untraced
    end_view,
    to_screen,  // the key is the screen's (or the pane's)
};

// Which Action a key is: a key code (`code`), or a character. q is the
// screen's (it may be typed into a filter), which answers with quit().
Action action_of(bool code, unsigned value);

class WatchModel {
public:
    // `watching`: a watch (-p), which q lets go on untraced rather than ends.
    explicit WatchModel(bool watching) : watching_{watching} {}

    // A key, with the keyboard given to the command's pane or not. The
    // screen's q comes back as quit().
    [[nodiscard]] Effect take(Action action, bool pane_focused);
    // The screen took q: quits once the run is over, asks what to do while
    // it runs.
    [[nodiscard]] Effect quit();

    // The tracer shows a step, or none is shown any more.
    void show(std::optional<session::Step> step) { step_ = step; }
    // The run is over: whether the view ends with it (an interrupt ended
    // the run, or the user asked to end it).
    [[nodiscard]] bool run_ended(bool interrupted);

    // The process the step shown selects: the one it created, else the
    // one that took it.
    [[nodiscard]] std::optional<int> selected(const record::Record& record) const;
    // The status line, as the view is now.
    [[nodiscard]] std::string status(const record::Record& record, bool has_pane,
                                     bool pane_focused) const;

    [[nodiscard]] const std::optional<session::Step>& step() const { return step_; }
    [[nodiscard]] bool asking() const { return asking_; }
    [[nodiscard]] bool run_over() const { return run_over_; }

private:
    [[nodiscard]] std::string step_text(const record::Record& record) const;

    bool watching_;
    std::optional<session::Step> step_;
    bool run_over_ = false;
    bool asking_ = false;    // q while the run goes on asked what to do
    bool quitting_ = false;  // and was answered so
};

}  // namespace forkkit::live
