// forktree when someone interrupts it, and with programs that stop
// themselves or take signals: nothing traced is left running or stopped,
// nothing is resumed behind the program's back, and signals arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd.hpp"
#include "procfs.hpp"
#include "run.hpp"
#include "traced.hpp"

namespace forkkit::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// forktree running a shell command, with its standard input and output on
// pipes held by the test. Whatever happens, it is killed and reaped when the
// test ends.
class Forktree {
public:
    explicit Forktree(const std::string& script) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        Fd in_read{in[0]};
        input_ = Fd{in[1]};
        output_ = Fd{out[0]};
        Fd out_write{out[1]};
        const std::string forktree = program("forktree").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // A group of its own, whose parent (the test) is in another group
            // of the same session: the group is not orphaned, so the kernel
            // lets SIGTSTP stop its members, as in a shell's job.
            ::setpgid(0, 0);
            ::dup2(in_read.get(), STDIN_FILENO);
            ::dup2(out_write.get(), STDOUT_FILENO);
            ::execl(forktree.c_str(), "forktree", "-o", "/dev/null", "--", "/bin/sh", "-c",
                    script.c_str(), nullptr);
            ::_exit(127);
        }
    }
    Forktree(const Forktree&) = delete;
    Forktree& operator=(const Forktree&) = delete;
    ~Forktree() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // The wait status, once forktree has ended within `limit`.
    std::optional<int> wait_for(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (!status_ && Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return status_;
    }

    // What the command printed within `limit`, stopping early at `until`.
    std::string read_for(Clock::duration limit, std::string_view until = {}) {
        std::string text;
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline &&
               (until.empty() || text.find(until) == std::string::npos)) {
            pollfd poll_fd{output_.get(), POLLIN, 0};
            if (::poll(&poll_fd, 1, 10) == 1) {
                char buffer[256];
                ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                text.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return text;
    }

    void write_input(std::string_view text) const {
        ASSERT_EQ(::write(input_.get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }

private:
    pid_t pid_ = -1;
    Fd input_;
    Fd output_;
    std::optional<int> status_;
};

// Waits until `count` children of `parent` exist, and returns them.
std::vector<pid_t> wait_for_children(pid_t parent, std::size_t count) {
    const auto deadline = Clock::now() + 5s;
    std::vector<pid_t> children;
    while ((children = children_of(parent)).size() < count && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return children;
}

bool stopped(pid_t pid) {
    char state = state_of(pid);
    return state == 'T' || state == 't';
}

// Whether `pid` settles into a stop within 5 s. A stop signal first halts
// the process for the tracer to pass it on, and it runs for a moment before
// it stops for good; only a stop that holds over ten readings counts.
bool wait_until_stopped(pid_t pid) {
    const auto deadline = Clock::now() + 5s;
    for (int held = 0; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        held = stopped(pid) ? held + 1 : 0;
        if (held == 10) {
            return true;
        }
    }
    return false;
}

class Interrupted : public ::testing::TestWithParam<int> {};

TEST_P(Interrupted, ForktreeEndsWithinASecondLeavingNothing) {
    const int signal = GetParam();
    Forktree forktree{"sleep 30 & sleep 30 & wait"};
    auto shells = wait_for_children(forktree.pid(), 1);
    ASSERT_EQ(shells.size(), 1U);
    auto sleeps = wait_for_children(shells[0], 2);
    ASSERT_EQ(sleeps.size(), 2U);

    const auto sent = Clock::now();
    ASSERT_EQ(::kill(forktree.pid(), signal), 0);
    auto status = forktree.wait_for(3s);
    const auto took = Clock::now() - sent;

    ASSERT_TRUE(status.has_value()) << "forktree still running after 3 s";
    EXPECT_LT(took, 1s);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << "status " << *status;
    std::vector<pid_t> traced{shells[0], sleeps[0], sleeps[1]};
    for (pid_t pid : traced) {
        EXPECT_FALSE(alive(pid)) << "pid " << pid << " is left in state " << state_of(pid);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

struct StopCase {
    const char* label;
    const char* script;
    bool stopped_from_outside;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.label;
}

class Stopped : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stopped, StaysStoppedUntilSigcontThenFinishes) {
    const StopCase& c = GetParam();
    Forktree forktree{c.script};
    auto shells = wait_for_children(forktree.pid(), 1);
    ASSERT_EQ(shells.size(), 1U);
    const pid_t shell = shells[0];
    if (c.stopped_from_outside) {
        ASSERT_EQ(::kill(shell, SIGSTOP), 0);
        ASSERT_TRUE(wait_until_stopped(shell));
        forktree.write_input("go\n");  // it would echo at once if it ran
    }
    ASSERT_TRUE(wait_until_stopped(shell)) << "state " << state_of(shell);

    EXPECT_EQ(forktree.read_for(300ms), "") << "resumed behind the program's back";
    EXPECT_TRUE(stopped(shell)) << "state " << state_of(shell);

    ASSERT_EQ(::kill(shell, SIGCONT), 0);
    EXPECT_EQ(forktree.read_for(5s, "\n"), "resumed\n");
    auto status = forktree.wait_for(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, Stopped,
    ::testing::Values(StopCase{"SIGSTOP_itself", "kill -STOP $$; echo resumed", false},
                      StopCase{"SIGTSTP_itself", "kill -TSTP $$; echo resumed", false},
                      StopCase{"SIGSTOP_from_outside", "read line; echo resumed", true}),
    [](const auto& info) { return std::string{info.param.label}; });

TEST(Signals, ReachTheTracedProgramUnchanged) {
    // Sent by the program to itself.
    Traced traced =
        run_traced({"/bin/sh", "-c", "trap 'echo got USR1' USR1; kill -USR1 $$"}, Sink::pipe);
    EXPECT_EQ(traced.outcome.out, "got USR1\n");
    EXPECT_EQ(traced.outcome.exit_code(), 0);

    // Sent from outside, once the handler is in place.
    Forktree forktree{
        "trap 'echo got USR1; exit 0' USR1; echo ready; while :; do sleep 0.05; done"};
    ASSERT_EQ(forktree.read_for(5s, "\n"), "ready\n");
    auto shells = children_of(forktree.pid());
    ASSERT_EQ(shells.size(), 1U);
    ASSERT_EQ(::kill(shells[0], SIGUSR1), 0);
    EXPECT_EQ(forktree.read_for(5s, "\n"), "got USR1\n");
    auto status = forktree.wait_for(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

}  // namespace
}  // namespace forkkit::testing
