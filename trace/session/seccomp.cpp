// SPDX-License-Identifier: MIT
#include "session/seccomp.hpp"

#include <cerrno>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace forkkit::session {

int install_filter_if_privileged(const std::vector<sock_filter>& filter) {
    sock_fprog program{static_cast<unsigned short>(filter.size()),
                       const_cast<sock_filter*>(filter.data())};
    // Where the kernel's speculation mitigations are in their "seccomp"
    // mode, it forces them on for a process under a filter, which slows
    // every context switch: the command keeps the settings it would have
    // had untraced. A kernel older than 4.17 does not know the flag.
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &program) ==
        0) {
        return 0;
    }
    if (errno != EINVAL) {
        return errno;
    }
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0 ? 0 : errno;
}

bool filter_needs_no_privilege() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return (data[CAP_SYS_ADMIN / 32].effective & (1U << (CAP_SYS_ADMIN % 32))) != 0;
}

int install_filter(const std::vector<sock_filter>& filter) {
    const int error = install_filter_if_privileged(filter);
    if (error != EACCES) {
        return error;
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return errno;
    }
    return install_filter_if_privileged(filter);
}

}  // namespace forkkit::session
