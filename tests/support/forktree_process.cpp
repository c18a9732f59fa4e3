// SPDX-License-Identifier: MIT
#include "forktree_process.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "argv.hpp"
#include "procfs.hpp"
#include "run.hpp"

namespace forkkit::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Throws with errno as the failed call left it, so it must be called straight after that call,
// before anything else can change errno.
[[noreturn]] void fail(const char* call) {
    throw std::system_error(errno, std::generic_category(), call);
}

// Both ends are close-on-exec, so the program sees only the copies the child puts on its standard
// descriptors or on the ready descriptor. The read end comes first and the write end second.
std::pair<Fd, Fd> make_pipe() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    return {Fd{ends[0]}, Fd{ends[1]}};
}

}  // namespace

namespace {

std::vector<std::string> forktree_with(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{program("forktree").string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

}  // namespace

ForktreeProcess::ForktreeProcess(const std::vector<std::string>& arguments, Streams streams)
    : ForktreeProcess{Program{forktree_with(arguments)}, streams} {}

// The descriptor a watch is told to write "ready" to.
constexpr int ready_fd = 3;

// The lambda puts "--ready-fd 3" ahead of the watch's own arguments, so forktree's command line
// always starts with them.
ForktreeProcess::ForktreeProcess(const Watch& watch)
    : ForktreeProcess{
          Program{forktree_with([&] {
              std::vector<std::string> arguments{"--ready-fd", std::to_string(ready_fd)};
              arguments.insert(arguments.end(), watch.arguments.begin(), watch.arguments.end());
              return arguments;
          }())},
          Streams::pipes, true, watch.errors} {}

ForktreeProcess::ForktreeProcess(const Program& program, Streams streams)
    : ForktreeProcess{program, streams, false, {}} {}

// With pipes the test keeps the write end of the command's input and the read end of its output.
// With a terminal, output_ is the pseudo-terminal master and input_ a duplicate of it, so writing
// types and reading sees what is printed. Standard error is left alone unless `errors` names a
// file.
ForktreeProcess::ForktreeProcess(const Program& program, Streams streams, bool ready,
                                 const std::string& errors) {
    // The argument array is built before fork, so the child does not allocate between fork and
    // exec.
    std::vector<char*> argv = exec_argv(program.argv);
    Fd child_ready;
    if (ready) {
        std::tie(ready_, child_ready) = make_pipe();
    }

    Fd child_in;
    Fd child_out;
    std::string terminal;
    if (streams == Streams::pipes) {
        std::tie(child_in, input_) = make_pipe();
        std::tie(output_, child_out) = make_pipe();
    } else {
        // O_NOCTTY keeps the master from becoming the test's own controlling terminal. grantpt,
        // unlockpt and ptsname_r give the slave's path, which only the child opens.
        output_ = Fd{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
        char name[128];
        if (!output_.valid() || ::grantpt(output_.get()) != 0 || ::unlockpt(output_.get()) != 0 ||
            ::ptsname_r(output_.get(), name, sizeof name) != 0) {
            fail("posix_openpt");
        }
        terminal = name;
        input_ = Fd{::fcntl(output_.get(), F_DUPFD_CLOEXEC, 0)};
    }

    pid_ = ::fork();
    if (pid_ < 0) {
        fail("fork");
    }
    // In the child, exit status 125 means the streams could not be set up and 127 that execv
    // failed.
    if (pid_ == 0) {
        if (streams == Streams::pipes) {
            ::setpgid(0, 0);
            ::dup2(child_in.get(), STDIN_FILENO);
            ::dup2(child_out.get(), STDOUT_FILENO);
        } else {
            // Opening the terminal in a new session makes it the session's
            // controlling terminal, with this group in the foreground.
            ::setsid();
            const int tty = ::open(terminal.c_str(), O_RDWR);
            if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) {
                ::_exit(125);
            }
            ::dup2(tty, STDIN_FILENO);
            ::dup2(tty, STDOUT_FILENO);
            ::close(tty);
        }
        if (!errors.empty()) {
            const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
                ::_exit(125);
            }
            ::close(fd);
        }
        // If pipe2 happened to hand out 3 as the write end, dup2 onto itself would leave
        // close-on-exec set, so the flag is cleared instead. Otherwise dup2 makes a copy at 3 that
        // does not have the flag.
        if (child_ready.get() == ready_fd) {
            ::fcntl(ready_fd, F_SETFD, 0);  // kept across the exec
        } else if (child_ready.valid()) {
            ::dup2(child_ready.get(), ready_fd);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

// A negative pid means the process group whose id is pid_. Both setpgid(0, 0) and setsid make the
// child its group's leader, so this reaches everything still in that group.
ForktreeProcess::~ForktreeProcess() {
    if (pid_ <= 0) {
        return;
    }
    // Its group too: what it started (a pipeline's sleep) holds the test's
    // streams, and nothing may outlive the test.
    ::kill(-pid_, SIGKILL);
    // status_ is set only once wait_for has reaped the process. Otherwise it is killed and reaped
    // here, so no zombie is left behind.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Polls with WNOHANG every 5 ms and keeps the status once it is reaped, so later calls return it
// without waiting. With a limit of zero the loop never runs, and the result is only a status
// already known.
std::optional<int> ForktreeProcess::wait_for(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!status_ && Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
    }
    return status_;
}

namespace {

// What `fd` gives within `limit`, stopping early at `until`, or at its end.
std::string read_until(int fd, Clock::duration limit, std::string_view until) {
    std::string text;
    const auto deadline = Clock::now() + limit;
    // A descriptor of -1, as ready_ when the process is not a watch, gives "" at once. An empty
    // `until` reads until the limit or the end. Polling in 10 ms slices lets the deadline be
    // checked between reads.
    while (fd >= 0 && Clock::now() < deadline &&
           (until.empty() || text.find(until) == std::string::npos)) {
        pollfd poll_fd{fd, POLLIN, 0};
        if (::poll(&poll_fd, 1, 10) == 1) {
            char buffer[256];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A read of 0 (the writer closed) or an error ends the read, including a hang-up that
            // poll reports without data.
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return text;
}

}  // namespace

std::string ForktreeProcess::read_for(Clock::duration limit, std::string_view until) {
    return read_until(output_.get(), limit, until);
}

std::string ForktreeProcess::read_available() {
    std::string text;
    pollfd poll_fd{output_.get(), POLLIN, 0};
    // A zero timeout means it never blocks: it stops as soon as nothing more is waiting.
    while (::poll(&poll_fd, 1, 0) == 1 && (poll_fd.revents & POLLIN) != 0) {
        char buffer[4096];
        const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Only exactly "ready\n" counts: any bytes before it, or an end with nothing said, give false.
bool ForktreeProcess::wait_ready(Clock::duration limit) {
    // Closed with nothing said when forktree could not watch.
    return read_until(ready_.get(), limit, "ready\n") == "ready\n";
}

void ForktreeProcess::write_input(std::string_view text) const {
    if (::write(input_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        fail("write");
    }
}

// On a terminal both descriptors are the master, so both must close before the command's side sees
// the hang-up.
void ForktreeProcess::hang_up() {
    input_.reset();
    output_.reset();
}

// Lists the children every 5 ms until at least `count` are there. The result may hold more than
// `count`.
std::vector<pid_t> wait_for_children(pid_t parent, std::size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds{60};
    std::vector<pid_t> children;
    while ((children = children_of(parent)).size() < count && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    return children;
}

}  // namespace forkkit::testing
