// SPDX-License-Identifier: MIT
#include "record/builder.hpp"

#include <algorithm>
#include <csignal>
#include <iterator>
#include <sys/wait.h>
#include <utility>
#include <variant>

namespace forkkit::record {

RecordBuilder::RecordBuilder(BuilderSettings settings)
    : settings_{settings}, next_drop_{first_drop(settings.held)} {
    record_.calls = settings_.calls;
    record_.faults = settings_.faults;
    record_.env = settings_.environment;
    record_.files = settings_.files;
    record_.attached = settings_.watch;
    // Room for a fork-heavy command's processes without moving them.
    record_.processes.reserve(1024);
    live_.reserve(1024);
}

void RecordBuilder::on_event(std::function<void(const event::Event&)> listener) {
    event_listeners_.push_back(std::move(listener));
}

void RecordBuilder::on_change(std::function<void(const Record&, std::size_t)> listener) {
    change_listeners_.push_back(std::move(listener));
}

void RecordBuilder::on_drop(std::function<void(std::span<const int>)> listener) {
    drop_listeners_.push_back(std::move(listener));
}

void RecordBuilder::take(event::Event event) {
    if (const auto* placed = std::get_if<event::Placed>(&event)) {
        // A back end tells where a process runs after each exec: only a
        // move is an event.
        const Process* process = live_process(placed->pid);
        if (process == nullptr || process->place == placed->place) {
            return;
        }
    }
    if (const auto* grouped = std::get_if<event::Grouped>(&event)) {
        // Back ends look at a process's job at each of its events: only a
        // change is an event.
        const Process* process = live_process(grouped->pid);
        if (process == nullptr ||
            (!process->groups.empty() && process->groups.back().same_job(grouped->group))) {
            return;
        }
    }
    for (const auto& listener : event_listeners_) {
        listener(event);
    }
    const std::optional<std::size_t> changed =
        std::visit([this](auto&& taken) { return apply(std::forward<decltype(taken)>(taken)); },
                   std::move(event));
    if (changed) {
        for (const auto& listener : change_listeners_) {
            listener(record_, *changed);
        }
    }
    if (record_.processes.size() >= next_drop_) {
        drop_ended();
    }
}

// A wait4 or waitpid that returned a pid collected it, unless its status
// word says it was only stopped or continued; a waitid, the process its
// siginfo names, if that says it ended. Given no siginfo, a waitid for ends
// collected one that its idtype and id match. One with WNOWAIT left the
// process to be collected again.
void RecordBuilder::take(const event::WaitReturned& returned) {
    using Report = event::WaitReturned::Report;
    if (!follows(returned.pid)) {
        return;
    }
    event::Waited waited{returned.pid, returned.wait, std::nullopt, std::nullopt};
    const bool no_wait = returned.waitid && (returned.options & WNOWAIT) != 0;
    if (!no_wait && returned.report != Report::change && returned.reported > 0) {
        waited.collected = returned.reported;
    } else if (!no_wait && returned.waitid && returned.result == 0 &&
               returned.report == Report::unknown && (returned.options & WEXITED) != 0) {
        waited.unnamed = event::Waited::Unnamed{returned.idtype, returned.id};
    }
    take(waited);
}

void RecordBuilder::take(const event::FoundGone& gone) {
    const Process* process = live_process(gone.pid);
    if (process != nullptr && process->created_ns <= gone.looked_ns) {
        take(event::Gone{gone.pid});
    }
}

std::vector<pid_t> RecordBuilder::running() const {
    std::vector<pid_t> pids;
    pids.reserve(live_.size());
    for (const auto& [pid, live] : live_) {
        pids.push_back(pid);
    }
    return pids;
}

std::optional<std::size_t> RecordBuilder::live_index(pid_t pid) const {
    if (auto found = live_.find(pid); found != live_.end()) {
        return found->second.index;
    }
    return std::nullopt;
}

const Process* RecordBuilder::live_process(pid_t pid) const {
    const std::optional<std::size_t> index = live_index(pid);
    return index ? &record_.processes[*index] : nullptr;
}

std::size_t RecordBuilder::add(pid_t pid, pid_t ppid, std::optional<pid_t> creator_pid,
                               std::int64_t ns, const std::optional<Environment>& environment) {
    const std::size_t index = record_.processes.size();
    Process process;
    process.pid = pid;
    process.ppid = ppid;
    process.order = static_cast<int>(index);
    process.created_ns = ns;
    record_.processes.push_back(std::move(process));
    if (settings_.environment) {
        environments_.emplace_back();
        if (environment) {
            auto shared = std::make_shared<const Environment>(*environment);
            environments_.back() = {shared, shared};
        }
    }
    const std::optional<std::size_t> creator =
        creator_pid ? live_index(*creator_pid) : std::nullopt;
    if (creator) {
        set_creator(index, *creator);
    }
    Live live;
    live.index = index;
    live.parent = live_index(ppid);
    live_[pid] = live;
    seen_[pid] = index;
    uncollected_.erase(pid);  // a number used again
    return index;
}

// A process runs its creator's program until its own first exec, and
// starts with its creator's environment.
void RecordBuilder::set_creator(std::size_t index, std::size_t creator) {
    Process& process = record_.processes[index];
    process.creator = static_cast<int>(creator);
    process.inherited_path = program_path(record_.processes[creator]);
    if (settings_.environment && process.execs.empty()) {
        environments_[index].created = environments_[index].current =
            environments_[creator].current;
    }
}

std::optional<std::size_t> RecordBuilder::apply(event::Started&& started) {
    return add(started.pid, started.ppid, std::nullopt, 0, started.environment);
}

std::optional<std::size_t> RecordBuilder::apply(event::Created&& created) {
    if (live_.contains(created.pid)) {
        return std::nullopt;  // met already, when forktree attached
    }
    const std::size_t index =
        add(created.pid, created.ppid, created.creator, created.ns, created.environment);
    Process& process = record_.processes[index];
    if (!process.creator) {
        process.inherited_path = std::move(created.program);
    } else if (const std::vector<Group>& around =
                   record_.processes[static_cast<std::size_t>(*process.creator)].groups;
               !around.empty()) {
        // A process starts in its creator's job, as fork leaves it.
        process.groups.push_back(around.back());
        process.groups.back().ns = created.ns;
    }
    return index;
}

std::optional<std::size_t> RecordBuilder::apply(event::CreatorFound&& found) {
    auto seen = seen_.find(found.pid);
    const std::optional<std::size_t> creator = live_index(found.creator);
    // A creator was met before what it created: the record's creators
    // never go round.
    if (seen == seen_.end() || !creator || *creator >= seen->second) {
        return std::nullopt;
    }
    set_creator(seen->second, *creator);
    return seen->second;
}

std::optional<std::size_t> RecordBuilder::apply(event::Attached&& attached) {
    record_.attached = true;
    if (live_.contains(attached.pid)) {
        return std::nullopt;
    }
    const std::size_t index =
        add(attached.pid, attached.ppid, attached.parent, 0, attached.environment);
    Process& process = record_.processes[index];
    process.attached = true;
    process.execs.push_back(std::move(attached.exec));
    return index;
}

std::optional<std::size_t> RecordBuilder::apply(event::Execd&& execd) {
    const std::optional<std::size_t> index = live_index(execd.pid);
    if (!index) {
        return std::nullopt;
    }
    Exec& exec = execd.exec;
    exec.env.reset();
    if (settings_.environment) {
        Environments& environments = environments_[*index];
        environments.current =
            execd.environment ? std::make_shared<const Environment>(std::move(*execd.environment))
                              : nullptr;
        if (environments.created && environments.current) {
            exec.env = environment_change(*environments.created, *environments.current);
        }
    }
    record_.processes[*index].execs.push_back(std::move(exec));
    return index;
}

void RecordBuilder::take_cost(Process& process, const event::Cost& cost) {
    if (cost.max_rss_kib) {
        process.max_rss_kib = std::max(process.max_rss_kib.value_or(0), *cost.max_rss_kib);
    }
    if (cost.cpu_user_ns || cost.cpu_sys_ns) {
        process.cpu_user_ns = cost.cpu_user_ns;
        process.cpu_sys_ns = cost.cpu_sys_ns;
    }
}

std::optional<std::size_t> RecordBuilder::apply(event::Exiting&& exiting) {
    auto found = live_.find(exiting.pid);
    if (found == live_.end()) {
        return std::nullopt;
    }
    Live& live = found->second;
    Process& process = record_.processes[live.index];
    process.ended_ns = exiting.ns;
    if (exiting.parent) {
        read_parent(live, *exiting.parent);
    }
    take_cost(process, exiting.cost);
    return live.index;
}

std::optional<std::size_t> RecordBuilder::apply(event::ParentNow&& parent) {
    auto found = live_.find(parent.pid);
    if (found == live_.end()) {
        return std::nullopt;
    }
    read_parent(found->second, parent.parent);
    return found->second.index;
}

// Early in its exit, before its children are reparented and its parent is
// told, a process has outlived its parent exactly when it has been
// reparented already. Once forktree is killing, a decision made before the
// kills stands: they reparent as they land.
void RecordBuilder::read_parent(Live& live, pid_t parent) {
    if (live.parent && !(live.outlived_decided && killing_)) {
        Process& process = record_.processes[live.index];
        process.outlived_parent = parent != process.ppid;
        live.outlived_decided = true;
        live.parent_at_end = parent;
    }
}

std::optional<std::size_t> RecordBuilder::apply(event::Ended&& ended) {
    auto found = live_.find(ended.pid);
    if (found == live_.end()) {
        return std::nullopt;
    }
    const Live live = found->second;
    live_.erase(found);
    Process& process = record_.processes[live.index];
    if (!process.ended_ns) {
        process.ended_ns = ended.ns;  // no exit stop: killed by SIGKILL
    }
    if (WIFSIGNALED(ended.status)) {
        process.signal = WTERMSIG(ended.status);
        process.core_dumped = WCOREDUMP(ended.status);
        process.killed_by_forktree = killing_ && *process.signal == SIGKILL;
    } else {
        process.exit_status = WEXITSTATUS(ended.status);
    }
    pid_t parent = live.parent_at_end.value_or(process.ppid);
    if (!live.outlived_decided && live.parent) {
        if (ended.parent) {
            process.outlived_parent = *ended.parent != process.ppid;
            parent = *ended.parent;
        } else if (!killing_) {
            // With no moment to read it in, the order of the ends is all
            // there is; never when forktree did the killing.
            const Process& parent_process = record_.processes[*live.parent];
            process.outlived_parent = parent_process.exit_status || parent_process.signal;
        }
    }
    if (ended.cost) {
        take_cost(process, *ended.cost);
    }
    uncollected_[ended.pid] = Uncollected{live.index, parent};
    return live.index;
}

std::optional<std::size_t> RecordBuilder::apply(event::Wrote&& wrote) {
    const std::optional<std::size_t> index = live_index(wrote.pid);
    if (!settings_.calls || !index) {
        return std::nullopt;
    }
    Write& write = wrote.write;
    if (write.data) {
        write.data->resize(std::min(
            {write.data->size(), static_cast<std::size_t>(write.bytes), settings_.kept_bytes}));
    }
    record_.processes[*index].writes.push_back(std::move(write));
    return index;
}

std::optional<std::size_t> RecordBuilder::apply(event::Waited&& waited) {
    const std::optional<std::size_t> waiter = live_index(waited.pid);
    if (!settings_.calls || !waiter) {
        return std::nullopt;
    }
    Wait& wait = waited.wait;
    wait.returned.reset();
    std::optional<std::size_t> collected;
    if (waited.collected) {
        if (auto ended = uncollected_.find(*waited.collected); ended != uncollected_.end()) {
            collected = ended->second.index;
        }
    } else if (waited.unnamed) {
        collected = collected_unnamed(waited.pid, *waited.unnamed);
    }
    if (collected) {
        Process& process = record_.processes[*collected];
        wait.returned = process.order;
        process.reaped_by = static_cast<int>(*waiter);
        uncollected_.erase(process.pid);
    }
    record_.processes[*waiter].waits.push_back(wait);
    return waiter;
}

// waitid(..., NULL, ...) collects a child without saying which. The kernel
// looks through the waiter's children oldest first, and collects the first
// that has ended: of its ended, uncollected children, the first created that
// the call's idtype and id match. A process group or a pidfd cannot be
// matched here: such a call is credited only when one child could be it.
std::optional<std::size_t> RecordBuilder::collected_unnamed(
    pid_t waiter, const event::Waited::Unnamed& unnamed) const {
    std::optional<std::size_t> found;
    std::size_t candidates = 0;
    for (const auto& [pid, ended] : uncollected_) {
        if (ended.parent != waiter || (unnamed.idtype == P_PID && pid != unnamed.id)) {
            continue;
        }
        ++candidates;
        if (!found || ended.index < *found) {
            found = ended.index;
        }
    }
    if (unnamed.idtype != P_ALL && unnamed.idtype != P_PID && candidates != 1) {
        return std::nullopt;
    }
    return found;
}

std::optional<std::size_t> RecordBuilder::apply(event::Placed&& placed) {
    const std::optional<std::size_t> index = live_index(placed.pid);
    if (index) {
        record_.processes[*index].place = std::move(placed.place);
    }
    return index;
}

std::optional<std::size_t> RecordBuilder::apply(event::Injected&& injected) {
    const std::optional<std::size_t> index = live_index(injected.pid);
    if (index) {
        record_.processes[*index].injected.push_back(std::move(injected.injection));
    }
    return index;
}

std::optional<std::size_t> RecordBuilder::apply(event::Gone&& gone) {
    const std::optional<std::size_t> index = live_index(gone.pid);
    live_.erase(gone.pid);
    return index;
}

std::optional<std::size_t> RecordBuilder::apply(event::Killing&& /*killing*/) {
    killing_ = true;
    return std::nullopt;
}

std::optional<std::size_t> RecordBuilder::apply(event::Lost&& lost) {
    record_.lost_events = record_.lost_events.value_or(0) + lost.count;
    return std::nullopt;
}

std::optional<std::size_t> RecordBuilder::apply(event::FileUsed&& used) {
    const auto index = live_index(used.pid);
    if (!settings_.files || !index) {
        return std::nullopt;
    }
    FileUse use = used.use;
    use.path = record_.paths.add(used.path);
    use.to = used.to ? record_.paths.add(*used.to) : no_path;
    record_.processes[*index].files.push_back(use);
    return index;
}

std::optional<std::size_t> RecordBuilder::apply(event::Grouped&& grouped) {
    const std::optional<std::size_t> index = live_index(grouped.pid);
    if (index) {
        record_.processes[*index].groups.push_back(grouped.group);
    }
    return index;
}

Record RecordBuilder::finish() {
    for (const auto& [pid, live] : live_) {
        Process& process = record_.processes[live.index];
        process.running = record_.attached && !process.ended_ns;
    }
    live_.clear();
    mark_concurrent_writes(record_);
    return std::move(record_);
}

}  // namespace forkkit::record
