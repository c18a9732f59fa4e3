// SPDX-License-Identifier: MIT
// Starting the command: finding its program, forking, handing the child to
// the tracer before it execs, and learning whether the exec worked.
#pragma once

#include <csignal>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

#include <linux/filter.h>

#include "fd.hpp"

namespace forkkit::session {

// Why a command could not be traced. The forktree command maps each to an
// exit status, as a shell would for the first two.
enum class StartFailure {
    not_found,            // no such program
    not_executable,       // a program that cannot be executed
    trace_refused,        // the kernel does not let this process trace another
    backend_unavailable,  // the back end cannot be used here
    system,               // a call the tracer needs failed
};

class StartError : public std::runtime_error {
public:
    StartError(StartFailure reason, const std::string& message)
        : std::runtime_error{message}, reason_{reason} {}
    [[nodiscard]] StartFailure reason() const { return reason_; }

private:
    StartFailure reason_;
};

// Finds the program as execvp does: a name with a slash is a path; any
// other is looked up in PATH (or the system's default path), taking the
// first executable regular file and passing over directories and files
// that cannot be executed.
std::string find_program(const std::string& name);

struct Launch {
    std::string path;
    std::vector<std::string> argv;
    // Runs in the tracer with the child's pid once it waits before its exec,
    // for the back end to take it, so that nothing it creates is missed; it
    // may throw StartError, and the child is then killed.
    std::function<void(pid_t)> admit;
    // Runs in the child after fork, before exec; async-signal-safe calls only.
    std::function<void()> before_exec;
    // The signal mask the command starts with, and the SIGCHLD disposition
    // to give it back when the tracer changed its own.
    sigset_t mask{};
    std::optional<struct sigaction> sigchld;
    // A seccomp filter to install just before the exec, when not empty.
    std::vector<sock_filter> filter;
    // Install it only where that needs no no_new_privs (which would take
    // setuid programs their privilege), and go on without it elsewhere.
    bool filter_only_if_privileged = false;
    // A terminal that the command runs on as a terminal window's shell
    // runs a job: in a session of its own, whose controlling terminal this
    // is, in a process group of its own in the terminal's foreground. A
    // holder leads the session, as the window's shell would, and the
    // command is its child: the command's end hangs nothing up, and the
    // terminal's does, when its last master closes. The holder is nobody's
    // child of forktree's, and ends with the terminal.
    int session_terminal = -1;
};

// A child that the tracer has seized and let go on to its exec.
struct Launched {
    pid_t pid = -1;
    Fd exec_error;  // carries errno when the exec fails; end-of-file when it worked
    // A child of forktree's, to collect; not when its session's holder is
    // its parent.
    bool child = true;
};

// Forks, seizes the child with the given options (or admits it) before it
// can exec, then lets it exec. Throws StartError when the child cannot be made or traced.
Launched launch(const Launch& launch);

// Once the child has ended: throws StartError when its exec failed, or the
// filter could not be installed.
void check_exec(const Launched& launched, const std::string& path);

// In a child between fork and exec (async-signal-safe): makes `in`, `out`
// and `err` its standard input, output and error. Each is first copied above
// the three numbers, so that none is replaced before it is given, whatever
// number it had (a tracer started with its own standard input closed makes
// its first descriptor 0), and each given copy is kept across the exec.
void give_standard_streams(int in, int out, int err);

}  // namespace forkkit::session
