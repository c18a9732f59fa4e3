// SPDX-License-Identifier: MIT
#include "ptrace/tracer.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "session/procfs.hpp"

namespace forkkit::trace {

Result Tracer::follow(pid_t root) {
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
    interrupts_ = Interrupts{true};
    stepping_ = options_.calls;
    auto refused = walk_processes(
        pids, tree, [this](pid_t pid) { return processes_.contains(pid); },
        [this, ptrace_options](pid_t pid, std::optional<pid_t> parent) {
            if (const int error = seize_process(pid, ptrace_options); error != 0) {
                return error;
            }
            add_attached(pid, parent);
            return 0;
        });
    if (const Record& record = builder_.record(); !record.processes.empty()) {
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
    if (procfs::has_ended(pid, true)) {
        return ESRCH;
    }
    std::vector<pid_t> seized;
    for (bool more = true; more;) {
        more = false;
        for (pid_t tid : procfs::threads(pid)) {
            if (std::find(seized.begin(), seized.end(), tid) != seized.end()) {
                continue;
            }
            if (::ptrace(PTRACE_SEIZE, tid, nullptr,
                         reinterpret_cast<void*>(static_cast<unsigned long>(ptrace_options))) !=
                0) {
                const int error = errno;
                const char state = procfs::state(tid);
                if (error == ESRCH || state == '\0' || state == 'Z' || state == 'X') {
                    continue;  // a thread that has ended
                }
                if (seized.empty()) {
                    return procfs::has_ended(pid, true) ? ESRCH : error;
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
    const auto status = procfs::task_status(pid);
    track(pid, parent);
    builder_.take(attached_process(pid, status ? status->ppid : 0, parent, options_));
}

bool Tracer::next(Stop& stop) {
    constexpr int flags = __WALL | __WNOTHREAD;
    for (;;) {
        int status = 0;
        const pid_t tid = ::waitpid(-1, &status, signal_fd_ < 0 ? flags : flags | WNOHANG);
        if (tid > 0) {
            stop = classify(tid, status);
            return true;
        }
        if (tid < 0 && errno != EINTR) {
            return false;
        }
        if (tid == 0) {
            take_signals();
        }
    }
}

void Tracer::take_signals() {
    pollfd watch{signal_fd_, POLLIN, 0};
    while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
    }
    read_interrupts(signal_fd_, [this](int signal, int code) { interrupt(signal, code); });
}

void Tracer::interrupt(int signal, int code) {
    switch (interrupts_.take(signal, code)) {
        case Interrupts::Action::none:
            break;
        case Interrupts::Action::let_go:
            // The watch ends: each task is stopped where it is, then let
            // go from that stop (see resume).
            letting_go_ = true;
            for (const auto& [tid, task] : tasks_.all()) {
                ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
            }
            break;
        case Interrupts::Action::pass_on:
            // Meant for forktree alone: the command would have had it
            // untraced.
            if (!root_ended_) {
                ::kill(root_, signal);
            }
            break;
        case Interrupts::Action::kill_all:
            killing_ = true;
            builder_.take(event::Killing{now()});
            // Whether each process has outlived its parent is known now;
            // the order in which the kills land says nothing of it.
            for (const auto& [pid, process] : processes_) {
                if (const auto status = procfs::task_status(pid)) {
                    builder_.take(event::ParentNow{pid, status->ppid});
                }
            }
            for (const auto& [tid, task] : tasks_.all()) {
                ::kill(tid, SIGKILL);
            }
            break;
    }
}

void Tracer::dispatch(const Stop& stop) {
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
            // A stop that belongs to the program (SIGSTOP, SIGTSTP, ...):
            // LISTEN keeps it stopped, as it would be untraced, yet lets
            // us hear when SIGCONT resumes it.
            known(stop.tid);
            if (letting_go_) {
                let_go(stop.tid, 0);
                return;
            }
            ::ptrace(PTRACE_LISTEN, stop.tid, nullptr, nullptr);
            return;
        case StopKind::event_stop:
            // A new task's first stop, or the end of a LISTEN: nothing
            // to deliver.
            known(stop.tid);
            resume(stop.tid, 0);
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

void Tracer::resume(pid_t tid, int signal) {
    if (letting_go_) {
        let_go(tid, signal);
        return;
    }
    const Task* task = tasks_.find(tid);
    const bool to_exit = stepping_ || (task != nullptr && task->state == TaskState::in_call);
    // ESRCH here means the task was killed meanwhile; its end is
    // reported by waitpid like any other.
    ::ptrace(to_exit ? PTRACE_SYSCALL : PTRACE_CONT, tid, nullptr,
             reinterpret_cast<void*>(static_cast<long>(signal)));
}

void Tracer::let_go(pid_t tid, int signal) {
    ::ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    tasks_.erase(tid);
}

}  // namespace forkkit::trace
