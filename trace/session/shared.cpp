// SPDX-License-Identifier: MIT
#include "session/shared.hpp"

#include <utility>

#include "session/procfs.hpp"

namespace forkkit::trace {

BuilderSettings builder_settings(const Options& options) {
    return {.calls = options.calls,
            .faults = !options.faults.empty(),
            .environment = options.environment,
            .kept_bytes = options.kept_bytes};
}

RecordBuilder make_builder(const Options& options) {
    RecordBuilder builder{builder_settings(options)};
    if (options.on_event) {
        builder.on_event(options.on_event);
    }
    return builder;
}

std::optional<Environment> first_environment(const Options& options) {
    if (!options.environment) {
        return std::nullopt;
    }
    return own_environment();
}

event::Attached attached_process(pid_t pid, pid_t ppid, std::optional<pid_t> parent,
                                 const Options& options) {
    event::Attached attached{pid, ppid, parent, Exec{procfs::program(pid), 0}, std::nullopt};
    if (options.details) {
        attached.exec.argv = procfs::strings(pid, "cmdline");
        attached.exec.cwd = procfs::cwd(pid);
    }
    if (options.environment) {
        if (auto entries = procfs::strings(pid, "environ")) {
            attached.environment = environment_of(*entries);
        }
    }
    return attached;
}

}  // namespace forkkit::trace
