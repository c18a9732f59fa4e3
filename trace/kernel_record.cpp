// SPDX-License-Identifier: MIT
#include "kernel_record.hpp"

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <sys/wait.h>
#include <utility>

#include <linux/types.h>

#include "events.h"
#include "procfs.hpp"
#include "syscalls.hpp"

namespace forkkit::trace {
namespace {

// The event's fixed part, when it is long enough to hold it.
template <typename Event>
std::optional<Event> fixed_part(std::span<const std::byte> bytes,
                                std::size_t size = sizeof(Event)) {
    // A buffer shorter than the fixed part is an event cut short, and nothing is read from it.
    if (bytes.size() < size) {
        return std::nullopt;
    }
    // The event is value-initialised before `size` bytes are copied in. When `size` is the offset
    // of a trailing text, the fields past it stay zero. memcpy does not depend on how the bytes
    // are aligned.
    Event event{};
    std::memcpy(&event, bytes.data(), size);
    return event;
}

// The last `size` bytes that a thread's chunks carried, which belong to the
// event that counted them; none when fewer arrived (some were lost).
std::optional<std::string> carried(std::string& pending, std::uint32_t size) {
    std::optional<std::string> bytes;
    // Nothing is returned when `size` is 0 or exceeds what was collected. For example, 10 pending
    // bytes and a size of 4 give the last 4, and a size of 12 gives none. The buffer is cleared in
    // every case, so leftover bytes never reach the next event.
    if (size > 0 && size <= pending.size()) {
        bytes = pending.substr(pending.size() - size);
    }
    pending.clear();
    return bytes;
}

// A working folder from its components, leaf first, after a '/'.
std::optional<std::string> folder_of(std::string_view text) {
    if (text.empty() || text.front() != '/') {
        return std::nullopt;
    }
    // The text after the '/' is components separated by NULs, leaf first. For example, "/c\0b\0a"
    // gives parts c, b, a, which are rebuilt as "/a/b/c". With no parts the result is the root,
    // "/".
    std::vector<std::string> parts = procfs::null_separated(text.substr(1));
    if (parts.empty()) {
        return "/";
    }
    std::string folder;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        folder += '/';
        folder += *part;
    }
    return folder;
}

}  // namespace

KernelRecorder::KernelRecorder(KernelRecordSettings settings) : settings_{std::move(settings)} {
    record_.calls = settings_.calls;
    record_.env = settings_.environment;
    // Room for a fork-heavy command's processes without moving them.
    record_.processes.reserve(1024);
    live_.reserve(1024);
}

// The unsigned monotonic time is taken as signed, so an event before the start comes out negative.
std::int64_t KernelRecorder::since_start(std::uint64_t ns) const {
    return static_cast<std::int64_t>(ns) - settings_.start_ns;
}

std::size_t KernelRecorder::add(pid_t pid, pid_t ppid, std::optional<std::size_t> creator,
                                std::int64_t ns) {
    // A process's index in `record_.processes` is also its `order`, which `attached` and `on_wait`
    // rely on when turning one into the other.
    const std::size_t index = record_.processes.size();
    Process process;
    process.pid = pid;
    process.ppid = ppid;
    process.order = static_cast<int>(index);
    process.created_ns = ns;
    if (creator) {
        process.creator = static_cast<int>(*creator);
        // The creator's program path is read here, before `push_back` can reallocate the vector.
        process.inherited_path = program_path(record_.processes[*creator]);
    }
    record_.processes.push_back(std::move(process));
    // `environments_` gets one entry per process only when environments are recorded, so the same
    // index serves both vectors.
    if (settings_.environment) {
        // A child starts with its creator's environment.
        Environments environments;
        if (creator) {
            environments.created = environments.current = environments_[*creator].current;
        } else if (index == 0 && !record_.attached) {
            environments.created = environments.current =
                std::make_shared<const Environment>(settings_.first_environment);
        }
        environments_.push_back(std::move(environments));
    }
    Live live{index, std::nullopt};
    // The parent is noted only when `ppid` is followed at creation.
    if (auto parent = live_.find(ppid); parent != live_.end()) {
        live.parent = parent->second.index;
    }
    live_[pid] = live;
    // The pid is removed from the uncollected because the number has been given to a new process.
    uncollected_.erase(pid);  // a number used again
    return index;
}

void KernelRecorder::started(pid_t pid, pid_t ppid) {
    add(pid, ppid, std::nullopt, 0);
}

int KernelRecorder::attached(pid_t pid, pid_t ppid, std::optional<int> parent, Exec exec,
                             std::optional<Environment> environment) {
    // `attached` is set before `add`, so index 0 of an attached record never gets
    // `first_environment`.
    record_.attached = true;
    // `parent` is an order, which equals the parent's index.
    const std::size_t index =
        add(pid, ppid, parent ? std::optional{static_cast<std::size_t>(*parent)} : std::nullopt, 0);
    if (settings_.environment && environment) {
        // What its children start with, and its execs are compared with.
        auto shared = std::make_shared<const Environment>(std::move(*environment));
        // A known environment replaces whatever the process inherited from `parent`, as both its
        // created and its current one.
        environments_[index] = {shared, shared};
    }
    Process& process = record_.processes[index];
    process.attached = true;
    process.execs.push_back(std::move(exec));
    return process.order;
}

bool KernelRecorder::follows(pid_t pid) const {
    return live_.contains(pid);
}

std::vector<pid_t> KernelRecorder::running() const {
    std::vector<pid_t> pids;
    pids.reserve(live_.size());
    // The pids come out in the map's unspecified order.
    for (const auto& [pid, live] : live_) {
        pids.push_back(pid);
    }
    return pids;
}

bool KernelRecorder::take(std::span<const std::byte> event) {
    // Only a missing header or an unknown kind returns false here; each handler checks its own
    // longer fixed part and drops the event itself when it is short.
    const auto header = fixed_part<ft_header>(event);
    if (!header) {
        return false;
    }
    switch (header->kind) {
        case FT_FORK:
            on_fork(event);
            break;
        case FT_EXEC:
            on_exec(event);
            break;
        case FT_EXIT:
            on_exit(event);
            break;
        case FT_CHUNK:
            on_chunk(event);
            break;
        case FT_WRITE:
            on_write(event);
            break;
        case FT_WAIT:
            on_wait(event);
            break;
        default:
            return false;
    }
    return true;
}

void KernelRecorder::on_fork(std::span<const std::byte> bytes) {
    const auto event = fixed_part<ft_fork>(bytes);
    if (!event) {
        return;
    }
    const auto child = static_cast<pid_t>(event->child);
    // A child already followed is not added twice.
    if (live_.contains(child)) {
        return;  // met already, when forktree attached
    }
    std::optional<std::size_t> creator;
    // The creator is the process that forked, `h.pid`, which may differ from the `parent` the
    // event gives the child.
    if (auto found = live_.find(static_cast<pid_t>(event->h.pid)); found != live_.end()) {
        creator = found->second.index;
    }
    add(child, static_cast<pid_t>(event->parent), creator, since_start(event->h.ns));
}

void KernelRecorder::on_exec(std::span<const std::byte> bytes) {
    // The path and the working folder follow the fixed part back to back, `path_size` bytes then
    // `cwd_size` bytes, from offset `fixed` on.
    constexpr std::size_t fixed = offsetof(ft_exec, text);
    const auto event = fixed_part<ft_exec>(bytes, fixed);
    // The thread's pending chunks are looked up even when the event is too short (under thread 0
    // then), so that a short event still clears them and they cannot be taken by a later exec.
    Pending& pending = pending_[static_cast<pid_t>(event ? event->h.tid : 0)];
    if (!event || bytes.size() < fixed + std::size_t{event->path_size} + event->cwd_size) {
        pending = {};
        return;
    }
    const std::string_view text{reinterpret_cast<const char*>(bytes.data()) + fixed,
                                bytes.size() - fixed};
    // Chunks are taken before the process is looked up, so an exec of an unfollowed process still
    // consumes what its thread sent.
    const std::optional<std::string> argv = carried(pending.argv, event->argv_size);
    const std::optional<std::string> environ = carried(pending.environ, event->environ_size);
    auto found = live_.find(static_cast<pid_t>(event->h.pid));
    if (found == live_.end()) {
        return;
    }
    const std::size_t index = found->second.index;
    const std::string_view path = text.substr(0, event->path_size);
    // The plain path ends at its first NUL. When `path_walked` is set, the bytes are components,
    // leaf first, that `folder_of` puts back in order. The plain text is kept when they do not
    // start with '/'.
    Exec exec{std::string{path.substr(0, path.find('\0'))}, since_start(event->h.ns)};
    if (event->path_walked != 0) {
        exec.path = folder_of(path).value_or(exec.path);
    }
    if (argv) {
        exec.argv = procfs::null_separated(*argv);
    }
    // The cwd is none when its bytes do not start with '/'.
    exec.cwd = folder_of(text.substr(event->path_size, event->cwd_size));
    if (exec.cwd && event->cwd_deleted != 0) {
        *exec.cwd += " (deleted)";  // as the kernel's path of it says
    }
    if (settings_.environment) {
        Environments& environments = environments_[index];
        // With no environment chunks the current environment becomes unknown (null). Processes
        // this one creates afterwards then start with none, and none of their execs records a
        // change.
        environments.current = environ ? std::make_shared<const Environment>(
                                             environment_of(procfs::null_separated(*environ)))
                                       : nullptr;
        // A change is recorded only when both the created and the current environment are known.
        if (environments.created && environments.current) {
            exec.env = environment_change(*environments.created, *environments.current);
        }
    }
    record_.processes[index].execs.push_back(std::move(exec));
}

void KernelRecorder::on_exit(std::span<const std::byte> bytes) {
    const auto event = fixed_part<ft_exit>(bytes);
    if (!event) {
        return;
    }
    const auto pid = static_cast<pid_t>(event->h.pid);
    // Pending chunks are keyed by thread, and the exiting thread is the last one, so its entry
    // goes too.
    pending_.erase(static_cast<pid_t>(event->h.tid));  // its last thread has nothing more to say
    auto found = live_.find(pid);
    if (found == live_.end()) {
        return;
    }
    // The Live entry is copied before the erase, which invalidates `found`.
    const Live live = found->second;
    live_.erase(found);
    Process& process = record_.processes[live.index];
    process.ended_ns = since_start(event->h.ns);
    // `status` is decoded as a wait status: either a terminating signal or an exit code. SIGKILL
    // counts as forktree's only once `killing()` has been called.
    if (WIFSIGNALED(event->status)) {
        process.signal = WTERMSIG(event->status);
        process.killed_by_forktree = killing_ && *process.signal == SIGKILL;
    } else {
        process.exit_status = WEXITSTATUS(event->status);
    }
    // Reparented already: its parent ended first.
    process.outlived_parent = live.parent && static_cast<pid_t>(event->parent) != process.ppid;
    const auto [user, system] = split_cpu_time(event->cpu_ns, event->user_ns, event->system_ns);
    process.cpu_user_ns = user;
    process.cpu_sys_ns = system;
    // A negative `max_rss_kib` means none was measured, and the field is left unset.
    if (event->max_rss_kib >= 0) {
        process.max_rss_kib = event->max_rss_kib;
    }
    // The process now waits for its parent's wait. `on_wait` looks it up here by pid, together
    // with the parent it had at the end.
    uncollected_[pid] = Ended{live.index, static_cast<pid_t>(event->parent)};
}

void KernelRecorder::on_chunk(std::span<const std::byte> bytes) {
    constexpr std::size_t fixed = offsetof(ft_chunk, data);
    const auto event = fixed_part<ft_chunk>(bytes, fixed);
    // The chunk must hold all `size` bytes it claims after its fixed part.
    if (!event || bytes.size() < fixed + event->size) {
        return;
    }
    Pending& pending = pending_[static_cast<pid_t>(event->h.tid)];
    // Chunks append to the thread's buffer for their kind until an exec or write event takes them
    // through `carried`. A chunk of any other kind is dropped.
    std::string* to = event->of == FT_ARGV      ? &pending.argv
                      : event->of == FT_ENVIRON ? &pending.environ
                      : event->of == FT_DATA    ? &pending.data
                                                : nullptr;
    if (to != nullptr) {
        to->append(reinterpret_cast<const char*>(bytes.data()) + fixed, event->size);
    }
}

void KernelRecorder::on_write(std::span<const std::byte> bytes) {
    const auto event = fixed_part<ft_write>(bytes);
    if (!event) {
        return;
    }
    const auto tid = static_cast<pid_t>(event->h.tid);
    // The data is taken before any early return, so a write that is not recorded still clears its
    // thread's buffer.
    std::optional<std::string> data = carried(pending_[tid].data, event->data_size);
    auto found = live_.find(static_cast<pid_t>(event->h.pid));
    // Failed and zero-byte writes (`result <= 0`) are not recorded, and neither is anything when
    // calls are off.
    if (!settings_.calls || found == live_.end() || event->result <= 0) {
        return;
    }
    const CallKind kind = call_kind(settings_.arch, event->call);
    Write write;
    write.tid = tid;
    write.ns = since_start(event->h.ns);
    write.end_ns = since_start(event->end_ns);
    write.fd = static_cast<int>(event->fd);
    write.stream = event->stream == FT_STDOUT   ? Stream::stdout_stream
                   : event->stream == FT_STDERR ? Stream::stderr_stream
                                                : Stream::elsewhere;
    write.call = call_name(kind);
    write.bytes = static_cast<std::uint64_t>(event->result);
    // Read at the call's return, as many bytes as it wrote; fewer, or
    // none, when the buffer had no room for them.
    if (data) {
        // The data is kept to the smallest of what arrived, what the call wrote and `kept_bytes`.
        // For example, 100 arrived, 40 written and 16 kept gives 16 bytes.
        data->resize(std::min(
            {data->size(), static_cast<std::size_t>(event->result), settings_.kept_bytes}));
        write.data = std::move(data);
    }
    record_.processes[found->second.index].writes.push_back(std::move(write));
}

void KernelRecorder::on_wait(std::span<const std::byte> bytes) {
    const auto event = fixed_part<ft_wait>(bytes);
    // Waits are recorded only when calls are, and only for a followed waiter.
    if (!event || !settings_.calls) {
        return;
    }
    const auto waiter_pid = static_cast<pid_t>(event->h.pid);
    auto waiter = live_.find(waiter_pid);
    if (waiter == live_.end()) {
        return;
    }
    Wait wait{static_cast<pid_t>(event->h.tid), since_start(event->h.ns),
              since_start(event->end_ns), std::nullopt};
    const CallKind kind = call_kind(settings_.arch, event->call);
    // With WNOWAIT, waitid leaves the child waitable, so nothing is collected.
    const bool no_wait = kind == CallKind::waitid && (event->options & WNOWAIT) != 0;
    // An end is reported before its parent can collect it: a process that
    // has ended by now is the one collected; one that has not was only
    // reported stopped or continued.
    std::optional<std::size_t> collected;
    // A returned pid that is not among the uncollected (one only stopped or continued) credits no
    // one.
    if (!no_wait && event->what != FT_WAIT_CHANGE && event->returned > 0) {
        if (auto ended = uncollected_.find(static_cast<pid_t>(event->returned));
            ended != uncollected_.end()) {
            collected = ended->second.index;
        }
    } else if (!no_wait && kind == CallKind::waitid && event->result == 0 &&
               event->what == FT_WAIT_UNKNOWN && (event->options & WEXITED) != 0) {
        collected = collected_unseen(waiter_pid, event->idtype, static_cast<pid_t>(event->id));
    }
    if (collected) {
        Process& process = record_.processes[*collected];
        wait.returned = process.order;
        // `reaped_by` holds the waiter's index while `returned` holds the collected process's
        // order. Erasing the collected process keeps a second wait from crediting it again.
        process.reaped_by = static_cast<int>(waiter->second.index);
        uncollected_.erase(process.pid);
    }
    // The wait is recorded even when it collected nothing.
    record_.processes[waiter->second.index].waits.push_back(wait);
}

// waitid(..., NULL, ...) collects a child without saying which. The kernel
// looks through the waiter's children oldest first, and collects the first
// that has ended: of its ended, uncollected children, the first created that
// the call's idtype and id match. A process group or a pidfd cannot be
// matched here: such a call is credited only when one child could be it.
std::optional<std::size_t> KernelRecorder::collected_unseen(pid_t waiter, std::uint32_t idtype,
                                                            pid_t id) const {
    // The candidates are the waiter's ended children, narrowed to `id` under P_PID. The lowest
    // index wins because `add` gives indices in creation order. For example, ended children at
    // indices 7 and 3 give 3 under P_ALL. Under P_PGID the same two give none, and a single one
    // gives that one.
    std::optional<std::size_t> found;
    std::size_t candidates = 0;
    for (const auto& [pid, ended] : uncollected_) {
        if (ended.parent != waiter || (idtype == P_PID && pid != id)) {
            continue;
        }
        ++candidates;
        if (!found || ended.index < *found) {
            found = ended.index;
        }
    }
    if (idtype != P_ALL && idtype != P_PID && candidates != 1) {
        return std::nullopt;
    }
    return found;
}

void KernelRecorder::gone(pid_t pid) {
    // The process only stops being followed. It is not put among the uncollected, so no wait can
    // credit it.
    live_.erase(pid);
}

Record KernelRecorder::finish(std::uint64_t lost_events) {
    // Processes still followed are `running` only in an attached record; otherwise they are left
    // not running.
    for (const auto& [pid, live] : live_) {
        record_.processes[live.index].running = record_.attached;
    }
    live_.clear();
    record_.lost_events = lost_events;
    // `record_` is moved out after this, so a recorder yields its record once.
    mark_concurrent_writes(record_);
    return std::move(record_);
}

}  // namespace forkkit::trace
