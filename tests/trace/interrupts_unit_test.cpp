// SPDX-License-Identifier: MIT
// What both back ends do with each interrupt, on sequences of signals.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <utility>
#include <vector>

#include "session/signal_watch.hpp"

namespace forkkit::trace {
namespace {

using Action = Interrupts::Action;

TEST(Interrupts, EachSequenceOfSignalsGivesItsActions) {
    constexpr int sent = SI_USER;     // by kill, to forktree alone
    constexpr int typed = SI_KERNEL;  // by a terminal, to its foreground group
    struct Case {
        const char* name;
        bool watching;
        std::vector<std::pair<int, int>> signals;
        std::vector<Action> actions;
        std::optional<int> first;
        std::optional<int> second;
    };
    const Case cases[] = {
        {"kill passes on, a second kills",
         false,
         {{SIGTERM, sent}, {SIGINT, sent}},
         {Action::pass_on, Action::kill_all},
         SIGTERM,
         SIGINT},
        {"^C is the command's already",
         false,
         {{SIGINT, typed}},
         {Action::none},
         SIGINT,
         std::nullopt},
        {"a hangup's second half is no second interrupt",
         false,
         {{SIGHUP, typed}, {SIGHUP, sent}},
         {Action::none, Action::none},
         SIGHUP,
         std::nullopt},
        {"but another signal after a hangup is",
         false,
         {{SIGHUP, typed}, {SIGINT, sent}},
         {Action::none, Action::kill_all},
         SIGHUP,
         SIGINT},
        {"after the kills, nothing more",
         false,
         {{SIGINT, sent}, {SIGINT, sent}, {SIGTERM, sent}},
         {Action::pass_on, Action::kill_all, Action::none},
         SIGINT,
         SIGINT},
        {"a watch ends at the first, whoever sent it",
         true,
         {{SIGINT, typed}, {SIGTERM, sent}},
         {Action::let_go, Action::none},
         SIGINT,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Interrupts interrupts{c.watching};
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
}  // namespace forkkit::trace
