// SPDX-License-Identifier: MIT
// What both back ends say alike of a call that uses a file by its name
// (--files): its name in the record, and what an open's flags and outcome
// say of its use.
#pragma once

#include <cstdint>

#include "record/files.hpp"
#include "session/syscalls.hpp"

namespace forkkit::session {

// The record's name for a call that uses a file: the kernel's own.
record::FileCall file_call_of(CallKind kind);

// Whether a call opens a file: open, openat, openat2, creat.
bool opens(CallKind kind);

// The flags that an open of `kind` was given, from its arguments:
// `how_flags` are those of openat2's struct open_how.
std::uint64_t open_flags(CallKind kind, std::uint64_t second, std::uint64_t third,
                         std::uint64_t how_flags);

// Fills in the use of an open with `flags`: its access, and when it
// `worked`, whether it made the file (`created`: one that was not there) or
// a file with no name (O_TMPFILE), or emptied one (`regular`: the file
// opened is a regular file, as O_TRUNC empties no other).
void describe_open(record::FileUse& use, std::uint64_t flags, bool worked, bool created,
                   bool regular);

}  // namespace forkkit::session
