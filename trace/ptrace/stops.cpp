// SPDX-License-Identifier: MIT
#include "ptrace/stops.hpp"

#include <csignal>
#include <sys/ptrace.h>
#include <sys/wait.h>

namespace forkkit::ptrace {
namespace {

// True only for the four signals that put a task into a group-stop; any other signal seen at
// PTRACE_EVENT_STOP is taken as the tracer's own stop.
bool is_stop_signal(int signal) {
    return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

}  // namespace

Stop classify(pid_t tid, int wait_status) {
    // Starts as a signal stop with signal 0 and the raw status kept, so each branch below only
    // overrides what differs; usage stays empty for the caller to fill.
    Stop stop{tid, StopKind::signal, 0, wait_status, {}};
    if (WIFEXITED(wait_status)) {
        stop.kind = StopKind::exited;
        return stop;
    }
    if (WIFSIGNALED(wait_status)) {
        stop.kind = StopKind::killed;
        stop.signal = WTERMSIG(wait_status);
        return stop;
    }
    // Only a stopped status gets here, since exits and kills returned above.
    const int signal = WSTOPSIG(wait_status);
    // The ptrace event number sits above bit 16 of the status; a stop with no event gives 0 and
    // falls to the default.
    switch (wait_status >> 16) {
        case PTRACE_EVENT_FORK:
        case PTRACE_EVENT_VFORK:
        case PTRACE_EVENT_CLONE:
            stop.kind = StopKind::creation;
            return stop;
        case PTRACE_EVENT_EXEC:
            stop.kind = StopKind::exec;
            return stop;
        case PTRACE_EVENT_EXIT:
            stop.kind = StopKind::exit_stop;
            return stop;
        case PTRACE_EVENT_SECCOMP:
            stop.kind = StopKind::seccomp;
            return stop;
        case PTRACE_EVENT_STOP:
            // Under PTRACE_SEIZE a group-stop shows as an event stop that
            // carries the stop signal; any other event stop is the tracer's.
            stop.kind = is_stop_signal(signal) ? StopKind::group_stop : StopKind::event_stop;
            // Event stops carry 0, so resuming them delivers no signal.
            stop.signal = stop.kind == StopKind::group_stop ? signal : 0;
            return stop;
        default:
            break;
    }
    // With PTRACE_O_TRACESYSGOOD a call stop reports SIGTRAP with bit 0x80 set, which tells it
    // from a real SIGTRAP.
    if (signal == (SIGTRAP | 0x80)) {
        stop.kind = StopKind::syscall;
        return stop;
    }
    // Any other stop is a signal on its way to the program; the signal is kept so that resume can
    // pass it on.
    stop.signal = signal;
    return stop;
}

}  // namespace forkkit::ptrace
