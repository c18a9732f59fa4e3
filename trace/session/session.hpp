// SPDX-License-Identifier: MIT
// What a back end is: a session that runs a command, or watches processes
// already running, follows every process they create, and returns the record
// of them; the options both back ends take, and the result they give. The
// command keeps the caller's standard streams, descriptors, signal
// dispositions and mask.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "record/events.hpp"
#include "record/record.hpp"
#include "session/faults.hpp"

namespace forkkit::session {

struct Backend;

// What a process held in step mode has just done.
struct Step {
    enum class Kind { created, execd, ending };
    pid_t pid = 0;
    Kind kind = Kind::created;
    pid_t child = 0;  // the process created, for Kind::created
    bool operator==(const Step&) const = default;
};

// Step mode, for a class (a back end that can hold processes): each creation, exec and end that
// the tracer stops at holds the process there, with the process it
// created, until the step is let go; with `all`, every other process
// stops too until no step is left. Steps come one at a time: a process
// that reaches one while another is shown waits its turn.
struct Stepping {
    // An eventfd: each count written lets the step shown go on.
    int release_fd = -1;
    bool all = false;
    // Called on the tracer's thread with the step now shown, and with none
    // once no process is held.
    std::function<void(std::optional<Step>)> shown;
};

// The whole machine, watched instead of a command (by a back end that can):
// every process running, and every one created, that passes the filters, which
// combine. A process passes when it runs as `user`, in the cgroup `cgroup` or
// one below it, and exec'd one of `programs`, or was created by one that
// passes; a process that execs one of `left_out` is recorded without what it
// creates from then on. Program names are compared as the kernel keeps them,
// at most 15 bytes.
struct MachineScope {
    std::optional<uid_t> user;
    std::optional<std::string> cgroup;  // from the cgroup hierarchy's root: /system.slice/…
    std::vector<std::string> programs;
    std::vector<std::string> left_out;
    // The watch ends after this long, or at the first interrupt.
    std::optional<std::int64_t> duration_ns;
};

// What a back end that stops the command's processes can do to them, asked
// only of one that can (Capability::faults, Capability::step).
struct Interventions {
    // Calls to make fail, as if the kernel had refused them.
    std::vector<FaultRule> faults;
    // Step mode; needs take_interrupts, whose wait it shares.
    std::optional<Stepping> stepping;
};

// Stops that every real run makes, switched off only by the benchmark that
// measures what they cost (bench/tracer_variant.cpp).
struct Measured {
    // Stop each task early in its exit: the one moment when whether its
    // parent has ended can be read exactly, and when a task killed on its
    // way to a fork event still shows the child it made. Without them, the
    // outlived marks follow the order of the end reports, which can be
    // wrong.
    bool stop_at_exits = true;
    // ...or only at the exits of processes that have made a task of their
    // own: a leaf's cost then comes with its end, and whether it outlived
    // its parent from its parent's exit stop. Off in real runs: a leaf
    // killed on its way to the fork event of its first child has no stop
    // to show that child, which is then found reparented, its creator
    // unknown. The benchmark turns it on to measure what that would save.
    bool spare_exit_stops = false;
    // Stop at every clone that could make a child that a tracer's options
    // do not follow (CLONE_UNTRACED), and make it traced. Without recorded
    // calls or fault rules, this takes a filter that is installed only
    // where it costs no privilege (as root).
    bool guard_untraced = true;
};

// A run's options. What every back end takes comes first; then what only
// some can do, which the command line asks only of those (the back end's
// Capability), and the benchmark's switches.
struct Options {
    // The back end that follows the processes; none: the default.
    const Backend* backend = nullptr;
    // Runs in the command's process after fork, before exec; it may make
    // only async-signal-safe calls (the caller may have threads).
    std::function<void()> before_exec;
    // A terminal for the command to run on as a job of a session of its
    // own, whose controlling terminal it is (see Launch::session_terminal).
    int session_terminal = -1;
    // Take SIGINT, SIGQUIT, SIGTERM and SIGHUP as interrupts, for a caller
    // whose process does nothing but trace (the forktree command). Each that
    // the caller does not ignore is blocked while the command runs and read
    // where the tracer waits, so none can slip in between two waits:
    //  - the first, when a terminal sent it (to the whole foreground group,
    //    the command included), is left to the command;
    //  - the first, sent to the tracer alone, is passed on to the command's
    //    first process;
    //  - a second one of either kind kills and reaps every traced process,
    //    and ends the run early; but a SIGHUP never does: a hangup arrives
    //    twice (the kernel's to the terminal's foreground group, then the
    //    shell's to its jobs), and whatever survives it untraced, such as
    //    a daemon, must go on under the tracer too.
    bool take_interrupts = false;
    // Read each exec's command line and working folder, and each process's
    // CPU time and peak memory as it ends. Off for runs that need only the
    // shape and the output (--runs), and to measure what those reads cost.
    bool details = true;
    // Record how each exec's environment differs from the one its process
    // was created with (Exec::env).
    bool environment = false;
    // Record every wait and every write to standard output or error, and
    // who collected each end.
    bool calls = false;
    // Record what each process did to files: every open, creation, rename
    // and removal (Capability::files).
    bool files = false;
    // The signal mask the command starts with; the calling thread's when
    // none. A caller that keeps interrupts blocked between runs, so that
    // none is lost, gives the mask it was started with.
    std::optional<sigset_t> command_mask;
    // The tracer's own descriptors for the command's standard output and
    // error, which the command holds on 1 and 2 when it starts: a write
    // reached one of them when it went to the same open file.
    int stdout_fd = 1;
    int stderr_fd = 2;
    // At most this many of each write's bytes are kept in its `data`
    // (`bytes` counts them all), for a caller that needs only their start.
    std::size_t kept_bytes = SIZE_MAX;
    // A watch (attach) calls it once every process it could follow is
    // followed, before it waits for what they do.
    std::function<void()> ready;
    // Called with each event the back end observes, as it happens, before
    // the record is built from it: a saved event stream.
    std::function<void(const record::event::Event&)> on_event;

    // Watch the whole machine instead of a command or processes named
    // (Capability::machine).
    std::optional<MachineScope> machine;
    // Processes named will be watched (attach), which may be all of a
    // machine's: a back end that bounds how many it follows alive at once
    // bounds them as for a watch of the machine, not as for a command.
    bool watching = false;
    Interventions interventions;
    Measured measured;
};

struct Result {
    record::Record record;
    int status = 0;  // the wait status of the command's process
    // The second interrupt, when one ended the run early.
    std::optional<int> interrupted_by;
    // The first interrupt, when one came while the command ran.
    std::optional<int> first_interrupt;
};

class Interrupts;

// What a run ends with, under every back end: its record, the command's
// status as the record has it, and the interrupts that came.
Result finished(record::Record record, const Interrupts& interrupts);

// One back end, ready to follow commands or running processes: what a back
// end implements. Its run and attach work as the functions below; opening
// it may cost more than a short command's whole run (programs loaded into
// the kernel), so one session serves many runs that record alike (--runs).
class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    virtual ~Session() = default;

    // `argv` holds at least the command's name.
    virtual Result run(const std::vector<std::string>& argv, const Options& options) = 0;
    virtual Result attach(const std::vector<pid_t>& pids, bool tree, const Options& options,
                          const std::function<void(pid_t, int)>& refused) = 0;
    // Options::machine says what; a back end that cannot throws StartError.
    virtual Result watch_machine(const Options& options);
};

// Nanoseconds on the monotonic clock, the clock of the record's times.
std::int64_t monotonic_ns();

// The interrupts that take_interrupts takes: SIGINT, SIGQUIT, SIGTERM and
// SIGHUP, less those that the calling process ignores.
sigset_t interrupts_taken();

// The exit status a shell reports for a wait status: the exit code, or 128
// plus the number of the signal that killed the process.
int shell_status(int wait_status);

}  // namespace forkkit::session
