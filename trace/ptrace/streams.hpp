// SPDX-License-Identifier: MIT
// Which of the command's streams a traced write went to: its standard
// output or error, told apart by the open file written, by the object it
// is of, and, where both streams are one object, by the descriptor's origin.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "record/record.hpp"

namespace forkkit::ptrace {

// Whether descriptor `fd` of process `pid` and descriptor `ours` of this
// process are one open file; none when the kernel cannot tell (no kcmp).
std::optional<bool> same_file(pid_t pid, int fd, int ours);

// Whether two descriptors of this process are of one object: where the
// command's standard output and error are one terminal, only the
// descriptor written through tells them apart.
bool one_object(int a, int b);

// Which of the command's streams a process's descriptors came from, as far
// as its copies tell: 1 from standard output and 2 from standard error at
// first; a shell's `>&2` makes 1 a copy of 2 (dup2), saving 1 first on a
// higher descriptor (fcntl F_DUPFD) to put it back afterwards.
class Origins {
public:
    [[nodiscard]] std::optional<record::Stream> of(int fd) const {
        const auto found = std::find_if(known_.begin(), known_.end(),
                                        [fd](const auto& entry) { return entry.first == fd; });
        return found == known_.end() ? std::nullopt : std::optional{found->second};
    }

    // Descriptor `to` is now a copy of `from`.
    void copy(int from, int to) {
        if (from == to) {
            return;
        }
        const std::optional<record::Stream> origin = of(from);
        std::erase_if(known_, [to](const auto& entry) { return entry.first == to; });
        if (origin) {
            known_.emplace_back(to, *origin);
        }
    }

private:
    std::vector<std::pair<int, record::Stream>> known_{{1, record::Stream::stdout_stream},
                                                       {2, record::Stream::stderr_stream}};
};

// The command's standard output and error, as the tracer holds them.
class CommandStreams {
public:
    CommandStreams(int out, int err);

    // Whether either stream is a regular file, where a write's offset tells
    // its place; elsewhere none is looked for.
    [[nodiscard]] bool to_a_file() const { return to_a_file_; }

    // Where a write on descriptor `fd` of task `tid` went: to the command's
    // standard output or error when it went to the same open file, or else
    // to the same object through another open file (/dev/stdout opened
    // again, /proc/self/fd/1). Where both streams are one (a terminal), the
    // descriptor's `origin` tells them apart, or else its number, as a
    // person at that terminal sees it; where the kernel cannot compare
    // files, the number is all there is.
    record::Stream of(pid_t tid, int fd, std::optional<record::Stream> origin) const;

private:
    int out_;
    int err_;
    bool shared_;  // one open file for both
    std::optional<std::pair<dev_t, ino_t>> out_object_;
    std::optional<std::pair<dev_t, ino_t>> err_object_;
    bool to_a_file_;
};
}  // namespace forkkit::ptrace
