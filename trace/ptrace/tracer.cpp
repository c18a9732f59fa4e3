// SPDX-License-Identifier: MIT
#include "session/session.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/types.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "bpf/events.h"
#include "bpf/session.hpp"
#include "fd.hpp"
#include "ptrace/arch.hpp"
#include "ptrace/stops.hpp"
#include "ptrace/tasks.hpp"
#include "record/environment.hpp"
#include "session/filter.hpp"
#include "session/procfs.hpp"
#include "session/shared.hpp"
#include "session/signal_watch.hpp"
#include "session/syscalls.hpp"

namespace forkkit::trace {
namespace {

// Up to `length` bytes of a tracee's memory; fewer where it ends or cannot
// be read.
std::string read_memory(pid_t pid, std::uint64_t address, std::size_t length) {
    std::string bytes(length, '\0');
    iovec local{bytes.data(), length};
    iovec remote{reinterpret_cast<void*>(address), length};
    const ssize_t n = length == 0 ? 0 : ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// A NUL-terminated string from a tracee's memory, read page by page so that
// no read crosses into an unmapped page; empty when it cannot be read.
std::string read_string(pid_t pid, unsigned long long address) {
    std::string text;
    const long page = ::sysconf(_SC_PAGESIZE);
    while (text.size() < PATH_MAX) {
        char buffer[4096];
        const auto to_page_end = static_cast<std::size_t>(page - static_cast<long>(address % page));
        iovec local{buffer, std::min(sizeof buffer, to_page_end)};
        iovec remote{reinterpret_cast<void*>(address), local.iov_len};
        const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0) {
            return {};
        }
        const auto length = static_cast<std::size_t>(n);
        const char* end = std::find(buffer, buffer + length, '\0');
        text.append(buffer, static_cast<std::size_t>(end - buffer));
        if (end != buffer + length) {
            return text;
        }
        address += length;
    }
    return {};
}

// Whether descriptor `fd` of process `pid` and descriptor `ours` of this
// process are one open file; none when the kernel cannot tell (no kcmp).
std::optional<bool> same_file(pid_t pid, int fd, int ours) {
    if (::syscall(SYS_kcmp, ::getpid(), pid, KCMP_FILE, ours, fd) == 0) {
        return true;
    }
    return errno == ENOSYS || errno == EPERM ? std::nullopt : std::optional<bool>{false};
}

// The object (pipe, terminal, file) that an open file is of, by device and
// inode; none when it cannot be read.
std::optional<std::pair<dev_t, ino_t>> object_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return std::pair{info.st_dev, info.st_ino};
}

// Whether two descriptors of this process are of one object: where the
// command's standard output and error are one terminal, only the
// descriptor written through tells them apart.
bool one_object(int a, int b) {
    struct stat first {};
    struct stat second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Which of the command's streams a process's descriptors came from, as far
// as its copies tell: 1 from standard output and 2 from standard error at
// first; a shell's `>&2` makes 1 a copy of 2 (dup2), saving 1 first on a
// higher descriptor (fcntl F_DUPFD) to put it back afterwards.
class Origins {
public:
    [[nodiscard]] std::optional<Stream> of(int fd) const {
        const auto found = std::find_if(known_.begin(), known_.end(),
                                        [fd](const auto& entry) { return entry.first == fd; });
        return found == known_.end() ? std::nullopt : std::optional{found->second};
    }

    // Descriptor `to` is now a copy of `from`.
    void copy(int from, int to) {
        if (from == to) {
            return;
        }
        const std::optional<Stream> origin = of(from);
        std::erase_if(known_, [to](const auto& entry) { return entry.first == to; });
        if (origin) {
            known_.emplace_back(to, *origin);
        }
    }

private:
    std::vector<std::pair<int, Stream>> known_{{1, Stream::stdout_stream},
                                               {2, Stream::stderr_stream}};
};

// The command's standard output and error, as the tracer holds them.
class CommandStreams {
public:
    CommandStreams(int out, int err)
        : out_{out},
          err_{err},
          shared_{same_file(::getpid(), out, err).value_or(false)},
          out_object_{object_of("/proc/self/fd/" + std::to_string(out))},
          err_object_{object_of("/proc/self/fd/" + std::to_string(err))},
          to_a_file_{is_regular("/proc/self/fd/" + std::to_string(out)) ||
                     is_regular("/proc/self/fd/" + std::to_string(err))} {}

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
    Stream of(pid_t tid, int fd, std::optional<Stream> origin) const {
        const auto by_number = [fd, origin] {
            return origin.value_or(fd == 2 ? Stream::stderr_stream : Stream::stdout_stream);
        };
        const std::optional<bool> out = same_file(tid, fd, out_);
        if (!out) {
            return fd == 2 ? Stream::stderr_stream : Stream::stdout_stream;
        }
        if (*out) {
            return shared_ ? by_number() : Stream::stdout_stream;
        }
        if (!shared_ && same_file(tid, fd, err_).value_or(false)) {
            return Stream::stderr_stream;
        }
        const auto object = object_of("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd));
        const bool out_object = object && object == out_object_;
        const bool err_object = object && object == err_object_;
        if (out_object || err_object) {
            return out_object && err_object ? by_number()
                   : out_object             ? Stream::stdout_stream
                                            : Stream::stderr_stream;
        }
        return Stream::elsewhere;
    }

private:
    static bool is_regular(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }

    int out_;
    int err_;
    bool shared_;  // one open file for both
    std::optional<std::pair<dev_t, ino_t>> out_object_;
    std::optional<std::pair<dev_t, ino_t>> err_object_;
    bool to_a_file_;
};

// The `length` bytes that a transfer took from descriptor `fd` of task
// `tid`, read back from the file after the call: they lie just before the
// offset it left behind, in *offset_pointer when it used one, else at the
// descriptor's position. None when the source is not a regular file (bytes
// taken from a pipe are gone) or cannot be read.
std::optional<std::string> read_source(pid_t tid, int fd, std::uint64_t offset_pointer,
                                       std::size_t length, std::size_t kept) {
    const std::string base = "/proc/" + std::to_string(tid);
    const Fd file{::open((base + "/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    std::optional<long> after;
    if (offset_pointer != 0) {
        std::int64_t offset = 0;
        const std::string bytes = read_memory(tid, offset_pointer, sizeof offset);
        if (bytes.size() == sizeof offset) {
            std::memcpy(&offset, bytes.data(), sizeof offset);
            after = offset;
        }
    } else {
        after =
            procfs::status_field(procfs::read_file(base + "/fdinfo/" + std::to_string(fd)), "pos");
    }
    if (!after || *after < static_cast<long>(length)) {
        return std::nullopt;
    }
    std::string data(std::min(length, kept), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pread(file.get(), data.data() + done, data.size() - done,
                                  *after - static_cast<long>(length) + static_cast<long>(done));
        if (n <= 0) {
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    return data;
}

// The file position of descriptor `fd` of task `tid`, as its fdinfo shows
// it.
std::optional<std::uint64_t> file_position(pid_t tid, int fd) {
    const auto position = procfs::status_field(
        procfs::read_file("/proc/" + std::to_string(tid) + "/fdinfo/" + std::to_string(fd)), "pos");
    return position && *position >= 0 ? std::optional{static_cast<std::uint64_t>(*position)}
                                      : std::nullopt;
}

// Where the bytes that a write to descriptor `fd` of task `tid` has just
// made begin, when it wrote to a regular file: at `at` (pwrite64's offset),
// or between the position it entered with, `from`, and the position now.
// Other writers sharing the position may have written there too, so the
// write's own bytes are looked for in the file; none when they are not
// found, or cannot be read.
std::optional<std::uint64_t> offset_in_file(pid_t tid, int fd, std::optional<std::uint64_t> at,
                                            std::optional<std::uint64_t> from, const Write& write) {
    if (!write.data || write.data->empty()) {
        return std::nullopt;
    }
    const Fd file{::open(("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd)).c_str(),
                         O_RDONLY | O_CLOEXEC)};
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    const std::string_view own =
        std::string_view{*write.data}.substr(0, std::min<std::size_t>(write.data->size(), 256));
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // where its bytes may begin, both included
    if (at) {
        first = last = *at;
    } else {
        const auto now = file_position(tid, fd);
        if (!now || *now < write.bytes) {
            return std::nullopt;
        }
        last = *now - write.bytes;
        first = from && *from <= last && last - *from <= (1U << 20) ? *from : last;
    }
    std::string there(last - first + own.size(), '\0');
    const ssize_t n = ::pread(file.get(), there.data(), there.size(), static_cast<off_t>(first));
    if (n != static_cast<ssize_t>(there.size())) {
        return std::nullopt;
    }
    const auto found = there.find(own);
    return found == std::string::npos ? std::nullopt : std::optional{first + found};
}

// A process's CPU time so far, as (user, system) nanoseconds: its CPU clock's
// total, split by the clock ticks that fell in each mode.
std::optional<std::pair<std::int64_t, std::int64_t>> cpu_time(pid_t pid) {
    const auto ticks = procfs::cpu_ticks(pid);
    if (!ticks) {
        return std::nullopt;
    }
    clockid_t clock{};
    timespec spent{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &spent) != 0) {
        static const double tick_ns = 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
        return std::pair{static_cast<std::int64_t>(static_cast<double>(ticks->user) * tick_ns),
                         static_cast<std::int64_t>(static_cast<double>(ticks->system) * tick_ns)};
    }
    return split_cpu_time(static_cast<std::uint64_t>(spent.tv_sec) * 1'000'000'000 +
                              static_cast<std::uint64_t>(spent.tv_nsec),
                          static_cast<std::uint64_t>(ticks->user),
                          static_cast<std::uint64_t>(ticks->system));
}

class Tracer {
public:
    // `start`: when the first process was started, on the monotonic clock.
    Tracer(const Options& options, int signal_fd, std::int64_t start)
        : options_{options},
          signal_fd_{signal_fd},
          start_ns_{start},
          streams_{options.stdout_fd, options.stderr_fd},
          builder_{make_builder(options)} {}

    Result follow(pid_t root) {
        root_ = root;
        meet(root, std::nullopt, TaskState::starting);
        Stop stop;
        while (next(stop)) {
            dispatch(stop);
        }
        return result();
    }

    // Watches running processes: seizes each (with `tree`, each of its
    // descendants too) and follows them until they have all ended or the
    // first interrupt, when every task still traced is let go. Returns the
    // pids that could not be seized, each with why.
    std::vector<std::pair<pid_t, int>> watch(const std::vector<pid_t>& pids, bool tree,
                                             unsigned int ptrace_options) {
        watching_ = true;
        interrupts_ = Interrupts{true};
        stepping_ = options_.calls;
        std::vector<std::pair<pid_t, int>> refused;
        // Each process with the process it runs under, parents before their
        // children.
        std::vector<std::pair<pid_t, std::optional<pid_t>>> to_seize;
        for (auto pid = pids.rbegin(); pid != pids.rend(); ++pid) {
            to_seize.emplace_back(*pid, std::nullopt);
        }
        while (!to_seize.empty()) {
            const auto [pid, parent] = to_seize.back();
            to_seize.pop_back();
            if (processes_.contains(pid)) {
                continue;
            }
            std::vector<pid_t> threads;
            if (const int error = seize_process(pid, ptrace_options, threads); error != 0) {
                // A descendant that ended as it was met has nothing to show.
                if (!parent || error != ESRCH) {
                    refused.emplace_back(pid, error);
                }
                continue;
            }
            add_attached(pid, parent);
            if (tree) {
                for (pid_t thread : threads) {
                    for (pid_t child : procfs::children(pid, thread)) {
                        to_seize.emplace_back(child, pid);
                    }
                }
            }
        }
        if (const Record& record = builder_.record(); !record.processes.empty()) {
            root_ = record.processes.front().pid;
            if (options_.ready) {
                options_.ready();
            }
            Stop stop;
            while (next(stop)) {
                dispatch(stop);
            }
        }
        return refused;
    }

    [[nodiscard]] Result result() {
        return {builder_.finish(), root_status_, interrupts_.second(), interrupts_.first()};
    }

private:
    // Seizes every thread of process `pid`, listing its threads again until
    // no new one appears; they go on running. Returns 0; ESRCH when the
    // process has ended, or is ending (ptrace refuses such a task with
    // EPERM); or the errno of the refusal when no thread could be seized.
    int seize_process(pid_t pid, unsigned int ptrace_options, std::vector<pid_t>& seized) {
        if (procfs::has_ended(pid, true)) {
            return ESRCH;
        }
        for (bool more = true; more;) {
            more = false;
            for (pid_t tid : procfs::threads(pid)) {
                if (std::find(seized.begin(), seized.end(), tid) != seized.end()) {
                    continue;
                }
                if (::ptrace(PTRACE_SEIZE, tid, nullptr,
                             reinterpret_cast<void*>(static_cast<unsigned long>(ptrace_options))) !=
                    0) {
                    const int error = errno;
                    const char state = procfs::state(tid);
                    if (error == ESRCH || state == '\0' || state == 'Z' || state == 'X') {
                        continue;  // a thread that has ended
                    }
                    if (seized.empty()) {
                        return procfs::has_ended(pid, true) ? ESRCH : error;
                    }
                    continue;
                }
                Task task;
                task.tgid = pid;
                tasks_.add(tid, std::move(task));
                seized.push_back(tid);
                more = true;
                if (stepping_) {
                    // Stopped once, to be resumed from then on by
                    // PTRACE_SYSCALL.
                    ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
                }
            }
        }
        return seized.empty() ? ESRCH : 0;
    }

    // A process met already running: recorded as created at the attach,
    // under `parent` when it was seized as a descendant, with the program it
    // runs as its one exec.
    void add_attached(pid_t pid, std::optional<pid_t> parent) {
        const auto status = procfs::task_status(pid);
        track(pid, parent);
        builder_.take(attached_process(pid, status ? status->ppid : 0, parent, options_));
    }

    // --- Waiting --------------------------------------------------------

    // The next stop or end of any traced task; false once none is left
    // (ECHILD: every traced task has ended and been reaped). __WNOTHREAD:
    // only this thread's tracees, so that tracers in other threads of the
    // same process keep their own.
    bool next(Stop& stop) {
        constexpr int flags = __WALL | __WNOTHREAD;
        for (;;) {
            int status = 0;
            const pid_t tid = ::waitpid(-1, &status, signal_fd_ < 0 ? flags : flags | WNOHANG);
            if (tid > 0) {
                stop = classify(tid, status);
                return true;
            }
            if (tid < 0 && errno != EINTR) {
                return false;
            }
            if (tid == 0) {
                take_signals();
            }
        }
    }

    // Sleeps until a signal is pending, then handles every pending one.
    void take_signals() {
        pollfd watch{signal_fd_, POLLIN, 0};
        while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
        }
        read_interrupts(signal_fd_, [this](int signal, int code) { interrupt(signal, code); });
    }

    void interrupt(int signal, int code) {
        switch (interrupts_.take(signal, code)) {
            case Interrupts::Action::none:
                break;
            case Interrupts::Action::let_go:
                // The watch ends: each task is stopped where it is, then let
                // go from that stop (see resume).
                letting_go_ = true;
                for (const auto& [tid, task] : tasks_.all()) {
                    ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
                }
                break;
            case Interrupts::Action::pass_on:
                // Meant for forktree alone: the command would have had it
                // untraced.
                if (!root_ended_) {
                    ::kill(root_, signal);
                }
                break;
            case Interrupts::Action::kill_all:
                killing_ = true;
                builder_.take(event::Killing{now()});
                // Whether each process has outlived its parent is known now;
                // the order in which the kills land says nothing of it.
                for (const auto& [pid, process] : processes_) {
                    if (const auto status = procfs::task_status(pid)) {
                        builder_.take(event::ParentNow{pid, status->ppid});
                    }
                }
                for (const auto& [tid, task] : tasks_.all()) {
                    ::kill(tid, SIGKILL);
                }
                break;
        }
    }

    // --- Dispatching ----------------------------------------------------

    void dispatch(const Stop& stop) {
        switch (stop.kind) {
            case StopKind::exited:
            case StopKind::killed:
                on_end(stop);
                return;
            case StopKind::creation:
                on_creation(stop.tid);
                return;
            case StopKind::exec:
                on_exec(stop.tid);
                return;
            case StopKind::exit_stop:
                on_exit_stop(stop.tid);
                return;
            case StopKind::group_stop:
                // A stop that belongs to the program (SIGSTOP, SIGTSTP, ...):
                // LISTEN keeps it stopped, as it would be untraced, yet lets
                // us hear when SIGCONT resumes it.
                known(stop.tid);
                if (letting_go_) {
                    let_go(stop.tid, 0);
                    return;
                }
                ::ptrace(PTRACE_LISTEN, stop.tid, nullptr, nullptr);
                return;
            case StopKind::event_stop:
                // A new task's first stop, or the end of a LISTEN: nothing
                // to deliver.
                known(stop.tid);
                resume(stop.tid, 0);
                return;
            case StopKind::seccomp:
                on_call_entry(stop.tid);
                resume(stop.tid, 0);
                return;
            case StopKind::syscall:
                if (stepping_) {
                    on_call_step(stop.tid);
                } else {
                    on_call_exit(stop.tid);
                }
                resume(stop.tid, 0);
                return;
            case StopKind::signal:
                // A signal on its way to the program: passed on unchanged.
                known(stop.tid);
                resume(stop.tid, stop.signal);
                return;
        }
    }

    // A task inside a call whose result matters goes on to that call's
    // exit stop (PTRACE_SYSCALL); any other runs free until its next event
    // or filtered call (PTRACE_CONT).
    void resume(pid_t tid, int signal) {
        if (letting_go_) {
            let_go(tid, signal);
            return;
        }
        const Task* task = tasks_.find(tid);
        const bool to_exit = stepping_ || (task != nullptr && task->state == TaskState::in_call);
        // ESRCH here means the task was killed meanwhile; its end is
        // reported by waitpid like any other.
        ::ptrace(to_exit ? PTRACE_SYSCALL : PTRACE_CONT, tid, nullptr,
                 reinterpret_cast<void*>(static_cast<long>(signal)));
    }

    // Detaches from a stopped task, passing on the signal it was stopped
    // with, so that none is lost and none is added. A task of a stopped
    // process (SIGSTOP) stops again at once, as it was.
    void let_go(pid_t tid, int signal) {
        ::ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
        tasks_.erase(tid);
    }

    // --- Tasks and processes --------------------------------------------

    // The task at one of its stops, met now if it is new: its first stop
    // can come before its creator's event, and that event may never come
    // (the creator killed on its way there). /proc tells, while the task is
    // stopped, which process it belongs to and who its parent is; the
    // creator's event corrects the creator when it comes.
    Task* known(pid_t tid) {
        Task* task = tasks_.find(tid);
        if (task == nullptr) {
            task = meet(tid);
        } else if (task->state == TaskState::starting) {
            task->state = TaskState::running;
        }
        if (task != nullptr && killing_) {
            ::kill(tid, SIGKILL);  // created while the others were being killed: it goes too
        }
        return task;
    }

    Task* meet(pid_t tid, std::optional<pid_t> creator = std::nullopt,
               TaskState state = TaskState::running) {
        auto status = procfs::task_status(tid);
        if (!status) {
            return nullptr;  // gone already; its end report follows
        }
        if (status->tgid != tid) {
            // A thread: followed, since it may create processes, but not listed.
            Task thread;
            thread.tgid = status->tgid;
            thread.state = state;
            return &tasks_.add(tid, std::move(thread));
        }
        if (!creator) {
            creator = guess_creator(tid, status->ppid);
        }
        add_process(tid, status->ppid, creator);
        Task leader;
        leader.tgid = tid;
        leader.state = state;
        return &tasks_.add(tid, std::move(leader));
    }

    // Without the creator's event: the parent, which is the creator unless
    // CLONE_PARENT was used. A process whose parent is the tracer was made
    // by the first process (CLONE_PARENT again). Any other parent means the
    // creator has died and its children went to a reaper: unknown.
    std::optional<pid_t> guess_creator(pid_t pid, pid_t ppid) const {
        if (pid == root_) {
            return std::nullopt;
        }
        if (processes_.contains(ppid)) {
            return ppid;
        }
        if (ppid == self_ && !seen_.empty()) {
            return root_;
        }
        return std::nullopt;
    }

    // A process met now: the first one started, or one created by
    // `creator` (when known) with `ppid` as its real parent.
    void add_process(pid_t pid, pid_t ppid, std::optional<pid_t> creator) {
        track(pid, creator);
        if (pid == root_) {
            builder_.take(event::Started{pid, ppid, first_environment(options_)});
            return;
        }
        event::Created created{now(), pid, ppid, creator, {}, std::nullopt};
        if (!creator || !processes_.contains(*creator)) {
            // Its memory is a copy of its creator's, so it names the program
            // its creator ran, and holds its creator's environment.
            created.program = procfs::program(pid);
            if (options_.environment) {
                if (auto entries = procfs::strings(pid, "environ")) {
                    created.environment = environment_of(*entries);
                }
            }
        }
        builder_.take(std::move(created));
    }

    // Follows process `pid`, whose descriptors come from its creator's.
    void track(pid_t pid, std::optional<pid_t> creator) {
        processes_[pid] = ProcessState{};
        seen_.insert(pid);
        auto from = creator ? origins_.find(*creator) : origins_.end();
        origins_[pid] = from != origins_.end() ? from->second : Origins{};
    }

    ProcessState* process_of(const Task& task) {
        auto found = processes_.find(task.tgid);
        return found == processes_.end() ? nullptr : &found->second;
    }

    // --- Handlers -------------------------------------------------------

    void on_creation(pid_t tid) {
        Task* creator_task = known(tid);
        unsigned long message = 0;
        if (creator_task != nullptr && ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &message) == 0) {
            const auto child = static_cast<pid_t>(message);
            std::optional<pid_t> creator;
            if (process_of(*creator_task) != nullptr) {
                creator = creator_task->tgid;
            }
            Task* task = tasks_.find(child);
            // Its first stop came first, and a guess was made; it may even
            // have ended, and wait as a zombie for its parent, which is
            // stopped here. The event has the last word.
            const bool same = task != nullptr ? task->tgid == child : procfs::state(child) == 'Z';
            if (seen_.contains(child) && same) {
                if (creator) {
                    builder_.take(event::CreatorFound{child, *creator});
                    if (origins_.contains(child)) {
                        origins_[child] = origins_[*creator];
                    }
                }
            } else if (task == nullptr) {
                meet(child, creator, TaskState::starting);
                if (killing_) {
                    ::kill(child, SIGKILL);
                }
            }
        }
        resume(tid, 0);
    }

    void on_exec(pid_t tid) {
        if (tid == root_) {
            root_execd_ = true;
        }
        unsigned long former = 0;
        if (::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &former) == 0) {
            tasks_.take_over(tid, static_cast<pid_t>(former));
        }
        if (Task* task = known(tid)) {
            if (process_of(*task) != nullptr) {
                event::Execd execd{task->tgid, Exec{exec_path(tid, *task), now()}, std::nullopt};
                read_command_line(tid, execd.exec);
                if (options_.environment) {
                    if (auto entries = procfs::strings(tid, "environ")) {
                        execd.environment = environment_of(*entries);
                    }
                }
                builder_.take(std::move(execd));
            }
            task->exec_argument.clear();
        }
        resume(tid, 0);
    }

    // The arguments and working folder of the program process `pid` runs.
    void read_command_line(pid_t pid, Exec& exec) const {
        if (options_.details) {
            exec.argv = procfs::strings(pid, "cmdline");
            exec.cwd = procfs::cwd(pid);
        }
    }

    // The exec'd program's path as given; where its memory cannot be read,
    // the path its execve was given (when we stopped there), else what the
    // kernel shows to all.
    std::string exec_path(pid_t tid, const Task& task) {
        __ptrace_syscall_info info{};
        const bool elf32 = ::ptrace(PTRACE_GET_SYSCALL_INFO, tid,
                                    reinterpret_cast<void*>(sizeof info), &info) > 0 &&
                           is_elf32(info.arch);
        std::string path = procfs::exec_path(tid, elf32);
        if (path.empty()) {
            path = task.exec_argument;
        }
        return path.empty() ? procfs::program(tid) : path;
    }

    // Early in a task's exit, before its parent is told and before its own
    // children are reparented: the parent has ended before it exactly when
    // it has been reparented already. The last of its threads to stop here
    // decides.
    void on_exit_stop(pid_t tid) {
        if (Task* task = known(tid)) {
            task->state = TaskState::exiting;
            if (process_of(*task) != nullptr) {
                // The last of its threads to stop here is its end, and
                // leaves its whole cost.
                event::Exiting exiting{now(), task->tgid, std::nullopt, {}};
                const auto status = procfs::task_status(tid);
                if (status) {
                    exiting.parent = status->ppid;
                }
                if (options_.details) {
                    exiting.cost = cost_of(task->tgid, status);
                }
                builder_.take(exiting);
                adopt_unseen_children(tid, *task);
            }
        }
        resume(tid, 0);
    }

    // A task killed at its fork event (or on its way there) never reports
    // it, and once it has ended its new child is reparented, so the child's
    // first stop no longer tells who made it. Here, before the task is gone,
    // its children are still its own: any not met yet is met now.
    void adopt_unseen_children(pid_t tid, const Task& task) {
        for (pid_t child : procfs::children(task.tgid, tid)) {
            if (tasks_.find(child) != nullptr || processes_.contains(child)) {
                continue;
            }
            // One that has ended waits here as a zombie for this task.
            if (seen_.contains(child) && procfs::state(child) == 'Z') {
                continue;
            }
            meet(child, task.tgid, TaskState::starting);
        }
    }

    // What a process has cost so far, read at one of its exit stops: its
    // peak memory from the exiting task's status, its CPU time as a whole.
    static event::Cost cost_of(pid_t pid, const std::optional<procfs::TaskStatus>& status) {
        event::Cost cost;
        if (status) {
            cost.max_rss_kib = status->peak_kib;
        }
        if (auto cpu = cpu_time(pid)) {
            cost.cpu_user_ns = cpu->first;
            cost.cpu_sys_ns = cpu->second;
        }
        return cost;
    }

    void on_end(const Stop& stop) {
        Task* task = tasks_.find(stop.tid);
        if (task == nullptr) {
            return;
        }
        const pid_t tgid = task->tgid;
        tasks_.erase(stop.tid);
        if (stop.tid != tgid) {
            return;  // a thread; its process goes on
        }
        auto found = processes_.find(tgid);
        if (found == processes_.end()) {
            return;
        }
        processes_.erase(found);
        origins_.erase(tgid);
        builder_.take(event::Ended{now(), tgid, stop.status, std::nullopt, std::nullopt});
        if (stop.tid == root_) {
            root_status_ = stop.status;
            root_ended_ = true;
        }
    }

    // Only reached when a seccomp filter is installed: a stop at the entry
    // of a call it names, before the kernel has done anything of it.
    void on_call_entry(pid_t tid) {
        Task* task = known(tid);
        __ptrace_syscall_info info{};
        if (task == nullptr ||
            ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) <=
                0 ||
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

    // Under PTRACE_SYSCALL (a watch that records calls, with no filter):
    // every call's entry and exit stops here; those the filter would have
    // named go on as at a filter's stop, the others run on.
    void on_call_step(pid_t tid) {
        Task* task = known(tid);
        __ptrace_syscall_info info{};
        if (task == nullptr || ::ptrace(PTRACE_GET_SYSCALL_INFO, tid,
                                        reinterpret_cast<void*>(sizeof info), &info) <= 0) {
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
        const CallKind kind = call_kind(info.arch, info.entry.nr);
        std::array<std::uint64_t, 6> args{};
        std::copy(std::begin(info.entry.args), std::end(info.entry.args), args.begin());
        // The filter names writes on descriptors 1 and 2 only.
        if (is_write(kind)) {
            const auto fd = args[static_cast<std::size_t>(output_argument(kind))];
            if (fd != 1 && fd != 2) {
                return;
            }
        }
        if (is_wait(kind) || is_write(kind) || is_descriptor_copy(kind) ||
            kind == CallKind::clone || kind == CallKind::clone3 || kind == CallKind::sigreturn) {
            enter_call(tid, task, info.arch, info.entry.nr, args);
        }
    }

    // A call that the filter names, at its entry: `nr` of ABI `arch`.
    void enter_call(pid_t tid, Task* task, std::uint32_t arch, std::uint64_t nr,
                    const std::array<std::uint64_t, 6>& args) {
        const CallKind kind = call_kind(arch, nr);
        if (kind == CallKind::sigreturn) {
            // A handler returns: when it interrupted a call, what it
            // restores says whether the call goes on or fails.
            if (task->restart) {
                task->call = kind;
                task->call_arch = arch;
                task->state = TaskState::in_call;
            }
            return;
        }
        if (is_descriptor_copy(kind)) {
            // The new descriptor is its result, read at its exit.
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
            task->call_position =
                streams_.to_a_file() && (kind == CallKind::write || kind == CallKind::writev)
                    ? file_position(tid, static_cast<int>(args[0]))
                    : std::nullopt;
            if (again) {
                task->restart.reset();
            }
            task->state = TaskState::in_call;
            return;
        }
        std::uint64_t flags = args[0];
        if (kind == CallKind::clone3) {
            // The flags are the first field of the struct clone_args that
            // the first argument points to.
            errno = 0;
            const long word =
                ::ptrace(PTRACE_PEEKDATA, tid, reinterpret_cast<void*>(args[0]), nullptr);
            if (errno != 0) {
                return;
            }
            flags = static_cast<unsigned long>(word);
        }
        if ((kind == CallKind::clone || kind == CallKind::clone3) &&
            (flags & CLONE_UNTRACED) != 0) {
            keep_traced(tid, *task, kind == CallKind::clone3 ? args[0] : 0, arch, flags);
        }
        const auto call = rule_call(kind, flags);
        ProcessState* process = process_of(*task);
        // The exec that starts the command is the tracer's, not the
        // command's: the first process counts from after it.
        if (!call || process == nullptr || (task->tgid == root_ && !root_execd_)) {
            return;
        }
        if (*call == Call::exec) {
            // execve(path, ...) or execveat(dirfd, path, ...): read now, while
            // the calling program's memory can still be read.
            task->exec_argument = read_string(tid, args[kind == CallKind::execveat ? 1 : 0]);
        }
        const int count = *call == Call::fork ? ++process->forks : ++process->execs;
        task->counted = call;
        if (const auto rule = failing_rule(options_.faults, *call, count);
            rule && arch::skip_syscall(tid)) {
            task->pending_errno = injected_errno(*call);
            builder_.take(
                event::Injected{task->tgid,
                                {*call == Call::fork ? "fork" : "exec", now(),
                                 strerrorname_np(task->pending_errno), to_string(*rule)}});
        }
        // Its exit is to be seen when it is made to fail, to set the error,
        // and for a process creation, which the kernel restarts when a
        // signal comes meanwhile: the restart must count once. An exec that
        // works is seen at its exec event.
        if (task->pending_errno != 0 || *call == Call::fork) {
            task->state = TaskState::in_call;
        } else {
            task->counted.reset();
        }
    }

    // A clone with CLONE_UNTRACED makes a child that no ptrace option
    // attaches: it and all it creates would escape the record, and, since
    // it inherits the filter, any call the filter names would fail in it
    // with ENOSYS. The flag is cleared before the kernel reads it, and put
    // back at the call's exit, so the program sees its own flags again.
    void keep_traced(pid_t tid, Task& task, std::uint64_t address, std::uint32_t arch,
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

    void on_call_exit(pid_t tid) {
        Task* task = known(tid);
        __ptrace_syscall_info info{};
        if (task == nullptr ||
            ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) <=
                0 ||
            info.op != PTRACE_SYSCALL_INFO_EXIT) {
            if (task != nullptr) {
                task->state = TaskState::running;
            }
            return;
        }
        if (task->call != CallKind::other) {
            if (task->call == CallKind::sigreturn) {
                finish_handler(tid, *task, info.exit.rval);
            } else if (is_wait(task->call)) {
                finish_wait(tid, *task, info.exit.rval);
            } else if (is_descriptor_copy(task->call)) {
                finish_copy(*task, info.exit.rval);
            } else {
                finish_write(tid, *task, info.exit.rval);
            }
            task->call = CallKind::other;
            task->state = TaskState::running;
            return;
        }
        call_exit(tid, *task, info.exit.rval);
    }

    static bool is_wait(CallKind kind) {
        return kind == CallKind::wait4 || kind == CallKind::waitpid || kind == CallKind::waitid;
    }

    // A wait has returned: whom did it collect? wait4 and waitpid return the
    // pid; waitid returns 0 and puts it in the caller's siginfo. The end was
    // reported to the tracer before the parent could collect it, so a
    // process that has ended by now is the one collected; one that has not
    // was only reported stopped or continued.
    void finish_wait(pid_t tid, Task& task, long long value) {
        if (process_of(task) == nullptr) {
            return;
        }
        if (will_restart(value)) {
            // A restarted call is one call, entered again after the handler.
            task.restart = Task::Restart{task.call, task.call_args, task.call_start_ns};
            return;
        }
        event::Waited waited{task.tgid, Wait{tid, task.call_start_ns, now(), std::nullopt},
                             std::nullopt, std::nullopt};
        pid_t pid = value > 0 ? static_cast<pid_t>(value) : 0;
        bool no_wait = false;
        if (task.call == CallKind::waitid) {
            pid = 0;
            const std::uint64_t info = task.call_args[2];
            if (value == 0 && info != 0) {
                const std::size_t offset =
                    is_elf32(task.call_arch) ? 12 : offsetof(siginfo_t, si_pid);
                const std::string bytes = read_memory(tid, info + offset, sizeof pid);
                if (bytes.size() == sizeof pid) {
                    std::memcpy(&pid, bytes.data(), sizeof pid);
                }
            }
            no_wait = (task.call_args[3] & WNOWAIT) != 0;
            if (value == 0 && info == 0 && !no_wait) {
                waited.unnamed =
                    event::Waited::Unnamed{static_cast<std::uint32_t>(task.call_args[0]),
                                           static_cast<pid_t>(task.call_args[1])};
            }
        }
        if (pid > 0 && !no_wait) {
            waited.collected = pid;
        }
        builder_.take(waited);
    }

    // A write or transfer to descriptor 1 or 2 has returned: where its
    // bytes went, and what they were. A write's bytes are still in the
    // program's memory; a transfer's are read back from its source.
    void finish_write(pid_t tid, const Task& task, long long value) {
        if (process_of(task) == nullptr || value <= 0) {
            return;
        }
        const auto wrote = static_cast<std::size_t>(value);
        const std::size_t kept = std::min(wrote, options_.kept_bytes);
        const auto& args = task.call_args;
        Write write;
        write.tid = tid;
        write.ns = task.call_start_ns;
        write.end_ns = now();
        write.fd = static_cast<int>(args[static_cast<std::size_t>(output_argument(task.call))]);
        write.stream = streams_.of(tid, write.fd, origins_[task.tgid].of(write.fd));
        write.call = call_name(task.call);
        write.bytes = wrote;
        switch (task.call) {
            case CallKind::write:
            case CallKind::pwrite64:
                write.data = read_memory(tid, args[1], kept);
                break;
            case CallKind::sendfile:
                // An i386 sendfile's offset is 32 bits wide: read back only
                // the 64-bit ones.
                write.data =
                    is_elf32(task.call_arch) && args[2] != 0
                        ? std::nullopt
                        : read_source(tid, static_cast<int>(args[1]), args[2], wrote, kept);
                break;
            case CallKind::copy_file_range:
            case CallKind::splice:
                write.data = read_source(tid, static_cast<int>(args[0]), args[1], wrote, kept);
                break;
            case CallKind::tee:
                break;  // pipe to pipe: nothing to read back
            default:
                write.data = read_vector(tid, task.call_arch, args[1], args[2], kept);
                break;
        }
        // Writes to one file are ordered by where they landed in it.
        const bool positioned = task.call == CallKind::write || task.call == CallKind::writev ||
                                (task.call == CallKind::pwrite64 && !is_elf32(task.call_arch));
        if (streams_.to_a_file() && is_output(write) && positioned) {
            write.offset = offset_in_file(
                tid, write.fd,
                task.call == CallKind::pwrite64 ? std::optional{args[3]} : std::nullopt,
                task.call_position, write);
        }
        builder_.take(event::Wrote{task.tgid, std::move(write)});
    }

    // A dup, dup2, dup3 or fcntl has returned `value`: when it made a copy,
    // the new descriptor comes from where the old one did.
    void finish_copy(const Task& task, long long value) {
        const ProcessState* process = process_of(task);
        const bool copied = task.call != CallKind::fcntl || task.call_args[1] == F_DUPFD ||
                            task.call_args[1] == F_DUPFD_CLOEXEC;
        if (process == nullptr || value < 0 || !copied) {
            return;
        }
        origins_[task.tgid].copy(static_cast<int>(task.call_args[0]), static_cast<int>(value));
    }

    // A handler that interrupted a call has returned, restoring `value`:
    // -EINTR when the call failed (a handler without SA_RESTART), which ends
    // a wait there; the call's own number when the kernel enters it again.
    // A write that fails so is not one (it moved nothing), and is not
    // entered again either.
    void finish_handler(pid_t tid, Task& task, long long value) {
        if (!task.restart || value != -EINTR) {
            return;
        }
        if (process_of(task) != nullptr && is_wait(task.restart->call)) {
            builder_.take(event::Waited{task.tgid,
                                        Wait{tid, task.restart->start_ns, now(), std::nullopt},
                                        std::nullopt, std::nullopt});
        }
        task.restart.reset();
    }

    // What a writev (or vmsplice) wrote: up to `wrote` bytes from an array
    // of `count` struct iovec {base, length}, in the ABI's word size.
    static std::string read_vector(pid_t tid, std::uint32_t arch, std::uint64_t address,
                                   std::uint64_t count, std::size_t wrote) {
        const std::size_t word = is_elf32(arch) ? 4 : 8;
        const std::string vector =
            read_memory(tid, address, std::min<std::uint64_t>(count, 1024) * 2 * word);
        std::string data;
        for (std::size_t i = 0; (i + 1) * 2 * word <= vector.size() && data.size() < wrote; ++i) {
            std::uint64_t base = 0;
            std::uint64_t length = 0;
            std::memcpy(&base, vector.data() + i * 2 * word, word);
            std::memcpy(&length, vector.data() + i * 2 * word + word, word);
            data += read_memory(tid, base, std::min<std::uint64_t>(length, wrote - data.size()));
        }
        return data;
    }

    void call_exit(pid_t tid, Task& task, long long value) {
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
                --(*task.counted == Call::fork ? process->forks : process->execs);
            }
        }
        task.pending_errno = 0;
        task.counted.reset();
        task.state = TaskState::running;
    }

    // A call interrupted by a signal may end with one of the kernel's
    // internal restart codes; the kernel then enters it again, and the
    // program sees one call, not two. A traced process meets this more often
    // than an untraced one: signals it ignores, such as SIGCHLD, are still
    // queued for the tracer to see, and fork restarts when one is pending.
    static bool will_restart(long long value) { return ft_restarts(value) != 0; }

    std::int64_t now() const { return monotonic_ns() - start_ns_; }

    const Options& options_;
    // Where each live process's descriptors came from, by pid.
    std::unordered_map<pid_t, Origins> origins_;
    const int signal_fd_;  // -1: interrupts are not taken, waits block
    const std::int64_t start_ns_;
    const CommandStreams streams_;
    const pid_t self_ = ::getpid();
    // Watching processes that were running (attach), and, after the first
    // interrupt, letting each task go at its next stop.
    bool watching_ = false;
    bool letting_go_ = false;
    // Recording calls with no filter: every task stops at every call.
    bool stepping_ = false;
    pid_t root_ = 0;
    bool root_ended_ = false;
    bool root_execd_ = false;
    int root_status_ = 0;
    RecordBuilder builder_;
    Tasks tasks_;
    std::unordered_map<pid_t, ProcessState> processes_;  // the live ones, by pid
    // Every process met, by pid: a creator's event can name a process that
    // has ended since its first stop.
    std::unordered_set<pid_t> seen_;
    Interrupts interrupts_{false};
    bool killing_ = false;
};

}  // namespace

std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

sigset_t interrupts_taken() {
    sigset_t taken;
    sigemptyset(&taken);
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&taken, signal);
        }
    }
    return taken;
}

int shell_status(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return WEXITSTATUS(wait_status);
}

namespace {

// The ptrace back end: nothing to load, so a session costs nothing.
class PtraceSession final : public Session {
public:
    Result run(const std::vector<std::string>& argv, const Options& options) override;
    Result attach(const std::vector<pid_t>& pids, bool tree, const Options& options,
                  const std::function<void(pid_t, int)>& refused) override;
};

Result PtraceSession::attach(const std::vector<pid_t>& pids, bool tree, const Options& options,
                             const std::function<void(pid_t, int)>& refused) {
    SignalWatch signals{options.take_interrupts};
    // No EXITKILL: should forktree die, the kernel lets every task go, and
    // they run on as before.
    unsigned int ptrace_options =
        PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC;
    if (options.stop_at_exits) {
        ptrace_options |= PTRACE_O_TRACEEXIT;
    }
    if (options.calls) {
        ptrace_options |= PTRACE_O_TRACESYSGOOD;
    }
    // The output that counts is the first process's own standard output
    // and error: copies of its descriptors 1 and 2 are compared with each
    // write's.
    Options watching = options;
    Fd streams[2];
    if (!pids.empty()) {
        Fd process{static_cast<int>(::syscall(SYS_pidfd_open, pids.front(), 0))};
        for (int fd : {1, 2}) {
            if (process.valid()) {
                streams[fd - 1] =
                    Fd{static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), fd, 0))};
            }
        }
    }
    watching.stdout_fd = streams[0].get();
    watching.stderr_fd = streams[1].get();
    Tracer tracer{watching, signals.fd(), monotonic_ns()};
    for (const auto& [pid, error] : tracer.watch(pids, tree, ptrace_options)) {
        refused(pid, error);
    }
    return tracer.result();
}

Result PtraceSession::run(const std::vector<std::string>& argv, const Options& options) {
    SignalWatch signals{options.take_interrupts};

    Launch command;
    command.path = find_program(argv[0]);
    command.argv = argv;
    command.before_exec = options.before_exec;
    command.mask = options.command_mask.value_or(signals.original_mask());
    command.sigchld = signals.ignored_sigchld();
    // EXITKILL: if the tracer dies, the kernel kills every tracee.
    command.ptrace_options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                             PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (options.stop_at_exits) {
        command.ptrace_options |= PTRACE_O_TRACEEXIT;
    }
    // A seccomp filter in the command stops it at the calls that fault
    // rules and recorded calls need, and no other, at no cost elsewhere.
    // It also stops every clone that would make a child no tracer follows.
    // Without such a need, it is installed only where that takes no
    // privilege from setuid programs (see Launch).
    const auto names = [&](Call call) {
        return std::any_of(options.faults.begin(), options.faults.end(),
                           [call](const FaultRule& rule) { return rule.call == call; });
    };
    command.filter_only_if_privileged = options.faults.empty() && !options.calls;
    if (!command.filter_only_if_privileged || options.guard_untraced) {
        command.filter = trace_filter(calls_to_stop_at(
            {.forks = names(Call::fork),
             .execs = names(Call::exec),
             .calls = options.calls,
             .copies = options.calls && one_object(options.stdout_fd, options.stderr_fd)}));
        command.ptrace_options |= PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD;
    }
    const std::int64_t start = monotonic_ns();
    Launched launched = launch(command);

    Tracer tracer{options, signals.fd(), start};
    Result result = tracer.follow(launched.pid);
    check_exec(launched, command.path);
    return result;
}

}  // namespace

std::unique_ptr<Session> open_session(const Options& options) {
    if (options.backend == Backend::bpf) {
        return bpf::open(options);
    }
    return std::make_unique<PtraceSession>();
}

Result run(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) {
        throw StartError{StartFailure::not_found, "no command given"};
    }
    return open_session(options)->run(argv, options);
}

Result attach(const std::vector<pid_t>& pids, bool tree, const Options& options,
              const std::function<void(pid_t, int)>& refused) {
    return open_session(options)->attach(pids, tree, options, refused);
}

}  // namespace forkkit::trace
