// SPDX-License-Identifier: MIT
// The BPF back end: the same record as the ptrace back end's, from BPF
// programs on the scheduler's and the system calls' tracepoints. Nothing is
// stopped, and the command cannot tell. Each throws StartError
// (backend_unavailable) when BPF cannot be used here, saying why in one line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tracer.hpp"

namespace forkkit::trace::bpf {

Result run(const std::vector<std::string>& argv, const Options& options);

// The programs loaded and attached once, for many runs that record alike
// (--runs): loading them costs more than a short command's whole run.
class Session {
public:
    explicit Session(const Options& options);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // One run of `argv`, as run() makes it; `options` record as the
    // session's did.
    Result run(const std::vector<std::string>& argv, const Options& options);

private:
    class Loaded;
    std::unique_ptr<Loaded> loaded_;
};

Result attach(const std::vector<pid_t>& pids, bool tree, const Options& options,
              const std::function<void(pid_t, int)>& refused);

}  // namespace forkkit::trace::bpf
