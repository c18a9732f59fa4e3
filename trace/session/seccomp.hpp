// SPDX-License-Identifier: MIT
// Installing a seccomp filter in the calling process, as the launch does in
// the command's just before its exec, for a back end that asks for one.
#pragma once

#include <vector>

#include <linux/filter.h>

namespace forkkit::session {

// Installs `filter` in the calling process. Without CAP_SYS_ADMIN, the
// kernel takes a filter only from a process with no_new_privs, which is then
// set: setuid and file-capability programs exec'd after it run without
// their privilege. Returns 0, or the errno of the call that failed.
int install_filter(const std::vector<sock_filter>& filter);

// The same, but only where no_new_privs is not needed: EACCES where it is.
int install_filter_if_privileged(const std::vector<sock_filter>& filter);

// Whether this process can install a filter without no_new_privs: it has
// CAP_SYS_ADMIN, as root outside a container has.
bool filter_needs_no_privilege();

}  // namespace forkkit::session
