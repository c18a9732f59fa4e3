// SPDX-License-Identifier: MIT
// What a back end observes of the processes it follows, as plain events.
// A back end emits these and nothing else: the RecordBuilder turns them into
// the record, and a saved event stream holds them, one a line, to be built
// again later. Times are nanoseconds since the first process was started
// (or forktree attached), on the monotonic clock; processes are named by
// pid, which the builder resolves to the process followed now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <sys/types.h>

#include "record/environment.hpp"
#include "record/record.hpp"

namespace forkkit::record::event {

// The command's first process, which forktree started, before its exec.
// Its time is 0.
struct Started {
    pid_t pid = 0;
    pid_t ppid = 0;
    // What it starts with, when environments are recorded.
    std::optional<Environment> environment;

    bool operator==(const Started&) const = default;
};

// A new process: `creator` is the process whose call created it, when
// known; `ppid` its real parent (they differ after CLONE_PARENT).
struct Created {
    std::int64_t ns = 0;
    pid_t pid = 0;
    pid_t ppid = 0;
    std::optional<pid_t> creator;
    // When its creator is not a process followed: the program its copy of
    // its creator's memory names, and the environment it holds (when
    // environments are recorded and it could be read).
    std::string program;
    std::optional<Environment> environment;

    bool operator==(const Created&) const = default;
};

// Who created process `pid`, learnt after its creation was seen (a child's
// first stop can come before its creator's event).
struct CreatorFound {
    pid_t pid = 0;
    pid_t creator = 0;

    bool operator==(const CreatorFound&) const = default;
};

// A process that was running when forktree attached to it, found under the
// attached process `parent` when it was met as its descendant. Its one exec
// is the program it runs; its time is 0.
struct Attached {
    pid_t pid = 0;
    pid_t ppid = 0;
    std::optional<pid_t> parent;
    Exec exec;
    std::optional<Environment> environment;  // as it was then, when known

    bool operator==(const Attached&) const = default;
};

// A successful exec, at `exec.ns`. Its `env` is left to the builder, which
// compares `environment`, the one exec'd with (none when it could not be
// read), with the one the process was created with.
struct Execd {
    pid_t pid = 0;
    Exec exec;
    std::optional<Environment> environment;

    bool operator==(const Execd&) const = default;
};

// What a process cost by its end: its CPU time in user and system mode,
// and its peak resident memory.
struct Cost {
    std::optional<std::int64_t> cpu_user_ns;
    std::optional<std::int64_t> cpu_sys_ns;
    std::optional<std::int64_t> max_rss_kib;

    bool operator==(const Cost&) const = default;
};

// A task of process `pid` stopped early in its exit, before its parent is
// told; the last of its threads to do so is the process's end. `parent`,
// its real parent at that moment, when it could be read.
struct Exiting {
    std::int64_t ns = 0;
    pid_t pid = 0;
    std::optional<pid_t> parent;
    Cost cost;

    bool operator==(const Exiting&) const = default;
};

// Process `pid`'s real parent, read at a moment when whether it has outlived
// its parent can be told (forktree is about to kill it).
struct ParentNow {
    pid_t pid = 0;
    pid_t parent = 0;

    bool operator==(const ParentNow&) const = default;
};

// Process `pid` has ended with wait status `status`. `parent` is its real
// parent then, and `cost` what it cost, where the back end knows them here.
struct Ended {
    std::int64_t ns = 0;
    pid_t pid = 0;
    int status = 0;
    std::optional<pid_t> parent;
    std::optional<Cost> cost;

    bool operator==(const Ended&) const = default;
};

// A call of process `pid` wrote to descriptor 1 or 2.
struct Wrote {
    pid_t pid = 0;
    Write write;

    bool operator==(const Wrote&) const = default;
};

// A wait of process `pid` returned, as the builder decided it from a
// WaitReturned (the wait's `returned` is left to the builder). It collected the end of `collected`;
// or, a waitid given no siginfo to say whom, `unnamed`: whichever ended child of the waiter its
// idtype and id match.
struct Waited {
    struct Unnamed {
        std::uint32_t idtype = 0;
        pid_t id = 0;

        bool operator==(const Unnamed&) const = default;
    };

    pid_t pid = 0;
    Wait wait;
    std::optional<pid_t> collected;
    std::optional<Unnamed> unnamed;

    bool operator==(const Waited&) const = default;
};

// Process `pid` runs in `place`: as it was created or attached, or after
// an exec that found it moved.
struct Placed {
    pid_t pid = 0;
    Place place;

    bool operator==(const Placed&) const = default;
};

// A fault rule made a call of process `pid` fail.
struct Injected {
    pid_t pid = 0;
    Injection injection;

    bool operator==(const Injected&) const = default;
};

// Process `pid` is gone, and nothing is known of how or when it ended (its
// end was lost, or it ended as forktree attached).
struct Gone {
    pid_t pid = 0;

    bool operator==(const Gone&) const = default;
};

// forktree is killing every process followed: a SIGKILL from now on is its
// own, and says nothing of the program.
struct Killing {
    std::int64_t ns = 0;

    bool operator==(const Killing&) const = default;
};

// A call of process `pid` used a file, as FileUse says, with its paths
// written out: the builder keeps each path once.
struct FileUsed {
    pid_t pid = 0;
    FileUse use;  // its `path` and `to` are the builder's to fill
    std::string path;
    std::optional<std::string> to;

    bool operator==(const FileUsed&) const = default;
};

// Process `pid` was seen in `group`: as it was created or attached, at an
// exec or its end, or after a setpgid or setsid. Only a change is an event.
struct Grouped {
    pid_t pid = 0;
    Group group;

    bool operator==(const Grouped&) const = default;
};

// The kernel could not hand over `count` events.
struct Lost {
    std::uint64_t count = 0;

    bool operator==(const Lost&) const = default;
};

using Event =
    std::variant<Started, Created, CreatorFound, Attached, Execd, Exiting, ParentNow, Ended, Wrote,
                 Waited, Placed, Injected, Gone, Killing, Lost, FileUsed, Grouped>;

// What a back end saw, which the builder decides into one of the events
// above, or none: these are never saved, their decision is.

// A wait call of process `pid` returned, with what the caller's memory said
// of the process it reported on. The builder decides whom it collected.
struct WaitReturned {
    // What the status word or the siginfo said: an end, or a stop or
    // continue; unknown when the call was given neither.
    enum class Report : std::uint8_t { unknown, end, change };

    pid_t pid = 0;
    Wait wait;
    bool waitid = false;  // waitid, as opposed to wait4 or waitpid
    long long result = 0;
    // The process reported on (wait4's result, waitid's si_pid); 0 when
    // none is known.
    pid_t reported = 0;
    Report report = Report::unknown;
    std::uint64_t options = 0;
    // waitid's, to find what a call with no siginfo collected.
    std::uint32_t idtype = 0;
    pid_t id = 0;
};

// The process followed as `pid` was found gone, or a zombie, by a look at
// `looked_ns`, with its end never read. One created after the look has
// only been given the number since.
struct FoundGone {
    pid_t pid = 0;
    std::int64_t looked_ns = 0;
};

}  // namespace forkkit::record::event
