// SPDX-License-Identifier: MIT
// forktree when someone interrupts it, and with programs that stop
// themselves or take signals: interrupts reach the command as they would
// untraced, nothing traced is left running or stopped, nothing is resumed
// behind the program's back, and signals arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "argv.hpp"
#include "forktree_process.hpp"
#include "procfs.hpp"
#include "run.hpp"
#include "traced.hpp"
#include "views/describe.hpp"

namespace forkkit::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A back end's name, as forktree's --backend takes it and in a test's name.
std::string named(const session::Backend* backend) {
    return backend == tested::bpf ? "bpf" : "ptrace";
}

// forktree's arguments to follow with `backend`: every suite here runs
// under each back end.
std::vector<std::string> under(const session::Backend* backend,
                               std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--backend", named(backend)});
    return arguments;
}

// A suite over each back end and `Case`s: the back end is the first of the
// parameters, and a run under bpf skips where BPF cannot be used.
template <typename Case>
class EachBackendAnd : public ::testing::TestWithParam<std::tuple<const session::Backend*, Case>> {
protected:
    void SetUp() override {
        if (backend() == tested::bpf) {
            SKIP_WITHOUT_BPF();
        }
    }
    [[nodiscard]] const session::Backend* backend() const { return std::get<0>(this->GetParam()); }
    [[nodiscard]] const Case& param() const { return std::get<1>(this->GetParam()); }
};

// forktree running a shell command, its tree thrown away.
class Forktree : public ForktreeProcess {
public:
    Forktree(const session::Backend* backend, const std::string& script,
             Streams streams = Streams::pipes)
        : ForktreeProcess{under(backend, {"-o", "/dev/null", "--", "/bin/sh", "-c", script}),
                          streams} {}
};

bool stopped(pid_t pid) {
    char state = state_of(pid);
    return state == 'T' || state == 't';
}

// Whether `pid` settles into a stop within a minute (a bound for a failure
// on a busy machine). A stop signal first halts
// the process for the tracer to pass it on, and it runs for a moment before
// it stops for good; only a stop that holds over ten readings counts.
bool wait_until_stopped(pid_t pid) {
    const auto deadline = Clock::now() + 60s;
    for (int held = 0; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        held = stopped(pid) ? held + 1 : 0;
        if (held == 10) {
            return true;
        }
    }
    return false;
}

// The JSON line of the process with `pid`.
std::string json_of(const std::string& json, pid_t pid) {
    const auto at = json.find("{\"pid\": " + std::to_string(pid) + ",");
    return at == std::string::npos ? std::string{} : json.substr(at, json.find('}', at) - at + 1);
}

struct InterruptPair {
    int first;
    int second;
};

void PrintTo(const InterruptPair& pair, std::ostream* os) {
    *os << sigabbrev_np(pair.first) << " then " << sigabbrev_np(pair.second);
}

class SecondInterrupt : public EachBackendAnd<InterruptPair> {};

std::string pair_name(
    const ::testing::TestParamInfo<std::tuple<const session::Backend*, InterruptPair>>& info) {
    const InterruptPair& pair = std::get<1>(info.param);
    return named(std::get<0>(info.param)) + "_" + sigabbrev_np(pair.first) + "_then_" +
           sigabbrev_np(pair.second);
}

// The first interrupt goes to the shell, which dies of it; its background
// jobs do not have it and live on, so forktree goes on. The second ends
// the run at once: everything left is killed and reaped, and forktree ends
// by that signal.
TEST_P(SecondInterrupt, KillsWhatIsLeftAndEndsForktreeByIt) {
    const auto [first, second] = param();
    TempDir dir;
    const auto tree = dir.path() / "tree.json";
    ForktreeProcess forktree{under(backend(), {"--json", "-o", tree.string(), "--", "/bin/sh", "-c",
                                               "sleep 30 & sleep 30 & wait"})};
    auto shells = wait_for_children(forktree.pid(), 1);
    ASSERT_EQ(shells.size(), 1U);
    auto sleeps = wait_for_children(shells[0], 2);
    ASSERT_EQ(sleeps.size(), 2U);

    ASSERT_EQ(::kill(forktree.pid(), first), 0);
    EXPECT_FALSE(forktree.wait_for(300ms).has_value()) << "the first interrupt ended forktree";
    EXPECT_TRUE(alive(sleeps[0]) && alive(sleeps[1]));

    const auto sent = Clock::now();
    ASSERT_EQ(::kill(forktree.pid(), second), 0);
    auto status = forktree.wait_for(60s);
    const auto took = Clock::now() - sent;

    ASSERT_TRUE(status.has_value()) << "forktree still running after 60 s";
    // Well before the sleeps would have ended by themselves.
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == second) << "status " << *status;
    for (pid_t pid : {shells[0], sleeps[0], sleeps[1]}) {
        EXPECT_FALSE(alive(pid)) << "pid " << pid << " is left in state " << state_of(pid);
    }

    const std::string json = read_text(tree);
    EXPECT_NE(json_of(json, shells[0])
                  .find("\"signal\": \"" + views::signal_name(first) +
                        "\", \"outlived_parent\": false, "
                        "\"killed_by_forktree\": false,"),
              std::string::npos)
        << json;
    // The sleeps had outlived the shell before forktree killed them.
    for (pid_t sleep : sleeps) {
        EXPECT_NE(json_of(json, sleep)
                      .find("\"signal\": \"SIGKILL\", \"outlived_parent\": true, "
                            "\"killed_by_forktree\": true,"),
                  std::string::npos)
            << json;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondInterrupt,
                         ::testing::Combine(::testing::ValuesIn(each_backend),
                                            ::testing::Values(InterruptPair{SIGINT, SIGINT},
                                                              InterruptPair{SIGTERM, SIGTERM},
                                                              InterruptPair{SIGHUP, SIGINT},
                                                              InterruptPair{SIGINT, SIGTERM})),
                         pair_name);

class ForwardedInterrupt : public EachBackendAnd<int> {};

std::string signal_name(
    const ::testing::TestParamInfo<std::tuple<const session::Backend*, int>>& info) {
    return named(std::get<0>(info.param)) + "_" + sigabbrev_np(std::get<1>(info.param));
}

// Sent to forktree alone, an interrupt reaches the command's first process,
// which handles it as it would untraced; forktree records to the end and
// exits with the command's status.
TEST_P(ForwardedInterrupt, ReachesTheCommandWhichEndsAsItChooses) {
    const int signal = param();
    const std::string name = sigabbrev_np(signal);
    Forktree forktree{backend(), "trap 'echo got " + name + "; exit 4' " + name +
                                     "; echo ready; while :; do sleep 0.05; done"};
    ASSERT_EQ(forktree.read_for(60s, "\n"), "ready\n");

    ASSERT_EQ(::kill(forktree.pid(), signal), 0);
    EXPECT_EQ(forktree.read_for(60s, "\n"), "got " + name + "\n");
    auto status = forktree.wait_for(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4) << "status " << *status;
}

INSTANTIATE_TEST_SUITE_P(Signals, ForwardedInterrupt,
                         ::testing::Combine(::testing::ValuesIn(each_backend),
                                            ::testing::Values(SIGINT, SIGQUIT, SIGTERM, SIGHUP)),
                         signal_name);

class TerminalInterrupt : public EachBackend {};
class Hangup : public EachBackend {};
class Inherited : public EachBackend {};
class Signals : public EachBackend {};

// A terminal's ^C goes to the whole foreground group, the command included:
// a program that traps it cleans up and ends as it chooses, as untraced.
TEST_P(TerminalInterrupt, IsLeftToTheCommand) {
    TempDir dir;
    const auto tree = dir.path() / "tree.txt";
    const std::string script =
        "trap 'echo caught; exit 3' INT; echo ready; while :; do sleep 0.05; done";
    ForktreeProcess forktree{
        under(GetParam(), {"-o", tree.string(), "--", "/bin/sh", "-c", script}),
        ForktreeProcess::Streams::terminal};
    ASSERT_NE(forktree.read_for(60s, "ready\r\n").find("ready\r\n"), std::string::npos);

    forktree.write_input("\x03");
    EXPECT_NE(forktree.read_for(60s, "caught\r\n").find("caught\r\n"), std::string::npos);
    auto status = forktree.wait_for(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << "status " << *status;
    const std::string text = read_text(tree);
    EXPECT_TRUE(text.starts_with("sh ")) << text;
    EXPECT_EQ(text.find("killed by forktree"), std::string::npos) << text;
}

// A command that ignores ^C keeps running after the first; the second one
// ends the run.
TEST_P(TerminalInterrupt, SecondOneEndsTheRun) {
    ForktreeProcess forktree{under(GetParam(), {"-o", "/dev/null", "--", "/bin/sh", "-c",
                                                "trap '' INT; echo ready; sleep 30"}),
                             ForktreeProcess::Streams::terminal};
    ASSERT_NE(forktree.read_for(60s, "ready\r\n").find("ready\r\n"), std::string::npos);
    auto shells = wait_for_children(forktree.pid(), 1);
    ASSERT_EQ(shells.size(), 1U);

    forktree.write_input("\x03");
    EXPECT_FALSE(forktree.wait_for(300ms).has_value()) << "the first ^C ended forktree";
    EXPECT_TRUE(alive(shells[0]));

    forktree.write_input("\x03");
    auto status = forktree.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "forktree still running after 60 s";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << "status " << *status;
    EXPECT_FALSE(alive(shells[0]));
}

// Closing a terminal hangs it up: the kernel sends SIGHUP to forktree, the
// controlling process, then the shell that ran forktree sends its jobs
// SIGHUP too. A daemon (double fork, its own session, SIGHUP ignored)
// survives that untraced, and must survive it under forktree: its late
// line is written, and it exits normally.
TEST_P(Hangup, DoesNotKillWhatSurvivesItUntraced) {
    TempDir dir;
    const auto tree = dir.path() / "tree.json";
    const auto late = dir.path() / "late.txt";
    // The daemon writes its late line once the test has hung up.
    const auto go = dir.path() / "go";
    const std::string daemon = "trap '' HUP; echo up; until [ -e " + go.string() +
                               " ]; do sleep 0.01; done; echo late > " + late.string();
    const std::string script = "(setsid /bin/sh -c \"" + daemon + "\" &)";
    ForktreeProcess forktree{
        under(GetParam(), {"--json", "-o", tree.string(), "--", "/bin/sh", "-c", script}),
        ForktreeProcess::Streams::terminal};
    ASSERT_NE(forktree.read_for(60s, "up\r\n").find("up\r\n"), std::string::npos);
    // The hangup comes once the command's shell has ended, and before it
    // the daemon's parent, the subshell it waits for: the daemon has then
    // outlived its parent, whatever happens next.
    const auto shell_running = [&forktree] {
        const std::vector<pid_t> children = children_of(forktree.pid());
        return std::any_of(children.begin(), children.end(), alive);
    };
    const auto limit = Clock::now() + 60s;
    bool running = true;
    while ((running = shell_running()) && Clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(running) << "the command's shell did not end";

    // The kernel's SIGHUP, then the shell's to its job; in either order, or
    // as one, neither may kill what survives a hangup.
    forktree.hang_up();
    ASSERT_EQ(::kill(forktree.pid(), SIGHUP), 0);
    std::ofstream go_file{go};
    auto status = forktree.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "forktree did not end after its commands did";
    EXPECT_EQ(read_text(late), "late\n") << "the daemon did not finish";
    const std::string json = read_text(tree);
    EXPECT_EQ(json.find("\"killed_by_forktree\": true"), std::string::npos) << json;
    // The daemon's shell ended as it would untraced.
    EXPECT_NE(json.find("\"exit_status\": 0, \"signal\": null, \"outlived_parent\": true"),
              std::string::npos)
        << json;
}

// What the caller ignores stays ignored, and what it blocks stays blocked:
// the command sees the same dispositions and mask as untraced, SIGCHLD's
// included, and forktree still hears of every stop. A shell
// shows the first (it survives the signals it ignores), grep the second
// (it reads its own from /proc; a shell would clear its mask).
TEST_P(Inherited, SignalDispositionsAndMaskAreTheCallers) {
    auto with_signals_set = [](const std::vector<std::string>& argv) {
        return [argv](const ChildStreams& streams) {
            std::vector<char*> args = exec_argv(argv);
            const pid_t pid = ::fork();
            if (pid < 0) {
                throw std::system_error(errno, std::generic_category(), "fork");
            }
            if (pid == 0) {
                streams.attach();
                for (int signal : {SIGINT, SIGTERM, SIGALRM, SIGCHLD}) {
                    std::signal(signal, SIG_IGN);
                }
                sigset_t blocked;
                sigemptyset(&blocked);
                sigaddset(&blocked, SIGUSR1);
                sigaddset(&blocked, SIGTERM);
                ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
                ::execv(args[0], args.data());
                ::_exit(127);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            return Started{pid, status};
        };
    };
    struct Case {
        std::vector<std::string> command;
        std::string out;
    } cases[] = {
        {{"/bin/sh", "-c", "kill -INT $$; kill -TERM $$; kill -ALRM $$; echo survived"},
         "survived\n"},
        // SIGUSR1 and SIGTERM blocked; SIGINT, SIGTERM, SIGALRM and SIGCHLD
        // ignored. forktree itself must take SIGCHLD back to hear of stops.
        {{"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
         "SigBlk:\t0000000000004200\nSigIgn:\t0000000000016002\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command[0]);
        std::vector<std::string> traced_command{
            program("forktree").string(), "--backend", named(GetParam()), "-o", "/dev/null", "--"};
        traced_command.insert(traced_command.end(), c.command.begin(), c.command.end());
        Outcome alone = capture(Sink::pipe, with_signals_set(c.command));
        Outcome traced = capture(Sink::pipe, with_signals_set(traced_command));
        ASSERT_EQ(alone.out, c.out);
        EXPECT_EQ(traced.out, alone.out);
        EXPECT_EQ(traced.err, alone.err);
        EXPECT_EQ(traced.status, alone.status);
    }
}

struct StopCase {
    const char* label;
    const char* script;
    bool stopped_from_outside;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.label;
}

class Stopped : public EachBackendAnd<StopCase> {};

std::string stop_name(
    const ::testing::TestParamInfo<std::tuple<const session::Backend*, StopCase>>& info) {
    return named(std::get<0>(info.param)) + "_" + std::get<1>(info.param).label;
}

TEST_P(Stopped, StaysStoppedUntilSigcontThenFinishes) {
    const StopCase& c = param();
    Forktree forktree{backend(), c.script};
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
    EXPECT_EQ(forktree.read_for(60s, "\n"), "resumed\n");
    auto status = forktree.wait_for(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, Stopped,
    ::testing::Combine(
        ::testing::ValuesIn(each_backend),
        ::testing::Values(StopCase{"SIGSTOP_itself", "kill -STOP $$; echo resumed", false},
                          StopCase{"SIGTSTP_itself", "kill -TSTP $$; echo resumed", false},
                          StopCase{"SIGSTOP_from_outside", "read line; echo resumed", true})),
    stop_name);

TEST_P(Signals, ReachTheTracedProgramUnchanged) {
    // Sent by the program to itself.
    Traced traced = run_traced({"/bin/sh", "-c", "trap 'echo got USR1' USR1; kill -USR1 $$"},
                               Sink::pipe, {.backend = GetParam()});
    EXPECT_EQ(traced.outcome.out, "got USR1\n");
    EXPECT_EQ(traced.outcome.exit_code(), 0);

    // Sent from outside, once the handler is in place.
    Forktree forktree{
        GetParam(), "trap 'echo got USR1; exit 0' USR1; echo ready; while :; do sleep 0.05; done"};
    ASSERT_EQ(forktree.read_for(60s, "\n"), "ready\n");
    auto shells = children_of(forktree.pid());
    ASSERT_EQ(shells.size(), 1U);
    ASSERT_EQ(::kill(shells[0], SIGUSR1), 0);
    EXPECT_EQ(forktree.read_for(60s, "\n"), "got USR1\n");
    auto status = forktree.wait_for(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

INSTANTIATE_TEST_SUITE_P(Backends, TerminalInterrupt, ::testing::ValuesIn(each_backend),
                         backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, Hangup, ::testing::ValuesIn(each_backend), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, Inherited, ::testing::ValuesIn(each_backend), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, Signals, ::testing::ValuesIn(each_backend), backend_name);

}  // namespace
}  // namespace forkkit::testing
