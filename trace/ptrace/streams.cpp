// SPDX-License-Identifier: MIT
#include "ptrace/streams.hpp"

#include <cerrno>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace forkkit::ptrace {
namespace {

// The object (pipe, terminal, file) that an open file is of, by device and
// inode; none when it cannot be read, or is a memory device such as
// /dev/null: a sink, not a stream, that no other open of it joins (what a
// program throws into its own /dev/null is not the command's output,
// though forktree's output goes there too).
std::optional<std::pair<dev_t, ino_t>> object_of(const std::string& path) {
    constexpr unsigned memory_major = 1;  // /dev/null, /dev/zero, /dev/full, ...
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 ||
        (S_ISCHR(info.st_mode) && major(info.st_rdev) == memory_major)) {
        return std::nullopt;
    }
    return std::pair{info.st_dev, info.st_ino};
}

// Whether `path` names a regular file.
bool is_regular(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::optional<bool> same_file(pid_t pid, int fd, int ours) {
    if (::syscall(SYS_kcmp, ::getpid(), pid, KCMP_FILE, ours, fd) == 0) {
        return true;
    }
    return errno == ENOSYS || errno == EPERM ? std::nullopt : std::optional<bool>{false};
}

bool one_object(int a, int b) {
    struct stat first {};
    struct stat second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

CommandStreams::CommandStreams(int out, int err)
    : out_{out},
      err_{err},
      shared_{same_file(::getpid(), out, err).value_or(false)},
      out_object_{object_of("/proc/self/fd/" + std::to_string(out))},
      err_object_{object_of("/proc/self/fd/" + std::to_string(err))},
      to_a_file_{is_regular("/proc/self/fd/" + std::to_string(out)) ||
                 is_regular("/proc/self/fd/" + std::to_string(err))} {}

record::Stream CommandStreams::of(pid_t tid, int fd, std::optional<record::Stream> origin) const {
    const auto by_number = [fd, origin] {
        return origin.value_or(fd == 2 ? record::Stream::stderr_stream
                                       : record::Stream::stdout_stream);
    };
    const std::optional<bool> out = same_file(tid, fd, out_);
    if (!out) {
        return fd == 2 ? record::Stream::stderr_stream : record::Stream::stdout_stream;
    }
    if (*out) {
        return shared_ ? by_number() : record::Stream::stdout_stream;
    }
    if (!shared_ && same_file(tid, fd, err_).value_or(false)) {
        return record::Stream::stderr_stream;
    }
    const auto object = object_of("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd));
    const bool out_object = object && object == out_object_;
    const bool err_object = object && object == err_object_;
    if (out_object || err_object) {
        return out_object && err_object ? by_number()
               : out_object             ? record::Stream::stdout_stream
                                        : record::Stream::stderr_stream;
    }
    return record::Stream::elsewhere;
}

}  // namespace forkkit::ptrace
