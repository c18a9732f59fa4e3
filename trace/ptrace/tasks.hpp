// SPDX-License-Identifier: MIT
// The tracer's state: one entry per traced task (a thread, or the one
// thread of a process) and one per live traced process. Plain data, kept
// apart from the loop that changes it so that its rules can be tested alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <sys/types.h>

#include "record/events.hpp"
#include "session/faults.hpp"
#include "session/syscalls.hpp"

namespace forkkit::ptrace {

enum class TaskState {
    starting,  // named by its creator's event; its first stop is still to come
    running,
    in_call,  // between the entry and the exit of a system call it was stopped at
    exiting,  // past its exit stop; only its end is still to be reported
};

struct Task {
    pid_t tgid = 0;  // the process it belongs to
    TaskState state = TaskState::running;
    // While in_call: the fault-rule call counted at its entry, and the error
    // that its exit is to return (0: none, the call ran).
    std::optional<session::Call> counted;
    int pending_errno = 0;
    // The path an execve was given, read at its entry while the program's
    // memory could still be read.
    std::string exec_argument;
    // While in_call for a wait or a write: which, its ABI, its arguments,
    // and when it began.
    session::CallKind call = session::CallKind::other;
    std::uint32_t call_arch = 0;
    std::array<std::uint64_t, 6> call_args{};
    std::int64_t call_start_ns = 0;
    // A write's file position as it entered: its bytes land at or after it.
    std::optional<std::uint64_t> call_position;
    // A wait that a signal interrupted and the kernel will enter again once
    // the handler returns: its arguments and its first entry, so that the
    // two entries count as one call.
    struct Restart {
        session::CallKind call = session::CallKind::other;
        std::array<std::uint64_t, 6> args{};
        std::int64_t start_ns = 0;
    };
    std::optional<Restart> restart;
    // A clone whose CLONE_UNTRACED was cleared so that its child is traced:
    // the flags to put back at its exit, and where (0: the first argument
    // register; else the address of clone3's struct clone_args).
    std::optional<std::uint64_t> cleared_flags;
    std::uint64_t cleared_flags_address = 0;
    // While in_call for a call that uses a file: the use as its entry saw
    // it, the open's flags, and whether its file was there then, and was
    // a regular file.
    struct FileCall {
        record::event::FileUsed used;
        std::uint64_t flags = 0;
        bool existed = false;
        bool regular = false;
    };
    std::optional<FileCall> file;
};

struct ProcessState {
    int forks = 0;  // calls counted for the fault rules
    int execs = 0;
    // Whether its task stops at its exit. One that has made no task of its
    // own is spared that stop (see Tracer::spare_exit_stop) until it makes
    // one, or until its parent exits while it lives: then it is to stop
    // again, at its next stop of any kind, which the task `arming_for`,
    // held at its own exit stop, waits for.
    bool exit_stops = true;
    // Whether a task of it has stopped at its exit: from then on, a child
    // of its may be reparented without another exit stop of its to arm it.
    bool exit_seen = false;
    std::optional<pid_t> arming_for;
};

class Tasks {
public:
    Task* find(pid_t tid);
    Task& add(pid_t tid, Task task);
    void erase(pid_t tid) { tasks_.erase(tid); }

    // A thread other than the leader has exec'd: the kernel gave it the
    // leader's id, and the leader is gone without an end report. The
    // thread's state, whatever call it is in, replaces the leader's.
    void take_over(pid_t leader, pid_t former);

    [[nodiscard]] const std::unordered_map<pid_t, Task>& all() const { return tasks_; }

private:
    std::unordered_map<pid_t, Task> tasks_;
};

}  // namespace forkkit::ptrace
