// SPDX-License-Identifier: MIT
// x86_64: the call number is orig_rax and the return value rax; the first
// argument is rdi, or ebx for a 32-bit call.
#include <linux/audit.h>
#include <sys/ptrace.h>
#include <sys/user.h>

#include "ptrace/arch.hpp"

namespace forkkit::ptrace::arch {

namespace {

bool update_registers(pid_t tid, auto change) {
    user_regs_struct regs{};
    if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) {
        return false;
    }
    change(regs);
    return ::ptrace(PTRACE_SETREGS, tid, nullptr, &regs) == 0;
}

}  // namespace

bool skip_syscall(pid_t tid) {
    // -1 is no system call: the kernel returns -ENOSYS without doing anything.
    return update_registers(tid, [](user_regs_struct& regs) { regs.orig_rax = -1ULL; });
}

bool set_return(pid_t tid, long value) {
    return update_registers(tid, [value](user_regs_struct& regs) {
        regs.rax = static_cast<unsigned long long>(value);
    });
}

bool set_first_argument(pid_t tid, std::uint32_t audit_arch, std::uint64_t value) {
    return update_registers(tid, [audit_arch, value](user_regs_struct& regs) {
        (audit_arch == AUDIT_ARCH_I386 ? regs.rbx : regs.rdi) = value;
    });
}

}  // namespace forkkit::ptrace::arch
