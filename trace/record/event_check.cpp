// SPDX-License-Identifier: MIT
#include "record/event_check.hpp"

#include <initializer_list>
#include <string_view>
#include <variant>

#include <sys/wait.h>

namespace forkkit::record {
namespace {

using Problem = std::optional<std::string>;

// The first of `problems` found, in the order given.
Problem first(std::initializer_list<Problem> problems) {
    // Every problem is worked out before this is called, since each is an argument. The order of
    // the list only decides which message a caller sees.
    for (const Problem& problem : problems) {
        if (problem) {
            return problem;
        }
    }
    return std::nullopt;
}

// For example, ("fd", -1) gives "fd" is -1 with the name in quotes, and callers append the rule
// broken.
std::string named(std::string_view name, std::int64_t value) {
    return "\"" + std::string{name} + "\" is " + std::to_string(value);
}

// Zero and negative pids are rejected alike.
Problem pid_value(std::string_view name, pid_t pid) {
    return pid > 0 ? Problem{} : named(name, pid) + ": a pid is above 0";
}
// An absent pid is no problem; only a present one is checked.
Problem pid_value(std::string_view name, const std::optional<pid_t>& pid) {
    return pid ? pid_value(name, *pid) : std::nullopt;
}

Problem time_value(std::string_view name, std::int64_t ns) {
    if (ns < 0) {
        return named(name, ns) + ": a time before the run began";
    }
    // Accepted times run from 0 to latest_event_ns inclusive.
    return ns <= latest_event_ns ? Problem{} : named(name, ns) + ": a time past any run's end";
}

Problem interval(std::string_view from, std::int64_t from_ns, std::string_view to,
                 std::int64_t to_ns) {
    // Both times are checked on their own before their order. An interval whose end equals its
    // start is accepted.
    return first({time_value(from, from_ns), time_value(to, to_ns),
                  to_ns >= from_ns
                      ? Problem{}
                      : "\"" + std::string{to} + "\" is before \"" + std::string{from} + "\""});
}

Problem amount(std::string_view name, const std::optional<std::int64_t>& value) {
    // An absent amount passes, and so does 0.
    return !value || *value >= 0 ? Problem{} : named(name, *value) + ": an amount is 0 or more";
}

Problem cost_values(const event::Cost& cost) {
    return first({amount("cpu_user_ns", cost.cpu_user_ns), amount("cpu_sys_ns", cost.cpu_sys_ns),
                  amount("max_rss_kib", cost.max_rss_kib)});
}

// A wait status that ends a process: an exit with its status, or a signal
// the kernel has, with or without a core dump. Not a stop's or a
// continue's, which end nothing.
bool ends_a_process(int status) {
    // A wait status fits in 16 bits, so a value outside that range is no end at all.
    if (status < 0 || status > 0xffff) {
        return false;
    }
    if (WIFEXITED(status)) {
        return true;
    }
    // The low seven bits hold the signal number. A value of 0x7f there marks a stop, and a nonzero
    // high byte with a signal marks a stop or continue. So 0x0009 (signal 9) and 0x0089 (signal 9
    // with a core dump) pass, while 0x137f does not. A zero signal is an exit, which WIFEXITED has
    // already taken.
    const int signal = status & 0x7f;
    return (status & 0xff00) == 0 && signal != 0x7f && signal <= 64;
}

// Past what one call can move: a count is a ssize_t's.
constexpr std::uint64_t most_bytes = INT64_MAX;

}  // namespace

std::optional<std::string> EventCheck::check(const event::Event& event) {
    // std::visit calls the overload of take for the event's kind.
    Problem problem = std::visit([this](const auto& each) { return take(each); }, event);
    // Only sound events are counted, so a rejected first event still leaves "started" acceptable
    // as the first.
    if (!problem) {
        ++events_;
    }
    return problem;
}

std::optional<std::string> EventCheck::met(pid_t pid) const {
    if (auto problem = pid_value("pid", pid)) {
        return problem;
    }
    // In a watch, any pid above 0 passes, since it may have been running before the watch began.
    return met_.contains(pid) || watch_ ? Problem{}
                                        : "pid " + std::to_string(pid) + " was never created";
}

void EventCheck::meet(pid_t pid, State state) {
    // Each meeting takes the next creation order and overwrites any earlier entry. So a pid used
    // again ranks after everything created before its new meeting.
    met_[pid] = Met{state, creations_++};
}

std::optional<std::string> EventCheck::take(const event::Started& started) {
    // events_ counts only sound events, so "started" is accepted only while none has been taken.
    if (events_ != 0) {
        return "\"started\" comes after other events: a run starts first";
    }
    if (auto problem = first({pid_value("pid", started.pid), pid_value("ppid", started.ppid)})) {
        return problem;
    }
    meet(started.pid, State::running);
    return std::nullopt;
}

std::optional<std::string> EventCheck::take(const event::Created& created) {
    if (auto problem =
            first({time_value("ns", created.ns), pid_value("pid", created.pid),
                   pid_value("ppid", created.ppid), pid_value("creator", created.creator)})) {
        return problem;
    }
    const auto found = met_.find(created.pid);
    // This returns before the creator checks, and the pid keeps its attached state and its earlier
    // order.
    if (found != met_.end() && found->second.state == State::attached) {
        return std::nullopt;  // met as forktree attached, before its creation was seen
    }
    // Only a running pid is rejected. One that ended or is gone may be created again, as a pid
    // used again.
    if (found != met_.end() && found->second.state == State::running) {
        return "pid " + std::to_string(created.pid) + " is created again while it runs";
    }
    if (created.creator == created.pid) {
        return "pid " + std::to_string(created.pid) + " is its own creator";
    }
    // In a watch, a creator never met is accepted, as the builder passes over it.
    if (created.creator && !met_.contains(*created.creator) && !watch_) {
        return "its creator, pid " + std::to_string(*created.creator) + ", was never created";
    }
    meet(created.pid, State::running);
    return std::nullopt;
}

std::optional<std::string> EventCheck::take(const event::CreatorFound& found) {
    if (auto problem = first({met(found.pid), pid_value("creator", found.creator)})) {
        return problem;
    }
    if (found.creator == found.pid) {
        return "pid " + std::to_string(found.pid) + " is its own creator";
    }
    const auto creator = met_.find(found.creator);
    if (creator == met_.end()) {
        return watch_ ? Problem{}
                      : "its creator, pid " + std::to_string(found.creator) + ", was never created";
    }
    // A process exists before what it creates: no process can be found
    // below one it created, however the events name them.
    const auto child = met_.find(found.pid);
    // The order is compared only when both are met; in a watch the child may be unknown and
    // passes. For example, a creator met third and a child met second is rejected.
    if (child != met_.end() && creator->second.order > child->second.order) {
        return "its creator, pid " + std::to_string(found.creator) + ", was created after it";
    }
    return std::nullopt;
}

std::optional<std::string> EventCheck::take(const event::Attached& attached) {
    if (auto problem = first({pid_value("pid", attached.pid), pid_value("parent", attached.parent),
                              time_value("ns", attached.exec.ns)})) {
        return problem;
    }
    // Unlike the other pids, ppid may be 0.
    if (attached.ppid < 0) {
        return named("ppid", attached.ppid) + ": a pid is 0 or above";
    }
    if (attached.parent == attached.pid) {
        return "pid " + std::to_string(attached.pid) + " is found under itself";
    }
    const auto found = met_.find(attached.pid);
    // A pid still running or attached is left as it was. One that ended or is gone is met again as
    // attached, with a new order.
    if (found == met_.end() || found->second.state == State::ended ||
        found->second.state == State::gone) {
        meet(attached.pid, State::attached);
    }
    return std::nullopt;
}

std::optional<std::string> EventCheck::take(const event::Execd& execd) {
    return first({met(execd.pid), time_value("ns", execd.exec.ns)});
}

std::optional<std::string> EventCheck::take(const event::Exiting& exiting) {
    return first({met(exiting.pid), time_value("ns", exiting.ns),
                  pid_value("parent", exiting.parent), cost_values(exiting.cost)});
}

std::optional<std::string> EventCheck::take(const event::ParentNow& parent) {
    return first({met(parent.pid), pid_value("parent", parent.parent)});
}

std::optional<std::string> EventCheck::take(const event::Ended& ended) {
    if (auto problem =
            first({met(ended.pid), time_value("ns", ended.ns), pid_value("parent", ended.parent),
                   ended.cost ? cost_values(*ended.cost) : std::nullopt})) {
        return problem;
    }
    // The status is checked only after every field check has passed.
    if (!ends_a_process(ended.status)) {
        return named("status", ended.status) + ": not the wait status of an end";
    }
    const auto process = met_.find(ended.pid);
    // met() has already passed, so an unknown pid here can only happen in a watch.
    if (process == met_.end()) {
        return std::nullopt;  // in a watch, one never met
    }
    // A gone process may still end once. Only a second end is rejected.
    if (process->second.state == State::ended) {
        return "pid " + std::to_string(ended.pid) + " ends a second time";
    }
    process->second.state = State::ended;
    return std::nullopt;
}

std::optional<std::string> EventCheck::take(const event::Wrote& wrote) {
    const Write& write = wrote.write;
    if (auto problem = first({met(wrote.pid), pid_value("tid", write.tid),
                              interval("ns", write.ns, "end_ns", write.end_ns)})) {
        return problem;
    }
    if (write.fd < 0) {
        return named("fd", write.fd) + ": a descriptor is 0 or above";
    }
    // An absent offset counts as 0. Both values are compared unsigned against INT64_MAX.
    if (write.bytes > most_bytes || write.offset.value_or(0) > most_bytes) {
        return std::string{write.bytes > most_bytes ? "\"bytes\"" : "\"offset\""} +
               " is more than a call can move";
    }
    return std::nullopt;
}

std::optional<std::string> EventCheck::take(const event::Waited& waited) {
    if (auto problem =
            first({met(waited.pid), pid_value("tid", waited.wait.tid),
                   interval("start_ns", waited.wait.start_ns, "end_ns", waited.wait.end_ns),
                   pid_value("collected", waited.collected)})) {
        return problem;
    }
    if (waited.collected == waited.pid) {
        return "a wait of pid " + std::to_string(waited.pid) + " collects itself";
    }
    // idtype values above P_PIDFD and negative ids fit no waitid call.
    if (waited.unnamed && (waited.unnamed->idtype > P_PIDFD || waited.unnamed->id < 0)) {
        return std::string{"\"unnamed\" is no waitid's idtype and id"};
    }
    return std::nullopt;
}

std::optional<std::string> EventCheck::take(const event::Placed& placed) {
    return first({met(placed.pid), pid_value("ns_pid", placed.place.ns_pid)});
}

std::optional<std::string> EventCheck::take(const event::Injected& injected) {
    return first({met(injected.pid), time_value("ns", injected.injection.ns)});
}

std::optional<std::string> EventCheck::take(const event::FileUsed& used) {
    if (auto problem = first({met(used.pid), time_value("ns", used.use.ns)})) {
        return problem;
    }
    // The message names "to" only when "path" itself is absolute, so a bad path is reported first.
    if (!used.path.starts_with('/') || (used.to && !used.to->starts_with('/'))) {
        return std::string{used.path.starts_with('/') ? "\"to\"" : "\"path\""} +
               " is not an absolute path";
    }
    // A rename must carry "to", and every other call must not.
    const bool rename = used.use.call == FileCall::rename || used.use.call == FileCall::renameat ||
                        used.use.call == FileCall::renameat2;
    if (rename != used.to.has_value()) {
        return rename ? "a rename has no \"to\"" : "only a rename has a \"to\"";
    }
    return std::nullopt;
}

std::optional<std::string> EventCheck::take(const event::Grouped& grouped) {
    // A group or session outside forktree's namespace is 0.
    const Group& group = grouped.group;
    // The group and session ranges are checked before the pid, so a negative value is reported
    // even for a pid never met.
    if (group.pgid < 0 || group.sid < 0) {
        return named(group.pgid < 0 ? "pgid" : "sid", std::min(group.pgid, group.sid)) +
               ": a group or session is 0 or above";
    }
    return first({met(grouped.pid), time_value("ns", group.ns)});
}

std::optional<std::string> EventCheck::take(const event::Gone& gone) {
    if (auto problem = met(gone.pid)) {
        return problem;
    }
    const auto process = met_.find(gone.pid);
    // An ended process stays ended. A gone one is not counted as ended, so a later Ended for it
    // still passes.
    if (process != met_.end() && process->second.state != State::ended) {
        process->second.state = State::gone;
    }
    return std::nullopt;
}

std::optional<std::string> EventCheck::take(const event::Killing& killing) {
    // A Killing names no process, so only its time is checked.
    return time_value("ns", killing.ns);
}

std::optional<std::string> EventCheck::take(const event::Lost& lost) {
    // The count is compared against the room left rather than summed, so lost_ never passes
    // INT64_MAX. For example, with lost_ at INT64_MAX - 5, a count of 6 is rejected.
    if (lost.count > most_bytes - lost_) {
        return std::string{"\"count\" makes more lost events than a run can have"};
    }
    lost_ += lost.count;
    return std::nullopt;
}

}  // namespace forkkit::record
