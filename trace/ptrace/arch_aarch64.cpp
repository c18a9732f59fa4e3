// SPDX-License-Identifier: MIT
// aarch64: the call number is changed through its own register set,
// NT_ARM_SYSTEM_CALL; the return value and the first argument are both x0
// in NT_PRSTATUS.
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>

#include "ptrace/arch.hpp"

namespace forkkit::ptrace::arch {

bool skip_syscall(pid_t tid) {
    // -1 is no system call: the kernel returns -ENOSYS without doing anything.
    int number = -1;
    iovec vec{&number, sizeof number};
    return ::ptrace(PTRACE_SETREGSET, tid, NT_ARM_SYSTEM_CALL, &vec) == 0;
}

namespace {

bool set_x0(pid_t tid, unsigned long long value) {
    user_regs_struct regs{};
    iovec vec{&regs, sizeof regs};
    if (::ptrace(PTRACE_GETREGSET, tid, NT_PRSTATUS, &vec) != 0) {
        return false;
    }
    regs.regs[0] = value;
    return ::ptrace(PTRACE_SETREGSET, tid, NT_PRSTATUS, &vec) == 0;
}

}  // namespace

bool set_return(pid_t tid, long value) {
    return set_x0(tid, static_cast<unsigned long long>(value));
}

bool set_first_argument(pid_t tid, std::uint32_t /*audit_arch*/, std::uint64_t value) {
    return set_x0(tid, value);
}

}  // namespace forkkit::ptrace::arch
