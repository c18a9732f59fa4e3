// SPDX-License-Identifier: MIT
// What the tracer reads from /proc about a traced task: its thread group and
// real parent, and the program it runs. Every read tolerates a task that has
// gone meanwhile by returning nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "record/record.hpp"

namespace forkkit::session::procfs {

// The whole of a small file such as /proc/PID/status; none when it cannot
// be read (no such task, or not permitted).
std::optional<std::string> read_whole(const std::string& path);
// The same, empty when it cannot be read.
std::string read_file(const std::string& path);

// The number after "Field:" at the start of a line of /proc/PID/status.
std::optional<long> status_field(std::string_view status, std::string_view field);

struct TaskStatus {
    pid_t tgid = 0;  // the process the task belongs to
    pid_t ppid = 0;  // that process's real parent, now
    // The peak resident memory of the task's address space, in KiB ("VmHWM");
    // none once the task has let its memory go.
    std::optional<long> peak_kib;
};
std::optional<TaskStatus> task_status(pid_t tid);

// The job of process `pid` now, from its stat line, seen at `ns`: its
// process group, its session, and where the group stands on its
// controlling terminal; none when it cannot be read.
std::optional<record::Group> job(pid_t pid, std::int64_t ns);

// The threads of process `pid`, as /proc/PID/task lists them now.
std::vector<pid_t> threads(pid_t pid);

// The processes that task `tid` of process `tgid` created and that are
// still its children (not yet reaped, not reparented).
std::vector<pid_t> children(pid_t tgid, pid_t tid);

// The state letter of /proc/PID/stat ('R', 'S', 'T', 'Z', ...); '\0' when
// there is no such task.
char state(pid_t pid);

// Whether process `pid` has ended: it is gone, or each of its threads is a
// zombie. A leader that is a zombie while other threads run has not ended.
// With `or_ending`, a thread on its way out of the kernel (PF_EXITING)
// counts as ended too: nothing can attach to it any more.
bool has_ended(pid_t pid, bool or_ending = false);

// The path the program was exec'd by, as given to execve: the kernel leaves
// it on the new program's stack and points the auxiliary vector's AT_EXECFN
// entry at it, which, unlike /proc/PID/exe, keeps links in the path as they
// were given. `elf32` reads the vector of a 32-bit program. Empty when the
// program's memory cannot be read (a program that is not dumpable, such as
// an execute-only one, to a tracer without privilege). A program run
// through a descriptor (fexecve, execveat) is named by its file instead.
std::string exec_path(pid_t pid, bool elf32);
// The program that `execfn`, the path a program of process `pid` was run
// by, names: the path itself, or for one run through a descriptor
// ("/dev/fd/N", "/dev/fd/N/NAME") the file that it was.
std::string program_run_by(pid_t pid, std::string execfn);

// /proc/PID/exe, links resolved, a memfd by its name ("/memfd:NAME"); empty
// where it cannot be read.
std::string executable(pid_t pid);

// The program a process runs, for one whose exec was not seen: the path it
// was started by, else its executable, else its name.
std::string program(pid_t pid);

// The NUL-terminated strings of /proc/PID/cmdline or /proc/PID/environ
// (`entry`), each byte as it is; none when they cannot be read.
std::optional<std::vector<std::string>> strings(pid_t pid, const char* entry);

// The strings of such a block, every byte kept; a last one may lack its NUL.
std::vector<std::string> null_separated(std::string_view block);

// The process's working folder, as /proc/PID/cwd links to it (with
// " (deleted)" after a folder that was removed); none when it cannot be read.
std::optional<std::string> cwd(pid_t pid);

// The CPU time of a whole process, its ended threads included and its
// children not, in clock ticks (sysconf(_SC_CLK_TCK) a second), as the
// kernel's sampling at each tick divides it between user and system.
struct CpuTicks {
    std::uint64_t user = 0;
    std::uint64_t system = 0;
};
std::optional<CpuTicks> cpu_ticks(pid_t pid);

// The kernel's short name for the task, which anyone may read.
std::string comm(pid_t pid);

// Every process in this process's /proc, by pid.
std::vector<pid_t> processes();

// What a watch of the machine decides by about a process running.
struct Running {
    pid_t pid = 0;
    pid_t ppid = 0;
    uid_t uid = 0;  // its real user
    bool kernel_thread = false;
    std::string comm;
    std::string cgroup;  // its cgroup v2 path, "/system.slice/cron.service"
    // When it began, in clock ticks since boot: a process that has its
    // number later is another.
    std::uint64_t start_ticks = 0;
    // Its number in its own pid namespace, and that namespace's inode
    // number (0 when it could not be read).
    pid_t ns_pid = 0;
    std::uint64_t pid_ns = 0;
};
// None when it has ended or is ending (a zombie has ended, whatever its
// parent has not yet done), or cannot be read.
std::optional<Running> running(pid_t pid);
// A process's `start_ticks`; 0 when it cannot be read.
std::uint64_t start_ticks(pid_t pid);

// Where the cgroup v2 hierarchy is mounted: /sys/fs/cgroup, unless
// /proc/self/mountinfo says otherwise.
std::string cgroup_root();

}  // namespace forkkit::session::procfs
