// SPDX-License-Identifier: MIT
// The live view's session as a model, driven with keys and steps and with
// no terminal: what the status line says, and what the view is told to do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/watch_model.hpp"
#include "record/record.hpp"

namespace forkkit::live {
namespace {

record::Record two_shells() {
    record::Record record;
    for (const pid_t pid : {100, 101}) {
        record::Process process;
        process.pid = pid;
        process.order = static_cast<int>(record.processes.size());
        process.inherited_path = "/bin/sh";
        record.processes.push_back(process);
    }
    return record;
}

// One press: the key as the model reads it, the keyboard's place, and,
// where the model hands the key on, whether the screen took it as q.
struct Press {
    unsigned key;
    bool code = false;
    bool pane_focused = false;
};

struct Case {
    const char* what;
    bool watching;
    std::vector<Press> presses;
    std::vector<Effect> effects;
    std::string status;  // after the presses, the run going on
};

// q comes back from the screen as quit(); any other key the screen takes
// changes nothing the model holds.
Effect press(WatchModel& model, const Press& press) {
    const Effect effect = model.take(action_of(press.code, press.key), press.pane_focused);
    if (effect == Effect::to_screen && !press.code && press.key == 'q') {
        return model.quit();
    }
    return effect;
}

TEST(WatchModel, KeysWhileTheRunGoesOn) {
    const Case cases[] = {
        {"nothing pressed", false, {}, {}, "q quits   ? help"},
        {"q asks what to do",
         false,
         {{'q'}},
         {Effect::redraw},
         "still running: e ends it, Esc goes back"},
        {"Esc goes back",
         false,
         {{'q'}, {0x1b}},
         {Effect::redraw, Effect::redraw},
         "q quits   ? help"},
        {"another key is no answer",
         false,
         {{'q'}, {'x'}},
         {Effect::redraw, Effect::redraw},
         "still running: e ends it, Esc goes back"},
        {"an arrow still moves the selection",
         false,
         {{'q'}, {1, true}},
         {Effect::redraw, Effect::to_screen},
         "still running: e ends it, Esc goes back"},
        {"e ends the run",
         false,
         {{'q'}, {'e'}},
         {Effect::redraw, Effect::end_run},
         "q quits   ? help"},
        {"l does not end a run",
         false,
         {{'q'}, {'l'}},
         {Effect::redraw, Effect::redraw},
         "still running: e ends it, Esc goes back"},
        {"a watch asks its own question",
         true,
         {{'q'}},
         {Effect::redraw},
         "still running: l lets it go on untraced, Esc goes back"},
        {"l lets a watch go",
         true,
         {{'q'}, {'l'}},
         {Effect::redraw, Effect::let_go},
         "q quits   ? help"},
        {"e is the screen's before q",
         false,
         {{'e'}, {0x1b}},
         {Effect::to_screen, Effect::to_screen},
         "q quits   ? help"},
        {"Space with no step is the screen's",
         false,
         {{' '}},
         {Effect::to_screen},
         "q quits   ? help"},
    };
    const record::Record record = two_shells();
    for (const Case& c : cases) {
        WatchModel model{c.watching};
        std::vector<Effect> effects;
        for (const Press& p : c.presses) {
            effects.push_back(press(model, p));
        }
        EXPECT_EQ(effects, c.effects) << c.what;
        EXPECT_EQ(model.status(record, false, false), c.status) << c.what;
    }
}

// A step is named by its processes' programs and pids, selects the one it
// created, and goes on with Space, unless the keyboard is the command's.
TEST(WatchModel, AStepWaitsForSpace) {
    const record::Record record = two_shells();
    WatchModel model{false};
    model.show(session::Step{100, session::Step::Kind::created, 101});
    EXPECT_EQ(model.status(record, true, false), "step: sh 100 created sh 101   Space goes on");
    EXPECT_EQ(model.selected(record), 1);
    EXPECT_EQ(model.take(action_of(false, ' '), true), Effect::to_screen);
    EXPECT_EQ(model.take(action_of(false, ' '), false), Effect::release_step);
    EXPECT_EQ(model.status(record, true, false), "q quits   ? help   Tab to the command");
    EXPECT_EQ(model.selected(record), std::nullopt);

    // Asked what to do, the question comes before the step.
    model.show(session::Step{100, session::Step::Kind::ending, 0});
    EXPECT_EQ(model.status(record, true, false), "step: sh 100 is ending   Space goes on");
    EXPECT_EQ(model.selected(record), 0);
    EXPECT_EQ(model.quit(), Effect::redraw);
    EXPECT_EQ(model.status(record, true, false), "still running: e ends it, Esc goes back");
    EXPECT_EQ(model.take(action_of(false, ' '), false), Effect::redraw);
    model.show(session::Step{555, session::Step::Kind::execd, 0});
    EXPECT_EQ(model.take(action_of(false, 0x1b), false), Effect::redraw);
    EXPECT_EQ(model.status(record, true, true), "step: 555 runs a new program   Space goes on");
}

// The run's end: the step and the question go, q then ends the view; the
// view ends with the run after an interrupt or an answer to end it.
TEST(WatchModel, TheRunsEnd) {
    const record::Record record = two_shells();
    {
        WatchModel model{false};
        model.show(session::Step{100, session::Step::Kind::execd, 0});
        EXPECT_EQ(model.quit(), Effect::redraw);
        EXPECT_FALSE(model.run_ended(false));
        EXPECT_FALSE(model.asking());
        EXPECT_FALSE(model.step());
        EXPECT_EQ(model.status(record, true, true), "ended   q quits   ? help");
        EXPECT_EQ(model.take(action_of(false, 'e'), false), Effect::to_screen);
        EXPECT_EQ(model.quit(), Effect::end_view);
    }
    {
        WatchModel model{false};
        EXPECT_TRUE(model.run_ended(true));
    }
    {
        WatchModel model{true};
        EXPECT_EQ(model.quit(), Effect::redraw);
        EXPECT_EQ(model.take(action_of(false, 'l'), false), Effect::let_go);
        EXPECT_TRUE(model.run_ended(false));
    }
    {
        WatchModel model{false};
        EXPECT_EQ(model.status(record, true, true),
                  "keys go to the command   Tab gives them back to the view");
    }
}

}  // namespace
}  // namespace forkkit::live
