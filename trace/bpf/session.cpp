// SPDX-License-Identifier: MIT
#include "bpf/session.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/types.h>

#include "bpf/kernel_events.hpp"
#include "fd.hpp"
#include "forktree.skel.h"
#include "record/environment.hpp"
#include "session/launch.hpp"
#include "session/procfs.hpp"
#include "session/shared.hpp"
#include "session/signal_watch.hpp"
#include "session/syscalls.hpp"

namespace forkkit::trace::bpf {
namespace {

[[noreturn]] void refuse(const std::string& why) {
    throw StartError{StartFailure::backend_unavailable, "--backend bpf: " + why};
}

// Whether this process may load tracing programs: CAP_SYS_ADMIN, or
// CAP_BPF with CAP_PERFMON (Linux 5.8 and later).
bool privileged() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return ::geteuid() == 0;
    }
    const auto has = [&](int capability) {
        return (data[capability / 32].effective & (1U << (capability % 32))) != 0;
    };
    constexpr int cap_perfmon = 38;
    constexpr int cap_bpf = 39;
    return has(CAP_SYS_ADMIN) || (has(cap_bpf) && has(cap_perfmon));
}

// What can be told before loading: the load itself tells the rest.
void check_usable() {
    if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) {
        refuse(
            "this kernel has no BTF type information (/sys/kernel/btf/vmlinux), which "
            "forktree's BPF programs need");
    }
    if (!privileged()) {
        refuse("loading BPF programs needs root, or the capabilities CAP_BPF and CAP_PERFMON");
    }
    if (procfs::read_file("/sys/kernel/security/lockdown").find("[confidentiality]") !=
        std::string::npos) {
        refuse(
            "the kernel is locked down (confidentiality), which forbids BPF programs to read "
            "its memory");
    }
}

// This process's pid namespace, by the inode that names it: the programs
// find its depth from it.
std::uint32_t namespace_inode() {
    struct stat namespace_file {};
    if (::stat("/proc/self/ns/pid", &namespace_file) != 0) {
        refuse(std::string{"cannot read this process's pid namespace: "} + std::strerror(errno));
    }
    return static_cast<std::uint32_t>(namespace_file.st_ino);
}

// libbpf's messages, kept for when a load fails; never printed on success.
std::string& libbpf_messages() {
    static std::string messages;
    return messages;
}

int keep_message(enum libbpf_print_level level, const char* format, va_list args) {
    if (level == LIBBPF_DEBUG) {
        return 0;
    }
    char line[1024];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    libbpf_messages() += line;
    return n;
}

// The ring buffer holds the events between the kernel and forktree, which
// reads them as they come. Processes' events are small; with --calls, a
// write's bytes pass through it too, in chunks, so that it must hold a
// burst of output: a 48 MB write in one call fits beside the quarter kept
// for processes' events. Its pages are mapped into
// forktree twice over, and allocated at each load.
constexpr std::uint32_t ring_bytes_for_processes = 8U << 20;
constexpr std::uint32_t ring_bytes_for_calls = 64U << 20;

// The loaded and attached programs, detached and freed on destruction.
class Programs {
public:
    explicit Programs(const Options& options) {
        check_usable();
        libbpf_set_print(keep_message);
        skeleton_ = forktree_bpf::open();
        if (skeleton_ == nullptr) {
            refuse(std::string{"cannot open the BPF programs: "} + std::strerror(errno));
        }
        auto* config = skeleton_->rodata;
        config->ns_inode = namespace_inode();
        config->page_kib = static_cast<__u32>(::sysconf(_SC_PAGESIZE) / 1024);
        config->read_environ = options.environment;
        const std::uint32_t arch = native_arches().front();
        const auto number = [arch](CallKind kind) {
            const auto numbers = numbers_of(arch, {kind});
            return numbers.empty() ? -1 : static_cast<__s32>(numbers.front());
        };
        config->nr_write = number(CallKind::write);
        config->nr_writev = number(CallKind::writev);
        config->nr_pwrite64 = number(CallKind::pwrite64);
        config->nr_pwritev = number(CallKind::pwritev);
        config->nr_pwritev2 = number(CallKind::pwritev2);
        config->nr_sendfile = number(CallKind::sendfile);
        config->nr_copy_file_range = number(CallKind::copy_file_range);
        config->nr_splice = number(CallKind::splice);
        config->nr_vmsplice = number(CallKind::vmsplice);
        config->nr_tee = number(CallKind::tee);
        config->nr_wait4 = number(CallKind::wait4);
        config->nr_waitid = number(CallKind::waitid);
        config->nr_dup = number(CallKind::dup);
        config->nr_dup2 = number(CallKind::dup2);
        config->nr_dup3 = number(CallKind::dup3);
        config->nr_fcntl = number(CallKind::fcntl);
        const std::uint32_t ring_bytes =
            options.calls ? ring_bytes_for_calls : ring_bytes_for_processes;
        bpf_map__set_max_entries(skeleton_->maps.events, ring_bytes);
        config->wakeup_bytes = ring_bytes / 4;
        config->reserved_bytes = ring_bytes / 4;
        config->record_calls = options.calls;
        // Without --calls, no program runs at each system call.
        bpf_program__set_autoload(skeleton_->progs.on_call_entry, options.calls);
        bpf_program__set_autoload(skeleton_->progs.on_call_exit, options.calls);
        bpf_program__set_autoload(skeleton_->progs.on_signal, options.calls);
        if (const int error = forktree_bpf::load(skeleton_); error != 0) {
            fail("the kernel refused forktree's BPF programs", error);
        }
        if (const int error = forktree_bpf::attach(skeleton_); error != 0) {
            fail("cannot attach forktree's BPF programs to the kernel's tracepoints", error);
        }
    }
    Programs(const Programs&) = delete;
    Programs& operator=(const Programs&) = delete;
    ~Programs() { forktree_bpf::destroy(skeleton_); }

    [[nodiscard]] int events_fd() const { return bpf_map__fd(skeleton_->maps.events); }

    // Follows process `pid` from now on, and whatever it creates.
    [[nodiscard]] int follow(pid_t pid) const {
        const auto key = static_cast<__u32>(pid);
        const __u8 yes = 1;
        return bpf_map__update_elem(skeleton_->maps.tracked, &key, sizeof key, &yes, sizeof yes,
                                    BPF_ANY);
    }

    // The process whose descriptors 1 and 2 are the command's output: as it
    // execs, or, for one that runs already, at its next call.
    void set_stream_process(pid_t pid, bool running) const {
        skeleton_->bss->stream_pid = static_cast<__u32>(pid);
        skeleton_->bss->streams_at_call = running;
    }

    [[nodiscard]] std::uint64_t lost_events() const {
        return __atomic_load_n(&skeleton_->bss->lost_events, __ATOMIC_RELAXED);
    }

    // Ready for another command: its streams are taken anew as it execs.
    void start_again() const { skeleton_->bss->streams_known = false; }

private:
    [[noreturn]] void fail(const std::string& what, int error) {
        forktree_bpf::destroy(skeleton_);
        skeleton_ = nullptr;
        std::string why = what + ": " + std::strerror(-error);
        // The verifier's rejection of a helper or a tracepoint that this
        // kernel lacks: it is too old.
        const std::string& log = libbpf_messages();
        if (log.find("unknown func") != std::string::npos ||
            log.find("invalid func") != std::string::npos ||
            log.find("failed to find kernel BTF type") != std::string::npos) {
            why += " (they need Linux 5.17 or later)";
        }
        refuse(why);
    }

    forktree_bpf* skeleton_ = nullptr;
};

// Reads events until every process followed has ended (and, with a
// command, its first process has been collected), or, with a watch, until
// the first interrupt.
class Loop {
public:
    // `start_ns`: when the run began, on the monotonic clock.
    Loop(const Programs& programs, RecordBuilder& builder, std::int64_t start_ns,
         const SignalWatch& signals)
        : programs_{programs},
          builder_{builder},
          events_{builder, start_ns, native_arches().front()},
          start_ns_{start_ns},
          signal_fd_{signals.fd()} {
        ring_ = ring_buffer__new(programs.events_fd(), &Loop::take, this, nullptr);
        if (ring_ == nullptr) {
            refuse(std::string{"cannot read the BPF ring buffer: "} + std::strerror(errno));
        }
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop() { ring_buffer__free(ring_); }

    // With a command: its first process, a child of this one.
    void run_command(pid_t root) {
        root_ = root;
        root_fd_ = Fd{static_cast<int>(::syscall(SYS_pidfd_open, root, 0))};
        run();
    }

    // A watch of `attached`, the processes put in the map from user space.
    void run_watch(std::vector<pid_t> attached) {
        watching_ = true;
        interrupts_ = Interrupts{true};
        attached_ = std::move(attached);
        end_the_gone(attached_);
        run();
    }

    [[nodiscard]] int root_status() const { return root_status_; }
    [[nodiscard]] std::optional<int> interrupted_by() const { return interrupts_.second(); }
    [[nodiscard]] std::optional<int> first_interrupt() const { return interrupts_.first(); }

private:
    static int take(void* self, void* data, std::size_t size) {
        static_cast<Loop*>(self)->events_.take(
            std::span{static_cast<const std::byte*>(data), size});
        return 0;
    }

    void run() {
        for (;;) {
            ring_buffer__consume(ring_);
            collect_children();
            if ((root_ended_ || watching_) && !builder_.any_running()) {
                break;
            }
            if (let_go_) {
                break;
            }
            pollfd watched[3] = {{ring_buffer__epoll_fd(ring_), POLLIN, 0},
                                 {signal_fd_, POLLIN, 0},
                                 {root_fd_.get(), POLLIN, 0}};
            // The programs wake this loop only for a full quarter of the
            // buffer; it reads what came every 25 ms, and at once when the
            // first process ends.
            const int ready = ::poll(watched, 3, 25);
            if (ready < 0 && errno != EINTR) {
                break;
            }
            take_signals();
            if (ready == 0 && ++idle_polls_ % 4 == 0) {
                if (programs_.lost_events() > 0) {
                    std::vector<pid_t> running = builder_.running();
                    end_the_gone(running);
                } else if (watching_) {
                    end_the_gone(attached_);
                }
            }
        }
        ring_buffer__consume(ring_);
    }

    // Collects the first process once it has ended, and any other child:
    // as the init of a pid namespace, forktree is given the command's
    // orphans, and leaves none of them a zombie.
    void collect_children() {
        int status = 0;
        for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
            if (pid == root_) {
                root_status_ = status;
                root_ended_ = true;
                root_fd_.reset();  // readable from now on: no more to wait for
            }
        }
    }

    // A process followed may end with no end read: its event was lost, or,
    // in a watch, it ended as it was put in the map, before its end could
    // be sent (a process created meanwhile is in the map before it runs).
    // Of `candidates`, one still followed that is gone, or a zombie, has
    // ended; its end, when it was sent, was sent before that, and is read
    // first.
    void end_the_gone(std::vector<pid_t>& candidates) {
        std::erase_if(candidates, [this](pid_t pid) { return !builder_.follows(pid); });
        std::vector<pid_t> ended;
        for (pid_t pid : candidates) {
            if (procfs::has_ended(pid)) {
                ended.push_back(pid);
            }
        }
        ring_buffer__consume(ring_);
        for (pid_t pid : ended) {
            builder_.take(event::Gone{pid});
        }
    }

    void take_signals() {
        read_interrupts(signal_fd_, [this](int signal, int code) { interrupt(signal, code); });
    }

    void interrupt(int signal, int code) {
        switch (interrupts_.take(signal, code)) {
            case Interrupts::Action::none:
                break;
            case Interrupts::Action::let_go:
                let_go_ = true;  // nothing is stopped: the watch just ends
                break;
            case Interrupts::Action::pass_on:
                if (!root_ended_) {
                    ::kill(root_, signal);
                }
                break;
            case Interrupts::Action::kill_all:
                builder_.take(event::Killing{monotonic_ns() - start_ns_});
                for (pid_t pid : builder_.running()) {
                    ::kill(pid, SIGKILL);
                }
                break;
        }
    }

    const Programs& programs_;
    RecordBuilder& builder_;
    KernelEvents events_;
    std::int64_t start_ns_;
    ring_buffer* ring_ = nullptr;
    int signal_fd_;
    pid_t root_ = -1;
    Fd root_fd_;
    bool root_ended_ = false;
    int root_status_ = 0;
    bool watching_ = false;
    bool let_go_ = false;
    Interrupts interrupts_{false};
    unsigned idle_polls_ = 0;
    std::vector<pid_t> attached_;
};

// One run of `argv` under programs loaded already; the events it lost are
// those lost since it began.
Result run_loaded(const Programs& programs, const std::vector<std::string>& argv,
                  const Options& options) {
    programs.start_again();
    const std::uint64_t lost_before = programs.lost_events();
    SignalWatch signals{options.take_interrupts};

    Launch command;
    command.path = find_program(argv[0]);
    command.argv = argv;
    command.before_exec = options.before_exec;
    command.mask = options.command_mask.value_or(signals.original_mask());
    command.sigchld = signals.ignored_sigchld();
    command.seize = false;
    command.admit = [&programs](pid_t child) {
        // In the map before its exec: from then on, whatever it runs and
        // creates is seen.
        if (const int error = programs.follow(child); error != 0) {
            refuse(std::string{"cannot follow the command: "} + std::strerror(-error));
        }
        programs.set_stream_process(child, false);
    };
    const std::int64_t start = monotonic_ns();
    RecordBuilder builder = make_builder(options);
    Launched launched = launch(command);
    builder.take(event::Started{launched.pid, ::getpid(), first_environment(options)});

    Loop loop{programs, builder, start, signals};
    loop.run_command(launched.pid);
    builder.take(event::Lost{programs.lost_events() - lost_before});
    Result result{builder.finish(), loop.root_status(), loop.interrupted_by(),
                  loop.first_interrupt()};
    check_exec(launched, command.path);
    return result;
}

// A watch of running processes under programs loaded already.
Result attach_loaded(const Programs& programs, const std::vector<pid_t>& pids, bool tree,
                     const Options& options, const std::function<void(pid_t, int)>& refused) {
    SignalWatch signals{options.take_interrupts};
    const std::int64_t start = monotonic_ns();
    RecordBuilder builder = make_builder(options);
    if (!pids.empty()) {
        programs.set_stream_process(pids.front(), true);
    }
    const auto not_followed = walk_processes(
        pids, tree, [&builder](pid_t pid) { return builder.follows(pid); },
        [&](pid_t pid, std::optional<pid_t> parent) {
            const auto status = procfs::task_status(pid);
            if (!status || status->tgid != pid || procfs::has_ended(pid, true)) {
                return ESRCH;
            }
            if (const int error = programs.follow(pid); error != 0) {
                return -error;
            }
            builder.take(attached_process(pid, status->ppid, parent, options));
            return 0;
        });
    for (const auto& [pid, error] : not_followed) {
        refused(pid, error);
    }
    if (!builder.any_running()) {
        builder.take(event::Lost{programs.lost_events()});
        return {builder.finish(), 0, std::nullopt, std::nullopt};
    }
    Loop loop{programs, builder, start, signals};
    if (options.ready) {
        options.ready();
    }
    loop.run_watch(builder.running());
    builder.take(event::Lost{programs.lost_events()});
    Result result{builder.finish(), 0, loop.interrupted_by(), loop.first_interrupt()};
    // Not this process's child: its status is what its end event said.
    const Process& first = result.record.processes.front();
    if (first.signal) {
        result.status = *first.signal;
    } else if (first.exit_status) {
        result.status = *first.exit_status << 8;
    }
    return result;
}

class BpfSession final : public Session {
public:
    explicit BpfSession(const Options& options) : programs_{options} {}

    Result run(const std::vector<std::string>& argv, const Options& options) override {
        return run_loaded(programs_, argv, options);
    }

    Result attach(const std::vector<pid_t>& pids, bool tree, const Options& options,
                  const std::function<void(pid_t, int)>& refused) override {
        return attach_loaded(programs_, pids, tree, options, refused);
    }

private:
    Programs programs_;
};

}  // namespace

std::unique_ptr<Session> open(const Options& options) {
    return std::make_unique<BpfSession>(options);
}

}  // namespace forkkit::trace::bpf
