#include "tracer.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "arch.hpp"

namespace forkkit::trace {
namespace {

std::string errno_text(const char* what) {
    return std::string{what} + ": " + std::strerror(errno);
}

// --- Reading /proc -----------------------------------------------------

std::string read_file(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return text;
}

std::string proc(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The number after "Field:" in /proc/PID/status, or -1.
pid_t status_field(const std::string& status, std::string_view field) {
    auto at = status.find(field);
    if (at == std::string::npos) {
        return -1;
    }
    at += field.size();
    while (at < status.size() && (status[at] == ' ' || status[at] == '\t')) {
        ++at;
    }
    pid_t value = -1;
    std::from_chars(status.data() + at, status.data() + status.size(), value);
    return value;
}

// The path that the last execve was given: the kernel leaves it on the new
// program's stack and points the AT_EXECFN entry of the auxiliary vector at
// it. Unlike /proc/PID/exe, it keeps links in the path as they were given.
std::string exec_path(pid_t pid) {
    std::string auxv = read_file(proc(pid, "auxv"));
    const auto* entries = reinterpret_cast<const Elf64_auxv_t*>(auxv.data());
    std::size_t count = auxv.size() / sizeof(Elf64_auxv_t);
    for (std::size_t i = 0; i < count && entries[i].a_type != AT_NULL; ++i) {
        if (entries[i].a_type != AT_EXECFN) {
            continue;
        }
        int mem = ::open(proc(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
        if (mem < 0) {
            break;
        }
        char buffer[4096] = {};
        ssize_t n =
            ::pread(mem, buffer, sizeof buffer - 1, static_cast<off_t>(entries[i].a_un.a_val));
        ::close(mem);
        if (n > 0) {
            return std::string{buffer};
        }
        break;
    }
    char target[4096];
    ssize_t n = ::readlink(proc(pid, "exe").c_str(), target, sizeof target);
    return n > 0 ? std::string{target, static_cast<std::size_t>(n)} : std::string{};
}

std::string first_argument(pid_t pid) {
    std::string cmdline = read_file(proc(pid, "cmdline"));
    return cmdline.substr(0, cmdline.find('\0'));
}

// --- Starting the command ----------------------------------------------

// Finds the program as a shell would: a name with a slash is a path,
// anything else is looked up in PATH.
std::string resolve(const std::string& name) {
    if (name.empty()) {
        throw TraceError{127, ": command not found"};
    }
    auto check = [&](const std::string& path) {
        if (::access(path.c_str(), X_OK) != 0) {
            throw TraceError{errno == ENOENT ? 127 : 126, errno_text(path.c_str())};
        }
        return path;
    };
    if (name.find('/') != std::string::npos) {
        return check(name);
    }
    const char* path_variable = std::getenv("PATH");
    std::string_view dirs = path_variable ? path_variable : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        auto colon = dirs.find(':');
        std::string dir{dirs.substr(0, colon)};
        std::string candidate = (dir.empty() ? std::string{"."} : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        dirs.remove_prefix(colon + 1);
    }
    throw TraceError{127, name + ": command not found"};
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw TraceError{1, errno_text("pipe2")};
        }
        read = ends[0];
        write = ends[1];
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) {
            ::close(std::exchange(read, -1));
        }
    }
    void close_write() {
        if (write >= 0) {
            ::close(std::exchange(write, -1));
        }
    }
};

int wait_status_of(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
    }
    return status;
}

// --- Following the processes -------------------------------------------

constexpr int stop_signals[] = {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};

class Tracer {
public:
    Tracer(const Options& options, int resume_request)
        : options_{options}, resume_request_{resume_request} {}

    Result follow(pid_t root) {
        adopt(root);
        for (;;) {
            if (!killing_ && options_.interrupted != nullptr && *options_.interrupted != 0) {
                killing_ = true;
                kill_all();
            }
            int status = 0;
            pid_t tid = ::waitpid(-1, &status, __WALL);
            if (tid < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;  // ECHILD: every traced process has ended and been reaped
            }
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                ended(tid, status);
            } else if (WIFSTOPPED(status)) {
                stopped(tid, status);
            }
        }
        return {std::move(record_), root_status_};
    }

private:
    struct Task {
        pid_t tgid = 0;
        int pending_errno = 0;        // the error to return at this call's exit stop
        std::optional<Call> counted;  // the call whose entry was counted, until its exit
    };
    struct Calls {
        int forks = 0;
        int execs = 0;
    };

    // Registers a task when its creator's fork event names it.
    void adopt(pid_t tid) {
        if (tasks_.contains(tid)) {
            return;
        }
        std::string status = read_file(proc(tid, "status"));
        pid_t tgid = status_field(status, "\nTgid:");
        pid_t ppid = status_field(status, "\nPPid:");
        if (tgid <= 0) {
            tgid = tid;
        }
        tasks_[tid].tgid = tgid;
        if (tgid != tid) {
            return;  // a thread: followed, since it may create processes, but not listed
        }
        Process process;
        process.pid = tid;
        process.ppid = ppid;
        process.order = static_cast<int>(record_.processes.size());
        live_[tid] = record_.processes.size();
        record_.processes.push_back(std::move(process));
        calls_.emplace_back();
    }

    void ended(pid_t tid, int status) {
        auto task = tasks_.find(tid);
        if (task == tasks_.end()) {
            return;
        }
        tasks_.erase(task);
        auto found = live_.find(tid);
        if (found == live_.end()) {
            return;  // a thread
        }
        std::size_t index = found->second;
        live_.erase(found);
        Process& process = record_.processes[index];
        if (WIFEXITED(status)) {
            process.exit_status = WEXITSTATUS(status);
        } else {
            process.signal = WTERMSIG(status);
        }
        auto parent = live_.find(process.ppid);
        process.outlived_parent = index != 0 && parent == live_.end();
        if (index == 0) {
            root_status_ = status;
        }
    }

    void stopped(pid_t tid, int status) {
        if (!tasks_.contains(tid)) {
            // A new task's first stop, reported before its creator's fork
            // event. It stays stopped until that event names it: resumed now,
            // it could end before we know who created it.
            held_.insert(tid);
            if (killing_) {
                ::kill(tid, SIGKILL);
            }
            return;
        }
        if (killing_) {
            // A task created while the others were being killed: it goes too.
            ::kill(tid, SIGKILL);
            return;
        }
        int signal = WSTOPSIG(status);
        int event = status >> 16;
        if (signal == (SIGTRAP | 0x80)) {
            syscall_stop(tid);
            resume(tid, 0);
        } else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
                   event == PTRACE_EVENT_CLONE) {
            unsigned long child = 0;
            if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child) == 0) {
                adopt(static_cast<pid_t>(child));
                if (held_.erase(static_cast<pid_t>(child)) != 0) {
                    resume(static_cast<pid_t>(child), 0);
                }
            }
            resume(tid, 0);
        } else if (event == PTRACE_EVENT_EXEC) {
            exec_event(tid);
            resume(tid, 0);
        } else if (event == PTRACE_EVENT_STOP) {
            if (is_stop_signal(signal)) {
                // A group-stop that belongs to the program (SIGSTOP, SIGTSTP,
                // ...): LISTEN keeps it stopped, as it would be untraced, yet
                // lets us hear when SIGCONT resumes it.
                ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
            } else {
                // A new task's first stop, or the end of a LISTEN: no signal
                // to deliver.
                resume(tid, 0);
            }
        } else {
            // A signal on its way to the program: pass it on unchanged.
            resume(tid, signal);
        }
    }

    static bool is_stop_signal(int signal) {
        for (int stop : stop_signals) {
            if (signal == stop) {
                return true;
            }
        }
        return false;
    }

    void resume(pid_t tid, int signal) {
        // ESRCH here means the task was killed meanwhile; its end is
        // reported by waitpid like any other.
        ptrace(static_cast<__ptrace_request>(resume_request_), tid, nullptr,
               reinterpret_cast<void*>(static_cast<long>(signal)));
    }

    void exec_event(pid_t tid) {
        // A thread other than the leader that execs takes over the leader's
        // pid; the thread id it had is gone without an exit report.
        unsigned long former = 0;
        if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &former) == 0 &&
            static_cast<pid_t>(former) != tid) {
            tasks_.erase(static_cast<pid_t>(former));
        }
        auto found = live_.find(tasks_[tid].tgid);
        if (found == live_.end()) {
            return;
        }
        record_.processes[found->second].execs.push_back({exec_path(tid), first_argument(tid)});
    }

    // Only reached when fault rules are given: the tasks then stop at the
    // entry and at the exit of every system call.
    void syscall_stop(pid_t tid) {
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) <=
            0) {
            return;
        }
        Task& task = tasks_[tid];
        if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
            if (task.pending_errno != 0) {
                arch::set_return(tid, -static_cast<long>(task.pending_errno));
                task.pending_errno = 0;
            } else if (task.counted && will_restart(info.exit.rval)) {
                uncount(task);
            }
            task.counted.reset();
            return;
        }
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) {
            return;
        }
        auto call = classify(tid, info.entry.nr, info.entry.args[0]);
        auto process = live_.find(task.tgid);
        if (!call || process == live_.end()) {
            return;
        }
        Calls& calls = calls_[process->second];
        int count = *call == Call::fork ? ++calls.forks : ++calls.execs;
        task.counted = call;
        if (fails(options_.faults, *call, count) && arch::skip_syscall(tid)) {
            task.pending_errno = injected_errno(*call);
        }
    }

    // A call interrupted by a signal may end with one of the kernel's
    // internal restart codes; the kernel then enters it again, and the
    // program sees one call, not two. A traced process meets this more often
    // than an untraced one: signals it ignores, such as SIGCHLD, are still
    // queued for the tracer to see, and fork restarts when one is pending.
    static bool will_restart(long long value) {
        constexpr long long restart_sys = -512;           // ERESTARTSYS
        constexpr long long restart_restartblock = -516;  // ERESTART_RESTARTBLOCK
        return value <= restart_sys && value >= restart_restartblock;
    }

    void uncount(const Task& task) {
        auto process = live_.find(task.tgid);
        if (process == live_.end()) {
            return;
        }
        Calls& calls = calls_[process->second];
        --(*task.counted == Call::fork ? calls.forks : calls.execs);
    }

    // Which rule a system call falls under, if any. Creating a thread is not
    // creating a process, so clone and clone3 with CLONE_THREAD are left alone.
    static std::optional<Call> classify(pid_t tid, unsigned long long nr, unsigned long long arg0) {
#ifdef SYS_fork
        // Only some architectures have these; aarch64 forks with clone alone.
        if (nr == SYS_fork || nr == SYS_vfork) {
            return Call::fork;
        }
#endif
        switch (nr) {
            case SYS_clone:
                return (arg0 & CLONE_THREAD) != 0 ? std::nullopt : std::optional{Call::fork};
            case SYS_clone3: {
                // The flags are the first field of the struct clone_args that
                // the first argument points to.
                errno = 0;
                long flags = ptrace(PTRACE_PEEKDATA, tid, reinterpret_cast<void*>(arg0), nullptr);
                if (errno != 0 || (static_cast<unsigned long>(flags) & CLONE_THREAD) != 0) {
                    return std::nullopt;
                }
                return Call::fork;
            }
            case SYS_execve:
            case SYS_execveat:
                return Call::exec;
            default:
                return std::nullopt;
        }
    }

    void kill_all() {
        for (const auto& [tid, task] : tasks_) {
            ::kill(tid, SIGKILL);
        }
        for (pid_t tid : held_) {
            ::kill(tid, SIGKILL);
        }
    }

    const Options& options_;
    int resume_request_;
    Record record_;
    int root_status_ = 0;
    std::unordered_map<pid_t, Task> tasks_;        // every traced thread, by tid
    std::unordered_map<pid_t, std::size_t> live_;  // pid -> index, while running
    std::vector<Calls> calls_;                     // per process, for fault rules
    std::unordered_set<pid_t> held_;               // first stop seen, creator's event not yet
    bool killing_ = false;
};

}  // namespace

int shell_status(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return WEXITSTATUS(wait_status);
}

Result run(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) {
        throw TraceError{2, "no command given"};
    }
    const std::string path = resolve(argv[0]);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    Pipe go;          // closed by the tracer once it has seized the child
    Pipe exec_error;  // carries errno if execve fails; closed by a good exec
    pid_t child = ::fork();
    if (child < 0) {
        throw TraceError{1, errno_text("fork")};
    }
    if (child == 0) {
        ::close(go.write);
        if (options.before_exec) {
            options.before_exec();
        }
        char byte;
        while (::read(go.read, &byte, 1) < 0 && errno == EINTR) {
        }
        ::execve(path.c_str(), args.data(), environ);
        int error = errno;
        (void)!::write(exec_error.write, &error, sizeof error);
        ::_exit(error == ENOENT ? 127 : 126);
    }
    go.close_read();
    exec_error.close_write();

    // Tracing starts before the command's exec, so that nothing it creates is
    // missed. EXITKILL: if the tracer dies, the kernel kills every tracee.
    long ptrace_options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                          PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (!options.faults.empty()) {
        ptrace_options |= PTRACE_O_TRACESYSGOOD;
    }
    if (ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(ptrace_options)) != 0) {
        std::string reason = errno_text("ptrace");
        ::kill(child, SIGKILL);
        wait_status_of(child);
        throw TraceError{1, reason};
    }
    go.close_write();

    // With fault rules the tasks stop at every system call; without, only at
    // the events above and at signals, which costs far less.
    Tracer tracer{options, options.faults.empty() ? PTRACE_CONT : PTRACE_SYSCALL};
    Result result = tracer.follow(child);

    int error = 0;
    if (::read(exec_error.read, &error, sizeof error) == sizeof error) {
        errno = error;
        throw TraceError{error == ENOENT ? 127 : 126, errno_text(path.c_str())};
    }
    return result;
}

}  // namespace forkkit::trace
