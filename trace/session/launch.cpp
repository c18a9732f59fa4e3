// SPDX-License-Identifier: MIT
#include "session/launch.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "argv.hpp"
#include "session/filter.hpp"

namespace forkkit::trace {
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

Launched launch(const Launch& launch) {
    std::vector<char*> args = exec_argv(launch.argv);

    Pipe go = make_pipe();          // closed by the tracer once it has seized the child
    Pipe exec_error = make_pipe();  // carries errno when the exec fails; closed by a good one
    const pid_t child = ::fork();
    if (child < 0) {
        throw StartError{StartFailure::system, errno_text("fork", errno)};
    }
    if (child == 0) {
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
    go.read.reset();
    exec_error.write.reset();

    const auto abandon = [child] {
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, __WALL) < 0 && errno == EINTR) {
        }
    };
    // Tracing starts before the command's exec, so that nothing it creates is
    // missed.
    if (launch.seize && ::ptrace(PTRACE_SEIZE, child, nullptr,
                                 reinterpret_cast<void*>(launch.ptrace_options)) != 0) {
        const int error = errno;
        abandon();
        throw StartError{StartFailure::ptrace_refused, errno_text("ptrace", error)};
    }
    if (launch.admit) {
        try {
            launch.admit(child);
        } catch (...) {
            abandon();
            throw;
        }
    }
    go.write.reset();
    return Launched{child, std::move(exec_error.read)};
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

}  // namespace forkkit::trace
