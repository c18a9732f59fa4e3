// SPDX-License-Identifier: MIT
#include "ptrace/session.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include "session/launch.hpp"
#include "session/procfs.hpp"

namespace forkkit::ptrace {

// Causes are tried in order: another tracer, an owner other than the caller, then Yama's scope.
// When none applies, the text of `error` is returned.
std::string why_refused(pid_t pid, int error) {
    const std::string status =
        session::procfs::read_file("/proc/" + std::to_string(pid) + "/status");
    // A TracerPid above zero names the process's current tracer; zero means it has none.
    if (const auto tracer = session::procfs::status_field(status, "TracerPid");
        tracer && *tracer > 0) {
        return "it is traced already, by " + session::procfs::comm(static_cast<pid_t>(*tracer)) +
               " " + std::to_string(*tracer) + "; a process has one tracer: end that one first";
    }
    struct stat owner {};
    // Root skips the owner check. Otherwise, the owner of /proc/<pid> is compared with the
    // effective uid.
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) == 0 && ::geteuid() != 0 &&
        owner.st_uid != ::geteuid()) {
        // The kernel gives a process's /proc entries to root when its exec
        // gave it privilege (setuid, setgid, file capabilities): one of the
        // caller's own is then closed to the caller for that reason.
        if (session::procfs::status_field(status, "Uid") == static_cast<long>(::getuid())) {
            return "it runs with privilege that its program gave it (setuid, setgid or file "
                   "capabilities), which only root may trace; run forktree as root";
        }
        return "it belongs to another user; run forktree as that user, or as root";
    }
    const std::string scope = session::procfs::read_file("/proc/sys/kernel/yama/ptrace_scope");
    // Only the first character is looked at. A value of 0, or an unreadable file, falls through to
    // the error's text.
    if (!scope.empty() && scope[0] >= '1' && scope[0] <= '3') {
        return "Yama's ptrace_scope is " + scope.substr(0, 1) +
               (scope[0] == '1'   ? ", which lets a process trace only its own descendants; run "
                                    "forktree as root, or set kernel.yama.ptrace_scope=0 with sysctl"
                : scope[0] == '2' ? ", which lets only root attach; run forktree as root"
                                  : ", which lets no process attach, until the next boot");
    }
    return std::strerror(error);
}

void seize_command(pid_t child, long options) {
    if (::ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(options)) == 0) {
        return;
    }
    // errno is kept before the reads below, which may change it.
    const int error = errno;
    // A tracer of forktree's own that follows children (strace -f, a
    // debugger, another forktree) took the command as it was made.
    const std::optional<long> tracer = session::procfs::status_field(
        session::procfs::read_file("/proc/" + std::to_string(child) + "/status"), "TracerPid");
    // Only a refusal with EPERM while the child has a tracer gets the explanation; any other
    // failure is thrown with the error's text alone.
    if (error == EPERM && tracer && *tracer > 0) {
        throw session::StartError{session::StartFailure::trace_refused,
                                  "ptrace: forktree is traced itself, by " +
                                      session::procfs::comm(static_cast<pid_t>(*tracer)) + " " +
                                      std::to_string(*tracer) +
                                      ", which took the command as it was made; a process has one "
                                      "tracer: run forktree untraced, or with --backend bpf"};
    }
    throw session::StartError{session::StartFailure::trace_refused,
                              std::string{"ptrace: "} + std::strerror(error)};
}

}  // namespace forkkit::ptrace
