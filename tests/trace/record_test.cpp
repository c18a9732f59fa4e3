// SPDX-License-Identifier: MIT
// The record is exact on workloads that strain it: creators that die while
// they create, orphans under load, CLONE_PARENT, a thread's exec, programs
// named before and after exec, programs whose memory cannot be read, and
// PATH lookups that meet directories.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "forktree_process.hpp"
#include "record/record.hpp"
#include "run.hpp"
#include "traced.hpp"
#include "views/tree.hpp"

namespace forkkit::testing {
namespace {

using namespace std::chrono_literals;
using record::Record;

// --- A creator that dies on its way to its fork event ------------------

// Without care, the new process's first stop waits for an event that
// cannot come, and forktree waits for ever. Each run must end within a few
// seconds, every process recorded under a creator.
TEST(CreatorDies, ForktreeNeverWaitsForAnEventThatCannotCome) {
    std::vector<std::vector<std::string>> runs;
    runs.reserve(25);
    for (int i = 0; i < 5; ++i) {
        runs.push_back({"thread"});
    }
    std::mt19937 random{std::random_device{}()};
    for (int i = 0; i < 20; ++i) {
        runs.push_back({"killed", std::to_string(random() % 20'000)});
    }
    TempDir dir;
    const auto tree = dir.path() / "tree.json";
    for (const auto& arguments : runs) {
        SCOPED_TRACE(::testing::Message() << "creatordies " << arguments.back());
        std::vector<std::string> argv{"--json", "-o", tree.string(), "--",
                                      program("creatordies").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ForktreeProcess forktree{argv};
        auto status = forktree.wait_for(10s);
        ASSERT_TRUE(status.has_value()) << "forktree still waiting after 10 s";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
        const std::string json = read_text(tree);
        EXPECT_GE(count_of(json, "{\"pid\""), 2U) << json;
        EXPECT_EQ(count_of(json, "\"creator\": null"), 1U) << json;
    }
}

// --- Who outlived its parent --------------------------------------------

// Busy threads that keep both cores loaded while they live, so that the
// order in which waitpid reports ends drifts from the order of the ends.
class CpuLoad {
public:
    CpuLoad() {
        for (unsigned i = 0; i < std::max(2U, std::thread::hardware_concurrency()); ++i) {
            threads_.emplace_back([this] {
                while (!stop_) {
                }
            });
        }
    }
    ~CpuLoad() { stop_ = true; }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::jthread> threads_;
};

TEST(Outlived, GrandchildrenThatOutliveTheirParentsAreAllMarkedUnderLoad) {
    constexpr int n = 100;
    Record record;
    {
        CpuLoad load;
        record = run_traced({program("orphans").string(), std::to_string(n)}, Sink::pipe).record;
    }
    ASSERT_EQ(record.processes.size(), std::size_t{2 * n + 1});
    const auto created = record::created_by(record);
    int grandchildren = 0;
    for (int child : created[0]) {
        const record::Process& process = record.processes[static_cast<std::size_t>(child)];
        EXPECT_FALSE(process.outlived_parent) << "child " << process.pid << ": its parent waits";
        for (int grandchild : created[static_cast<std::size_t>(child)]) {
            ++grandchildren;
            EXPECT_TRUE(record.processes[static_cast<std::size_t>(grandchild)].outlived_parent)
                << "grandchild " << record.processes[static_cast<std::size_t>(grandchild)].pid;
        }
    }
    EXPECT_EQ(grandchildren, n);
}

// A child that makes no process of its own is stopped (SIGSTOP) when its
// parent exits: it must be seen to outlive its parent, and stay stopped
// until SIGCONT, as it would untraced.
TEST(Outlived, AStoppedChildStaysStoppedWhenItsParentExitsAndIsMarked) {
    TempDir dir;
    const auto tree = dir.path() / "tree.json";
    const std::string script =
        "/bin/sh -c 'kill -STOP $$; exit 3' & child=$!\n"
        "until grep -q '^State:.*[Tt]' /proc/$child/status; do :; done\n"
        "echo $child $$";
    ForktreeProcess forktree{{"--json", "-o", tree.string(), "--", "/bin/sh", "-c", script}};
    std::istringstream line{forktree.read_for(10s, "\n")};
    pid_t child = 0;
    pid_t parent = 0;
    ASSERT_TRUE(line >> child >> parent) << line.str();
    const auto field = [child](std::string_view name) {
        const std::string status = read_text("/proc/" + std::to_string(child) + "/status");
        const auto at = status.find(std::string{name} + ":\t");
        return at == std::string::npos
                   ? std::string{}
                   : status.substr(at + name.size() + 2,
                                   status.find('\n', at) - at - name.size() - 2);
    };
    // Reparented once its parent has gone.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (field("PPid") == std::to_string(parent) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
    }
    ASSERT_NE(field("PPid"), std::to_string(parent)) << "its parent has not exited";
    const std::string state = field("State");
    EXPECT_TRUE(state.starts_with("T") || state.starts_with("t")) << state;
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    const auto status = forktree.wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const std::string json = read_text(tree);
    EXPECT_NE(json.find("\"pid\": " + std::to_string(child) + ","), std::string::npos) << json;
    EXPECT_EQ(count_of(json, "\"exit_status\": 3, \"signal\": null, \"outlived_parent\": true"), 1U)
        << json;
}

// A grandchild ends after its parent, while another process holds the
// parent's pid: the pid says nothing of whether the parent had ended.
TEST(Outlived, MarkHoldsWhenTheParentsPidIsReused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the pid is reused through /proc/sys/kernel/ns_last_pid";
    }
    Traced traced = run_traced({program("pidreuse").string()}, Sink::pipe);
    if (traced.outcome.exit_code() == 77) {
        GTEST_SKIP() << "another process took the pid before it could be reused";
    }
    ASSERT_EQ(traced.outcome.exit_code(), 0) << traced.outcome.err;
    const Record& record = traced.record;
    ASSERT_EQ(record.processes.size(), 4U);
    const auto& [a, b, c, d] = std::tie(record.processes[0], record.processes[1],
                                        record.processes[2], record.processes[3]);
    EXPECT_EQ(c.creator, b.order);
    EXPECT_EQ(d.creator, a.order);
    EXPECT_EQ(d.pid, b.pid);
    EXPECT_TRUE(c.outlived_parent);
    EXPECT_FALSE(b.outlived_parent);
    EXPECT_FALSE(d.outlived_parent);
}

// --- Creator and parent -------------------------------------------------

TEST(Creator, ChildMadeWithCloneParentSitsUnderItsCreatorAndIsNoOrphan) {
    Traced traced = run_traced({program("cloneparent").string()}, Sink::pipe);
    const Record& record = traced.record;
    ASSERT_EQ(record.processes.size(), 2U);
    const record::Process& child = record.processes[1];
    EXPECT_EQ(child.creator, 0);
    // Its parent is the tracer, as the first process's is.
    EXPECT_EQ(child.ppid, record.processes[0].ppid);
    EXPECT_FALSE(child.outlived_parent);
    EXPECT_EQ(views::render_text(record), "cloneparent " + std::to_string(record.processes[0].pid) +
                                              " exited 0\n" + "└─ cloneparent " +
                                              std::to_string(child.pid) + " exited 0\n" +
                                              "2 processes, all exited 0\n"
                                              "1 never exec'd: a copy of its creator, running "
                                              "its program\n");
}

// --- A thread's exec ----------------------------------------------------

// The exec'ing thread takes over the process; the process's call counts go
// on with it: its own exec is the first, the shell's the second, which
// the rule fails.
TEST(ThreadExec, TheExecingThreadCarriesTheProcessOn) {
    const std::string threadexec = program("threadexec").string();
    struct Case {
        std::vector<session::FaultRule> faults;
        int exit_status;
    } cases[] = {
        {{}, 0},
        {{{session::Call::exec, 2}}, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.faults.size() << " rule(s)");
        Traced traced = run_traced({threadexec, "/bin/sh", "-c", "exec /bin/true"}, Sink::pipe,
                                   {.faults = c.faults});
        const Record& record = traced.record;
        ASSERT_EQ(record.processes.size(), 1U);
        const auto& execs = record.processes[0].execs;
        ASSERT_GE(execs.size(), 2U);
        EXPECT_EQ(execs[0].path, threadexec);
        EXPECT_EQ(execs[1].path, "/bin/sh");
        EXPECT_EQ(execs.size(), c.faults.empty() ? 3U : 2U);
        EXPECT_EQ(record.processes[0].exit_status, c.exit_status);
    }
}

// --- Names ----------------------------------------------------------------

// A child is named by what its creator ran when it made it, not by what
// its creator exec'd later.
TEST(Names, ChildForkedBeforeItsCreatorsExecKeepsTheOldProgramsName) {
    Traced traced = run_traced(
        {"/bin/sh", "-c", "(x=1; echo one); exec bash -c '(y=1; echo two); exit 0'"}, Sink::pipe);
    ASSERT_EQ(traced.outcome.out, "one\ntwo\n");
    const Record& record = traced.record;
    ASSERT_EQ(record.processes.size(), 3U);
    EXPECT_EQ(record::program_name(record.processes[0]), "bash");
    EXPECT_EQ(record::program_name(record.processes[1]), "sh");
    EXPECT_EQ(record::program_name(record.processes[2]), "bash");
}

// An execute-only program cannot be read by a user who may run it, nor its
// memory by that user's tracer: the record still names it.
TEST(Names, ExecuteOnlyProgramTracedWithoutPrivilegeIsNamed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the program must belong to another user than the one "
                        "who traces it, and only root can make both";
    }
    constexpr uid_t uid = 54400;
    TempDir dir;
    const auto copy = dir.path() / "forkvalue";
    std::filesystem::copy_file(program("forkvalue"), copy);
    ASSERT_EQ(::chmod(copy.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

    const std::string forktree = program("forktree").string();
    Outcome result = capture(Sink::pipe, [&](const ChildStreams& streams) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            streams.attach();
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
                ::_exit(125);
            }
            ::execl(forktree.c_str(), "forktree", copy.c_str(), nullptr);
            ::_exit(124);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return Started{pid, status};
    });
    if (result.exit_code() == 124) {
        GTEST_SKIP() << "uid " << uid << " cannot run " << forktree
                     << " (is the build folder closed to other users?)";
    }
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.out, "Child: value = 20\nPARENT: value = 5\n");
    EXPECT_TRUE(result.err.starts_with("forkvalue ")) << result.err;
    EXPECT_NE(result.err.find("└─ forkvalue "), std::string::npos) << result.err;
}

// --- PATH ---------------------------------------------------------------

// The command is looked up as execvp does: what is not an executable
// regular file is passed over.
TEST(PathLookup, SkipsWhatCannotBeExecuted) {
    TempDir dir;
    for (const char* sub : {"dir", "plain", "tool"}) {
        std::filesystem::create_directory(dir.path() / sub);
    }
    std::filesystem::create_directory(dir.path() / "dir" / "tool");
    dir.add_file("plain/tool", "#!/bin/sh\necho plain\n");
    dir.add_file("tool/tool", "#!/bin/sh\necho found\n");
    ASSERT_EQ(::chmod((dir.path() / "tool" / "tool").c_str(), 0755), 0);
    const std::string d = dir.path().string();
    struct Case {
        std::string path;
        int status;
        std::string out;
        std::string err_start;
    } cases[] = {
        {d + "/dir:" + d + "/tool", 0, "found\n", "tool "},
        {d + "/plain:" + d + "/dir:" + d + "/tool", 0, "found\n", "tool "},
        {d + "/dir", 127, "", "forktree: tool: command not found\n"},
        {d + "/dir:" + d + "/plain", 126, "", "forktree: tool: Permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Outcome result = run(
            {"/usr/bin/env", "PATH=" + c.path, program("forktree").string(), "tool"}, Sink::pipe);
        EXPECT_EQ(result.exit_code(), c.status) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
    }
}

// A path to a directory is refused as a shell refuses it.
TEST(PathLookup, ADirectoryIsADirectory) {
    TempDir dir;
    Outcome result = run({program("forktree").string(), dir.path().string()}, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 126);
    EXPECT_EQ(result.err, "forktree: " + dir.path().string() + ": Is a directory\n");
}

}  // namespace
}  // namespace forkkit::testing
