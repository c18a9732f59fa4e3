// SPDX-License-Identifier: MIT
#include "bpf/session.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/types.h>

#include "bpf/kernel_events.hpp"
#include "bpf/programs.hpp"
#include "fd.hpp"
#include "record/environment.hpp"
#include "session/cgroups.hpp"
#include "session/launch.hpp"
#include "session/machine.hpp"
#include "session/procfs.hpp"
#include "session/shared.hpp"
#include "session/signal_watch.hpp"
#include "session/syscalls.hpp"

namespace forkkit::bpf {
namespace {

// Reads events until every process followed has ended (and, with a
// command, its first process has been collected), or, with a watch, until
// the first interrupt.
class Loop {
public:
    // `start_ns`: when the run began, on the monotonic clock.
    Loop(const Programs& programs, record::RecordBuilder& builder, std::int64_t start_ns,
         const session::SignalWatch& signals,
         std::function<std::string(std::uint64_t)> cgroup_path = {})
        : programs_{programs},
          builder_{builder},
          events_{builder, start_ns, session::native_arches().front(), std::move(cgroup_path)},
          start_ns_{start_ns},
          signal_fd_{signals.fd()} {
        programs.set_reader(this, &Loop::take);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop() { programs_.set_reader(nullptr, nullptr); }

    // With a command: its first process, a child of this one.
    // The command `root`; `child` when it is forktree's child, whose end
    // is collected here, and otherwise its status is its record's.
    void run_command(pid_t root, bool child) {
        root_ = root;
        root_is_child_ = child;
        // One that is not forktree's child runs on a terminal of its own,
        // in a session of its own: forktree's terminal signals it nothing.
        interrupts_ = session::Interrupts{false, child};
        root_fd_ = Fd{static_cast<int>(::syscall(SYS_pidfd_open, root, 0))};
        run();
    }

    // A watch of `attached`, the processes put in the map from user space,
    // any of which may have ended as it was put there. A watch of the
    // machine, whose processes are put there so that each one's end is
    // sent (take_found), is given none, and goes on when none is left,
    // until `until_ns`, on the monotonic clock, when given.
    void run_watch(std::vector<pid_t> attached, bool machine = false,
                   std::optional<std::int64_t> until_ns = std::nullopt) {
        machine_ = machine;
        until_ns_ = until_ns;
        watching_ = true;
        interrupts_ = session::Interrupts{true};
        attached_ = std::move(attached);
        end_the_gone(attached_);
        run();
    }

    [[nodiscard]] const session::Interrupts& interrupts() const { return interrupts_; }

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
            if ((root_ended_ || watching_) && !machine_ && !builder_.any_running()) {
                break;
            }
            if (let_go_ || (until_ns_ && session::monotonic_ns() >= *until_ns_)) {
                break;
            }
            pollfd watched[3] = {{ring_buffer__epoll_fd(ring_), POLLIN, 0},
                                 {signal_fd_, POLLIN, 0},
                                 {root_fd_.get(), POLLIN, 0}};
            // The programs wake this loop only for a full quarter of the
            // buffer; it reads what came every 25 ms, and at once when the
            // first process ends, and then at each end.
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

    // Collects the first process once it has ended; and, as the init of a
    // pid namespace, which is given the command's orphans, any other child,
    // so as to leave none of them a zombie. Elsewhere another child of
    // forktree's is one the command made with CLONE_PARENT, which, as
    // untraced, is its real parent's to collect or leave.
    void collect_children() {
        int status = 0;
        const pid_t which = ::getpid() == 1 || !root_is_child_ ? -1 : root_;
        for (pid_t pid;
             !(which > 0 && root_ended_) && (pid = ::waitpid(which, &status, WNOHANG)) > 0;) {
            // Once the first process is collected, its pid can be given
            // to an orphan of the command that ends here too.
            if (pid == root_ && !root_ended_ && root_is_child_) {
                record_end(status);
                root_ended();
            }
        }
        // One whose parent is another, its session's holder, has ended
        // when its pidfd is readable.
        pollfd root{root_fd_.get(), POLLIN, 0};
        if (!root_is_child_ && !root_ended_ && root_fd_.valid() && ::poll(&root, 1, 0) > 0) {
            root_ended();
        }
    }
    // The first process's end as its collection gave it, where its end
    // event was lost: every event sent before it was collected is read by
    // now.
    void record_end(int status) {
        ring_buffer__consume(ring_);
        const record::Process* process = builder_.live_process(root_);
        if (process != nullptr && process == &builder_.record().processes.front()) {
            builder_.take(record::event::Ended{session::monotonic_ns() - start_ns_, root_, status,
                                               std::nullopt, std::nullopt});
        }
    }
    void root_ended() {
        root_ended_ = true;
        root_fd_.reset();  // readable from now on: no more to wait for
        programs_.wake_at_exits();
    }

    // A process followed may end with no end read: its event was lost, or,
    // in a watch, it ended as it was put in the map, before its end could
    // be sent (a process created meanwhile is in the map before it runs).
    // Of `candidates`, one still followed that is gone, or a zombie, has
    // ended; its end, when it was sent, was sent before that, and is read
    // first. The events read then may also give its number to a new
    // process, which, created after the look, is not the one that ended.
    void end_the_gone(std::vector<pid_t>& candidates) {
        std::erase_if(candidates, [this](pid_t pid) { return !builder_.follows(pid); });
        const std::int64_t looked_ns = session::monotonic_ns() - start_ns_;
        std::vector<pid_t> ended;
        for (pid_t pid : candidates) {
            if (session::procfs::has_ended(pid)) {
                ended.push_back(pid);
            }
        }
        ring_buffer__consume(ring_);
        for (pid_t pid : ended) {
            builder_.take(record::event::FoundGone{pid, looked_ns});
        }
    }

    void take_signals() {
        answer_interrupts(
            signal_fd_, interrupts_,
            {.let_go = [this] { let_go_ = true; },  // nothing is stopped
             .pass_on =
                 [this](int signal) {
                     if (!root_ended_) {
                         ::kill(root_, signal);
                     }
                 },
             .kill_all =
                 [this] {
                     builder_.take(record::event::Killing{session::monotonic_ns() - start_ns_});
                     for (pid_t pid : builder_.running()) {
                         ::kill(pid, SIGKILL);
                     }
                 }});
    }

    const Programs& programs_;
    record::RecordBuilder& builder_;
    KernelEvents events_;
    std::int64_t start_ns_;
    ring_buffer* ring_ = programs_.ring();
    int signal_fd_;
    pid_t root_ = -1;
    Fd root_fd_;
    bool root_is_child_ = true;
    bool root_ended_ = false;
    bool watching_ = false;
    bool machine_ = false;
    std::optional<std::int64_t> until_ns_;
    bool let_go_ = false;
    session::Interrupts interrupts_{false};
    unsigned idle_polls_ = 0;
    std::vector<pid_t> attached_;
};

// One run of `argv` under programs loaded already; the events it lost are
// those lost since it began.
session::Result run_loaded(const Programs& programs, const std::vector<std::string>& argv,
                           const session::Options& options) {
    programs.start_again();
    const std::uint64_t lost_before = programs.lost_events();
    session::SignalWatch signals{options.take_interrupts};

    session::Launch command = launch_of(argv, options, signals);
    // Its real parent: forktree, or the holder of its session on the
    // pane, read while it waits to be let go.
    pid_t parent = ::getpid();
    command.admit = [&programs, &parent](pid_t child) {
        // In the map before its exec: from then on, whatever it runs and
        // creates is seen.
        if (const int error = programs.follow(child); error != 0) {
            refuse(std::string{"cannot follow the command: "} + std::strerror(-error));
        }
        programs.set_stream_process(child, false);
        if (const auto status = session::procfs::task_status(child)) {
            parent = status->ppid;
        }
    };
    const std::int64_t start = session::monotonic_ns();
    record::RecordBuilder builder = make_builder(options);
    session::Launched launched = launch(command);
    builder.take(record::event::Started{launched.pid, parent, first_environment(options)});

    Loop loop{programs, builder, start, signals};
    loop.run_command(launched.pid, launched.child);
    builder.take(record::event::Lost{programs.lost_events() - lost_before});
    session::Result result = finished(builder.finish(), loop.interrupts());
    check_exec(launched, command.path);
    return result;
}

// What became of a process found running, put in the map from here.
enum class Found {
    taken,      // in the map as decided: its end will be sent
    there,      // put there by the programs, which sent its creation
    not_taken,  // ended, or ending, as it was put there; or the map is full
    another,    // its number is another process's by now
};

// Puts process `pid`, found running as begun at `start_ticks`, in the
// map, followed or left out. Its end is sent only if it had not begun to
// end when put there, which is checked afterwards through a pidfd: while
// the process it was opened on has not ended, its number is its own, and
// what is read by the number is of it. One that had begun to end, or that was not the
// one found (that one had ended, and its number went to another), is
// taken out of the map again while the number is still its own; one that
// has ended is left, as a new process may have its number by now.
Found take_found(const Programs& programs, pid_t pid, std::uint64_t start_ticks, bool followed) {
    const Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    if (!pidfd.valid()) {
        return Found::not_taken;
    }
    const int error = programs.take_found(pid, followed);
    if (error == -EEXIST) {
        return Found::there;
    }
    const auto has_ended = [&pidfd] {
        pollfd ended{pidfd.get(), POLLIN, 0};
        return ::poll(&ended, 1, 0) != 0;
    };
    if (error != 0 || has_ended()) {
        return Found::not_taken;
    }
    const bool same = session::procfs::start_ticks(pid) == start_ticks;
    if (same && !session::procfs::has_ended(pid, true)) {
        return Found::taken;
    }
    if (!has_ended()) {
        programs.forget(pid);
    }
    return same ? Found::not_taken : Found::another;
}

// A watch of running processes under programs loaded already.
session::Result attach_loaded(const Programs& programs, const std::vector<pid_t>& pids, bool tree,
                              const session::Options& options,
                              const std::function<void(pid_t, int)>& refused) {
    session::SignalWatch signals{options.take_interrupts};
    const std::int64_t start = session::monotonic_ns();
    record::RecordBuilder builder = make_builder(options);
    if (!pids.empty()) {
        programs.set_stream_process(pids.front(), true);
    }
    const auto not_followed = session::walk_processes(
        pids, tree, [&builder](pid_t pid) { return builder.follows(pid); },
        [&](pid_t pid, std::optional<pid_t> parent) {
            const auto status = session::procfs::task_status(pid);
            const std::uint64_t started = session::procfs::start_ticks(pid);
            if (!status || status->tgid != pid || session::procfs::has_ended(pid, true)) {
                return ESRCH;  // a zombie, never put in the map
            }
            switch (take_found(programs, pid, started, true)) {
                case Found::taken:
                    builder.take(attached_process(pid, status->ppid, parent, options));
                    session::take_job(builder, pid, 0, options);
                    return 0;
                case Found::there:
                    return 0;  // created by one followed: its creation is read
                case Found::not_taken:
                case Found::another:
                    break;
            }
            return ESRCH;
        });
    for (const auto& [pid, error] : not_followed) {
        refused(pid, error);
    }
    if (!builder.any_running()) {
        builder.take(record::event::Lost{programs.lost_events()});
        return {builder.finish(), 0, std::nullopt, std::nullopt};
    }
    Loop loop{programs, builder, start, signals};
    if (options.ready) {
        options.ready();
    }
    loop.run_watch(builder.running());
    builder.take(record::event::Lost{programs.lost_events()});
    return finished(builder.finish(), loop.interrupts());
}

// The processes of the machine running now, each followed or left out as
// `scope` decides, one look after another until a look finds none that
// the last did not: one created as its parent was put in the map is met
// by the next. The processes followed are recorded as attached; those
// decided are kept in `decided`.
void seed_machine_watch(const Programs& programs, const session::Options& options,
                        record::RecordBuilder& builder,
                        std::unordered_map<pid_t, session::Seeded>& decided) {
    constexpr int most_looks = 8;  // a machine that never stops creating
    for (int look = 0; look < most_looks; ++look) {
        std::vector<session::procfs::Running> running;
        for (pid_t pid : session::procfs::processes()) {
            if (!decided.contains(pid)) {
                if (auto process = session::procfs::running(pid)) {
                    running.push_back(std::move(*process));
                }
            }
        }
        const std::vector<pid_t> found =
            seed_machine(running, *options.machine, ::getpid(), decided);
        if (found.empty()) {
            return;
        }
        std::unordered_map<pid_t, const session::procfs::Running*> by_pid;
        for (const session::procfs::Running& process : running) {
            by_pid.emplace(process.pid, &process);
        }
        for (pid_t pid : found) {
            const session::Seeded seeded = decided.at(pid);
            if (seeded == session::Seeded::unwatched) {
                continue;
            }
            const session::procfs::Running& process = *by_pid.at(pid);
            const Found put =
                take_found(programs, pid, process.start_ticks, seeded == session::Seeded::followed);
            if (put == Found::another) {
                decided.erase(pid);  // the next look decides the new one
            } else if (put == Found::taken && seeded == session::Seeded::followed) {
                const auto parent = decided.find(process.ppid);
                const bool under_followed =
                    parent != decided.end() && parent->second == session::Seeded::followed;
                builder.take(attached_process(
                    pid, process.ppid, under_followed ? std::optional{process.ppid} : std::nullopt,
                    options));
                session::take_job(builder, pid, 0, options);
                if (process.pid_ns != 0) {
                    builder.take(record::event::Placed{
                        pid, record::Place{process.cgroup, process.ns_pid, process.pid_ns}});
                }
            }
        }
    }
}

// A watch of the whole machine under programs loaded already.
session::Result watch_machine_loaded(const Programs& programs, const session::Options& options) {
    session::SignalWatch signals{options.take_interrupts};
    const std::int64_t start = session::monotonic_ns();
    record::RecordBuilder builder = make_builder(options);
    std::unordered_map<pid_t, session::Seeded> decided;
    seed_machine_watch(programs, options, builder, decided);
    session::CgroupPaths cgroup_paths{session::procfs::cgroup_root()};
    Loop loop{programs, builder, start, signals,
              [&cgroup_paths](std::uint64_t id) { return cgroup_paths(id); }};
    if (options.ready) {
        options.ready();
    }
    const std::optional<std::int64_t> duration = options.machine->duration_ns;
    loop.run_watch({}, true, duration ? std::optional{start + *duration} : std::nullopt);
    builder.take(record::event::Lost{programs.lost_events()});
    return finished(builder.finish(), loop.interrupts());
}

class BpfSession final : public session::Session {
public:
    explicit BpfSession(const session::Options& options) : programs_{options} {}

    session::Result run(const std::vector<std::string>& argv,
                        const session::Options& options) override {
        return run_loaded(programs_, argv, options);
    }

    session::Result attach(const std::vector<pid_t>& pids, bool tree,
                           const session::Options& options,
                           const std::function<void(pid_t, int)>& refused) override {
        return attach_loaded(programs_, pids, tree, options, refused);
    }

    session::Result watch_machine(const session::Options& options) override {
        return watch_machine_loaded(programs_, options);
    }

private:
    Programs programs_;
};

}  // namespace

std::unique_ptr<session::Session> open(const session::Options& options) {
    return std::make_unique<BpfSession>(options);
}

}  // namespace forkkit::bpf
