// SPDX-License-Identifier: MIT
// The first step of the tracer's loop: what one wait status says happened to
// a traced task, as one typed event. Pure, so that every kind of status can
// be tested on hand-made values without a tracee.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

namespace forkkit::ptrace {

enum class StopKind {
    exited,      // ended by exit; `signal` holds nothing
    killed,      // ended by a signal, in `signal`
    creation,    // at a fork, vfork or clone event; the new task's id is the event message
    exec,        // just after a successful exec; the former thread id is the event message
    exit_stop,   // early in its exit, before its parent is told or its children reparented
    group_stop,  // stopped by SIGSTOP, SIGTSTP, SIGTTIN or SIGTTOU, in `signal`
    event_stop,  // a new task's first stop, or the end of a PTRACE_LISTEN
    seccomp,     // at the entry of a call that the seccomp filter names
    syscall,     // at the exit of such a call, when resumed with PTRACE_SYSCALL
    signal,      // a signal, in `signal`, on its way to the program
};

struct Stop {
    pid_t tid = 0;
    StopKind kind = StopKind::signal;
    int signal = 0;  // the signal of a killed task, group-stop or signal stop
    int status = 0;  // the wait status, for the ends
    // For an end: what the task's whole process cost, and what the
    // children it collected cost, as wait4 gives it.
    rusage usage{};
};

Stop classify(pid_t tid, int wait_status);

}  // namespace forkkit::ptrace
