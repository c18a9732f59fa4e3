// The seccomp filter that makes the kernel stop a traced process only at
// the system calls the tracer must see: SECCOMP_RET_TRACE for those, and
// every other call runs without a stop. It is installed in the command's
// process just before its exec, is inherited by every process it creates,
// and stays across exec.
#pragma once

#include <cstdint>
#include <vector>

#include <linux/filter.h>

namespace forkkit::trace {

// The call numbers to stop at, per ABI (an AUDIT_ARCH_* value).
struct AbiCalls {
    std::uint32_t arch = 0;
    std::vector<std::uint64_t> numbers;
    // Calls that stop only when their first argument is 1 or 2: writes to
    // standard output or error, not to every file.
    std::vector<std::uint64_t> on_standard_streams;
};

// A program that checks the ABI first, then the number: calls of an ABI not
// listed all run.
std::vector<sock_filter> trace_filter(const std::vector<AbiCalls>& calls);

// The calls to stop at, in every ABI this build can run: those that fault
// rules of the given kinds count, and with `calls`, every wait and every
// write to standard output or error.
std::vector<AbiCalls> calls_to_stop_at(bool forks, bool execs, bool calls);

// Installs `filter` in the calling process. Without CAP_SYS_ADMIN, the
// kernel takes a filter only from a process with no_new_privs, which is then
// set: setuid and file-capability programs exec'd after it run without
// their privilege. Returns 0, or the errno of the call that failed.
int install_filter(const std::vector<sock_filter>& filter);

}  // namespace forkkit::trace
