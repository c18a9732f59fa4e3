// SPDX-License-Identifier: MIT
// What events must be to build a record, checked one by one as a saved
// stream is read: each value in its range (pids above 0, times from the
// run's start on, counts a call can return, wait statuses of an end), and
// each reference sound (a process named was created before, a creator
// before what it created, one creation and one end of each process). A
// back end's events hold these by construction; a file may hold anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <sys/types.h>

#include "record/events.hpp"

namespace forkkit::record {

// The latest time an event may hold: about 146 years, past any run, and
// far enough below the clock's end that times add up without overflow.
inline constexpr std::int64_t latest_event_ns = std::int64_t{1} << 62;

class EventCheck {
public:
    // `watch`: the stream is of a watch of running processes, whose events
    // may name a process that ended before it could be met, or a creator
    // that never was (a watch of the machine sees every fork); those are
    // taken, as the builder passes over what names no process it follows.
    explicit EventCheck(bool watch = false) : watch_{watch} {}

    // What is wrong with `event`, coming after those checked before it;
    // none when it is sound, and then it counts for those after it.
    std::optional<std::string> check(const event::Event& event);

private:
    enum class State { running, attached, ended, gone };
    struct Met {
        State state;
        std::size_t order;  // its creation's place among all creations
    };

    std::optional<std::string> take(const event::Started& started);
    std::optional<std::string> take(const event::Created& created);
    std::optional<std::string> take(const event::CreatorFound& found);
    std::optional<std::string> take(const event::Attached& attached);
    std::optional<std::string> take(const event::Execd& execd);
    std::optional<std::string> take(const event::Exiting& exiting);
    std::optional<std::string> take(const event::ParentNow& parent);
    std::optional<std::string> take(const event::Ended& ended);
    std::optional<std::string> take(const event::Wrote& wrote);
    std::optional<std::string> take(const event::Waited& waited);
    std::optional<std::string> take(const event::Placed& placed);
    std::optional<std::string> take(const event::Injected& injected);
    std::optional<std::string> take(const event::Gone& gone);
    std::optional<std::string> take(const event::Killing& killing);
    std::optional<std::string> take(const event::Lost& lost);
    std::optional<std::string> take(const event::FileUsed& used);
    std::optional<std::string> take(const event::Grouped& grouped);

    // What is wrong with naming `pid`, a process the stream must have met.
    [[nodiscard]] std::optional<std::string> met(pid_t pid) const;
    void meet(pid_t pid, State state);

    bool watch_;
    std::unordered_map<pid_t, Met> met_;
    std::size_t creations_ = 0;
    std::size_t events_ = 0;
    std::uint64_t lost_ = 0;
};

}  // namespace forkkit::record
