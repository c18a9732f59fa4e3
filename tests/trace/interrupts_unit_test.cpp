// SPDX-License-Identifier: MIT
// What both back ends do with each interrupt, on sequences of signals.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <utility>
#include <vector>

#include "session/signal_watch.hpp"

namespace forkkit::session {
namespace {

using Action = Interrupts::Action;

TEST(Interrupts, EachSequenceOfSignalsGivesItsActions) {
    constexpr int sent = SI_USER;     // by kill, to forktree alone
    constexpr int typed = SI_KERNEL;  // by a terminal, to its foreground group
    struct Case {
        const char* name;
        bool watching;
        bool shares_terminal;
        std::vector<std::pair<int, int>> signals;
        std::vector<Action> actions;
        std::optional<int> first;
        std::optional<int> second;
    };
    const Case cases[] = {
        {"kill passes on, a second kills",
         false,
         true,
         {{SIGTERM, sent}, {SIGINT, sent}},
         {Action::pass_on, Action::kill_all},
         SIGTERM,
         SIGINT},
        {"^C is the command's already",
         false,
         true,
         {{SIGINT, typed}},
         {Action::none},
         SIGINT,
         std::nullopt},
        {"a hangup's second half is no second interrupt",
         false,
         true,
         {{SIGHUP, typed}, {SIGHUP, sent}},
         {Action::none, Action::none},
         SIGHUP,
         std::nullopt},
        {"but another signal after a hangup is",
         false,
         true,
         {{SIGHUP, typed}, {SIGINT, sent}},
         {Action::none, Action::kill_all},
         SIGHUP,
         SIGINT},
        {"after the kills, nothing more",
         false,
         true,
         {{SIGINT, sent}, {SIGINT, sent}, {SIGTERM, sent}},
         {Action::pass_on, Action::kill_all, Action::none},
         SIGINT,
         SIGINT},
        {"a watch ends at the first, whoever sent it",
         true,
         true,
         {{SIGINT, typed}, {SIGTERM, sent}},
         {Action::let_go, Action::none},
         SIGINT,
         std::nullopt},
        // A command on a terminal of its own (the live view's pane) is not
        // signalled by forktree's terminal: what that terminal sent is
        // passed on, its hangup too.
        {"a terminal not the command's is passed on",
         false,
         false,
         {{SIGHUP, typed}, {SIGHUP, typed}},
         {Action::pass_on, Action::none},
         SIGHUP,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Interrupts interrupts{c.watching, c.shares_terminal};
        std::vector<Action> actions;
        for (const auto& [signal, code] : c.signals) {
            actions.push_back(interrupts.take(signal, code));
        }
        EXPECT_EQ(actions, c.actions);
        EXPECT_EQ(interrupts.first(), c.first);
        EXPECT_EQ(interrupts.second(), c.second);
    }
}

}  // namespace
}  // namespace forkkit::session
