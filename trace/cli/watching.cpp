// SPDX-License-Identifier: MIT
#include "cli/watching.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "session/procfs.hpp"

namespace forkkit::forktree {
namespace {

// Why the back end could not watch `pid`, and for ptrace, which refused to
// seize it, how to get past that, in one line. The BPF programs need no
// leave of the process: only its end keeps them from it.
std::string why_refused(pid_t pid, int error, trace::Backend backend) {
    const std::string who = "cannot attach to " + std::to_string(pid) + ": ";
    if (error == ESRCH) {
        return who + "it has ended";
    }
    if (backend != trace::Backend::ptrace) {
        return who + std::strerror(error);
    }
    const std::string status = trace::procfs::read_file("/proc/" + std::to_string(pid) + "/status");
    if (const auto tracer = trace::procfs::status_field(status, "TracerPid");
        tracer && *tracer > 0) {
        return who + "it is traced already, by " +
               trace::procfs::comm(static_cast<pid_t>(*tracer)) + " " + std::to_string(*tracer) +
               "; a process has one tracer: end that one first";
    }
    struct stat owner {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) == 0 && ::geteuid() != 0 &&
        owner.st_uid != ::geteuid()) {
        // The kernel gives a process's /proc entries to root when its exec
        // gave it privilege (setuid, setgid, file capabilities): one of the
        // caller's own is then closed to the caller for that reason.
        if (trace::procfs::status_field(status, "Uid") == static_cast<long>(::getuid())) {
            return who +
                   "it runs with privilege that its program gave it (setuid, setgid or file "
                   "capabilities), which only root may trace; run forktree as root";
        }
        return who + "it belongs to another user; run forktree as that user, or as root";
    }
    const std::string scope = trace::procfs::read_file("/proc/sys/kernel/yama/ptrace_scope");
    if (!scope.empty() && scope[0] >= '1' && scope[0] <= '3') {
        return who + "Yama's ptrace_scope is " + scope.substr(0, 1) +
               (scope[0] == '1'   ? ", which lets a process trace only its own descendants; run "
                                    "forktree as root, or set kernel.yama.ptrace_scope=0 with sysctl"
                : scope[0] == '2' ? ", which lets only root attach; run forktree as root"
                                  : ", which lets no process attach, until the next boot");
    }
    return who + std::strerror(error);
}

// Why process `pid` may not be watched whatever the back end, if it may
// not: forktree itself, or one of its ancestors, whose watch would take in
// forktree and what it does.
std::optional<std::string> why_not_watched(pid_t pid) {
    const std::string who = "cannot attach to " + std::to_string(pid) + ": ";
    if (pid == ::getpid()) {
        return who + "it is forktree itself";
    }
    for (pid_t ancestor = ::getppid(); ancestor > 0;) {
        if (ancestor == pid) {
            return who + (pid == 1 ? "it is init, the ancestor of every process, forktree "
                                     "included, which would watch itself"
                                   : "it is an ancestor of forktree, which would watch itself");
        }
        const auto status = trace::procfs::task_status(ancestor);
        ancestor = status ? status->ppid : 0;
    }
    return std::nullopt;
}

// --ready-fd: "ready" written to its descriptor once the watch has begun.
void tell_ready(const Arguments& arguments, trace::Options& options) {
    if (arguments.ready_fd) {
        options.ready = [fd = *arguments.ready_fd] {
            static constexpr char ready[] = "ready\n";
            [[maybe_unused]] const ssize_t written = ::write(fd, ready, sizeof ready - 1);
            ::close(fd);
        };
    }
}

}  // namespace

trace::Result watch_machine(const Arguments& arguments, trace::Options options) {
    tell_ready(arguments, options);
    return trace::watch_machine(options);
}

trace::Result watch(const Arguments& arguments, trace::Options options, bool& named_refused) {
    std::vector<pid_t> to_watch;
    for (pid_t pid : arguments.attach) {
        if (auto why = why_not_watched(pid)) {
            std::fprintf(stderr, "forktree: %s\n", why->c_str());
            named_refused = true;
        } else {
            to_watch.push_back(pid);
        }
    }
    tell_ready(arguments, options);
    if (to_watch.empty()) {
        return {};
    }
    return trace::attach(to_watch, arguments.attach_tree, options, [&](pid_t pid, int error) {
        std::fprintf(stderr, "forktree: %s\n", why_refused(pid, error, arguments.backend).c_str());
        named_refused =
            named_refused || std::find(to_watch.begin(), to_watch.end(), pid) != to_watch.end();
    });
}

}  // namespace forkkit::forktree
