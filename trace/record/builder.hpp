// SPDX-License-Identifier: MIT
// Turns a back end's events into the record, with every rule about the
// record in one place: the order of processes, who created each, what it
// inherited, pids used again, who outlived its parent, who collected whom,
// and which ends forktree caused. Pure: it makes no system call, so that its
// tests feed it hand-made event sequences, and a saved event stream builds
// the same record again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "record/environment.hpp"
#include "record/events.hpp"
#include "record/record.hpp"

namespace forkkit::record {

struct BuilderSettings {
    // Record waits, writes and who collected whom.
    bool calls = false;
    // Fault rules were given: the record says so even when none fired.
    bool faults = false;
    // Record how each exec's environment differs from the one its process
    // was created with.
    bool environment = false;
    // Record what each process did to files.
    bool files = false;
    // At most this many of a write's bytes are kept in its `data`.
    std::size_t kept_bytes = SIZE_MAX;
    // A watch of running processes, whether or not any was running when it
    // began: those not ended at its end are running, not lost.
    bool watch = false;
    // The processes that have ended held in memory, at the least: once the
    // record holds twice as many, each process that has ended (and, with
    // calls, been collected), with all it created, is dropped from it, but
    // for the `held` newest and the creators of those kept. A watch of the
    // machine for hours stays within its memory so; its saved event stream
    // keeps every process. Not saved with the stream: its replay is whole.
    std::size_t held = SIZE_MAX;

    bool operator==(const BuilderSettings&) const = default;
};

class RecordBuilder {
public:
    explicit RecordBuilder(BuilderSettings settings);

    // Called with each event before it is taken: a saved event stream.
    void on_event(std::function<void(const event::Event&)> listener);
    // Called after each event that changed a process, with its index in
    // the record: a view that follows the run as it happens.
    void on_change(std::function<void(const Record&, std::size_t)> listener);
    // Called after processes were dropped (see `held`), with each old
    // index's new one, -1 for those dropped: what a view holds by index.
    void on_drop(std::function<void(std::span<const int>)> listener);

    void take(event::Event event);
    // Decides what a back end saw into the events above: whom a wait
    // collected; whether the process followed as a pid now is the one
    // found gone.
    void take(const event::WaitReturned& returned);
    void take(const event::FoundGone& gone);

    [[nodiscard]] const BuilderSettings& settings() const { return settings_; }
    // Whether `pid` is a process followed now, and those that are.
    [[nodiscard]] bool follows(pid_t pid) const { return live_.contains(pid); }
    [[nodiscard]] std::vector<pid_t> running() const;
    [[nodiscard]] bool any_running() const { return !live_.empty(); }
    // The process followed now as `pid`, if any; valid until the next event.
    [[nodiscard]] const Process* live_process(pid_t pid) const;
    [[nodiscard]] const Record& record() const { return record_; }

    // The record. A process that has not ended is `running` when the
    // record is of a watch.
    Record finish();

private:
    struct Live {
        std::size_t index = 0;
        // A followed process, its real parent when it was created.
        std::optional<std::size_t> parent;
        // Whether it outlived its parent was read as it ended.
        bool outlived_decided = false;
        // Its real parent as it ended, when that was read.
        std::optional<pid_t> parent_at_end;
    };
    struct Uncollected {
        std::size_t index;
        pid_t parent;  // its real parent when it ended
    };
    // The environment a process was created with, and its present one;
    // processes that share one share its copy.
    struct Environments {
        std::shared_ptr<const Environment> created;
        std::shared_ptr<const Environment> current;
    };

    std::optional<std::size_t> apply(event::Started&& started);
    std::optional<std::size_t> apply(event::Created&& created);
    std::optional<std::size_t> apply(event::CreatorFound&& found);
    std::optional<std::size_t> apply(event::Attached&& attached);
    std::optional<std::size_t> apply(event::Execd&& execd);
    std::optional<std::size_t> apply(event::Exiting&& exiting);
    std::optional<std::size_t> apply(event::ParentNow&& parent);
    std::optional<std::size_t> apply(event::Ended&& ended);
    std::optional<std::size_t> apply(event::Wrote&& wrote);
    std::optional<std::size_t> apply(event::Waited&& waited);
    std::optional<std::size_t> apply(event::Placed&& placed);
    std::optional<std::size_t> apply(event::Injected&& injected);
    std::optional<std::size_t> apply(event::Gone&& gone);
    std::optional<std::size_t> apply(event::Killing&& killing);
    std::optional<std::size_t> apply(event::Lost&& lost);
    std::optional<std::size_t> apply(event::FileUsed&& used);
    std::optional<std::size_t> apply(event::Grouped&& grouped);

    std::size_t add(pid_t pid, pid_t ppid, std::optional<pid_t> creator, std::int64_t ns,
                    const std::optional<Environment>& environment);
    void set_creator(std::size_t index, std::size_t creator);
    [[nodiscard]] std::optional<std::size_t> live_index(pid_t pid) const;
    void take_cost(Process& process, const event::Cost& cost);
    void read_parent(Live& live, pid_t parent);
    [[nodiscard]] std::optional<std::size_t> collected_unnamed(
        pid_t waiter, const event::Waited::Unnamed& unnamed) const;
    // The record's size at which to drop first, for `held`.
    static std::size_t first_drop(std::size_t held);
    [[nodiscard]] std::vector<char> to_keep() const;
    void drop_ended();
    void renumber(std::span<const int> moved);

    BuilderSettings settings_;
    Record record_;
    std::unordered_map<pid_t, Live> live_;
    // Every process met, by pid, the latest where a pid was used again: a
    // creator can be learnt of after its child has ended.
    std::unordered_map<pid_t, std::size_t> seen_;
    std::unordered_map<pid_t, Uncollected> uncollected_;
    std::vector<Environments> environments_;
    bool killing_ = false;
    std::vector<std::function<void(const event::Event&)>> event_listeners_;
    std::vector<std::function<void(const Record&, std::size_t)>> change_listeners_;
    std::vector<std::function<void(std::span<const int>)>> drop_listeners_;
    std::size_t next_drop_;  // the record's size at which to drop next
};

}  // namespace forkkit::record
