// SPDX-License-Identifier: MIT
// The BPF back end: the same record as the ptrace back end's, from BPF
// programs on the scheduler's and the system calls' tracepoints. Nothing is
// stopped, and the command cannot tell. Each throws StartError
// (backend_unavailable) when BPF cannot be used here, saying why in one line.
#pragma once

#include <memory>

#include "session/session.hpp"

namespace forkkit::bpf {

// The BPF programs loaded and attached, for as many runs or watches as
// are made with options that record alike.
std::unique_ptr<session::Session> open(const session::Options& options);

}  // namespace forkkit::bpf
