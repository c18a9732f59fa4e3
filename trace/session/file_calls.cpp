// SPDX-License-Identifier: MIT
#include "session/file_calls.hpp"

#include <fcntl.h>

namespace forkkit::session {

record::FileCall file_call_of(CallKind kind) {
    // A name the record does not know falls back to open.
    return record::file_call_named(call_name(kind)).value_or(record::FileCall::open);
}

bool opens(CallKind kind) {
    return kind == CallKind::open || kind == CallKind::openat || kind == CallKind::openat2 ||
           kind == CallKind::creat;
}

std::uint64_t open_flags(CallKind kind, std::uint64_t second, std::uint64_t third,
                         std::uint64_t how_flags) {
    // open takes its flags second, openat third after its directory; creat has none, and its flags
    // are those it is defined to mean.
    switch (kind) {
        case CallKind::creat:
            return O_CREAT | O_WRONLY | O_TRUNC;
        case CallKind::openat2:
            return how_flags;
        case CallKind::open:
            return second;
        default:
            return third;
    }
}

void describe_open(record::FileUse& use, std::uint64_t flags, bool worked, bool created,
                   bool regular) {
    // Any access mode other than O_RDONLY or O_WRONLY, O_RDWR among them, is counted as
    // read_write.
    switch (flags & O_ACCMODE) {
        case O_RDONLY:
            use.access = record::Access::read;
            break;
        case O_WRONLY:
            use.access = record::Access::write;
            break;
        default:
            use.access = record::Access::read_write;
            break;
    }
    if (!worked) {
        return;
    }
    // O_TMPFILE shares its bits with O_DIRECTORY, so all of its bits must be set, or a plain
    // directory open would match.
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        use.unnamed = true;
        use.created = true;
        return;
    }
    use.created = created;
    // Only a file that was already there counts as emptied.
    use.truncated = (flags & O_TRUNC) != 0 && regular && !created;
}

}  // namespace forkkit::session
