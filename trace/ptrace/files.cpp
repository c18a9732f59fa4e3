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
#include "session/restarts.h"

namespace forkkit::ptrace {
namespace {

// The record's name for a call that uses a file: the same as the kernel's.
record::FileCall file_call_of(session::CallKind kind) {
    return record::file_call_named(session::call_name(kind)).value_or(record::FileCall::open);
}

bool opens(session::CallKind kind) {
    return kind == session::CallKind::open || kind == session::CallKind::openat ||
           kind == session::CallKind::openat2 || kind == session::CallKind::creat;
}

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

record::Access access_of(std::uint64_t flags) {
    switch (flags & O_ACCMODE) {
        case O_RDONLY:
            return record::Access::read;
        case O_WRONLY:
            return record::Access::write;
        default:
            return record::Access::read_write;
    }
}

bool tmpfile(std::uint64_t flags) {
    return (flags & O_TMPFILE) == O_TMPFILE;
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
    used.use.call = file_call_of(kind);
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
    if (opens(kind)) {
        if (kind == session::CallKind::creat) {
            file.flags = O_CREAT | O_WRONLY | O_TRUNC;
        } else if (kind == session::CallKind::openat2) {
            // struct open_how begins with its 64-bit flags.
            const std::string how = read_memory(tid, args[2], sizeof(std::uint64_t));
            if (how.size() == sizeof(std::uint64_t)) {
                std::memcpy(&file.flags, how.data(), sizeof file.flags);
            }
        } else {
            file.flags = args[kind == session::CallKind::open ? 1 : 2];
        }
        used.use.access = access_of(file.flags);
        struct stat info {};
        file.existed = ::lstat(used.path.c_str(), &info) == 0;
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
    if (opens(task.call) && value >= 0) {
        if (tmpfile(file.flags)) {
            use.unnamed = true;
            use.created = true;
        } else {
            if (auto opened =
                    link_target("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(value));
                opened && opened->starts_with('/') && !opened->ends_with(" (deleted)")) {
                file.used.path = std::move(*opened);
            }
            use.created = (file.flags & O_CREAT) != 0 && !file.existed;
            // O_TRUNC empties regular files alone: /dev/null keeps none.
            use.truncated = (file.flags & O_TRUNC) != 0 && file.regular;
        }
    }
    builder_.take(std::move(file.used));
}

}  // namespace forkkit::ptrace
