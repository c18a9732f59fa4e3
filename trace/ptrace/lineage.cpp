// SPDX-License-Identifier: MIT
#include "ptrace/tracer.hpp"

#include <csignal>
#include <sys/ptrace.h>

#include "ptrace/reads.hpp"
#include "ptrace/starting_stack.hpp"
#include "record/environment.hpp"
#include "session/procfs.hpp"
#include "session/syscalls.hpp"

namespace forkkit::ptrace {
namespace {

// What a process has cost so far, read at one of its exit stops: its
// peak memory from the exiting task's status, its CPU time as a whole.
record::event::Cost cost_of(pid_t pid, const std::optional<session::procfs::TaskStatus>& status) {
    record::event::Cost cost;
    if (status) {
        cost.max_rss_kib = status->peak_kib;
    }
    if (auto cpu = cpu_time(pid)) {
        cost.cpu_user_ns = cpu->first;
        cost.cpu_sys_ns = cpu->second;
    }
    return cost;
}

}  // namespace

Task* Tracer::known(pid_t tid) {
    Task* task = tasks_.find(tid);
    if (task == nullptr) {
        task = meet(tid);
    } else if (task->state == TaskState::starting) {
        task->state = TaskState::running;
    }
    if (task != nullptr && killing_) {
        ::kill(tid, SIGKILL);  // created while the others were being killed: it goes too
    }
    return task;
}

Task* Tracer::meet(pid_t tid, std::optional<pid_t> creator, TaskState state) {
    auto status = session::procfs::task_status(tid);
    if (!status) {
        return nullptr;  // gone already; its end report follows
    }
    if (status->tgid != tid) {
        // A thread: followed, since it may create processes, but not listed.
        Task thread;
        thread.tgid = status->tgid;
        thread.state = state;
        return &tasks_.add(tid, std::move(thread));
    }
    if (!creator) {
        creator = guess_creator(tid, status->ppid);
    }
    add_process(tid, status->ppid, creator);
    Task leader;
    leader.tgid = tid;
    leader.state = state;
    return &tasks_.add(tid, std::move(leader));
}

std::optional<pid_t> Tracer::guess_creator(pid_t pid, pid_t ppid) const {
    if (is_root(pid)) {
        return std::nullopt;
    }
    if (processes_.contains(ppid)) {
        return ppid;
    }
    if (ppid == self_ && !seen_.empty() && !root_ended_) {
        return root_;
    }
    return std::nullopt;
}

void Tracer::add_process(pid_t pid, pid_t ppid, std::optional<pid_t> creator) {
    track(pid, creator);
    if (is_root(pid)) {
        builder_.take(record::event::Started{pid, ppid, first_environment(options_)});
        see_job(pid);
        return;
    }
    record::event::Created created{now(), pid, ppid, creator, {}, std::nullopt};
    if (!creator || !processes_.contains(*creator)) {
        // Its memory is a copy of its creator's, so it names the program
        // its creator ran, and holds its creator's environment.
        created.program = session::procfs::program(pid);
        if (options_.environment) {
            if (auto entries = session::procfs::strings(pid, "environ")) {
                created.environment = record::environment_of(*entries);
            }
        }
    }
    builder_.take(std::move(created));
    if (!creator || !processes_.contains(*creator)) {
        see_job(pid);  // else it is in its creator's job, as the record knows
    }
}

void Tracer::track(pid_t pid, std::optional<pid_t> creator) {
    processes_[pid] = ProcessState{};
    seen_.insert(pid);
    auto from = creator ? origins_.find(*creator) : origins_.end();
    origins_[pid] = from != origins_.end() ? from->second : Origins{};
}

ProcessState* Tracer::process_of(const Task& task) {
    auto found = processes_.find(task.tgid);
    return found == processes_.end() ? nullptr : &found->second;
}

void Tracer::on_creation(pid_t tid) {
    Task* creator_task = known(tid);
    if (sparing_exits_) {
        need_exit_stop(tid);
    }
    unsigned long message = 0;
    if (creator_task != nullptr && ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &message) == 0) {
        const auto child = static_cast<pid_t>(message);
        std::optional<pid_t> creator;
        if (process_of(*creator_task) != nullptr) {
            creator = creator_task->tgid;
        }
        Task* task = tasks_.find(child);
        // Its first stop came first, and a guess was made; it may even
        // have ended, and wait as a zombie for its parent, which is
        // stopped here. The event has the last word.
        const bool same =
            seen_.contains(child) &&
            (task != nullptr ? task->tgid == child : session::procfs::state(child) == 'Z');
        if (same) {
            if (creator) {
                builder_.take(record::event::CreatorFound{child, *creator});
                if (origins_.contains(child)) {
                    origins_[child] = origins_[*creator];
                }
            }
        } else if (task == nullptr) {
            meet(child, creator, TaskState::starting);
            if (killing_) {
                ::kill(child, SIGKILL);
            }
        }
        if (creator && processes_.contains(child)) {
            step_at(tid, session::Step{*creator, session::Step::Kind::created, child});
            return;
        }
        release_newborn(child);
    }
    resume(tid, 0);
}

void Tracer::on_exec(pid_t tid) {
    if (is_root(tid)) {
        root_execd_ = true;
    }
    unsigned long former = 0;
    if (::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &former) == 0) {
        tasks_.take_over(tid, static_cast<pid_t>(former));
    }
    if (Task* task = known(tid)) {
        if (process_of(*task) != nullptr) {
            take_exec(tid, *task);
        }
        task->exec_argument.clear();
        if (process_of(*task) != nullptr) {
            step_at(tid, session::Step{task->tgid, session::Step::Kind::execd, 0});
            return;
        }
    }
    resume(tid, 0);
}

void Tracer::take_exec(pid_t tid, const Task& task) {
    __ptrace_syscall_info info{};
    const bool have_info =
        ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) > 0;
    const bool elf32 = have_info && session::is_elf32(info.arch);
    std::optional<StartingStack> stack;
    if (have_info) {
        stack = read_starting_stack(tid, info.arch, info.stack_pointer, options_.environment);
    }
    std::string path = stack ? session::procfs::program_run_by(tid, stack->execfn)
                             : session::procfs::exec_path(tid, elf32);
    if (path.empty()) {
        path = task.exec_argument;
    }
    if (path.empty()) {
        path = session::procfs::program(tid);
    }
    record::event::Execd execd{task.tgid, record::Exec{std::move(path), now()}, std::nullopt};
    if (!stack) {
        read_command_line(tid, execd.exec);
    } else if (options_.details) {
        execd.exec.argv = std::move(stack->argv);
        execd.exec.cwd = session::procfs::cwd(tid);
    }
    if (options_.environment) {
        auto entries = stack ? std::optional{std::move(stack->environment)}
                             : session::procfs::strings(tid, "environ");
        if (entries) {
            execd.environment = record::environment_of(*entries);
        }
    }
    builder_.take(std::move(execd));
    if (job_may_have_moved(task.tgid)) {
        see_job(task.tgid);
    }
}

void Tracer::see_job(pid_t pid) {
    session::take_job(builder_, pid, now(), options_);
}

bool Tracer::job_may_have_moved(pid_t pid) const {
    // Its group and session change only by the calls the filter stops at;
    // where it stands on a terminal, by another's; and a session leader
    // with no terminal takes one by opening it.
    const record::Process* process = builder_.live_process(pid);
    if (process == nullptr || process->groups.empty() || !job_calls_stop_) {
        return true;
    }
    const record::Group& group = process->groups.back();
    return group.terminal != record::Terminal::none || group.sid == pid;
}

void Tracer::read_command_line(pid_t pid, record::Exec& exec) const {
    if (options_.details) {
        exec.argv = session::procfs::strings(pid, "cmdline");
        exec.cwd = session::procfs::cwd(pid);
    }
}

void Tracer::on_exit_stop(pid_t tid) {
    if (Task* task = known(tid)) {
        task->state = TaskState::exiting;
        if (ProcessState* state = process_of(*task)) {
            state->exit_seen = true;
            // The last of its threads to stop here is its end, and
            // leaves its whole cost.
            record::event::Exiting exiting{now(), task->tgid, std::nullopt, {}};
            const auto status = session::procfs::task_status(tid);
            if (status) {
                exiting.parent = status->ppid;
            }
            if (options_.details) {
                exiting.cost = cost_of(task->tgid, status);
            }
            if (job_may_have_moved(task->tgid)) {
                see_job(task->tgid);
            }
            builder_.take(exiting);
            const std::vector<pid_t> children = session::procfs::children(task->tgid, tid);
            adopt_unseen_children(children, *task);
            if (hold_for_children(tid, children)) {
                return;
            }
            step_at(tid, session::Step{task->tgid, session::Step::Kind::ending, 0});
            return;
        }
    }
    resume(tid, 0);
}

void Tracer::adopt_unseen_children(const std::vector<pid_t>& children, const Task& task) {
    for (pid_t child : children) {
        if (tasks_.find(child) != nullptr || processes_.contains(child)) {
            continue;
        }
        // One that has ended waits here as a zombie for this task.
        if (seen_.contains(child) && session::procfs::state(child) == 'Z') {
            continue;
        }
        meet(child, task.tgid, TaskState::starting);
        // Held at its first stop in step mode, for an event that never comes.
        release_newborn(child);
    }
}

void Tracer::on_end(const Stop& stop) {
    Task* task = tasks_.find(stop.tid);
    if (task == nullptr) {
        return;
    }
    const pid_t tgid = task->tgid;
    tasks_.erase(stop.tid);
    exit_holds_.erase(stop.tid);
    if (stop.tid != tgid) {
        return;  // a thread; its process goes on
    }
    auto found = processes_.find(tgid);
    if (found == processes_.end()) {
        return;
    }
    const bool spared = !found->second.exit_stops;
    processes_.erase(found);
    origins_.erase(tgid);
    record::event::Ended ended{now(), tgid, stop.status, std::nullopt, std::nullopt};
    if (spared) {
        // No exit stop read its cost; and it ended before its parent's exit
        // stop, or while that was held (hold_for_children), so its parent's
        // end has not been taken, and the builder, left to the order of
        // the ends, finds that it did not outlive it. (A parent killed by
        // SIGKILL stops at no exit; then that order is all there is.)
        ended.cost = cost_at_end(stop);
    }
    builder_.take(ended);
    if (is_root(stop.tid)) {
        root_ended_ = true;
    }
}

}  // namespace forkkit::ptrace
