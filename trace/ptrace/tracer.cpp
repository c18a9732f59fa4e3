// SPDX-License-Identifier: MIT
#include "ptrace/tracer.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "session/procfs.hpp"

namespace forkkit::ptrace {

session::Result Tracer::follow(pid_t root) {
    root_ = root;
    meet(root, std::nullopt, TaskState::starting);
    Stop stop;
    while (next(stop)) {
        dispatch(stop);
    }
    return result();
}

std::vector<std::pair<pid_t, int>> Tracer::watch(const std::vector<pid_t>& pids, bool tree,
                                                 unsigned int ptrace_options) {
    watching_ = true;
    interrupts_ = session::Interrupts{true};
    stepping_ = options_.calls || options_.files;
    auto refused = session::walk_processes(
        pids, tree, [this](pid_t pid) { return processes_.contains(pid); },
        [this, ptrace_options](pid_t pid, std::optional<pid_t> parent) {
            if (const int error = seize_process(pid, ptrace_options); error != 0) {
                return error;
            }
            add_attached(pid, parent);
            return 0;
        });
    if (const record::Record& record = builder_.record(); !record.processes.empty()) {
        root_ = record.processes.front().pid;
        if (options_.ready) {
            options_.ready();
        }
        Stop stop;
        while (next(stop)) {
            dispatch(stop);
        }
    }
    return refused;
}

int Tracer::seize_process(pid_t pid, unsigned int ptrace_options) {
    if (session::procfs::has_ended(pid, true)) {
        return ESRCH;
    }
    std::vector<pid_t> seized;
    for (bool more = true; more;) {
        more = false;
        for (pid_t tid : session::procfs::threads(pid)) {
            if (std::find(seized.begin(), seized.end(), tid) != seized.end()) {
                continue;
            }
            if (::ptrace(PTRACE_SEIZE, tid, nullptr,
                         reinterpret_cast<void*>(static_cast<unsigned long>(ptrace_options))) !=
                0) {
                const int error = errno;
                const char state = session::procfs::state(tid);
                if (error == ESRCH || state == '\0' || state == 'Z' || state == 'X') {
                    continue;  // a thread that has ended
                }
                if (seized.empty()) {
                    return session::procfs::has_ended(pid, true) ? ESRCH : error;
                }
                continue;
            }
            Task task;
            task.tgid = pid;
            tasks_.add(tid, std::move(task));
            seized.push_back(tid);
            more = true;
            if (stepping_) {
                // Stopped once, to be resumed from then on by
                // PTRACE_SYSCALL.
                ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
            }
        }
    }
    return seized.empty() ? ESRCH : 0;
}

void Tracer::add_attached(pid_t pid, std::optional<pid_t> parent) {
    const auto status = session::procfs::task_status(pid);
    track(pid, parent);
    builder_.take(attached_process(pid, status ? status->ppid : 0, parent, options_));
    see_job(pid);
}

bool Tracer::next(Stop& stop) {
    constexpr int flags = __WALL | __WNOTHREAD;
    for (;;) {
        int status = 0;
        rusage usage{};
        const pid_t tid = ::wait4(-1, &status, signal_fd_ < 0 ? flags : flags | WNOHANG, &usage);
        if (tid > 0) {
            stop = classify(tid, status);
            stop.usage = usage;
            return true;
        }
        if (tid < 0 && errno != EINTR) {
            return false;
        }
        if (tid == 0 && letting_go_ && now() >= let_go_by_ns_) {
            return false;
        }
        if (tid == 0) {
            take_signals();
        }
    }
}

void Tracer::take_signals() {
    const int release =
        options_.interventions.stepping ? options_.interventions.stepping->release_fd : -1;
    pollfd watch[2] = {{signal_fd_, POLLIN, 0}, {release, POLLIN, 0}};
    const auto timeout = [this] {
        constexpr std::int64_t ms = 1'000'000;
        return letting_go_
                   ? static_cast<int>(std::max<std::int64_t>(0, let_go_by_ns_ - now()) / ms + 1)
                   : -1;
    };
    while (::poll(watch, 2, timeout()) < 0 && errno == EINTR) {
    }
    if ((watch[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        if (::read(release, &count, sizeof count) == sizeof count) {
            for (; count > 0 && step_; --count) {
                release_step();
            }
        }
    }
    answer_interrupts(signal_fd_, interrupts_,
                      {.let_go = [this] { let_go_all(); },
                       // Meant for forktree alone: the command would have
                       // had it untraced.
                       .pass_on =
                           [this](int signal) {
                               if (!root_ended_) {
                                   ::kill(root_, signal);
                               }
                           },
                       .kill_all = [this] { kill_all(); }});
}

// The watch ends: each task is stopped where it is, then let go from that
// stop (see resume).
void Tracer::let_go_all() {
    letting_go_ = true;
    let_go_by_ns_ = now() + 500'000'000;
    release_all(true);
    release_exit_holds();
    for (const auto& [tid, task] : tasks_.all()) {
        ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    }
}

void Tracer::kill_all() {
    killing_ = true;
    release_all(false);
    release_exit_holds();
    builder_.take(record::event::Killing{now()});
    // Whether each process has outlived its parent is known now; the order
    // in which the kills land says nothing of it.
    for (const auto& [pid, process] : processes_) {
        if (const auto status = session::procfs::task_status(pid)) {
            builder_.take(record::event::ParentNow{pid, status->ppid});
        }
    }
    for (const auto& [tid, task] : tasks_.all()) {
        ::kill(tid, SIGKILL);
    }
}

bool Tracer::defer(const Stop& stop) {
    if (!options_.interventions.stepping || !step_ || letting_go_ || killing_) {
        return false;
    }
    switch (stop.kind) {
        case StopKind::creation:
        case StopKind::exec:
        case StopKind::exit_stop:
            break;
        case StopKind::event_stop: {
            // A new task's first stop: held with the step of its creation
            // when that is shown; waits for its turn when its creation has
            // not been seen yet; goes on when that step has gone.
            const Task* task = tasks_.find(stop.tid);
            if (task != nullptr && task->state != TaskState::starting) {
                return false;
            }
            if (task != nullptr) {
                if (step_->step.kind == session::Step::Kind::created &&
                    step_->step.child == stop.tid) {
                    known(stop.tid);
                    step_->tasks.emplace_back(stop.tid, 0);
                    return true;
                }
                return false;
            }
            break;
        }
        default:
            return false;
    }
    deferred_.push_back(stop);
    return true;
}

void Tracer::dispatch(const Stop& stop) {
    if (!exit_holds_.empty()) {
        rearm_at(stop);
    }
    // In step mode, what a process does while a step is shown waits, with
    // the process stopped there, until its turn.
    if (defer(stop)) {
        return;
    }
    switch (stop.kind) {
        case StopKind::exited:
        case StopKind::killed:
            on_end(stop);
            return;
        case StopKind::creation:
            on_creation(stop.tid);
            return;
        case StopKind::exec:
            on_exec(stop.tid);
            return;
        case StopKind::exit_stop:
            on_exit_stop(stop.tid);
            return;
        case StopKind::group_stop:
            on_group_stop(stop.tid);
            return;
        case StopKind::event_stop:
            on_event_stop(stop.tid);
            return;
        case StopKind::seccomp:
            on_call_entry(stop.tid);
            resume(stop.tid, 0);
            return;
        case StopKind::syscall:
            if (stepping_) {
                on_call_step(stop.tid);
            } else {
                on_call_exit(stop.tid);
            }
            resume(stop.tid, 0);
            return;
        case StopKind::signal:
            // A signal on its way to the program: passed on unchanged.
            known(stop.tid);
            resume(stop.tid, stop.signal);
            return;
    }
}

void Tracer::on_group_stop(pid_t tid) {
    // A stop that belongs to the program (SIGSTOP, SIGTSTP, ...): LISTEN
    // keeps it stopped, as it would be untraced, yet lets us hear when
    // SIGCONT resumes it.
    known(tid);
    if (letting_go_) {
        let_go(tid, 0);
        return;
    }
    ::ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
}

void Tracer::on_event_stop(pid_t tid) {
    // A new task's first stop, or the end of a LISTEN: nothing to deliver.
    // One met here first has a creation still to be seen; in step mode it
    // is met there, at its step.
    const Task* before = tasks_.find(tid);
    if (before == nullptr && hold_newborn(tid)) {
        return;
    }
    const bool first = before == nullptr || before->state == TaskState::starting;
    known(tid);
    if (first && sparing_exits_) {
        spare_exit_stop(tid);
    }
    resume(tid, 0);
}

void Tracer::resume(pid_t tid, int signal) {
    if (letting_go_) {
        let_go(tid, signal);
        return;
    }
    if (hold(tid, signal)) {
        return;
    }
    go_on(tid, signal);
}

void Tracer::go_on(pid_t tid, int signal) {
    const Task* task = tasks_.find(tid);
    const bool to_exit = stepping_ || (task != nullptr && task->state == TaskState::in_call);
    // ESRCH here means the task was killed meanwhile; its end is
    // reported by waitpid like any other.
    ::ptrace(to_exit ? PTRACE_SYSCALL : PTRACE_CONT, tid, nullptr,
             reinterpret_cast<void*>(static_cast<long>(signal)));
}

void Tracer::step_at(pid_t tid, const session::Step& step) {
    if (!options_.interventions.stepping || letting_go_ || killing_) {
        resume(tid, 0);
        return;
    }
    step_ = HeldStep{step, {{tid, 0}}};
    show_step();
    // The process created, when its first stop came before this event.
    if (step.kind == session::Step::Kind::created) {
        if (const auto newborn =
                std::find_if(newborns_.begin(), newborns_.end(),
                             [&step](const auto& held) { return held.first == step.child; });
            newborn != newborns_.end()) {
            step_->tasks.push_back(*newborn);
            newborns_.erase(newborn);
        }
    }
    if (options_.interventions.stepping->all) {
        // Everyone else stops where it is, and is held at that stop.
        for (const auto& [other, task] : tasks_.all()) {
            if (other != tid) {
                ::ptrace(PTRACE_INTERRUPT, other, nullptr, nullptr);
            }
        }
    }
}

bool Tracer::hold_newborn(pid_t tid) {
    if (!options_.interventions.stepping || letting_go_ || killing_) {
        return false;
    }
    if (!hold(tid, 0)) {
        newborns_.emplace_back(tid, 0);
    }
    return true;
}

void Tracer::release_newborn(pid_t tid) {
    const auto newborn = std::find_if(newborns_.begin(), newborns_.end(),
                                      [tid](const auto& held) { return held.first == tid; });
    if (newborn != newborns_.end()) {
        const auto [child, signal] = *newborn;
        newborns_.erase(newborn);
        resume(child, signal);
    }
}

bool Tracer::hold(pid_t tid, int signal) {
    if (!step_) {
        return false;
    }
    if (step_->step.kind == session::Step::Kind::created && step_->step.child == tid) {
        step_->tasks.emplace_back(tid, signal);
        return true;
    }
    if (options_.interventions.stepping->all) {
        world_.emplace_back(tid, signal);
        return true;
    }
    return false;
}

void Tracer::release_step() {
    const HeldStep done = *std::exchange(step_, std::nullopt);
    for (const auto& [tid, signal] : done.tasks) {
        go_on(tid, signal);
    }
    // What waited is done now, in order, until it makes the next step.
    while (!step_ && !deferred_.empty()) {
        const Stop stop = deferred_.front();
        deferred_.pop_front();
        dispatch(stop);
    }
    if (!step_) {
        for (const auto& [tid, signal] : std::exchange(world_, {})) {
            go_on(tid, signal);
        }
        show_step();
    }
}

void Tracer::release_all(bool detach) {
    if (step_) {
        world_.insert(world_.end(), step_->tasks.begin(), step_->tasks.end());
        step_.reset();
    }
    // What waited is let go with the rest: a deferred stop is a task
    // stopped, whose event is read no more (its end is, as ever).
    for (const Stop& stop : deferred_) {
        world_.emplace_back(stop.tid, 0);
    }
    deferred_.clear();
    world_.insert(world_.end(), newborns_.begin(), newborns_.end());
    newborns_.clear();
    for (const auto& [tid, signal] : std::exchange(world_, {})) {
        if (detach) {
            let_go(tid, signal);
        } else {
            go_on(tid, signal);
        }
    }
    show_step();
}

void Tracer::show_step() const {
    if (options_.interventions.stepping && options_.interventions.stepping->shown) {
        options_.interventions.stepping->shown(step_ ? std::optional{step_->step} : std::nullopt);
    }
}

void Tracer::let_go(pid_t tid, int signal) {
    ::ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    tasks_.erase(tid);
}

}  // namespace forkkit::ptrace
