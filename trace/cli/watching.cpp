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

namespace forkkit::cli {
namespace {

// Why the back end could not watch `pid`, in one line, with the back end's
// own advice on how to get past that.
std::string why_refused(pid_t pid, int error, const session::Backend& backend) {
    const std::string who = "cannot attach to " + std::to_string(pid) + ": ";
    if (error == ESRCH) {
        return who + "it has ended";
    }
    return who + (backend.why_refused != nullptr ? backend.why_refused(pid, error)
                                                 : std::string{std::strerror(error)});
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
        const auto status = session::procfs::task_status(ancestor);
        ancestor = status ? status->ppid : 0;
    }
    return std::nullopt;
}

// --ready-fd: "ready" written to its descriptor once the watch has begun.
void tell_ready(const Arguments& arguments, session::Options& options) {
    if (arguments.ready_fd) {
        options.ready = [fd = *arguments.ready_fd] {
            static constexpr char ready[] = "ready\n";
            [[maybe_unused]] const ssize_t written = ::write(fd, ready, sizeof ready - 1);
            ::close(fd);
        };
    }
}

}  // namespace

session::Result watch_machine(const Arguments& arguments, session::Options options) {
    tell_ready(arguments, options);
    return runs::watch_machine(options);
}

session::Result watch(const Arguments& arguments, session::Options options, bool& named_refused) {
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
    return runs::attach(to_watch, arguments.attach_tree, options, [&](pid_t pid, int error) {
        std::fprintf(stderr, "forktree: %s\n", why_refused(pid, error, *arguments.backend).c_str());
        named_refused =
            named_refused || std::find(to_watch.begin(), to_watch.end(), pid) != to_watch.end();
    });
}

}  // namespace forkkit::cli
