// SPDX-License-Identifier: MIT
// The BPF back end: the same record as the ptrace back end's, from BPF
// programs on the scheduler's and the system calls' tracepoints. Nothing is
// stopped, and the command cannot tell. Each throws StartError
// (backend_unavailable) when BPF cannot be used here, saying why in one line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tracer.hpp"

namespace forkkit::trace::bpf {

Result run(const std::vector<std::string>& argv, const Options& options);

Result attach(const std::vector<pid_t>& pids, bool tree, const Options& options,
              const std::function<void(pid_t, int)>& refused);

}  // namespace forkkit::trace::bpf
