// SPDX-License-Identifier: MIT
#include "live/watch_model.hpp"

#include <cstddef>

namespace forkkit::live {

// Key codes (arrows, page keys) map to code whatever their value. q maps to other: it reaches the
// model only through quit(), after the screen has taken it.
Action action_of(bool code, unsigned value) {
    if (code) {
        return Action::code;
    }
    switch (value) {
        case 0x1b:
            return Action::escape;
        case ' ':
            return Action::go_on;
        case 'e':
            return Action::end_run;
        case 'l':
            return Action::let_go;
        default:
            return Action::other;
    }
}

Effect WatchModel::take(Action action, bool pane_focused) {
    // Key codes skip this branch even while asking, so the screen still scrolls. In a watch, e is
    // no answer: it only redraws, and the question stays.
    if (asking_ && action != Action::code) {
        // Asked what to do: Esc goes back, the answer ends the run's
        // tracing, and any other key is no answer.
        if (action == Action::escape) {
            asking_ = false;
        } else if (action == (watching_ ? Action::let_go : Action::end_run)) {
            asking_ = false;
            quitting_ = true;
            return watching_ ? Effect::let_go : Effect::end_run;
        }
        return Effect::redraw;
    }
    // Space releases the step only while the keyboard is the view's. With the pane focused it goes
    // to the command, like every other key.
    if (step_ && action == Action::go_on && !pane_focused) {
        step_.reset();
        return Effect::release_step;
    }
    return Effect::to_screen;
}

Effect WatchModel::quit() {
    // Once the run is over there is nothing to ask, so q ends the view at once.
    if (run_over_) {
        return Effect::end_view;
    }
    asking_ = true;
    return Effect::redraw;
}

bool WatchModel::run_ended(bool interrupted) {
    // Nothing is left to answer or release, so the question and the step are dropped.
    run_over_ = true;
    asking_ = false;
    step_.reset();
    return interrupted || quitting_;
}

namespace {

// The newest process of `record` with `pid`: pids are used again.
std::optional<int> newest_with(const record::Record& record, pid_t pid) {
    // Counts down from size-1 to 0, so the newest match wins. For an empty record the loop never
    // runs.
    for (std::size_t i = record.processes.size(); i-- > 0;) {
        if (record.processes[i].pid == pid) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> WatchModel::selected(const record::Record& record) const {
    if (!step_) {
        return std::nullopt;
    }
    return newest_with(record,
                       step_->kind == session::Step::Kind::created ? step_->child : step_->pid);
}

std::string WatchModel::step_text(const record::Record& record) const {
    const auto name = [&record](pid_t pid) {
        const std::optional<int> index = newest_with(record, pid);
        // Gives "name pid", such as "sh 42", or the pid alone when no process or name is found.
        std::string program =
            index ? std::string{program_name(record.processes[static_cast<std::size_t>(*index)])}
                  : std::string{};
        return (program.empty() ? "" : program + " ") + std::to_string(pid);
    };
    // Called only while a step is set, as status() checks step_ first.
    switch (step_->kind) {
        case session::Step::Kind::created:
            return "step: " + name(step_->pid) + " created " + name(step_->child);
        case session::Step::Kind::execd:
            return "step: " + name(step_->pid) + " runs a new program";
        case session::Step::Kind::ending:
            return "step: " + name(step_->pid) + " is ending";
    }
    return {};
}

std::string WatchModel::status(const record::Record& record, bool has_pane,
                               bool pane_focused) const {
    // A question hides the step's line, so its answer keys show while both are set.
    if (step_ && !asking_) {
        return step_text(record) + "   Space goes on";
    }
    if (asking_) {
        return watching_ ? "still running: l lets it go on untraced, Esc goes back"
                         : "still running: e ends it, Esc goes back";
    }
    if (run_over_) {
        return "ended   q quits   ? help";
    }
    if (pane_focused) {
        return "keys go to the command   Tab gives them back to the view";
    }
    return "q quits   ? help" + std::string{has_pane ? "   Tab to the command" : ""};
}

}  // namespace forkkit::live
