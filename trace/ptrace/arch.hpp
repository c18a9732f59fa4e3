// SPDX-License-Identifier: MIT
// The register-level steps of fault injection, which differ per
// architecture. Each is made at a ptrace stop of thread `tid` and returns
// false, with errno set, when ptrace refuses.
#pragma once

#include <cstdint>

#include <sys/types.h>

namespace forkkit::ptrace::arch {

// At a syscall-entry stop: turns the call into one that does nothing, so
// the kernel performs no part of it.
bool skip_syscall(pid_t tid);

// At a syscall-exit stop: sets what the call returns; -errno for a failure.
bool set_return(pid_t tid, long value);

// At a syscall-entry or exit stop: sets the call's first argument, in the
// registers of the ABI `audit_arch` (an AUDIT_ARCH_* value).
bool set_first_argument(pid_t tid, std::uint32_t audit_arch, std::uint64_t value);

}  // namespace forkkit::ptrace::arch
