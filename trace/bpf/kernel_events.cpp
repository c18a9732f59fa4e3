// SPDX-License-Identifier: MIT
#include "bpf/kernel_events.hpp"

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include <linux/types.h>

#include "bpf/events.h"
#include "session/file_calls.hpp"
#include "session/procfs.hpp"
#include "session/syscalls.hpp"

namespace forkkit::bpf {
namespace {

// The event's fixed part, when it is long enough to hold it.
template <typename Event>
std::optional<Event> fixed_part(std::span<const std::byte> bytes,
                                std::size_t size = sizeof(Event)) {
    // Only the first `size` bytes are checked and copied, so an event with trailing text can be
    // read by its fixed prefix alone (offsetof of its text); any fields past `size` stay
    // value-initialized to zero.
    if (bytes.size() < size) {
        return std::nullopt;
    }
    Event event{};
    std::memcpy(&event, bytes.data(), size);
    return event;
}

// The last `size` bytes that a thread's chunks carried, which belong to the
// event that counted them; none when fewer arrived (some were lost).
std::optional<std::string> carried(std::string& pending, std::uint32_t size) {
    // The pending buffer is cleared in every case, matched or not, so bytes from one event never
    // spill into the next on the same thread. For example, 10 pending bytes with size 4 give the
    // last 4; size 0, or size 12, gives none.
    std::optional<std::string> bytes;
    if (size > 0 && size <= pending.size()) {
        bytes = pending.substr(pending.size() - size);
    }
    pending.clear();
    return bytes;
}

// A working folder from its components, leaf first, after a '/'.
std::optional<std::string> folder_of(std::string_view text) {
    // An empty text means the kernel walk gave size 0 (unreadable, or ending outside the task's
    // root), so there is no folder to build.
    if (text.empty() || text.front() != '/') {
        return std::nullopt;
    }
    // Components arrive leaf first, so they are joined in reverse: "/b\0a\0" gives parts b, a and
    // then "/a/b". No components after the '/' is the root itself.
    std::vector<std::string> parts = session::procfs::null_separated(text.substr(1));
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

// A path that a call was given, made absolute against the components of
// its folder; a folder that could not be read is said to be unknown, so
// that no path is made up.
std::string given_path(std::string_view path, std::string_view folder, bool unknown) {
    // The sizes sent include the terminating NUL, so the path is cut at the first NUL before it is
    // joined.
    path = path.substr(0, path.find('\0'));
    if (path.starts_with('/')) {
        return record::absolute_path("/", path);
    }
    // A folder flagged unknown, or one whose text is not a walked path, falls back to the
    // placeholder base rather than the root, so a relative name is never shown as if it were under
    // "/".
    const std::optional<std::string> base = unknown ? std::nullopt : folder_of(folder);
    return record::absolute_path(base.value_or("/(unknown folder)"), path);
}

}  // namespace

// `cgroup_path` may be empty; place() then records an empty cgroup path instead of calling it.
KernelEvents::KernelEvents(record::RecordBuilder& builder, std::int64_t start_ns,
                           std::uint32_t arch,
                           std::function<std::string(std::uint64_t)> cgroup_path)
    : builder_{builder}, start_ns_{start_ns}, arch_{arch}, cgroup_path_{std::move(cgroup_path)} {}

// An event the kernel stamped as forktree began, before its clock's
// start was read, happened at the record's start.
std::int64_t KernelEvents::since_start(std::uint64_t ns) const {
    // The kernel's stamp is unsigned, so it is cast before subtracting. With start_ns_ 1000, a
    // stamp of 900 gives -100, which is clamped to 0.
    return std::max<std::int64_t>(static_cast<std::int64_t>(ns) - start_ns_, 0);
}

void KernelEvents::job(pid_t pid, std::uint64_t ns, const ft_job& sent) {
    record::Group group{since_start(ns), static_cast<pid_t>(sent.pgid),
                        static_cast<pid_t>(sent.sid)};
    // A terminal of zero leaves `terminal` unset. Otherwise a pgid of 42 with a foreground group
    // of 42 is foreground, and a foreground of 0 or any other group is background.
    if (sent.terminal != 0) {
        group.terminal = sent.foreground != 0 && sent.foreground == sent.pgid
                             ? record::Terminal::foreground
                             : record::Terminal::background;
    }
    builder_.take(record::event::Grouped{pid, group});
}

void KernelEvents::place(pid_t pid, const ft_place& sent) {
    // The kernel side zero-initializes the place and fills it only when watching the whole
    // machine, so a zero namespace means no place was recorded.
    if (sent.pid_ns == 0) {
        return;  // none sent: not a watch of the machine
    }
    builder_.take(record::event::Placed{
        pid, record::Place{cgroup_path_ ? cgroup_path_(sent.cgroup) : std::string{},
                           static_cast<pid_t>(sent.ns_pid), sent.pid_ns}});
}

bool KernelEvents::take(std::span<const std::byte> event) {
    // Returns false only for bytes too short for a header or an unknown kind. A known kind whose
    // own fixed part is short is still consumed and reported as true, with nothing recorded.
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
        case FT_FILE:
            on_file(event);
            break;
        case FT_JOB:
            if (const auto moved = fixed_part<ft_job_event>(event)) {
                job(static_cast<pid_t>(moved->h.pid), moved->h.ns, moved->job);
            }
            break;
        default:
            return false;
    }
    return true;
}

void KernelEvents::on_fork(std::span<const std::byte> bytes) {
    const auto event = fixed_part<ft_fork>(bytes);
    if (!event) {
        return;
    }
    record::event::Created created;
    created.ns = since_start(event->h.ns);
    created.pid = static_cast<pid_t>(event->child);
    created.ppid = static_cast<pid_t>(event->parent);
    // A creator that forktree does not follow (a watch of the machine
    // that started as it ran) is none the record can name.
    if (const auto creator = static_cast<pid_t>(event->h.pid); builder_.follows(creator)) {
        created.creator = creator;
    }
    if (created.creator) {
        job(*created.creator, event->h.ns, event->creator_job);
    }
    builder_.take(std::move(created));
    place(static_cast<pid_t>(event->child), event->place);
    job(static_cast<pid_t>(event->child), event->h.ns, event->job);
}

void KernelEvents::on_exec(std::span<const std::byte> bytes) {
    constexpr std::size_t fixed = offsetof(ft_exec, text);
    const auto event = fixed_part<ft_exec>(bytes, fixed);
    // Chunks are kept per thread, so the exec's argv and environment are found under its tid. A
    // malformed exec resets that thread's buffers so that stale chunks are not given to a later
    // event.
    Pending& pending = pending_[static_cast<pid_t>(event ? event->h.tid : 0)];
    // The path and the working folder must both lie inside the received bytes before either is
    // sliced out of `text`.
    if (!event || bytes.size() < fixed + std::size_t{event->path_size} + event->cwd_size) {
        pending = {};
        return;
    }
    const std::string_view text{reinterpret_cast<const char*>(bytes.data()) + fixed,
                                bytes.size() - fixed};
    // The carried bytes are taken before the follows check, so the thread's buffers are emptied
    // even when the process is not recorded.
    const std::optional<std::string> argv = carried(pending.argv, event->argv_size);
    const std::optional<std::string> environ = carried(pending.environ, event->environ_size);
    const auto pid = static_cast<pid_t>(event->h.pid);
    if (!builder_.follows(pid)) {
        return;
    }
    const std::string_view path = text.substr(0, event->path_size);
    record::event::Execd execd;
    execd.pid = pid;
    record::Exec& exec = execd.exec;
    exec = record::Exec{std::string{path.substr(0, path.find('\0'))}, since_start(event->h.ns)};
    // A nonzero `path_walked` means the kernel replaced a "/dev/fd/N" name with components walked
    // from the program's file. These are rebuilt into a path, and the name as given is kept when
    // they cannot be. A value of 2 marks the file as removed.
    if (event->path_walked != 0) {
        exec.path = folder_of(path).value_or(exec.path);
        if (event->path_walked == 2) {
            exec.path += " (deleted)";  // as the kernel's path of a removed file says
        }
    }
    if (argv) {
        exec.argv = session::procfs::null_separated(*argv);
    }
    // The working folder's components follow the path in the text. A cwd_size of 0 gives an empty
    // view, so `cwd` stays unset.
    exec.cwd = folder_of(text.substr(event->path_size, event->cwd_size));
    if (exec.cwd && event->cwd_deleted != 0) {
        *exec.cwd += " (deleted)";  // as the kernel's path of it says
    }
    if (builder_.settings().environment && environ) {
        execd.environment = record::environment_of(session::procfs::null_separated(*environ));
    }
    builder_.take(std::move(execd));
    place(pid, event->place);
    job(pid, event->h.ns, event->job);
}

void KernelEvents::on_exit(std::span<const std::byte> bytes) {
    const auto event = fixed_part<ft_exit>(bytes);
    if (!event) {
        return;
    }
    // The exit is sent for the last thread of the group, so that tid's buffers are dropped whether
    // or not the process is followed.
    pending_.erase(static_cast<pid_t>(event->h.tid));  // its last thread has nothing more to say
    if (!builder_.follows(static_cast<pid_t>(event->h.pid))) {
        return;
    }
    job(static_cast<pid_t>(event->h.pid), event->h.ns, event->job);
    record::event::Ended ended;
    ended.ns = since_start(event->h.ns);
    ended.pid = static_cast<pid_t>(event->h.pid);
    ended.status = static_cast<int>(event->status);
    ended.parent = static_cast<pid_t>(event->parent);
    const auto [user, system] =
        record::split_cpu_time(event->cpu_ns, event->user_ns, event->system_ns);
    ended.cost = record::event::Cost{user, system, std::nullopt};
    // The kernel sends -1 when the task had no address space, and the peak is then left unset.
    if (event->max_rss_kib >= 0) {
        ended.cost->max_rss_kib = event->max_rss_kib;
    }
    builder_.take(ended);
}

void KernelEvents::on_chunk(std::span<const std::byte> bytes) {
    constexpr std::size_t fixed = offsetof(ft_chunk, data);
    const auto event = fixed_part<ft_chunk>(bytes, fixed);
    // A chunk whose declared size runs past the received bytes is dropped whole. Chunks of any
    // other kind are ignored.
    if (!event || bytes.size() < fixed + event->size) {
        return;
    }
    Pending& pending = pending_[static_cast<pid_t>(event->h.tid)];
    std::string* to = event->of == FT_ARGV      ? &pending.argv
                      : event->of == FT_ENVIRON ? &pending.environ
                      : event->of == FT_DATA    ? &pending.data
                                                : nullptr;
    if (to != nullptr) {
        to->append(reinterpret_cast<const char*>(bytes.data()) + fixed, event->size);
    }
}

void KernelEvents::on_write(std::span<const std::byte> bytes) {
    const auto event = fixed_part<ft_write>(bytes);
    if (!event) {
        return;
    }
    const auto tid = static_cast<pid_t>(event->h.tid);
    // As in on_exec, the data is carried first so the buffer is cleared even for failed writes or
    // unfollowed processes. Those record nothing.
    std::optional<std::string> data = carried(pending_[tid].data, event->data_size);
    if (event->result <= 0 || !builder_.follows(static_cast<pid_t>(event->h.pid))) {
        return;
    }
    record::event::Wrote wrote;
    wrote.pid = static_cast<pid_t>(event->h.pid);
    record::Write& write = wrote.write;
    write.tid = tid;
    write.ns = since_start(event->h.ns);
    write.end_ns = since_start(event->end_ns);
    write.fd = static_cast<int>(event->fd);
    write.stream = event->stream == FT_STDOUT   ? record::Stream::stdout_stream
                   : event->stream == FT_STDERR ? record::Stream::stderr_stream
                                                : record::Stream::elsewhere;
    write.call = call_name(session::call_kind(arch_, event->call));
    write.bytes = static_cast<std::uint64_t>(event->result);
    // Read at the call's return: fewer bytes than it wrote, or none, when
    // the buffer had no room for them.
    write.data = std::move(data);
    builder_.take(std::move(wrote));
}

void KernelEvents::on_wait(std::span<const std::byte> bytes) {
    const auto event = fixed_part<ft_wait>(bytes);
    if (!event) {
        return;
    }
    using Report = record::event::WaitReturned::Report;
    // The wait is recorded for any pid, without a follows check, and the report kind falls back to
    // unknown for values other than end or change.
    builder_.take(record::event::WaitReturned{
        .pid = static_cast<pid_t>(event->h.pid),
        .wait = record::Wait{static_cast<pid_t>(event->h.tid), since_start(event->h.ns),
                             since_start(event->end_ns), std::nullopt},
        .waitid = session::call_kind(arch_, event->call) == session::CallKind::waitid,
        .result = event->result,
        .reported = static_cast<pid_t>(event->returned),
        .report = event->what == FT_WAIT_END      ? Report::end
                  : event->what == FT_WAIT_CHANGE ? Report::change
                                                  : Report::unknown,
        .options = event->options,
        .idtype = event->idtype,
        .id = static_cast<pid_t>(event->id),
    });
}

void KernelEvents::on_file(std::span<const std::byte> bytes) {
    constexpr std::size_t fixed = offsetof(ft_file, text);
    const auto event = fixed_part<ft_file>(bytes, fixed);
    if (!event) {
        return;
    }
    // The five parts are laid out back to back in the order the kernel wrote them: opened file,
    // given path, its folder, rename target, the target's folder. Their sum must fit in the bytes
    // received.
    const std::size_t size = std::size_t{event->opened_size} + event->path_size +
                             event->folder_size + event->to_size + event->to_folder_size;
    const auto pid = static_cast<pid_t>(event->h.pid);
    if (bytes.size() < fixed + size || !builder_.follows(pid)) {
        return;
    }
    std::string_view text{reinterpret_cast<const char*>(bytes.data()) + fixed, size};
    // Each call takes the next `part_size` bytes and advances past them, so the parts must be
    // taken in the kernel's order.
    const auto part = [&text](std::uint32_t part_size) {
        const std::string_view taken = text.substr(0, part_size);
        text.remove_prefix(part_size);
        return taken;
    };
    const std::string_view opened = part(event->opened_size);
    const std::string_view path = part(event->path_size);
    const std::string_view folder = part(event->folder_size);
    const std::string_view to = part(event->to_size);
    const std::string_view to_folder = part(event->to_folder_size);
    const session::CallKind kind = session::call_kind(arch_, event->call);
    record::event::FileUsed used;
    used.pid = pid;
    used.use.ns = since_start(event->h.ns);
    used.use.call = session::file_call_of(kind);
    // A failed call returns a negative errno, so -2 is recorded as error 2; a zero or positive
    // result is no error.
    used.use.error = event->result < 0 ? static_cast<int>(-event->result) : 0;
    // A successful open that had a walkable path is named by that path, and anything else by the
    // name it was given. Bit 1 of `folder_unknown` is for the first path and bit 2 for the rename
    // target.
    used.path = event->opened_size > 0 ? folder_of(opened).value_or("/")
                                       : given_path(path, folder, (event->folder_unknown & 1) != 0);
    if (kind == session::CallKind::rename || kind == session::CallKind::renameat ||
        kind == session::CallKind::renameat2) {
        used.to = given_path(to, to_folder, (event->folder_unknown & 2) != 0);
    }
    // Open flags were taken as given; for creat the kernel supplied create, write-only and
    // truncate itself.
    if (session::opens(kind)) {
        session::describe_open(used.use, event->flags, event->result >= 0, event->created != 0,
                               event->regular != 0);
    }
    builder_.take(std::move(used));
}

}  // namespace forkkit::bpf
