// SPDX-License-Identifier: MIT
#include "ptrace/session.hpp"

#include <algorithm>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fd.hpp"
#include "ptrace/filter.hpp"
#include "ptrace/streams.hpp"
#include "ptrace/tracer.hpp"
#include "session/launch.hpp"
#include "session/seccomp.hpp"
#include "session/signal_watch.hpp"

namespace forkkit::ptrace {
namespace {

// The ptrace back end: nothing to load, so a session costs nothing.
class PtraceSession final : public session::Session {
public:
    session::Result run(const std::vector<std::string>& argv,
                        const session::Options& options) override;
    session::Result attach(const std::vector<pid_t>& pids, bool tree,
                           const session::Options& options,
                           const std::function<void(pid_t, int)>& refused) override;
};

session::Result PtraceSession::attach(const std::vector<pid_t>& pids, bool tree,
                                      const session::Options& options,
                                      const std::function<void(pid_t, int)>& refused) {
    session::SignalWatch signals{options.take_interrupts};
    // No EXITKILL: should forktree die, the kernel lets every task go, and
    // they run on as before.
    unsigned int ptrace_options =
        PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC;
    if (options.measured.stop_at_exits) {
        ptrace_options |= PTRACE_O_TRACEEXIT;
    }
    // Calls recorded are met under PTRACE_SYSCALL, whose stops must not
    // be taken for signals.
    if (options.calls || options.files) {
        ptrace_options |= PTRACE_O_TRACESYSGOOD;
    }
    // The output that counts is the first process's own standard output
    // and error: copies of its descriptors 1 and 2 are compared with each
    // write's.
    session::Options watching = options;
    Fd streams[2];
    if (!pids.empty()) {
        Fd process{static_cast<int>(::syscall(SYS_pidfd_open, pids.front(), 0))};
        for (int fd : {1, 2}) {
            if (process.valid()) {
                streams[fd - 1] =
                    Fd{static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), fd, 0))};
            }
        }
    }
    watching.stdout_fd = streams[0].get();
    watching.stderr_fd = streams[1].get();
    Tracer tracer{watching, signals.fd(), session::monotonic_ns()};
    for (const auto& [pid, error] : tracer.watch(pids, tree, ptrace_options)) {
        refused(pid, error);
    }
    return tracer.result();
}

session::Result PtraceSession::run(const std::vector<std::string>& argv,
                                   const session::Options& options) {
    session::SignalWatch signals{options.take_interrupts};

    session::Launch command = launch_of(argv, options, signals);
    // EXITKILL: if the tracer dies, the kernel kills every tracee.
    long seize_options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                         PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (options.measured.stop_at_exits) {
        seize_options |= PTRACE_O_TRACEEXIT;
    }
    // A seccomp filter in the command stops it at the calls that fault
    // rules and recorded calls need, and no other, at no cost elsewhere.
    // It also stops every clone that would make a child no tracer follows.
    // Without such a need, it is installed only where that takes no
    // privilege from setuid programs (see Launch).
    const auto names = [&](session::Call call) {
        return std::any_of(options.interventions.faults.begin(), options.interventions.faults.end(),
                           [call](const session::FaultRule& rule) { return rule.call == call; });
    };
    command.filter_only_if_privileged =
        options.interventions.faults.empty() && !options.calls && !options.files;
    if (!command.filter_only_if_privileged || options.measured.guard_untraced) {
        command.filter = trace_filter(calls_to_stop_at(
            {.forks = names(session::Call::fork),
             .execs = names(session::Call::exec),
             .calls = options.calls,
             .copies = options.calls && one_object(options.stdout_fd, options.stderr_fd),
             .files = options.files,
             .jobs = options.details}));
        seize_options |= PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD;
    }
    command.admit = [seize_options](pid_t child) { seize_command(child, seize_options); };
    const std::int64_t start = session::monotonic_ns();
    session::Launched launched = launch(command);

    Tracer tracer{options, signals.fd(), start};
    if (!command.filter.empty() &&
        (!command.filter_only_if_privileged || session::filter_needs_no_privilege())) {
        tracer.stops_at_job_calls();
    }
    if (options.measured.spare_exit_stops) {
        tracer.stops_at_exits_where_needed(seize_options);
    }
    session::Result result = tracer.follow(launched.pid);
    check_exec(launched, command.path);
    return result;
}

}  // namespace

std::unique_ptr<session::Session> open(const session::Options& /*options*/) {
    return std::make_unique<PtraceSession>();
}

}  // namespace forkkit::ptrace
