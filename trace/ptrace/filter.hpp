// SPDX-License-Identifier: MIT
// The seccomp filter that makes the kernel stop a traced process only at
// the system calls the tracer must see: SECCOMP_RET_TRACE for those, and
// every other call runs without a stop. The launch installs it in the
// command's process just before its exec (see Launch::filter); it is
// inherited by every process the command creates, and stays across exec.
#pragma once

#include <cstdint>
#include <vector>

#include <linux/filter.h>

namespace forkkit::ptrace {

// The value in the SECCOMP_RET_DATA bits of this filter's SECCOMP_RET_TRACE.
// A stop that carries another comes from a filter of the command's own.
inline constexpr std::uint16_t filter_tag = 0x6674;

// A call that stops only when one of its arguments is 1 or 2: a write to
// standard output or error, not to every file.
struct StreamCall {
    std::uint64_t number = 0;
    int argument = 0;  // which argument holds the descriptor written to
};

// The call numbers to stop at, per ABI (an AUDIT_ARCH_* value).
struct AbiCalls {
    std::uint32_t arch = 0;
    std::vector<std::uint64_t> numbers;
    std::vector<StreamCall> on_standard_streams;
    // Calls that stop only when their first argument holds CLONE_UNTRACED:
    // a clone whose child no tracing option would attach.
    std::vector<std::uint64_t> untraced_clones;
    // dup2 and dup3: stop when the old or the new descriptor is 1 or 2.
    std::vector<std::uint64_t> copies_of_standard_streams;
    // fcntl: stops when it copies descriptor 1 or 2 (F_DUPFD,
    // F_DUPFD_CLOEXEC).
    std::vector<std::uint64_t> fcntl_copies;
};

// A program that checks the ABI first, then the number: calls of an ABI not
// listed all run.
std::vector<sock_filter> trace_filter(const std::vector<AbiCalls>& calls);

// What the tracer must stop at.
struct CallsWanted {
    bool forks = false;  // every process creation (fork rules)
    bool execs = false;  // every exec (exec rules)
    bool calls = false;  // every wait, and every write to standard output or error
    // Every copy made of descriptor 1 or 2, or onto them: where both streams
    // are one object (a terminal), the descriptor a write went through
    // tells them apart only so.
    bool copies = false;
    bool files = false;  // every open, rename and removal of a file by name
    bool jobs = false;   // every move to another process group or session
};

// The calls to stop at, in every ABI this build can run. Beside those
// asked for, every creation that could make a child no tracer follows:
// clone with CLONE_UNTRACED, and clone3, whose flags lie in memory.
std::vector<AbiCalls> calls_to_stop_at(const CallsWanted& wanted);

}  // namespace forkkit::ptrace
