// SPDX-License-Identifier: MIT
#include "cli/ending.hpp"

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <unistd.h>

namespace forkkit::cli {

int exit_status_for(session::StartFailure reason) {
    switch (reason) {
        case session::StartFailure::not_found:
            return 127;  // as a shell says of a command it cannot find
        case session::StartFailure::not_executable:
            return 126;
        case session::StartFailure::trace_refused:
        case session::StartFailure::backend_unavailable:
        case session::StartFailure::system:
            break;
    }
    return 1;
}
[[noreturn]] void end_by(int signal) {
    // A zero core limit means a signal whose default action dumps core, such as SIGQUIT, ends the
    // process without writing a core file.
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // The default action is restored and only this signal is unblocked, so raise acts as the
    // signal would on a process with no handler.
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    // This is reached only when the signal's default action does not end the process; it then ends
    // with a shell's 128 + signal, e.g. 130 for SIGINT.
    std::_Exit(128 + signal);
}
void take_interrupts_as_init() {
    if (::getpid() != 1) {
        return;
    }
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        // A signal that already has a handler or is ignored is left alone; only signals at their
        // default, which an init would drop, get the handler.
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction ending {};
        // A captureless lambda converts to the plain function pointer that sa_handler takes, and
        // _exit ends the process at once, with no atexit handlers or stream flushes.
        ending.sa_handler = [](int taken) { ::_exit(128 + taken); };
        sigemptyset(&ending.sa_mask);
        ::sigaction(signal, &ending, nullptr);
    }
}

}  // namespace forkkit::cli
