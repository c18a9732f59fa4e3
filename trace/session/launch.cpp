// SPDX-License-Identifier: MIT
#include "session/launch.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "argv.hpp"
#include "session/seccomp.hpp"

namespace forkkit::session {
namespace {

std::string errno_text(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

StartError exec_failure(const std::string& path, int error) {
    // The kernel refuses a directory with EACCES; a shell says what it is.
    struct stat info {};
    if (error == EACCES && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        error = EISDIR;
    }
    return StartError{error == ENOENT ? StartFailure::not_found : StartFailure::not_executable,
                      errno_text(path, error)};
}

struct Pipe {
    Fd read;
    Fd write;
};

Pipe make_pipe() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw StartError{StartFailure::system, errno_text("pipe2", errno)};
    }
    return {Fd{ends[0]}, Fd{ends[1]}};
}

std::string default_path() {
    std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    std::string path(size, '\0');
    if (size == 0 || ::confstr(_CS_PATH, path.data(), size) == 0) {
        return "/bin:/usr/bin";
    }
    path.pop_back();  // the terminating null
    return path;
}

}  // namespace

std::string find_program(const std::string& name) {
    if (name.empty()) {
        throw StartError{StartFailure::not_found, ": command not found"};
    }
    if (name.find('/') != std::string::npos) {
        return name;  // the exec itself says what is wrong with it
    }
    const char* variable = std::getenv("PATH");
    const std::string dirs_text = variable != nullptr ? variable : default_path();
    std::string_view dirs = dirs_text;
    bool found_unexecutable = false;
    for (;;) {
        const auto colon = dirs.find(':');
        const std::string dir{dirs.substr(0, colon)};
        std::string candidate = (dir.empty() ? std::string{"."} : dir) + "/" + name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            found_unexecutable = true;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        dirs.remove_prefix(colon + 1);
    }
    if (found_unexecutable) {
        throw StartError{StartFailure::not_executable, errno_text(name, EACCES)};
    }
    // A program in this folder is not looked for here, as a shell does not:
    // say how to name it.
    struct stat here {};
    if (::stat(name.c_str(), &here) == 0 && S_ISREG(here.st_mode) &&
        ::access(name.c_str(), X_OK) == 0) {
        throw StartError{StartFailure::not_found,
                         name + ": command not found (did you mean ./" + name + "?)"};
    }
    throw StartError{StartFailure::not_found, name + ": command not found"};
}

namespace {

// The command's side of the fork, up to its exec, in the child: async-
// signal-safe calls only.
[[noreturn]] void become_command(const Launch& launch, std::vector<char*>& args, Pipe& go,
                                 Pipe& exec_error) {
    // The child's copy of the write end must go, or the read below would
    // wait for itself.
    ::close(go.write.get());
    if (launch.before_exec) {
        launch.before_exec();
    }
    char byte;
    while (::read(go.read.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    // The tracer may block signals that it takes from a signalfd, and
    // take SIGCHLD back from being ignored; the command starts with the
    // mask and disposition that the tracer was started with.
    if (launch.sigchld) {
        ::sigaction(SIGCHLD, &*launch.sigchld, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &launch.mask, nullptr);
    if (!launch.filter.empty()) {
        // Installed last: from here on, the calls it names stop.
        const int error = launch.filter_only_if_privileged
                              ? install_filter_if_privileged(launch.filter)
                              : install_filter(launch.filter);
        if (error != 0 && !(launch.filter_only_if_privileged && error == EACCES)) {
            const int failure = -error;  // told apart from an exec's errno
            (void)!::write(exec_error.write.get(), &failure, sizeof failure);
            ::_exit(126);
        }
    }
    ::execve(launch.path.c_str(), args.data(), environ);
    const int error = errno;
    (void)!::write(exec_error.write.get(), &error, sizeof error);
    ::_exit(error == ENOENT ? 127 : 126);
}

// The holder of the command's session (see Launch::session_terminal), in
// a grandchild of forktree's: it leads the session, makes the command its
// child in the foreground, says its pid to forktree on `told`, and
// collects its children until the terminal's hangup ends it.
[[noreturn]] void hold_session(const Launch& launch, std::vector<char*>& args, Pipe& go,
                               Pipe& exec_error, int told, pid_t tracer) {
    const int terminal = launch.session_terminal;
    ::prctl(PR_SET_NAME, "forktree-pane");
    ::setsid();
    ::ioctl(terminal, TIOCSCTTY, 0);
    const pid_t command = ::fork();
    if (command == 0) {
        ::setpgid(0, 0);
        // forktree is no ancestor of the command's now, which Yama's
        // ptrace_scope 1 asks of a tracer: the command names it.
        ::prctl(PR_SET_PTRACER, tracer);
        become_command(launch, args, go, exec_error);
    }
    if (command > 0) {
        ::setpgid(command, command);
        ::tcsetpgrp(terminal, command);
    }
    (void)!::write(told, &command, sizeof command);
    // It keeps nothing of forktree's: no descriptor, so that the
    // terminal's master closes when forktree goes; no signal held off, and
    // no SIGHUP ignored, so that the hangup ends it.
    ::close_range(0, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGHUP, SIG_DFL);
    for (;;) {
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        ::pause();
    }
}

// Forks the command through its session's holder; the command's pid.
pid_t fork_in_session(const Launch& launch, std::vector<char*>& args, Pipe& go, Pipe& exec_error) {
    Pipe told = make_pipe();
    const pid_t tracer = ::getpid();
    const pid_t middle = ::fork();
    if (middle < 0) {
        throw StartError{StartFailure::system, errno_text("fork", errno)};
    }
    if (middle == 0) {
        // Gone at once, so that the holder is never forktree's to wait for.
        if (::fork() == 0) {
            hold_session(launch, args, go, exec_error, told.write.get(), tracer);
        }
        ::_exit(0);
    }
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    told.write.reset();
    pid_t command = -1;
    ssize_t n;
    while ((n = ::read(told.read.get(), &command, sizeof command)) < 0 && errno == EINTR) {
    }
    if (n != sizeof command || command < 0) {
        throw StartError{StartFailure::system, "fork: the command's session could not be made"};
    }
    return command;
}

}  // namespace

Launched launch(const Launch& launch) {
    std::vector<char*> args = exec_argv(launch.argv);

    Pipe go = make_pipe();          // closed by the tracer once it has seized the child
    Pipe exec_error = make_pipe();  // carries errno when the exec fails; closed by a good one
    pid_t child = -1;
    if (launch.session_terminal >= 0) {
        child = fork_in_session(launch, args, go, exec_error);
    } else {
        child = ::fork();
        if (child < 0) {
            throw StartError{StartFailure::system, errno_text("fork", errno)};
        }
        if (child == 0) {
            become_command(launch, args, go, exec_error);
        }
    }
    go.read.reset();
    exec_error.write.reset();

    const auto abandon = [child] {
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, __WALL) < 0 && errno == EINTR) {
        }
    };
    if (launch.admit) {
        try {
            launch.admit(child);
        } catch (...) {
            abandon();
            throw;
        }
    }
    go.write.reset();
    return Launched{child, std::move(exec_error.read), launch.session_terminal < 0};
}

void check_exec(const Launched& launched, const std::string& path) {
    int error = 0;
    ssize_t n;
    while ((n = ::read(launched.exec_error.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == sizeof error && error < 0) {
        throw StartError{StartFailure::system, errno_text("seccomp", -error)};
    }
    if (n == sizeof error) {
        throw exec_failure(path, error);
    }
}

void give_standard_streams(int in, int out, int err) {
    const int given[] = {in, out, err};
    int above[3];
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        const int copy = ::fcntl(given[fd], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        above[fd] = copy >= 0 ? copy : given[fd];
    }
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        ::dup2(above[fd], fd);
    }
}

}  // namespace forkkit::session
