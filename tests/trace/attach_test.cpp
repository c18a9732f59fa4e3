// SPDX-License-Identifier: MIT
// forktree -p: a running process is watched, with what it creates, and at
// the first interrupt let go as if it had never been traced: it runs on,
// its output never stops, no task is left traced or stopped, and one that
// was stopped stays stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "forktree_process.hpp"
#include "run.hpp"
#include "traced.hpp"

namespace forkkit::testing {
namespace {

using namespace std::chrono_literals;

std::string forktree() {
    return program("forktree").string();
}

// For each task of `pid`: its state letter and its tracer's pid.
std::vector<std::pair<char, long>> tasks_of(pid_t pid) {
    std::vector<std::pair<char, long>> tasks;
    const std::filesystem::path task_dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(task_dir)) {
        const std::string status = read_text(task.path() / "status");
        const auto state = status.find("State:\t");
        const auto tracer = status.find("TracerPid:\t");
        tasks.emplace_back(
            state == std::string::npos ? '?' : status[state + 7],
            tracer == std::string::npos ? -1 : std::stol(status.substr(tracer + 11)));
    }
    return tasks;
}

// Watches the target: once forktree says it watches, `meanwhile` waits for
// what the test needs to see happen; then forktree is interrupted. Returns
// the JSON record it wrote.
std::string watch(pid_t target, const TempDir& dir, const std::function<void()>& meanwhile,
                  const std::vector<std::string>& more = {}) {
    const auto tree = dir.path() / "tree.json";
    std::vector<std::string> arguments{"--json", "-o", tree.string()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    arguments.insert(arguments.end(), {"-p", std::to_string(target)});
    ForktreeProcess watcher{ForktreeProcess::Watch{arguments}};
    EXPECT_TRUE(watcher.wait_ready(60s)) << "forktree did not start watching within 60 s";
    meanwhile();
    ::kill(watcher.pid(), SIGINT);
    const auto status = watcher.wait_for(60s);
    EXPECT_TRUE(status.has_value()) << "forktree did not let go within 60 s";
    if (status) {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    }
    return read_text(tree);
}

// Reads the output of forkevery until it has made `count` more children.
std::function<void()> children_made(ForktreeProcess& target, std::size_t count) {
    return [&target, count] {
        target.read_available();  // made before the watch
        std::string lines;
        for (const auto deadline = std::chrono::steady_clock::now() + 60s;
             count_of(lines, "child ") < count && std::chrono::steady_clock::now() < deadline;) {
            lines += target.read_for(1s, "\n");
        }
        EXPECT_GE(count_of(lines, "child "), count) << "forkevery stopped making children";
    };
}

// Waits until every task of `pid` is in state `state`.
void wait_for_state(pid_t pid, char state) {
    const auto all_in = [&] {
        for (const auto& [task_state, tracer] : tasks_of(pid)) {
            if (task_state != state) {
                return false;
            }
        }
        return true;
    };
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         !all_in() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(all_in()) << "pid " << pid << " never reached state " << state;
}

// The watches here run under each back end, given as forktree's options.
std::vector<std::string> backend_option(const session::Backend* backend) {
    return {"--backend", backend == tested::bpf ? "bpf" : "ptrace"};
}

class Attach : public ::testing::TestWithParam<std::tuple<const session::Backend*, const char*>> {
protected:
    void SetUp() override {
        if (std::get<0>(GetParam()) == tested::bpf) {
            SKIP_WITHOUT_BPF();
        }
    }
};

std::string forking_name(
    const ::testing::TestParamInfo<std::tuple<const session::Backend*, const char*>>& info) {
    return std::string{std::get<0>(info.param) == tested::bpf ? "bpf_" : "ptrace_"} +
           std::get<1>(info.param);
}

// The loop's children are recorded under it; after the interrupt it runs
// on, untraced, and its output goes on.
TEST_P(Attach, WatchesWhatItCreatesThenLetsItGoUntouched) {
    const auto [backend, forking] = GetParam();
    std::vector<std::string> argv{program("forkevery").string()};
    if (std::string_view{forking} == "thread") {
        argv.emplace_back("thread");
    }
    ForktreeProcess target{ForktreeProcess::Program{argv}, ForktreeProcess::Streams::pipes};
    EXPECT_NE(target.read_for(60s, "child 2\n").find("child 2\n"), std::string::npos);
    TempDir dir;
    const std::string json =
        watch(target.pid(), dir, children_made(target, 6), backend_option(backend));
    EXPECT_NE(json.find("{\"pid\": " + std::to_string(target.pid()) + ", "), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"created_ns\": null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"attached\": true, \"running\": true"), std::string::npos) << json;
    // Six children or more made while watched (the first perhaps before),
    // each ended.
    EXPECT_GE(count_of(json, "\"creator\": 0, "), 4U) << json;
    EXPECT_GE(count_of(json, "\"exit_status\": 0, "), 4U) << json;

    for (const auto& [state, tracer] : tasks_of(target.pid())) {
        EXPECT_EQ(tracer, 0) << "a task is still traced";
        EXPECT_NE(state, 't') << "a task is left in a tracing stop";
        EXPECT_NE(state, 'T') << "a task is left stopped";
    }
    // Its output goes on: more children write after forktree has gone.
    children_made(target, 5)();
}

INSTANTIATE_TEST_SUITE_P(Forking, Attach,
                         ::testing::Combine(::testing::ValuesIn(each_backend),
                                            ::testing::Values("leader", "thread")),
                         forking_name);

class AttachCalls : public EachBackend {};
class AttachEnds : public EachBackend {};
class AttachStopped : public EachBackend {};
class AttachTree : public EachBackend {};

// With no filter to stop at the calls that matter, --calls stops at every
// call: each child's line is a write to the loop's own standard output,
// each wait collects a child, and the loop is let go just the same.
TEST_P(AttachCalls, WritesAndWaitsAreRecordedWithoutAFilter) {
    ForktreeProcess target{ForktreeProcess::Program{{program("forkevery").string()}},
                           ForktreeProcess::Streams::pipes};
    EXPECT_NE(target.read_for(60s, "child 1\n").find("child 1\n"), std::string::npos);
    TempDir dir;
    const auto events = dir.path() / "events.json";
    const auto page = dir.path() / "run.html";
    const std::string json = watch(target.pid(), dir, children_made(target, 6),
                                   {"--calls", "--trace-events", events.string(), "--html",
                                    page.string(), "--backend", backend_option(GetParam())[1]});
    // The views that need calls are written from the same record.
    EXPECT_NE(read_text(events).find("\"name\": \"write\""), std::string::npos);
    EXPECT_NE(read_text(page).find("\"attached\": true"), std::string::npos);
    EXPECT_GE(count_of(json, "\"stream\": \"stdout\""), 4U) << json;
    EXPECT_NE(json.find("\"data\": \"child "), std::string::npos) << json;
    EXPECT_GE(count_of(json, "\"returned\": "), 4U) << json;
    for (const auto& [state, tracer] : tasks_of(target.pid())) {
        EXPECT_EQ(tracer, 0);
        EXPECT_NE(state, 't');
    }
    children_made(target, 5)();
}

// --files on a running process: with no filter, its opens are met among
// all its calls, which must still reach it as they were (a syscall stop
// taken for a signal would kill it with SIGTRAP).
TEST(AttachFiles, OpensAreRecordedAndTheProcessGoesOn) {
    TempDir dir;
    const std::string file = (std::filesystem::canonical(dir.path()) / "f").string();
    ForktreeProcess target{
        ForktreeProcess::Program{{"/bin/sh", "-c",
                                  "i=0; while :; do i=$((i+1)); echo $i > '" + file +
                                      "'; echo child $i; sleep 0.05; done"}},
        ForktreeProcess::Streams::pipes};
    EXPECT_NE(target.read_for(60s, "child 1\n").find("child 1\n"), std::string::npos);
    const std::string json = watch(target.pid(), dir, children_made(target, 3), {"--files"});
    EXPECT_GE(count_of(json, "\"path\": \"" + file + "\", \"access\": \"write\""), 2U) << json;
    children_made(target, 3)();
}

// When the watched processes have all ended, so does the watch, with the
// first one's status.
TEST_P(AttachEnds, WhenWhatItWatchesHasEnded) {
    // It ends once it reads a line, which the test gives it once watched.
    ForktreeProcess target{
        ForktreeProcess::Program{{"/bin/sh", "-c", "echo up; read line; exit 3"}},
        ForktreeProcess::Streams::pipes};
    ASSERT_EQ(target.read_for(60s, "up\n"), "up\n");
    TempDir dir;
    const auto tree = dir.path() / "tree.txt";
    ForktreeProcess watcher{
        ForktreeProcess::Watch{{"--backend", backend_option(GetParam())[1], "-o", tree.string(),
                                "-p", std::to_string(target.pid())}}};
    ASSERT_TRUE(watcher.wait_ready(60s));
    target.write_input("end\n");
    const auto status = watcher.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "forktree went on watching";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << "status " << *status;
    const std::string text = read_text(tree);
    EXPECT_NE(text.find("sh -c 'echo up; read line; exit 3' " + std::to_string(target.pid()) +
                        " exited 3\n"),
              std::string::npos)
        << text;
}

// A process stopped by SIGSTOP is stopped when forktree lets go of it, and
// stays so until SIGCONT.
TEST_P(AttachStopped, AStoppedProcessStaysStopped) {
    ForktreeProcess target{ForktreeProcess::Program{{program("forkevery").string()}},
                           ForktreeProcess::Streams::pipes};
    EXPECT_NE(target.read_for(60s, "child 1\n").find("child 1\n"), std::string::npos);
    ::kill(target.pid(), SIGSTOP);
    wait_for_state(target.pid(), 'T');
    TempDir dir;
    const std::string json = watch(
        target.pid(), dir, [] {}, backend_option(GetParam()));
    EXPECT_NE(json.find("\"running\": true"), std::string::npos) << json;
    for (const auto& [state, tracer] : tasks_of(target.pid())) {
        EXPECT_EQ(tracer, 0);
        EXPECT_EQ(state, 'T') << "stopped before, and so after";
    }
    target.read_for(200ms);  // what it wrote before it stopped
    EXPECT_EQ(target.read_for(300ms), "") << "a stopped process wrote";
    ::kill(target.pid(), SIGCONT);
    EXPECT_NE(target.read_for(60s, "child").find("child"), std::string::npos)
        << "it did not go on after SIGCONT";
}

// --attach-tree also takes the descendants that already run, each under
// its real parent: a shell's pipeline.
TEST_P(AttachTree, TakesTheDescendantsAlreadyRunning) {
    ForktreeProcess shell{
        ForktreeProcess::Program{{"/bin/sh", "-c", "/bin/sleep 30 | /bin/cat; true"}},
        ForktreeProcess::Streams::pipes};
    const std::vector<pid_t> pipeline = wait_for_children(shell.pid(), 2);
    ASSERT_EQ(pipeline.size(), 2U);
    TempDir dir;
    std::vector<std::string> options = backend_option(GetParam());
    options.emplace_back("--attach-tree");
    const std::string json = watch(
        shell.pid(), dir, [] {}, options);
    EXPECT_EQ(count_of(json, "\"attached\": true"), 3U) << json;
    EXPECT_EQ(count_of(json, "\"creator\": 0, "), 2U) << "both under the shell: " << json;
    EXPECT_NE(json.find("\"argv\": [[\"/bin/sleep\", \"30\"]]"), std::string::npos) << json;
    for (pid_t pid : {shell.pid(), pipeline[0], pipeline[1]}) {
        for (const auto& [state, tracer] : tasks_of(pid)) {
            EXPECT_EQ(tracer, 0) << "pid " << pid;
        }
    }
}

// A zombie among the descendants has ended: it is passed over in silence,
// neither drawn as running nor refused.
TEST_P(AttachTree, PassesOverAZombieInSilence) {
    ForktreeProcess parent{
        ForktreeProcess::Program{{"/bin/sh", "-c", "/bin/true & exec /bin/sleep 30"}},
        ForktreeProcess::Streams::pipes};
    const std::vector<pid_t> children = wait_for_children(parent.pid(), 1);
    ASSERT_EQ(children.size(), 1U);
    wait_for_state(children[0], 'Z');  // sleep never collects it
    TempDir dir;
    const auto tree = dir.path() / "tree.json";
    const auto errors = dir.path() / "errors.txt";
    std::vector<std::string> arguments = backend_option(GetParam());
    arguments.insert(arguments.end(), {"--attach-tree", "--json", "-o", tree.string(), "-p",
                                       std::to_string(parent.pid())});
    ForktreeProcess watcher{ForktreeProcess::Watch{arguments, errors.string()}};
    ASSERT_TRUE(watcher.wait_ready(60s)) << read_text(errors);
    ::kill(watcher.pid(), SIGINT);
    ASSERT_TRUE(watcher.wait_for(60s).has_value());
    const std::string json = read_text(tree);
    EXPECT_EQ(count_of(json, "\"pid\": "), 1U) << json;
    EXPECT_EQ(json.find("\"pid\": " + std::to_string(children[0])), std::string::npos) << json;
    EXPECT_EQ(read_text(errors), "");
}

// A process blocked in vfork stops for nobody until its child has exec'd:
// an interrupt still ends the watch at once, under each back end, and the
// process, let go, goes on and ends as it would have.
TEST(AttachVfork, AnInterruptEndsTheWatchOfAProcessInVfork) {
    for (const session::Backend* backend : {tested::ptrace, tested::bpf}) {
        if (backend == tested::bpf && bpf_unusable()) {
            continue;
        }
        SCOPED_TRACE(backend_option(backend)[1]);
        ForktreeProcess target{ForktreeProcess::Program{{program("vforkwait").string()}},
                               ForktreeProcess::Streams::pipes};
        ASSERT_EQ(target.read_for(60s, "ready\n"), "ready\n");
        wait_for_state(target.pid(), 'D');  // in vfork, until its child execs
        TempDir dir;
        // The child waits for the input that only comes after the watch.
        const std::string json = watch(
            target.pid(), dir, [] {}, backend_option(backend));
        EXPECT_NE(json.find("vforkwait"), std::string::npos) << json;
        target.write_input("\n");
        EXPECT_EQ(target.read_for(60s, "done\n"), "done\n");
        const auto status = target.wait_for(60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
}

// A process that another tracer holds is refused in one line that says
// which tracer; a pid that names no process is a usage error.
TEST(AttachRefused, SaysWhyInOneLine) {
    ForktreeProcess target{ForktreeProcess::Program{{program("forkevery").string()}},
                           ForktreeProcess::Streams::pipes};
    EXPECT_NE(target.read_for(60s, "child 1\n").find("child 1\n"), std::string::npos);
    const std::string pid = std::to_string(target.pid());
    ForktreeProcess holder{{"-o", "/dev/null", "-p", pid}};
    // Once the holder has seized it.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until &&
         tasks_of(target.pid()).front().second != holder.pid();) {
        std::this_thread::sleep_for(10ms);
    }
    Outcome refused = run({forktree(), "-p", pid}, Sink::pipe);
    EXPECT_EQ(refused.exit_code(), 1);
    EXPECT_EQ(refused.err, "forktree: cannot attach to " + pid +
                               ": it is traced already, by forktree " +
                               std::to_string(holder.pid()) +
                               "; a process has one tracer: end that one first\n");
    ::kill(holder.pid(), SIGINT);
    EXPECT_TRUE(holder.wait_for(60s).has_value());

    Outcome missing = run({forktree(), "-p", "999999999"}, Sink::pipe);
    EXPECT_EQ(missing.exit_code(), 2);
    EXPECT_EQ(missing.err,
              "forktree: no running process '999999999'\nTry 'forktree --help' for "
              "more information.\n");

    // Another user's process, as a user without privilege sees it.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: to run forktree as another user, and to own the target";
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "setpriv is not installed (Debian package util-linux): it runs forktree "
                        "as another user";
    }
    Outcome other_user = run({"/usr/bin/setpriv", "--reuid=54340", "--regid=54340",
                              "--clear-groups", forktree(), "-p", pid},
                             Sink::pipe);
    if (other_user.exit_code() == 126 || other_user.exit_code() == 127) {
        GTEST_SKIP() << "the build folder is closed to other users: " << other_user.err;
    }
    EXPECT_EQ(other_user.exit_code(), 1);
    EXPECT_EQ(other_user.err, "forktree: cannot attach to " + pid +
                                  ": it belongs to another user; run forktree as that user, or "
                                  "as root\n");

    // A setuid program that the same user started: its privilege, not its
    // owner, keeps that user from it.
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms{0755});
    const auto setuid_sleep = dir.path() / "setuid-sleep";
    std::filesystem::copy_file("/bin/sleep", setuid_sleep);
    ASSERT_EQ(::chmod(setuid_sleep.c_str(), 04755), 0);
    ForktreeProcess privileged{
        ForktreeProcess::Program{{"/usr/bin/setpriv", "--reuid=54340", "--regid=54340",
                                  "--clear-groups", setuid_sleep.string(), "600"}},
        ForktreeProcess::Streams::pipes};
    const std::string privileged_pid = std::to_string(privileged.pid());
    // Once it runs the setuid program: its effective user is root.
    const auto effective_root = [&] {
        const std::string status = read_text("/proc/" + privileged_pid + "/status");
        return status.find("Uid:\t54340\t0\t") != std::string::npos;
    };
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !effective_root() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    if (!effective_root()) {
        GTEST_SKIP() << "a setuid program gains no privilege here (a nosuid mount, or "
                        "no_new_privs): "
                     << read_text("/proc/" + privileged_pid + "/status");
    }
    Outcome refused_privilege = run({"/usr/bin/setpriv", "--reuid=54340", "--regid=54340",
                                     "--clear-groups", forktree(), "-p", privileged_pid},
                                    Sink::pipe);
    EXPECT_EQ(refused_privilege.exit_code(), 1);
    EXPECT_EQ(refused_privilege.err,
              "forktree: cannot attach to " + privileged_pid +
                  ": it runs with privilege that its program gave it (setuid, setgid or file "
                  "capabilities), which only root may trace; run forktree as root\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, AttachCalls, ::testing::ValuesIn(each_backend), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, AttachEnds, ::testing::ValuesIn(each_backend), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, AttachStopped, ::testing::ValuesIn(each_backend), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, AttachTree, ::testing::ValuesIn(each_backend), backend_name);

}  // namespace
}  // namespace forkkit::testing
