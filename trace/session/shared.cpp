// SPDX-License-Identifier: MIT
#include "session/shared.hpp"

#include <cerrno>
#include <utility>

#include "session/procfs.hpp"

namespace forkkit::session {

namespace {

// A watch of the machine holds at least this many processes that have
// ended, and at most about twice as many with those still running: some
// 50 MB of record at its largest, so that its views, written at the end,
// stay within 200 MB too, however long the watch.
constexpr std::size_t held_by_a_machine_watch = 50'000;

}  // namespace

record::BuilderSettings builder_settings(const Options& options) {
    return {.calls = options.calls,
            .faults = !options.interventions.faults.empty(),
            .environment = options.environment,
            .files = options.files,
            .kept_bytes = options.kept_bytes,
            .watch = options.machine.has_value(),
            .held = options.machine ? held_by_a_machine_watch : SIZE_MAX};
}

record::RecordBuilder make_builder(const Options& options) {
    record::RecordBuilder builder{builder_settings(options)};
    if (options.on_event) {
        builder.on_event(options.on_event);
    }
    return builder;
}

std::optional<record::Environment> first_environment(const Options& options) {
    if (!options.environment) {
        return std::nullopt;
    }
    return record::own_environment();
}

record::event::Attached attached_process(pid_t pid, pid_t ppid, std::optional<pid_t> parent,
                                         const Options& options) {
    record::event::Attached attached{pid, ppid, parent, record::Exec{procfs::program(pid), 0},
                                     std::nullopt};
    if (options.details) {
        attached.exec.argv = procfs::strings(pid, "cmdline");
        attached.exec.cwd = procfs::cwd(pid);
    }
    if (options.environment) {
        if (auto entries = procfs::strings(pid, "environ")) {
            attached.environment = record::environment_of(*entries);
        }
    }
    return attached;
}

void take_job(record::RecordBuilder& builder, pid_t pid, std::int64_t ns, const Options& options) {
    if (options.details) {
        if (std::optional<record::Group> group = procfs::job(pid, ns)) {
            builder.take(record::event::Grouped{pid, *group});
        }
    }
}

std::vector<std::pair<pid_t, int>> walk_processes(
    const std::vector<pid_t>& pids, bool tree, const std::function<bool(pid_t)>& followed,
    const std::function<int(pid_t, std::optional<pid_t>)>& follow) {
    std::vector<std::pair<pid_t, int>> refused;
    // Each process with the process it runs under; the last is next.
    std::vector<std::pair<pid_t, std::optional<pid_t>>> to_follow;
    for (auto pid = pids.rbegin(); pid != pids.rend(); ++pid) {
        to_follow.emplace_back(*pid, std::nullopt);
    }
    while (!to_follow.empty()) {
        const auto [pid, parent] = to_follow.back();
        to_follow.pop_back();
        if (followed(pid)) {
            continue;
        }
        if (const int error = follow(pid, parent); error != 0) {
            // A descendant that ended as it was met has nothing to show.
            if (!parent || error != ESRCH) {
                refused.emplace_back(pid, error);
            }
            continue;
        }
        if (tree) {
            for (pid_t thread : procfs::threads(pid)) {
                for (pid_t child : procfs::children(pid, thread)) {
                    to_follow.emplace_back(child, pid);
                }
            }
        }
    }
    return refused;
}

Launch launch_of(const std::vector<std::string>& argv, const Options& options,
                 const SignalWatch& signals) {
    Launch command;
    command.path = find_program(argv[0]);
    command.argv = argv;
    command.before_exec = options.before_exec;
    command.session_terminal = options.session_terminal;
    command.mask = options.command_mask.value_or(signals.original_mask());
    command.sigchld = signals.ignored_sigchld();
    return command;
}

}  // namespace forkkit::session
