// SPDX-License-Identifier: MIT
// The floor for a ptrace tracer that follows forks, for the benchmark alone:
// it stops each task only where following it needs, the creator's fork
// event and the child's first stop (and, with --exits, each task's exit
// stop, resumed at once), reads nothing and records nothing. Set beside
// forktree, it shows what forktree's own work at those stops costs.
//   least_tracer [--exits] COMMAND [ARG...]
// Ends as the command did.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int first = 1;
    const bool exits = argc > 1 && std::strcmp(argv[1], "--exits") == 0;
    if (exits) {
        first = 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: least_tracer [--exits] COMMAND [ARG...]\n");
        return 2;
    }
    const pid_t command = ::fork();
    if (command < 0) {
        std::perror("least_tracer: fork");
        return 1;
    }
    if (command == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        ::execvp(argv[first], argv + first);
        std::perror("least_tracer: exec");
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(command, &status, 0) != command || !WIFSTOPPED(status)) {
        std::fprintf(stderr, "least_tracer: the command did not stop to be traced\n");
        return 1;
    }
    long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                   PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (exits) {
        options |= PTRACE_O_TRACEEXIT;
    }
    if (::ptrace(PTRACE_SETOPTIONS, command, nullptr, reinterpret_cast<void*>(options)) != 0 ||
        ::ptrace(PTRACE_CONT, command, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "least_tracer: ptrace: %s\n", std::strerror(errno));
        ::kill(command, SIGKILL);
        return 1;
    }

    // A task followed automatically starts with a SIGSTOP of its own, which
    // is not passed on; every other signal is.
    std::unordered_set<pid_t> started{command};
    int command_status = 0;
    for (;;) {
        const pid_t tid = ::waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;  // ECHILD: every task has ended
        }
        if (!WIFSTOPPED(status)) {
            started.erase(tid);
            if (tid == command) {
                command_status = status;
            }
            continue;
        }
        // An event stop, or a new task's first stop, delivers nothing.
        int signal = WSTOPSIG(status);
        const bool event = signal == SIGTRAP || (status >> 16) != 0;
        if (event || (signal == SIGSTOP && started.insert(tid).second)) {
            signal = 0;
        }
        // ESRCH: killed meanwhile; its end is reported like any other.
        ::ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
    if (WIFSIGNALED(command_status)) {
        return 128 + WTERMSIG(command_status);
    }
    return WEXITSTATUS(command_status);
}
