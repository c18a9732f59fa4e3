// SPDX-License-Identifier: MIT
// The ptrace back end's tracer: one loop that waits for every stop of every
// traced task and turns each into the record's events. Its parts: the loop
// and interrupts (tracer.cpp), tasks and processes met, created, exec'd and
// ended (lineage.cpp), exit stops only where they are needed (exits.cpp),
// and the calls stopped at: writes, waits, descriptor copies, clones kept
// traced and failures injected (calls.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "ptrace/stops.hpp"
#include "ptrace/streams.hpp"
#include "ptrace/tasks.hpp"
#include "record/builder.hpp"
#include "session/session.hpp"
#include "session/shared.hpp"
#include "session/signal_watch.hpp"

namespace forkkit::ptrace {

class Tracer {
public:
    // `start`: when the first process was started, on the monotonic clock.
    Tracer(const session::Options& options, int signal_fd, std::int64_t start)
        : options_{options},
          signal_fd_{signal_fd},
          start_ns_{start},
          streams_{options.stdout_fd, options.stderr_fd},
          builder_{make_builder(options)},
          interrupts_{false, options.session_terminal < 0} {}

    session::Result follow(pid_t root);

    // The command's filter stops every setpgid and setsid: a process moves
    // to another job only where it is seen to.
    void stops_at_job_calls() { job_calls_stop_ = true; }

    // Stops a task at its exit only where the record needs it (see
    // spare_exit_stop); `ptrace_options`, those the command was seized
    // with, exit stops among them. Only with the job calls stopped at, and
    // not in step mode, whose steps include each end.
    void stops_at_exits_where_needed(long ptrace_options);

    // Watches running processes: seizes each (with `tree`, each of its
    // descendants too) and follows them until they have all ended or the
    // first interrupt, when every task still traced is let go. Returns the
    // pids that could not be seized, each with why.
    std::vector<std::pair<pid_t, int>> watch(const std::vector<pid_t>& pids, bool tree,
                                             unsigned int ptrace_options);

    [[nodiscard]] session::Result result() { return finished(builder_.finish(), interrupts_); }

private:
    // Seizes every thread of process `pid`, listing its threads again until
    // no new one appears; they go on running. Returns 0; ESRCH when the
    // process has ended, or is ending (ptrace refuses such a task with
    // EPERM); or the errno of the refusal when no thread could be seized.
    int seize_process(pid_t pid, unsigned int ptrace_options);

    // A process met already running: recorded as created at the attach,
    // under `parent` when it was seized as a descendant, with the program it
    // runs as its one exec.
    void add_attached(pid_t pid, std::optional<pid_t> parent);

    // --- Waiting --------------------------------------------------------

    // The next stop or end of any traced task; false once none is left
    // (ECHILD: every traced task has ended and been reaped). __WNOTHREAD:
    // only this thread's tracees, so that tracers in other threads of the
    // same process keep their own.
    bool next(Stop& stop);

    // Sleeps until a signal is pending, then handles every pending one.
    void take_signals();

    // What the interrupt policy asks: the watch let go, or every process
    // followed killed.
    void let_go_all();
    void kill_all();

    // --- Dispatching ----------------------------------------------------

    void dispatch(const Stop& stop);
    // In step mode while a step is shown: keeps a stop at a creation, exec
    // or end, or a new process's first stop, for its turn (true), or
    // holds that process with the step of its creation.
    bool defer(const Stop& stop);

    // A task inside a call whose result matters goes on to that call's
    // exit stop (PTRACE_SYSCALL); any other runs free until its next event
    // or filtered call (PTRACE_CONT).
    void resume(pid_t tid, int signal);

    // Resumes a stopped task, held or not.
    void go_on(pid_t tid, int signal);

    // Detaches from a stopped task, passing on the signal it was stopped
    // with, so that none is lost and none is added. A task of a stopped
    // process (SIGSTOP) stops again at once, as it was.
    void let_go(pid_t tid, int signal);

    // --- Tasks and processes --------------------------------------------

    // The task at one of its stops, met now if it is new: its first stop
    // can come before its creator's event, and that event may never come
    // (the creator killed on its way there). /proc tells, while the task is
    // stopped, which process it belongs to and who its parent is; the
    // creator's event corrects the creator when it comes.
    Task* known(pid_t tid);

    Task* meet(pid_t tid, std::optional<pid_t> creator = std::nullopt,
               TaskState state = TaskState::running);

    // Without the creator's event: the parent, which is the creator unless
    // CLONE_PARENT was used. A process whose parent is the tracer was made
    // by the first process (CLONE_PARENT again). Any other parent means the
    // creator has died and its children went to a reaper: unknown.
    std::optional<pid_t> guess_creator(pid_t pid, pid_t ppid) const;

    // A process met now: the first one started, or one created by
    // `creator` (when known) with `ppid` as its real parent.
    void add_process(pid_t pid, pid_t ppid, std::optional<pid_t> creator);

    // Follows process `pid`, whose descriptors come from its creator's.
    void track(pid_t pid, std::optional<pid_t> creator);

    ProcessState* process_of(const Task& task);

    // --- Handlers -------------------------------------------------------

    void on_creation(pid_t tid);

    void on_exec(pid_t tid);

    // The arguments and working folder of the program process `pid` runs.
    void read_command_line(pid_t pid, record::Exec& exec) const;
    // Takes process `pid`'s job as it is now, when details are read.
    void see_job(pid_t pid);
    // Whether process `pid` may stand elsewhere than the record last saw
    // it, by a call that no stop of ours shows.
    [[nodiscard]] bool job_may_have_moved(pid_t pid) const;
    // A setpgid or setsid returned `value`: the process it moved is seen in
    // its job.
    void finish_job_call(const Task& task, long long value);

    // Records the exec task `tid` has stopped at: the program's path as
    // given, its arguments, working folder and environment, read from its
    // starting stack in one pass where it can be read so, else from /proc.
    // Where its memory cannot be read, the path is the one its execve was
    // given (when we stopped there), else what the kernel shows to all.
    void take_exec(pid_t tid, const Task& task);

    // Early in a task's exit, before its parent is told and before its own
    // children are reparented: the parent has ended before it exactly when
    // it has been reparented already. The last of its threads to stop here
    // decides.
    void on_exit_stop(pid_t tid);
    // A group stop (SIGSTOP and the like), and a stop of no signal.
    void on_group_stop(pid_t tid);
    void on_event_stop(pid_t tid);

    // A task killed at its fork event (or on its way there) never reports
    // it, and once it has ended its new child is reparented, so the child's
    // first stop no longer tells who made it. Here, before the task is gone,
    // its children are still its own: any not met yet is met now.
    void adopt_unseen_children(const std::vector<pid_t>& children, const Task& task);

    void on_end(const Stop& stop);

    // --- Exit stops where they are needed (exits.cpp) -------------------

    // A new task at its first stop. A process that has made no task of its
    // own, off any terminal, needs no exit stop: its whole cost comes with
    // its end (wait4 counts no child for it), its job changes only at the
    // calls stopped at, and whether it outlived its parent is known
    // without it while its parent lives or is held at its own exit stop.
    // Any other new task is made to stop at its exit.
    void spare_exit_stop(pid_t tid);
    bool may_spare(pid_t pid) const;
    // A task at its creation event stops at its exit again: its process
    // now has children, whose ends its cost counts, or threads.
    void need_exit_stop(pid_t tid);
    // Task `tid` at its exit stop, with `children` its own: each live one
    // spared its exit stop is interrupted, to stop at its exit again from
    // its next stop on, since it may now outlive its parent. True when
    // `tid` is held at its exit stop until they all have.
    bool hold_for_children(pid_t tid, const std::vector<pid_t>& children);
    // Any stop of a task: one whose exit stop is wanted again gets it now.
    void rearm_at(const Stop& stop);
    // One child that `holder` waits for has stopped, or ended.
    void release_exit_hold(pid_t holder);
    // Everything held at exit stops goes on (the watch ends, or the kills
    // begin).
    void release_exit_holds();
    // The cost of a spared process, from wait4's account of its end.
    record::event::Cost cost_at_end(const Stop& stop) const;

    // Only reached when a seccomp filter is installed: a stop at the entry
    // of a call it names, before the kernel has done anything of it.
    void on_call_entry(pid_t tid);

    // Under PTRACE_SYSCALL (a watch that records calls, with no filter):
    // every call's entry and exit stops here; those the filter would have
    // named go on as at a filter's stop, the others run on.
    void on_call_step(pid_t tid);

    // A call that the filter names, at its entry: `nr` of ABI `arch`.
    void enter_call(pid_t tid, Task* task, std::uint32_t arch, std::uint64_t nr,
                    const std::array<std::uint64_t, 6>& args);

    // A call that creates a process or execs, at its entry: counted for the
    // fault rules, made to fail when one names it, and kept traced when it
    // would make a child no ptrace option follows.
    void enter_process_call(pid_t tid, Task& task, session::CallKind kind, std::uint32_t arch,
                            const std::array<std::uint64_t, 6>& args);

    // A clone with CLONE_UNTRACED makes a child that no ptrace option
    // attaches: it and all it creates would escape the record, and, since
    // it inherits the filter, any call the filter names would fail in it
    // with ENOSYS. The flag is cleared before the kernel reads it, and put
    // back at the call's exit, so the program sees its own flags again.
    void keep_traced(pid_t tid, Task& task, std::uint64_t address, std::uint32_t arch,
                     std::uint64_t flags);

    void on_call_exit(pid_t tid);

    // A call that uses a file by name (--files), at its entry: its paths
    // are resolved now, against the folder or descriptor it names, while
    // they mean what they meant to the call; and whether the file was
    // there, so that its exit can tell a creation.
    void enter_file_call(pid_t tid, Task& task, session::CallKind kind, std::uint32_t arch,
                         const std::array<std::uint64_t, 6>& args);
    // ...and at its exit: what it did. An open that worked names the file
    // it opened as the kernel does, through the new descriptor.
    void finish_file_call(pid_t tid, Task& task, long long value);

    // A wait has returned: whom did it collect? wait4 and waitpid return the
    // pid; waitid returns 0 and puts it in the caller's siginfo. The end was
    // reported to the tracer before the parent could collect it, so a
    // process that has ended by now is the one collected; one that has not
    // was only reported stopped or continued.
    void finish_wait(pid_t tid, Task& task, long long value);
    static void read_waitid(pid_t tid, const Task& task, record::event::WaitReturned& returned);

    // A write or transfer to descriptor 1 or 2 has returned: where its
    // bytes went, and what they were. A write's bytes are still in the
    // program's memory; a transfer's are read back from its source.
    void finish_write(pid_t tid, const Task& task, long long value);

    // A dup, dup2, dup3 or fcntl has returned `value`: when it made a copy,
    // the new descriptor comes from where the old one did.
    void finish_copy(const Task& task, long long value);

    // A handler that interrupted a call has returned, restoring `value`:
    // -EINTR when the call failed (a handler without SA_RESTART), which ends
    // a wait there; the call's own number when the kernel enters it again.
    // A write that fails so is not one (it moved nothing), and is not
    // entered again either.
    void finish_handler(pid_t tid, Task& task, long long value);

    void call_exit(pid_t tid, Task& task, long long value);

    // --- Step mode ------------------------------------------------------

    // Task `tid`, stopped, has made `step`: in step mode it is held there,
    // the step shown, until it is let go; otherwise it goes on.
    void step_at(pid_t tid, const session::Step& step);
    // Whether task `tid`, to be resumed with `signal`, is held instead:
    // with `all`, every task while a step is held; otherwise a new
    // process's first stop while its creation is held.
    bool hold(pid_t tid, int signal);
    // A new task at its first stop, before its creator's event, in step
    // mode: held, not yet met, until that event meets it and makes its
    // step; false when it goes on.
    bool hold_newborn(pid_t tid);
    // The task created, held at its first stop, when its creation is no
    // step (a thread, or a creator not followed): it goes on.
    void release_newborn(pid_t tid);
    // Lets the step shown go on, then takes the stops that waited, in
    // order, until one makes the next step; once none is left, what `all`
    // held goes on too.
    void release_step();
    // Every task held, resumed or (`detach`) let go.
    void release_all(bool detach);
    void show_step() const;

    struct HeldStep {
        session::Step step;
        std::vector<std::pair<pid_t, int>> tasks;  // each task held, and its signal
    };
    std::optional<HeldStep> step_;                 // the one step shown
    std::vector<std::pair<pid_t, int>> world_;     // the others, held with `all`
    std::vector<std::pair<pid_t, int>> newborns_;  // first stops before their creation's step
    std::deque<Stop> deferred_;                    // stops kept for their turn

    std::int64_t now() const { return session::monotonic_ns() - start_ns_; }
    // Whether `pid` is the first process: once that has ended, its pid
    // can be given to another process of the run, which is not.
    bool is_root(pid_t pid) const { return pid == root_ && !root_ended_; }

    const session::Options& options_;
    // Where each live process's descriptors came from, by pid.
    std::unordered_map<pid_t, Origins> origins_;
    const int signal_fd_;  // -1: interrupts are not taken, waits block
    const std::int64_t start_ns_;
    const CommandStreams streams_;
    const pid_t self_ = ::getpid();
    // Watching processes that were running (attach), and, after the first
    // interrupt, letting each task go at its next stop.
    bool watching_ = false;
    bool job_calls_stop_ = false;
    // Exit stops spared (stops_at_exits_where_needed), with the options
    // that stop a task at its exit; and each task held at its exit stop,
    // with how many of its children it still waits for.
    bool sparing_exits_ = false;
    bool spared_any_ = false;
    long exit_options_ = 0;
    std::unordered_map<pid_t, int> exit_holds_;
    bool letting_go_ = false;
    // Past this moment, tasks that have not stopped to be let go are left
    // to the kernel, which lets each go as forktree exits: one blocked in
    // vfork stops only once its child has exec'd or ended.
    std::int64_t let_go_by_ns_ = 0;
    // Recording calls with no filter: every task stops at every call.
    bool stepping_ = false;
    pid_t root_ = 0;
    bool root_ended_ = false;
    bool root_execd_ = false;
    record::RecordBuilder builder_;
    Tasks tasks_;
    std::unordered_map<pid_t, ProcessState> processes_;  // the live ones, by pid
    // Every process met, by pid: a creator's event can name a process that
    // has ended since its first stop.
    std::unordered_set<pid_t> seen_;
    session::Interrupts interrupts_{false};
    bool killing_ = false;
};

}  // namespace forkkit::ptrace
