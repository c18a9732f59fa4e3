// SPDX-License-Identifier: MIT
#include "ptrace/tracer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "ptrace/arch.hpp"
#include "ptrace/filter.hpp"
#include "ptrace/reads.hpp"
#include "session/restarts.h"
#include "session/syscalls.hpp"

namespace forkkit::ptrace {
namespace {

bool is_wait(session::CallKind kind) {
    return kind == session::CallKind::wait4 || kind == session::CallKind::waitpid ||
           kind == session::CallKind::waitid;
}

// A call interrupted by a signal may end with one of the kernel's
// internal restart codes; the kernel then enters it again, and the
// program sees one call, not two. A traced process meets this more often
// than an untraced one: signals it ignores, such as SIGCHLD, are still
// queued for the tracer to see, and fork restarts when one is pending.
bool will_restart(long long value) {
    return ft_restarts(value) != 0;
}

}  // namespace

void Tracer::on_call_entry(pid_t tid) {
    Task* task = known(tid);
    __ptrace_syscall_info info{};
    if (task == nullptr ||
        ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_SECCOMP) {
        return;
    }
    unsigned long tag = 0;
    if (::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &tag) == 0 && tag != filter_tag) {
        // A filter of the command's own asked for a tracer. Untraced,
        // none would take the stop, and the kernel would fail the call
        // with ENOSYS: so it does here.
        if (arch::skip_syscall(tid)) {
            task->pending_errno = ENOSYS;
            task->state = TaskState::in_call;
        }
        return;
    }
    std::array<std::uint64_t, 6> args{};
    std::copy(std::begin(info.seccomp.args), std::end(info.seccomp.args), args.begin());
    enter_call(tid, task, info.arch, info.seccomp.nr, args);
}

void Tracer::on_call_step(pid_t tid) {
    Task* task = known(tid);
    __ptrace_syscall_info info{};
    if (task == nullptr ||
        ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
        return;
    }
    if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        if (task->state == TaskState::in_call) {
            on_call_exit(tid);
        }
        return;
    }
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) {
        return;
    }
    const session::CallKind kind = session::call_kind(info.arch, info.entry.nr);
    std::array<std::uint64_t, 6> args{};
    std::copy(std::begin(info.entry.args), std::end(info.entry.args), args.begin());
    // The filter names writes on descriptors 1 and 2 only.
    if (is_write(kind)) {
        const auto fd = args[static_cast<std::size_t>(output_argument(kind))];
        if (fd != 1 && fd != 2) {
            return;
        }
    }
    const bool recorded =
        options_.calls && (is_wait(kind) || is_write(kind) || is_descriptor_copy(kind) ||
                           kind == session::CallKind::sigreturn);
    if (recorded || (options_.files && session::is_file_call(kind)) ||
        (options_.details && session::is_job_call(kind)) || kind == session::CallKind::clone ||
        kind == session::CallKind::clone3) {
        enter_call(tid, task, info.arch, info.entry.nr, args);
    }
}

void Tracer::enter_call(pid_t tid, Task* task, std::uint32_t arch, std::uint64_t nr,
                        const std::array<std::uint64_t, 6>& args) {
    const session::CallKind kind = session::call_kind(arch, nr);
    if (kind == session::CallKind::sigreturn) {
        // A handler returns: when it interrupted a call, what it
        // restores says whether the call goes on or fails.
        if (task->restart) {
            task->call = kind;
            task->call_arch = arch;
            task->state = TaskState::in_call;
        }
        return;
    }
    if (is_descriptor_copy(kind) || session::is_job_call(kind)) {
        // The new descriptor, or the job moved to, is read at its exit.
        task->call = kind;
        task->call_arch = arch;
        task->call_args = args;
        task->state = TaskState::in_call;
        return;
    }
    if (is_wait(kind) || is_write(kind)) {
        // Its result is read at its exit. A call entered again after a
        // handler is the call it was; the handler's own calls (a write,
        // say) come in between, and leave it waiting.
        const bool again =
            task->restart && task->restart->call == kind && task->restart->args == args;
        task->call = kind;
        task->call_arch = arch;
        task->call_args = args;
        task->call_start_ns = again ? task->restart->start_ns : now();
        task->call_position = streams_.to_a_file() && (kind == session::CallKind::write ||
                                                       kind == session::CallKind::writev)
                                  ? file_position(tid, static_cast<int>(args[0]))
                                  : std::nullopt;
        if (again) {
            task->restart.reset();
        }
        task->state = TaskState::in_call;
        return;
    }
    if (session::is_file_call(kind)) {
        enter_file_call(tid, *task, kind, arch, args);
        return;
    }
    enter_process_call(tid, *task, kind, arch, args);
}

void Tracer::enter_process_call(pid_t tid, Task& task, session::CallKind kind, std::uint32_t arch,
                                const std::array<std::uint64_t, 6>& args) {
    std::uint64_t flags = args[0];
    if (kind == session::CallKind::clone3) {
        // The flags are the first field of the struct clone_args that
        // the first argument points to.
        errno = 0;
        const long word = ::ptrace(PTRACE_PEEKDATA, tid, reinterpret_cast<void*>(args[0]), nullptr);
        if (errno != 0) {
            return;
        }
        flags = static_cast<unsigned long>(word);
    }
    if ((kind == session::CallKind::clone || kind == session::CallKind::clone3) &&
        (flags & CLONE_UNTRACED) != 0) {
        keep_traced(tid, task, kind == session::CallKind::clone3 ? args[0] : 0, arch, flags);
    }
    const auto call = rule_call(kind, flags);
    ProcessState* process = process_of(task);
    // The exec that starts the command is the tracer's, not the
    // command's: the first process counts from after it.
    if (!call || process == nullptr || (is_root(task.tgid) && !root_execd_)) {
        return;
    }
    if (*call == session::Call::exec) {
        // execve(path, ...) or execveat(dirfd, path, ...): read now, while
        // the calling program's memory can still be read.
        task.exec_argument = read_string(tid, args[kind == session::CallKind::execveat ? 1 : 0]);
    }
    const int count = *call == session::Call::fork ? ++process->forks : ++process->execs;
    task.counted = call;
    if (const auto rule = failing_rule(options_.interventions.faults, *call, count);
        rule && arch::skip_syscall(tid)) {
        task.pending_errno = injected_errno(*call);
        builder_.take(
            record::event::Injected{task.tgid,
                                    {*call == session::Call::fork ? "fork" : "exec", now(),
                                     strerrorname_np(task.pending_errno), to_string(*rule)}});
    }
    // Its exit is to be seen when it is made to fail, to set the error,
    // and for a process creation, which the kernel restarts when a
    // signal comes meanwhile: the restart must count once. An exec that
    // works is seen at its exec event.
    if (task.pending_errno != 0 || *call == session::Call::fork) {
        task.state = TaskState::in_call;
    } else {
        task.counted.reset();
    }
}

void Tracer::keep_traced(pid_t tid, Task& task, std::uint64_t address, std::uint32_t arch,
                         std::uint64_t flags) {
    const std::uint64_t cleared = flags & ~static_cast<std::uint64_t>(CLONE_UNTRACED);
    const bool done = address != 0
                          ? ::ptrace(PTRACE_POKEDATA, tid, reinterpret_cast<void*>(address),
                                     reinterpret_cast<void*>(cleared)) == 0
                          : arch::set_first_argument(tid, arch, cleared);
    if (done) {
        task.cleared_flags = flags;
        task.cleared_flags_address = address;
        task.call_arch = arch;
        task.state = TaskState::in_call;
    }
}

void Tracer::on_call_exit(pid_t tid) {
    Task* task = known(tid);
    __ptrace_syscall_info info{};
    if (task == nullptr ||
        ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_EXIT) {
        if (task != nullptr) {
            task->state = TaskState::running;
        }
        return;
    }
    if (task->call != session::CallKind::other) {
        if (task->call == session::CallKind::sigreturn) {
            finish_handler(tid, *task, info.exit.rval);
        } else if (is_wait(task->call)) {
            finish_wait(tid, *task, info.exit.rval);
        } else if (is_descriptor_copy(task->call)) {
            finish_copy(*task, info.exit.rval);
        } else if (session::is_job_call(task->call)) {
            finish_job_call(*task, info.exit.rval);
        } else if (session::is_file_call(task->call)) {
            finish_file_call(tid, *task, info.exit.rval);
        } else {
            finish_write(tid, *task, info.exit.rval);
        }
        task->call = session::CallKind::other;
        task->state = TaskState::running;
        return;
    }
    call_exit(tid, *task, info.exit.rval);
}

void Tracer::finish_job_call(const Task& task, long long value) {
    // setpgid(pid, pgid) moves pid, or the caller for 0; setsid the caller.
    const auto moved = static_cast<pid_t>(task.call_args[0]);
    if (value >= 0) {
        see_job(task.call == session::CallKind::setpgid && moved != 0 ? moved : task.tgid);
    }
}

void Tracer::finish_wait(pid_t tid, Task& task, long long value) {
    if (process_of(task) == nullptr) {
        return;
    }
    if (will_restart(value)) {
        // A restarted call is one call, entered again after the handler.
        task.restart = Task::Restart{task.call, task.call_args, task.call_start_ns};
        return;
    }
    record::event::WaitReturned returned{
        .pid = task.tgid,
        .wait = record::Wait{tid, task.call_start_ns, now(), std::nullopt},
        .result = value};
    if (task.call == session::CallKind::waitid) {
        read_waitid(tid, task, returned);
    } else if (value > 0) {
        // wait4(pid, status, options, rusage), and waitpid alike
        returned.reported = static_cast<pid_t>(value);
        returned.options = task.call_args[2];
        const std::string bytes = task.call_args[1] != 0
                                      ? read_memory(tid, task.call_args[1], sizeof(int))
                                      : std::string{};
        if (bytes.size() == sizeof(int)) {
            int status = 0;
            std::memcpy(&status, bytes.data(), sizeof status);
            returned.report = WIFSTOPPED(status) || WIFCONTINUED(status)
                                  ? record::event::WaitReturned::Report::change
                                  : record::event::WaitReturned::Report::end;
        }
    }
    builder_.take(returned);
}

// waitid(idtype, id, infop, options): the siginfo's code (its third int)
// and pid, which comes after padding on 64 bits.
void Tracer::read_waitid(pid_t tid, const Task& task, record::event::WaitReturned& returned) {
    returned.waitid = true;
    returned.idtype = static_cast<std::uint32_t>(task.call_args[0]);
    returned.id = static_cast<pid_t>(task.call_args[1]);
    returned.options = task.call_args[3];
    const std::uint64_t info = task.call_args[2];
    if (returned.result != 0 || info == 0) {
        return;
    }
    const std::size_t pid_at = session::is_elf32(task.call_arch) ? 12 : offsetof(siginfo_t, si_pid);
    const std::string bytes = read_memory(tid, info, pid_at + sizeof(pid_t));
    if (bytes.size() != pid_at + sizeof(pid_t)) {
        return;
    }
    int code = 0;
    std::memcpy(&code, bytes.data() + 2 * sizeof(int), sizeof code);
    std::memcpy(&returned.reported, bytes.data() + pid_at, sizeof(pid_t));
    returned.report = code >= CLD_EXITED && code <= CLD_DUMPED
                          ? record::event::WaitReturned::Report::end
                          : record::event::WaitReturned::Report::change;
}

void Tracer::finish_write(pid_t tid, const Task& task, long long value) {
    if (process_of(task) == nullptr || value <= 0) {
        return;
    }
    const auto wrote = static_cast<std::size_t>(value);
    const std::size_t kept = std::min(wrote, options_.kept_bytes);
    const auto& args = task.call_args;
    record::Write write;
    write.tid = tid;
    write.ns = task.call_start_ns;
    write.end_ns = now();
    write.fd = static_cast<int>(args[static_cast<std::size_t>(output_argument(task.call))]);
    write.stream = streams_.of(tid, write.fd, origins_[task.tgid].of(write.fd));
    write.call = call_name(task.call);
    write.bytes = wrote;
    switch (task.call) {
        case session::CallKind::write:
        case session::CallKind::pwrite64:
            write.data = read_memory(tid, args[1], kept);
            break;
        case session::CallKind::sendfile:
            // An i386 sendfile's offset is 32 bits wide: read back only
            // the 64-bit ones.
            write.data = session::is_elf32(task.call_arch) && args[2] != 0
                             ? std::nullopt
                             : read_source(tid, static_cast<int>(args[1]), args[2], wrote, kept);
            break;
        case session::CallKind::copy_file_range:
        case session::CallKind::splice:
            write.data = read_source(tid, static_cast<int>(args[0]), args[1], wrote, kept);
            break;
        case session::CallKind::tee:
            break;  // pipe to pipe: nothing to read back
        default:
            write.data = read_vector(tid, task.call_arch, args[1], args[2], kept);
            break;
    }
    // Writes to one file are ordered by where they landed in it.
    const bool positioned =
        task.call == session::CallKind::write || task.call == session::CallKind::writev ||
        (task.call == session::CallKind::pwrite64 && !session::is_elf32(task.call_arch));
    if (streams_.to_a_file() && record::is_output(write) && positioned) {
        write.offset = offset_in_file(
            tid, write.fd,
            task.call == session::CallKind::pwrite64 ? std::optional{args[3]} : std::nullopt,
            task.call_position, write);
    }
    builder_.take(record::event::Wrote{task.tgid, std::move(write)});
}

void Tracer::finish_copy(const Task& task, long long value) {
    const ProcessState* process = process_of(task);
    const bool copied = task.call != session::CallKind::fcntl || task.call_args[1] == F_DUPFD ||
                        task.call_args[1] == F_DUPFD_CLOEXEC;
    if (process == nullptr || value < 0 || !copied) {
        return;
    }
    origins_[task.tgid].copy(static_cast<int>(task.call_args[0]), static_cast<int>(value));
}

void Tracer::finish_handler(pid_t tid, Task& task, long long value) {
    if (!task.restart || value != -EINTR) {
        return;
    }
    if (process_of(task) != nullptr && is_wait(task.restart->call)) {
        builder_.take(record::event::WaitReturned{
            .pid = task.tgid,
            .wait = record::Wait{tid, task.restart->start_ns, now(), std::nullopt},
            .waitid = task.restart->call == session::CallKind::waitid,
            .result = value});
    }
    task.restart.reset();
}

void Tracer::call_exit(pid_t tid, Task& task, long long value) {
    if (task.cleared_flags) {
        if (task.cleared_flags_address != 0) {
            ::ptrace(PTRACE_POKEDATA, tid, reinterpret_cast<void*>(task.cleared_flags_address),
                     reinterpret_cast<void*>(*task.cleared_flags));
        } else {
            arch::set_first_argument(tid, task.call_arch, *task.cleared_flags);
        }
        task.cleared_flags.reset();
    }
    if (task.pending_errno != 0) {
        arch::set_return(tid, -static_cast<long>(task.pending_errno));
    } else if (task.counted && will_restart(value)) {
        if (ProcessState* process = process_of(task)) {
            --(*task.counted == session::Call::fork ? process->forks : process->execs);
        }
    }
    task.pending_errno = 0;
    task.counted.reset();
    task.state = TaskState::running;
}

}  // namespace forkkit::ptrace
