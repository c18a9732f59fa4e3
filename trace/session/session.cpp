// SPDX-License-Identifier: MIT
#include "session/session.hpp"

#include "session/launch.hpp"
#include "session/signal_watch.hpp"

#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <utility>

namespace forkkit::session {

// The default for a back end that cannot watch the whole machine: it ignores the options and
// always throws StartError with backend_unavailable.
Result Session::watch_machine(const Options& /*options*/) {
    throw StartError{StartFailure::backend_unavailable,
                     "this back end follows only what it starts or attaches to"};
}

std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds scaled to nanoseconds, plus the nanosecond part: 2 s and 5 ns give
    // 2'000'000'005. The result of clock_gettime is not checked.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

sigset_t interrupts_taken() {
    sigset_t taken;
    sigemptyset(&taken);
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        // A signal whose disposition cannot be read is left out, like one set to SIG_IGN.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&taken, signal);
        }
    }
    return taken;
}

Result finished(record::Record record, const Interrupts& interrupts) {
    const int status = first_wait_status(record);
    // The command's status is read from the record before the record is moved into the result.
    return {std::move(record), status, interrupts.second(), interrupts.first()};
}

int shell_status(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        // A process killed by signal 9 gives 137; one that called exit(3) gives 3.
        return 128 + WTERMSIG(wait_status);
    }
    return WEXITSTATUS(wait_status);
}

}  // namespace forkkit::session
