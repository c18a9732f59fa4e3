// SPDX-License-Identifier: MIT
// Exit stops only for processes that have made a task of their own, where
// the benchmark asks for it (Measured::spare_exit_stops). Each exit stop
// costs the exiting task two switches and forktree its reads, and most
// processes of a run (the leaves of its tree) would need none: nothing
// they cost is counted with another's, and their parent outlives them.
// Real runs keep every exit stop: a leaf killed on its way to the fork
// event of its first child would have no stop to show that child.
#include "ptrace/tracer.hpp"

#include <sys/ptrace.h>

namespace forkkit::ptrace {
namespace {

bool set_options(pid_t tid, long options) {
    return ::ptrace(PTRACE_SETOPTIONS, tid, nullptr, reinterpret_cast<void*>(options)) == 0;
}

std::int64_t ns_of(const timeval& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 +
           static_cast<std::int64_t>(time.tv_usec) * 1'000;
}

}  // namespace

void Tracer::stops_at_exits_where_needed(long ptrace_options) {
    sparing_exits_ = job_calls_stop_ && !options_.interventions.stepping &&
                     (ptrace_options & PTRACE_O_TRACEEXIT) != 0;
    exit_options_ = ptrace_options;
}

void Tracer::spare_exit_stop(pid_t tid) {
    const Task* task = tasks_.find(tid);
    if (!sparing_exits_ || task == nullptr || is_root(task->tgid)) {
        return;
    }
    auto process = processes_.find(task->tgid);
    if (process == processes_.end()) {
        return;
    }
    if (task->tgid == tid && may_spare(tid) &&
        set_options(tid, exit_options_ & ~static_cast<long>(PTRACE_O_TRACEEXIT))) {
        process->second.exit_stops = false;
        spared_any_ = true;
        return;
    }
    // A new task comes with its creator's options, which a spared creator
    // had without exit stops: unless it is spared itself, it is given them.
    // Until one has been spared, every task has them.
    if (spared_any_) {
        set_options(tid, exit_options_);
    }
}

bool Tracer::may_spare(pid_t pid) const {
    // Where the process stands on a terminal, another's call can move it,
    // or it can take a terminal, which only a look at its end would see.
    const record::Process* recorded = builder_.live_process(pid);
    if (recorded == nullptr || job_may_have_moved(pid)) {
        return false;
    }
    // Its parent's exit stops are what tell whether it outlives it: once
    // one has gone by, it may be reparented with none to come.
    const auto parent = processes_.find(recorded->ppid);
    return parent != processes_.end() && !parent->second.exit_seen;
}

void Tracer::need_exit_stop(pid_t tid) {
    const Task* task = tasks_.find(tid);
    if (task == nullptr) {
        return;
    }
    auto process = processes_.find(task->tgid);
    if (process != processes_.end() && !process->second.exit_stops &&
        set_options(tid, exit_options_)) {
        process->second.exit_stops = true;
    }
}

bool Tracer::hold_for_children(pid_t tid, const std::vector<pid_t>& children) {
    if (!sparing_exits_ || letting_go_ || killing_) {
        return false;
    }
    int waiting = 0;
    for (pid_t child : children) {
        auto process = processes_.find(child);
        if (process == processes_.end() || process->second.exit_stops ||
            process->second.arming_for) {
            continue;
        }
        // Running, it stops at once; stopped already, its stop is in
        // hand; ended, its end report follows. Either ends the wait. One
        // that is no longer traced would end nothing.
        if (::ptrace(PTRACE_INTERRUPT, child, nullptr, nullptr) != 0) {
            continue;
        }
        process->second.arming_for = tid;
        ++waiting;
    }
    if (waiting == 0) {
        return false;
    }
    exit_holds_[tid] = waiting;
    return true;
}

void Tracer::rearm_at(const Stop& stop) {
    auto process = processes_.find(stop.tid);
    if (process == processes_.end() || !process->second.arming_for) {
        return;
    }
    const pid_t holder = *process->second.arming_for;
    process->second.arming_for.reset();
    if (stop.kind != StopKind::exited && stop.kind != StopKind::killed) {
        process->second.exit_stops = set_options(stop.tid, exit_options_);
    }
    release_exit_hold(holder);
}

void Tracer::release_exit_hold(pid_t holder) {
    auto held = exit_holds_.find(holder);
    if (held == exit_holds_.end() || --held->second > 0) {
        return;
    }
    exit_holds_.erase(held);
    resume(holder, 0);
}

void Tracer::release_exit_holds() {
    for (const auto& [holder, waiting] : std::exchange(exit_holds_, {})) {
        resume(holder, 0);
    }
}

record::event::Cost Tracer::cost_at_end(const Stop& stop) const {
    // wait4 gives the process's own cost with that of the children it
    // collected, and a spared process has none.
    record::event::Cost cost;
    if (options_.details) {
        cost.cpu_user_ns = ns_of(stop.usage.ru_utime);
        cost.cpu_sys_ns = ns_of(stop.usage.ru_stime);
        cost.max_rss_kib = stop.usage.ru_maxrss;
    }
    return cost;
}

}  // namespace forkkit::ptrace
