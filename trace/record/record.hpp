// SPDX-License-Identifier: MIT
// What a traced run leaves behind: every process it created, who created it,
// what it ran and how it ended. Plain data: nothing here knows how it was
// gathered, so the renderers and their tests work on hand-made records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "record/files.hpp"

namespace forkkit::record {

// How an exec's environment differs from the one its process was created
// with: each by name, in the order of names. A name given twice counts
// once, by its first value, as getenv finds it.
struct EnvironmentChange {
    std::vector<std::pair<std::string, std::string>> added;    // name, value
    std::vector<std::pair<std::string, std::string>> changed;  // name, new value
    std::vector<std::string> removed;

    bool operator==(const EnvironmentChange&) const = default;
};

// One successful exec: the path the program was started by, as given, and
// when. Times are nanoseconds since the first process was started, on the
// monotonic clock.
struct Exec {
    Exec() = default;
    Exec(std::string path, std::int64_t ns = 0) : path{std::move(path)}, ns{ns} {}

    std::string path;
    std::int64_t ns = 0;
    // The new program's arguments, argv[0] first, every byte kept, and the
    // folder it started in; none where they could not be read.
    std::optional<std::vector<std::string>> argv;
    std::optional<std::string> cwd;
    // Recorded only when the record's `env` is set; none where either
    // environment could not be read.
    std::optional<EnvironmentChange> env;

    bool operator==(const Exec&) const = default;
};

// One call of wait, waitpid, wait4 or waitid, from its first entry (a call
// that a signal handler interrupted and the kernel restarted is one call)
// to its return.
struct Wait {
    pid_t tid = 0;  // the thread that called it
    std::int64_t start_ns = 0;
    std::int64_t end_ns = 0;
    // The `order` of the process whose end it collected; none when it
    // collected nothing (an error, WNOHANG with nothing to report, a stop
    // reported, WNOWAIT).
    std::optional<int> returned;

    bool operator==(const Wait&) const = default;
};

// Where a write's bytes went: the command's own standard output or error,
// or another file that the command set on descriptor 1 or 2 (a pipe to
// another of its processes, a file it opened).
enum class Stream { stdout_stream, stderr_stream, elsewhere };

// One call on descriptor 1 or 2 that moved bytes: a write (write, writev,
// pwrite64, pwritev, pwritev2) or a transfer that never passes through the
// program's memory (sendfile, copy_file_range, splice, vmsplice, tee).
struct Write {
    pid_t tid = 0;  // the thread that called it
    // Its entry and its return: its bytes landed at some moment between.
    // Two writers' entries do not order their bytes; their returns do
    // better, so the views order output by `end_ns`.
    std::int64_t ns = 0;
    std::int64_t end_ns = 0;
    int fd = 1;
    Stream stream = Stream::stdout_stream;
    std::string call = "write";  // the system call's name
    std::uint64_t bytes = 0;     // how many it moved
    // The bytes, when they could be read: a transfer from a pipe leaves
    // nothing to read back.
    std::optional<std::string> data;
    // Where its bytes begin in a regular file, when that could be read back:
    // writes to one file are in the order of their offsets.
    std::optional<std::uint64_t> offset;
    // Its call overlapped another thread's call that wrote to the same
    // stream, and neither's offset is known: which bytes came first is not.
    bool concurrent = false;

    bool operator==(const Write&) const = default;
};

// A call that a fault rule made fail.
struct Injection {
    std::string call;  // "fork" or "exec"
    std::int64_t ns = 0;
    std::string error;  // the errno's name, "EAGAIN"
    std::string rule;   // the rule, as written: "fork:1"

    bool operator==(const Injection&) const = default;
};

// Where a process runs, as a watch of the machine records it: its cgroup,
// the path under the root of the cgroup v2 hierarchy ("/system.slice/cron.service";
// empty where it could not be found), and its pid as seen in its own pid
// namespace, with that namespace's inode number. A container's processes
// have a namespace of their own, where its first is pid 1.
struct Place {
    std::string cgroup;
    pid_t ns_pid = 0;
    std::uint64_t pid_ns = 0;

    bool operator==(const Place&) const = default;
};

// Where a process group stood on its session's terminal: the shell gives
// the terminal to its foreground job, and a job in the background cannot
// read from it.
enum class Terminal : std::uint8_t {
    none,        // the process has no controlling terminal
    foreground,  // its group is the terminal's foreground group
    background,  // another group is
};

// A process's job, as the kernel keeps it: its process group and session
// (as getpgid and getsid give them), and where the group stood on the
// terminal, as seen at `ns`. A number outside forktree's pid namespace is 0.
struct Group {
    std::int64_t ns = 0;
    pid_t pgid = 0;
    pid_t sid = 0;
    Terminal terminal = Terminal::none;

    // The same job, wherever it was seen.
    [[nodiscard]] bool same_job(const Group& other) const {
        return pgid == other.pgid && sid == other.sid && terminal == other.terminal;
    }
    bool operator==(const Group&) const = default;
};

struct Process {
    pid_t pid = 0;
    // The real parent when it was created. It differs from the creator's pid
    // when the creator used CLONE_PARENT; the first process's is the tracer.
    pid_t ppid = 0;
    int order = 0;  // 0 for the first process, then in order of creation
    // The `order` of the process whose call created this one; none for the
    // first process (and for one whose creator died before it was seen).
    std::optional<int> creator;
    // The program the creator was running when it created this process:
    // what this process runs until its own first exec.
    std::string inherited_path;
    std::vector<Exec> execs;  // in the order they happened
    std::int64_t created_ns = 0;
    // When it ended: at its exit stop, before anyone was told, when there
    // was one; else when its end was reported.
    std::optional<std::int64_t> ended_ns;
    std::optional<int> exit_status;
    std::optional<int> signal;  // the signal that killed it
    bool core_dumped = false;   // and left a core
    // Its parent (a traced process) had ended before it did.
    bool outlived_parent = false;
    // Already running when forktree attached to it: `created_ns` is then
    // the attach, and its one exec the program it was running.
    bool attached = false;
    // Still running when forktree let go of it (a watch by attaching ends
    // at the first interrupt): it has no end.
    bool running = false;
    // Still running when a second interrupt ended the run, so forktree
    // killed it: `signal` is then SIGKILL, and says nothing of the program.
    bool killed_by_forktree = false;
    // What it cost, taken as it ended: its own CPU time in user and system
    // mode (all its threads, none of its children), and the peak of its
    // resident memory. None where its end gave no chance to read them (a
    // SIGKILL ends a process without its exit stop).
    std::optional<std::int64_t> cpu_user_ns;
    std::optional<std::int64_t> cpu_sys_ns;
    std::optional<std::int64_t> max_rss_kib;

    // Recorded only when the record's `calls` is set:
    std::vector<Wait> waits;
    std::vector<Write> writes;
    // The `order` of the traced process whose wait collected its end; none
    // when its end was collected outside the tree (an orphan's, by init or
    // a subreaper; or the kernel's, for a parent that ignores SIGCHLD).
    std::optional<int> reaped_by;

    // The calls that fault rules made fail, in order; recorded whenever
    // rules are given.
    std::vector<Injection> injected;
    // Where it ran, as of its creation or its last exec; recorded by a
    // watch of the machine only.
    std::optional<Place> place;
    // What it did to files, in the order of the calls' entries; recorded
    // only when the record's `files` is set. The paths are the record's.
    std::vector<FileUse> files;
    // Its job: as it was created (or attached), then each change seen, at
    // an exec or its end, or as it called setpgid or setsid. Empty where
    // the back end did not say.
    std::vector<Group> groups;
};

// The processes in order of creation; the first is the one the tracer started.
struct Record {
    std::vector<Process> processes;
    // Whether waits, writes and who reaped whom were recorded.
    bool calls = false;
    // Whether fault rules were given, so that `injected` was recorded.
    bool faults = false;
    // Whether each exec's `env` was recorded.
    bool env = false;
    // Whether each process's `files` were recorded, and the paths they name.
    bool files = false;
    FilePaths paths{};
    // Whether forktree attached to running processes instead of starting a
    // command, so that `attached` and `running` were recorded.
    bool attached = false;
    // Events that the kernel could not hand to forktree, so that the record
    // misses them; counted only by a back end that can lose them.
    std::optional<std::uint64_t> lost_events{};
    // Processes that had ended, dropped from the record as it grew (a long
    // watch of the machine), and how many of them failed.
    std::uint64_t dropped = 0;
    std::uint64_t dropped_failed = 0;
};

// Whether a process failed: it exited with a status other than 0, or a
// signal ended it.
bool failed(const Process& process);

// Whether a write reached the command's standard output or error, the
// output that the views show.
bool is_output(const Write& write);

// The stream's name as the record's JSON gives it: "stdout", "stderr", or
// none for a write that went elsewhere.
std::optional<std::string> stream_name(Stream stream);

// Where a job stood on its terminal, as the record's JSON and the event
// stream name it: "foreground", "background", or none (no terminal); and
// back, none for a name that is neither.
std::optional<std::string> terminal_name(Terminal terminal);
std::optional<Terminal> terminal_named(const std::optional<std::string>& name);

// The indices of the processes that each process created, in order of
// creation: creations[i] for the process of index i. The lists lie in one
// array, so that a record of any size costs a few allocations, not one a
// process; a view drawn many times a second builds it for every frame.
class Creations {
public:
    explicit Creations(const Record& record);

    [[nodiscard]] std::span<const int> operator[](std::size_t creator) const {
        return std::span{created_}.subspan(starts_[creator],
                                           starts_[creator + 1] - starts_[creator]);
    }
    // The number of processes, creators or not.
    [[nodiscard]] std::size_t size() const { return starts_.size() - 1; }

private:
    std::vector<std::size_t> starts_;  // where each list begins in created_; one more at the end
    std::vector<int> created_;
};

Creations created_by(const Record& record);

// Marks each write to the command's output whose call overlapped another
// thread's call to the same stream, unless their offsets order them.
void mark_concurrent_writes(Record& record);

// A write to the command's output: its process and its place in it.
struct WriteAt {
    std::size_t process;
    std::size_t write;
};

// The writes to the command's output in the order their bytes landed, as
// far as the record tells: by their returns, except that writes to one
// regular file whose offsets are known take their places in offset order.
std::vector<WriteAt> output_order(const Record& record);

// A sum of times or counts, which stops at the largest (or smallest) a
// number can be rather than go round: a record read from a file may hold
// any.
std::int64_t saturating_sum(std::int64_t a, std::int64_t b);

// The latest time the record shows, at least 1: the end of a run whose
// processes have not all ended.
std::int64_t latest_time(const Record& record);

// When a process ended, or for one that has no end, `last` (the record's
// latest time); never before its creation.
std::int64_t ended_or(const Process& process, std::int64_t last);

// The wait status of the record's first process, as its end was recorded:
// the status of the command, under every back end. 0 while its end is not
// known.
int first_wait_status(const Record& record);

// The path of the program a process runs: the last it exec'd, or else the
// one it was created running; empty when neither is known.
const std::string& program_path(const Process& process);

// A process's CPU time, `total_ns` to the nanosecond as the scheduler counts
// it, split into (user, system) in the proportion of the shares the kernel
// knows by clock ticks, as it does for getrusage: all user time while no
// tick fell in system mode.
std::pair<std::int64_t, std::int64_t> split_cpu_time(std::uint64_t total_ns, std::uint64_t user,
                                                     std::uint64_t system);

// The final part of a program's path, which names it ("ls" for "/bin/ls").
std::string file_name(const std::string& path);

// The name a process runs under: the final part of its program's path; "?"
// when that is not known.
std::string program_name(const Process& process);

}  // namespace forkkit::record
