// aarch64: the call number is changed through its own register set,
// NT_ARM_SYSTEM_CALL; the return value is x0 in NT_PRSTATUS.
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>

#include "arch.hpp"

namespace forkkit::trace::arch {

bool skip_syscall(pid_t tid) {
    // -1 is no system call: the kernel returns -ENOSYS without doing anything.
    int number = -1;
    iovec vec{&number, sizeof number};
    return ptrace(PTRACE_SETREGSET, tid, NT_ARM_SYSTEM_CALL, &vec) == 0;
}

bool set_return(pid_t tid, long value) {
    user_regs_struct regs{};
    iovec vec{&regs, sizeof regs};
    if (ptrace(PTRACE_GETREGSET, tid, NT_PRSTATUS, &vec) != 0) {
        return false;
    }
    regs.regs[0] = static_cast<unsigned long long>(value);
    return ptrace(PTRACE_SETREGSET, tid, NT_PRSTATUS, &vec) == 0;
}

}  // namespace forkkit::trace::arch
