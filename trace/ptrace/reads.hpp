// SPDX-License-Identifier: MIT
// What the ptrace back end reads of a stopped task: its memory, the files
// behind its descriptors, and its CPU time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

#include "record/record.hpp"

namespace forkkit::ptrace {

// Up to `length` bytes of a tracee's memory; fewer where it ends or cannot
// be read.
std::string read_memory(pid_t pid, std::uint64_t address, std::size_t length);

// A NUL-terminated string from a tracee's memory, read page by page so that
// no read crosses into an unmapped page; empty when it cannot be read. One
// longer than PATH_MAX, which no call takes, is cut there.
std::string read_string(pid_t pid, unsigned long long address);

// The `length` bytes that a transfer took from descriptor `fd` of task
// `tid`, read back from the file after the call: they lie just before the
// offset it left behind, in *offset_pointer when it used one, else at the
// descriptor's position. None when the source is not a regular file (bytes
// taken from a pipe are gone) or cannot be read.
std::optional<std::string> read_source(pid_t tid, int fd, std::uint64_t offset_pointer,
                                       std::size_t length, std::size_t kept);

// The file position of descriptor `fd` of task `tid`, as its fdinfo shows
// it.
std::optional<std::uint64_t> file_position(pid_t tid, int fd);

// Where the bytes that a write to descriptor `fd` of task `tid` has just
// made begin, when it wrote to a regular file: at `at` (pwrite64's offset),
// or between the position it entered with, `from`, and the position now.
// Other writers sharing the position may have written there too, so the
// write's own bytes are looked for in the file; none when they are not
// found, or cannot be read.
std::optional<std::uint64_t> offset_in_file(pid_t tid, int fd, std::optional<std::uint64_t> at,
                                            std::optional<std::uint64_t> from,
                                            const record::Write& write);

// A process's CPU time so far, as (user, system) nanoseconds: its CPU clock's
// total, split by the clock ticks that fell in each mode.
std::optional<std::pair<std::int64_t, std::int64_t>> cpu_time(pid_t pid);

// What a writev (or vmsplice) wrote: up to `wrote` bytes from an array
// of `count` struct iovec {base, length}, in the ABI's word size.
std::string read_vector(pid_t tid, std::uint32_t arch, std::uint64_t address, std::uint64_t count,
                        std::size_t wrote);

}  // namespace forkkit::ptrace
