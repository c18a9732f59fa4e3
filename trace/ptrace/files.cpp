// SPDX-License-Identifier: MIT
// What each process does to files (--files): the opens, renames and
// removals that the filter stops at, each resolved to an absolute path.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ptrace/reads.hpp"
#include "ptrace/tracer.hpp"
#include "session/file_calls.hpp"
#include "session/restarts.h"

namespace forkkit::ptrace {
namespace {

// Where a symbolic link in /proc points; none when it cannot be read.
std::optional<std::string> link_target(const std::string& link) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// The folder that a relative path of task `tid` is taken from: its own
// folder for AT_FDCWD, else the one its descriptor `fd` holds. The kernel
// marks a folder that was removed with " (deleted)"; its path is kept
// without that, since the call looked for the name there. A folder whose
// path cannot be read is said to be unknown, so that no path is made up.
std::string folder_of(pid_t tid, int fd) {
    const std::string base = "/proc/" + std::to_string(tid);
    std::optional<std::string> folder =
        link_target(fd == AT_FDCWD ? base + "/cwd" : base + "/fd/" + std::to_string(fd));
    if (!folder || !folder->starts_with('/')) {
        return "/(unknown folder)";
    }
    constexpr std::string_view deleted = " (deleted)";
    struct stat info {};
    if (folder->ends_with(deleted) && ::stat(folder->c_str(), &info) != 0) {
        folder->resize(folder->size() - deleted.size());
    }
    return *folder;
}

// A path argument of task `tid`, absolute: against folder descriptor
// `fd` (AT_FDCWD for its own folder).
std::string path_argument(pid_t tid, int fd, std::uint64_t address) {
    const std::string path = read_string(tid, address);
    return record::absolute_path(path.starts_with('/') ? "/" : folder_of(tid, fd), path);
}

}  // namespace

void Tracer::enter_file_call(pid_t tid, Task& task, session::CallKind kind, std::uint32_t arch,
                             const std::array<std::uint64_t, 6>& args) {
    // The launch before the command's exec is forktree's, not the command's;
    // a process watched is its own from the first.
    if (process_of(task) == nullptr || (!watching_ && is_root(task.tgid) && !root_execd_)) {
        return;
    }
    auto fd = [&args](std::size_t index) { return static_cast<int>(args[index]); };
    Task::FileCall file;
    record::event::FileUsed& used = file.used;
    used.pid = task.tgid;
    used.use.ns = now();
    used.use.call = session::file_call_of(kind);
    switch (kind) {
        case session::CallKind::open:
        case session::CallKind::creat:
        case session::CallKind::rename:
        case session::CallKind::unlink:
        case session::CallKind::rmdir:
            used.path = path_argument(tid, AT_FDCWD, args[0]);
            break;
        default:  // the ...at calls: a folder's descriptor, then the path
            used.path = path_argument(tid, fd(0), args[1]);
            break;
    }
    if (kind == session::CallKind::rename) {
        used.to = path_argument(tid, AT_FDCWD, args[1]);
    } else if (kind == session::CallKind::renameat || kind == session::CallKind::renameat2) {
        used.to = path_argument(tid, fd(2), args[3]);
    }
    if (session::opens(kind)) {
        std::uint64_t how_flags = 0;
        if (kind == session::CallKind::openat2) {
            // struct open_how begins with its 64-bit flags.
            const std::string how = read_memory(tid, args[2], sizeof how_flags);
            if (how.size() == sizeof how_flags) {
                std::memcpy(&how_flags, how.data(), sizeof how_flags);
            }
        }
        file.flags = session::open_flags(kind, args[1], args[2], how_flags);
        // The file the open comes to, through any links: whether it is
        // there already, and a regular file that O_TRUNC would empty.
        struct stat info {};
        file.existed = ::stat(used.path.c_str(), &info) == 0;
        file.regular = file.existed && S_ISREG(info.st_mode);
    }
    task.file = std::move(file);
    task.call = kind;
    task.call_arch = arch;
    task.state = TaskState::in_call;
}

void Tracer::finish_file_call(pid_t tid, Task& task, long long value) {
    if (!task.file || ft_restarts(value) != 0) {
        // Interrupted: the kernel enters it again, and it is seen again.
        task.file.reset();
        return;
    }
    Task::FileCall file = std::move(*task.file);
    task.file.reset();
    record::FileUse& use = file.used.use;
    use.error = value < 0 ? static_cast<int>(-value) : 0;
    if (session::opens(task.call)) {
        const bool worked = value >= 0;
        if (worked && (file.flags & O_TMPFILE) != O_TMPFILE) {
            if (auto opened =
                    link_target("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(value));
                opened && opened->starts_with('/') && !opened->ends_with(" (deleted)")) {
                file.used.path = std::move(*opened);
            }
        }
        session::describe_open(use, file.flags, worked,
                               (file.flags & O_CREAT) != 0 && !file.existed, file.regular);
    }
    builder_.take(std::move(file.used));
}

}  // namespace forkkit::ptrace
