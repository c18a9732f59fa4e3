// SPDX-License-Identifier: MIT
// forktree --system: the whole machine watched through the BPF programs,
// as root. A workload that writes each of its processes' pid and parent is
// the oracle: the record holds each under the process that created it,
// beside unrelated load that the filters leave out.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "forktree_process.hpp"
#include "run.hpp"
#include "session/procfs.hpp"
#include "traced.hpp"
#include "workloads.hpp"

namespace forkkit::testing {
namespace {

using namespace std::chrono_literals;

// One process of a record, as its JSON line says.
struct Recorded {
    long pid = 0;
    long ppid = 0;
    std::optional<int> creator;  // by order
    std::string line;
};

// The number after `"key": ` in a JSON line; none where it is not a number
// (null).
std::optional<long> number_after(const std::string& line, const std::string& key) {
    const std::string label = "\"" + key + "\": ";
    const std::size_t at = line.find(label);
    long value = 0;
    if (at == std::string::npos ||
        std::from_chars(line.data() + at + label.size(), line.data() + line.size(), value).ec !=
            std::errc{}) {
        return std::nullopt;
    }
    return value;
}

// The string after `"key": ` in a JSON line, unescaped only as far as this
// test's names need (they hold no escapes).
std::optional<std::string> string_after(const std::string& line, const std::string& key) {
    const std::string label = "\"" + key + "\": \"";
    const std::size_t at = line.find(label);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t start = at + label.size();
    return line.substr(start, line.find('"', start) - start);
}

// The processes of a JSON record, by order: a line each.
std::vector<Recorded> processes_of(const std::string& json) {
    std::vector<Recorded> processes;
    std::istringstream lines{json};
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("  {\"pid\": ")) {
            continue;
        }
        Recorded process;
        process.pid = number_after(line, "pid").value_or(0);
        process.ppid = number_after(line, "ppid").value_or(0);
        if (const auto creator = number_after(line, "creator")) {
            process.creator = static_cast<int>(*creator);
        }
        process.line = line;
        processes.push_back(process);
    }
    return processes;
}

// Each "PID PPID" line that a workload wrote, as pid to parent.
std::map<long, long> written_pids(const std::string& out) {
    std::map<long, long> parents;
    std::istringstream lines{out};
    long pid = 0;
    long ppid = 0;
    while (lines >> pid >> ppid) {
        parents[pid] = ppid;
    }
    return parents;
}

// Each process of `parents` is in `record`, created by its parent.
void expect_under_their_creators(const std::vector<Recorded>& record,
                                 const std::map<long, long>& parents, const std::string& json) {
    std::map<long, const Recorded*> by_pid;
    for (const Recorded& process : record) {
        by_pid[process.pid] = &process;
    }
    for (const auto& [pid, ppid] : parents) {
        const auto found = by_pid.find(pid);
        ASSERT_NE(found, by_pid.end()) << "process " << pid << " is not recorded\n" << json;
        const Recorded& process = *found->second;
        EXPECT_EQ(process.ppid, ppid) << process.line;
        if (by_pid.contains(ppid)) {
            ASSERT_TRUE(process.creator.has_value()) << process.line;
            EXPECT_EQ(record.at(static_cast<std::size_t>(*process.creator)).pid, ppid)
                << process.line;
        }
    }
}

// A name for a program of this test's, as the kernel will name its
// process: `stem` and this test's pid, so that tests that run at once do
// not see each other's.
std::string own(const std::string& stem) {
    return stem + std::to_string(::getpid());
}

// A script in `dir` named `name`.
std::string script(const std::filesystem::path& dir, const std::string& name,
                   const std::string& body) {
    const std::filesystem::path path = dir / name;
    std::ofstream{path} << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    return path.string();
}

// Each process writes its pid and parent: the first, a child that creates
// another, a subshell's child, and one in the background.
constexpr const char* workload =
    "echo \"$$ $PPID\"\n"
    "/bin/sh -c 'echo \"$$ $PPID\"; /bin/sh -c \"echo \\\"\\$\\$ \\$PPID\\\"\"'\n"
    "( /bin/sh -c 'echo \"$$ $PPID\"' )\n"
    "/bin/sh -c 'echo \"$$ $PPID\"' &\n"
    "wait\n";

class Machine : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_BPF(); }

    // forktree --system with `arguments`, watching once it says so.
    void start(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--system", "--json", "-o", tree_.string()});
        watcher_.emplace(ForktreeProcess::Watch{arguments});
        ASSERT_TRUE(watcher_->wait_ready(60s)) << "forktree did not start watching within 60 s";
    }

    // Ends the watch by SIGTERM, as a user's interrupt, and reads its record.
    std::string stop() {
        ::kill(watcher_->pid(), SIGTERM);
        const auto status = watcher_->wait_for(60s);
        EXPECT_TRUE(status.has_value()) << "forktree did not end within 60 s of SIGTERM";
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "status " << status.value_or(-1);
        return read_text(tree_);
    }

    TempDir dir_;
    std::filesystem::path tree_ = dir_.path() / "tree.json";
    std::optional<ForktreeProcess> watcher_;
};

TEST_F(Machine, AProgramsSubtreeIsRecordedUnderItsCreatorsAndNothingElse) {
    const std::string work = script(dir_.path(), own("fkwork"), workload);
    const std::string load = script(dir_.path(), own("fkload"),
                                    "i=0; while [ $i -lt 40 ]; do /bin/true; i=$((i+1)); done\n");
    start({"--program", own("fkwork")});
    // Unrelated load runs beside the workload, and is left out.
    ForktreeProcess beside{ForktreeProcess::Program{{load}}, ForktreeProcess::Streams::pipes};
    const Outcome result = run({work}, Sink::pipe);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    ASSERT_TRUE(beside.wait_for(60s).has_value());
    const std::string json = stop();
    const std::map<long, long> parents = written_pids(result.out);
    ASSERT_EQ(parents.size(), 5U) << result.out;
    const std::vector<Recorded> record = processes_of(json);
    expect_under_their_creators(record, parents, json);
    // The workload's processes alone (a shell may run a subshell's last
    // command in its place), all under its first, whose creator is not
    // followed.
    EXPECT_LE(record.size(), parents.size() + 1) << json;
    ASSERT_FALSE(record.empty());
    EXPECT_FALSE(record.front().creator.has_value()) << json;
    EXPECT_EQ(std::count_if(record.begin(), record.end(),
                            [](const Recorded& process) { return !process.creator; }),
              1)
        << json;
    EXPECT_EQ(json.find(own("fkload")), std::string::npos) << json;
    EXPECT_EQ(json.find("\"/bin/true\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"lost_events\": 0"), std::string::npos) << json;
    // Other users' command lines may be in it: it is the user's alone.
    struct stat file {};
    ASSERT_EQ(::stat(tree_.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600U);
}

// Unfiltered: what ran before is there as running (this test among it),
// what it creates under it; forktree itself is not.
TEST_F(Machine, UnfilteredItHoldsWhatRanBeforeAndWhatWasCreatedButNotItself) {
    const std::string work = script(dir_.path(), own("fkwork"), workload);
    start({});
    const Outcome result = run({work}, Sink::pipe);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const std::string json = stop();
    const std::vector<Recorded> record = processes_of(json);
    std::map<long, long> parents = written_pids(result.out);
    ASSERT_EQ(parents.size(), 5U) << result.out;
    parents[::getpid()] = ::getppid();
    expect_under_their_creators(record, parents, json);
    for (const Recorded& process : record) {
        EXPECT_NE(process.pid, watcher_->pid()) << "forktree recorded itself: " << process.line;
        if (process.pid == ::getpid()) {
            EXPECT_NE(process.line.find("\"attached\": true, \"running\": true"), std::string::npos)
                << process.line;
            // Its place, as /proc gives it.
            const auto self = session::procfs::running(::getpid());
            ASSERT_TRUE(self.has_value());
            EXPECT_EQ(string_after(process.line, "cgroup"), self->cgroup) << process.line;
            EXPECT_EQ(number_after(process.line, "ns_pid"), ::getpid()) << process.line;
            struct stat own_namespace {};
            ASSERT_EQ(::stat("/proc/self/ns/pid", &own_namespace), 0);
            EXPECT_EQ(number_after(process.line, "pid_ns"), own_namespace.st_ino) << process.line;
        }
    }
}

// With --calls and a filter, what each process followed writes is
// recorded, stream by stream as the process's own descriptors say (a
// shell's `>&2` writes to standard error through descriptor 1), and who
// collected whom; what a process outside the filter writes is not.
TEST_F(Machine, WithCallsAndAFilterWritesAndWaitsAreRecorded) {
    const std::string work =
        script(dir_.path(), own("fkcalls"),
               "echo out-line\necho err-line >&2\n/bin/sh -c 'echo child-out'\n");
    const std::string other = script(dir_.path(), own("fkother"), "echo unrelated-line\n");
    start({"--calls", "--program", own("fkcalls")});
    const Outcome result = run({work}, Sink::pipe);
    const Outcome unrelated = run({other}, Sink::pipe);
    const std::string json = stop();
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    ASSERT_EQ(result.out, "out-line\nchild-out\n");
    ASSERT_EQ(result.err, "err-line\n");
    ASSERT_EQ(unrelated.out, "unrelated-line\n");
    const std::vector<Recorded> record = processes_of(json);
    ASSERT_EQ(record.size(), 2U) << json;
    const std::string& script_line = record[0].line;
    EXPECT_NE(script_line.find("\"fd\": 1, \"stream\": \"stdout\", \"call\": \"write\", "
                               "\"bytes\": 9, \"offset\": null, \"concurrent\": false, "
                               "\"data\": \"out-line\\n\"}"),
              std::string::npos)
        << script_line;
    EXPECT_NE(script_line.find("\"fd\": 1, \"stream\": \"stderr\", \"call\": \"write\", "
                               "\"bytes\": 9, \"offset\": null, \"concurrent\": false, "
                               "\"data\": \"err-line\\n\"}"),
              std::string::npos)
        << script_line;
    EXPECT_NE(record[1].line.find("\"data\": \"child-out\\n\"}"), std::string::npos)
        << record[1].line;
    EXPECT_NE(record[1].line.find("\"reaped_by\": 0,"), std::string::npos) << record[1].line;
    EXPECT_EQ(json.find("unrelated-line"), std::string::npos) << json;
}

// The next process created gets `pid`, unless another takes it first
// (through /proc/sys/kernel/ns_last_pid, which needs root).
bool give_next(pid_t pid) {
    std::ofstream last{"/proc/sys/kernel/ns_last_pid"};
    last << pid - 1;
    last.close();
    return static_cast<bool>(last);
}

// A zombie as the watch begins has ended already: it is not recorded as
// running before it, however long its parent takes to collect it. A
// process given its number afterwards is recorded in full, under the
// process that created it; no earlier holder of the number takes its
// place.
TEST_F(Machine, AZombieIsNotRunningBeforeAndANewHolderOfItsNumberIsRecorded) {
    const pid_t zombie = ::fork();
    if (zombie == 0) {
        ::_exit(0);
    }
    ASSERT_GT(zombie, 0);
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &ended, WEXITED | WNOWAIT), 0);
    start({});
    ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
    pid_t holder = -1;
    for (int attempt = 0; attempt < 100 && holder != zombie; ++attempt) {
        if (!give_next(zombie)) {
            break;
        }
        holder = ::fork();
        if (holder == 0) {
            ::_exit(3);
        }
        ASSERT_GT(holder, 0);
        ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    }
    const std::string json = stop();
    if (holder != zombie) {
        GTEST_SKIP() << "could not give pid " << zombie << " again through ns_last_pid";
    }
    // Another test's process may have had the number in between: this
    // test's are those it created.
    const std::vector<Recorded> record = processes_of(json);
    std::vector<const Recorded*> holders;
    std::optional<int> self;
    for (const Recorded& process : record) {
        if (process.pid == zombie) {
            EXPECT_EQ(process.line.find("\"attached\": true"), std::string::npos)
                << "the zombie is recorded as running before: " << process.line;
            if (process.ppid == ::getpid()) {
                holders.push_back(&process);
            }
        }
        if (process.pid == ::getpid()) {
            self = static_cast<int>(&process - record.data());
        }
    }
    ASSERT_EQ(holders.size(), 1U) << json;
    const Recorded& holder_recorded = *holders.front();
    EXPECT_EQ(holder_recorded.creator, self) << holder_recorded.line;
    EXPECT_EQ(number_after(holder_recorded.line, "exit_status"), 3) << holder_recorded.line;
}

// A program left out is recorded, but not what it creates; the watch ends
// by itself after --duration.
TEST_F(Machine, AProgramLeftOutHasNoChildrenAndADurationEndsTheWatch) {
    const std::string quiet_script =
        script(dir_.path(), own("fkquiet"), "/bin/sh -c 'echo \"$$ $PPID\"'\n");
    const std::string work =
        script(dir_.path(), own("fkwork"),
               "echo \"$$ $PPID\"; " + quiet_script + "; /bin/sh -c 'echo \"$$ $PPID\"'\n");
    ForktreeProcess watcher{ForktreeProcess::Watch{
        {"--system", "--program", own("fkwork"), "--exclude-program", own("fkquiet"), "--duration",
         "600", "--json", "-o", tree_.string()}}};
    ASSERT_TRUE(watcher.wait_ready(60s));
    const Outcome result = run({work}, Sink::pipe);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    ::kill(watcher.pid(), SIGTERM);
    ASSERT_TRUE(watcher.wait_for(60s).has_value());
    const std::string json = read_text(tree_);
    const std::vector<Recorded> record = processes_of(json);
    std::map<long, long> parents = written_pids(result.out);
    ASSERT_EQ(parents.size(), 3U) << result.out;
    // fkquiet's child wrote the second line; it is not recorded.
    std::istringstream lines{result.out};
    std::string first;
    long quiet_child = 0;
    long quiet = 0;
    std::getline(lines, first);
    lines >> quiet_child >> quiet;
    parents.erase(quiet_child);
    expect_under_their_creators(record, parents, json);
    EXPECT_EQ(record.size(), 3U) << json;  // fkwork, fkquiet, and the last child
    EXPECT_NE(json.find("{\"pid\": " + std::to_string(quiet) + ", "), std::string::npos) << json;
    EXPECT_EQ(json.find("{\"pid\": " + std::to_string(quiet_child) + ", "), std::string::npos)
        << json;

    ForktreeProcess timed{ForktreeProcess::Watch{
        {"--system", "--program", "fk-none-runs", "--duration", "0.2", "-o", tree_.string()}}};
    ASSERT_TRUE(timed.wait_ready(60s));
    const auto status = timed.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "the watch did not end after its duration";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// A user's processes, and what they create, from the exec that made them
// that user's; root's beside them are left out.
TEST_F(Machine, AUsersProcessesAreRecordedAndOthersAreNot) {
    if (!installed("/usr/bin/setpriv")) {
        GTEST_SKIP() << "setpriv (util-linux) is not installed: the test runs a user's workload "
                        "through it";
    }
    constexpr const char* nobody = "65534";
    const std::string work = script(dir_.path(), own("fkwork"), workload);
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    std::filesystem::permissions(work, std::filesystem::perms::all);
    start({"--user", nobody});
    const Outcome theirs = run({"/usr/bin/setpriv", std::string{"--reuid="} + nobody,
                                std::string{"--regid="} + nobody, "--clear-groups", work},
                               Sink::pipe);
    ASSERT_EQ(theirs.exit_code(), 0) << theirs.err;
    const Outcome roots = run({work}, Sink::pipe);
    ASSERT_EQ(roots.exit_code(), 0) << roots.err;
    const std::string json = stop();
    const std::vector<Recorded> record = processes_of(json);
    const std::map<long, long> parents = written_pids(theirs.out);
    ASSERT_EQ(parents.size(), 5U) << theirs.out;
    expect_under_their_creators(record, parents, json);
    for (const auto& [pid, ppid] : written_pids(roots.out)) {
        EXPECT_EQ(json.find("{\"pid\": " + std::to_string(pid) + ", "), std::string::npos)
            << "root's process " << pid << " is recorded\n"
            << json;
    }
}

// The kernel's process events connector, read by a helper of the tests,
// reports every process created, apart from any tracer: each of a
// fork-heavy workload's, under a watch of the whole machine beside the
// other tests' load, is in the record under the process that created it.
TEST_F(Machine, EveryCreationTheKernelsConnectorReportsIsRecorded) {
    ForktreeProcess connector{ForktreeProcess::Program{{program("forkevents").string()}},
                              ForktreeProcess::Streams::pipes};
    if (connector.read_for(30s, "ready\n") != "ready\n") {
        GTEST_SKIP() << "the kernel's process events connector cannot be read here (it needs "
                        "root and CONFIG_PROC_EVENTS)";
    }
    start({});
    const Outcome result =
        run({"/bin/sh", "-c", "echo $$; exec " + program("manyforks").string() + " tree 7"},
            Sink::pipe);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const std::string json = stop();
    ::kill(connector.pid(), SIGTERM);
    const std::string reported = connector.read_for(60s, "end\n");
    const auto status = connector.wait_for(60s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "the connector's reader dropped events, or did not end";
    // The workload's creations, from its first process down.
    std::map<long, long> parents;
    std::set<long> workload{std::stol(result.out)};
    std::istringstream lines{reported};
    std::string word;
    long parent = 0;
    long child = 0;
    while (lines >> word >> parent >> child) {
        if (word == "fork" && workload.contains(parent)) {
            workload.insert(child);
            parents[child] = parent;
        }
    }
    ASSERT_EQ(parents.size(), 127U) << reported;
    expect_under_their_creators(processes_of(json), parents, json);
}

// A cgroup of this test's own, made under the hierarchy's root and removed
// at the end; none where it cannot be made.
class TestCgroup {
public:
    explicit TestCgroup(const std::string& stem)
        : path_{session::procfs::cgroup_root() + "/" + stem + std::to_string(::getpid())} {
        made_ = std::filesystem::create_directory(path_, error_);
    }
    TestCgroup(const TestCgroup&) = delete;
    TestCgroup& operator=(const TestCgroup&) = delete;
    ~TestCgroup() {
        if (made_) {
            ::rmdir(path_.c_str());
        }
    }

    [[nodiscard]] bool made() const { return made_; }
    [[nodiscard]] std::string why_not() const { return path_.string() + ": " + error_.message(); }
    // As /proc/PID/cgroup names it.
    [[nodiscard]] std::string name() const { return "/" + path_.filename().string(); }
    // A shell command that moves the shell that runs it into the cgroup.
    [[nodiscard]] std::string join() const {
        return "echo $$ > " + (path_ / "cgroup.procs").string();
    }

private:
    std::filesystem::path path_;
    std::error_code error_;
    bool made_ = false;
};

// A cgroup of the test's own: a process in it as the watch begins is
// recorded as running before, with what it creates; one that joins it is
// recorded from its next exec; one outside it is not.
TEST_F(Machine, ACgroupsProcessesAreRecordedFromWhenTheyAreInIt) {
    const TestCgroup group{"forktree-test-"};
    if (!group.made()) {
        GTEST_SKIP() << "cannot make a cgroup at " << group.why_not();
    }
    const std::string join = group.join();
    ForktreeProcess before{ForktreeProcess::Program{{"/bin/sh", "-c",
                                                     join + "; echo in; read line; "
                                                            "/bin/sh -c 'echo \"$$ $PPID\"'"}},
                           ForktreeProcess::Streams::pipes};
    ASSERT_EQ(before.read_for(60s, "in\n"), "in\n");
    start({"--cgroup", group.name()});
    before.write_input("go\n");
    const std::string before_out = before.read_for(60s, "\n");
    ASSERT_TRUE(before.wait_for(60s).has_value());
    const std::string work = script(dir_.path(), own("fkwork"), workload);
    const Outcome joined = run({"/bin/sh", "-c", join + "; exec " + work}, Sink::pipe);
    ASSERT_EQ(joined.exit_code(), 0) << joined.err;
    const Outcome outside = run({"/bin/sh", "-c", "echo \"$$ $PPID\""}, Sink::pipe);
    const std::string json = stop();
    const std::vector<Recorded> record = processes_of(json);
    std::map<long, long> parents = written_pids(joined.out);
    ASSERT_EQ(parents.size(), 5U) << joined.out;
    parents.merge(written_pids(before_out));
    parents[before.pid()] = ::getpid();
    expect_under_their_creators(record, parents, json);
    EXPECT_NE(json.find("{\"pid\": " + std::to_string(before.pid()) + ", "), std::string::npos);
    for (const auto& [pid, ppid] : written_pids(outside.out)) {
        EXPECT_EQ(json.find("{\"pid\": " + std::to_string(pid) + ", "), std::string::npos) << json;
    }
}

// A container made by hand: a process that joins a cgroup and execs
// unshare, whose child is pid 1 of a new pid namespace and creates pid 2.
// Each process is recorded with its cgroup and its pid in its own
// namespace, the pids that the processes themselves saw; the tree marks
// where the namespace begins, and a replay of the saved events shows the
// same.
TEST_F(Machine, AContainersProcessesHaveTheirCgroupAndTheirOwnPids) {
    const TestCgroup group{"forktree-ct-"};
    if (!group.made()) {
        GTEST_SKIP() << "cannot make a cgroup at " << group.why_not();
    }
    if (::access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "unshare (util-linux) is not installed";
    }
    const std::string work =
        script(dir_.path(), own("fkct"),
               group.join() +
                   "\nexec /usr/bin/unshare -fp /bin/sh -c "
                   "'echo \"$$ $PPID\"; /bin/sh -c \"echo \\\"\\$\\$ \\$PPID\\\"\"; exit 0'\n");
    const std::filesystem::path events = dir_.path() / "run.events";
    start({"--program", own("fkct"), "--events", events.string()});
    const Outcome result = run({work}, Sink::pipe);
    const std::string json = stop();
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    // As the processes saw themselves: pid 1, whose parent is outside, and 2.
    ASSERT_EQ(result.out, "1 0\n2 1\n");
    const std::vector<Recorded> record = processes_of(json);
    ASSERT_EQ(record.size(), 3U) << json;
    const Recorded& outside = record[0];
    const Recorded& first = record[1];
    const Recorded& second = record[2];
    EXPECT_EQ(first.creator, 0) << json;
    EXPECT_EQ(second.creator, 1) << json;
    for (const Recorded* process : {&outside, &first, &second}) {
        EXPECT_EQ(string_after(process->line, "cgroup"), group.name()) << process->line;
    }
    EXPECT_EQ(number_after(outside.line, "ns_pid"), outside.pid) << outside.line;
    EXPECT_EQ(number_after(first.line, "ns_pid"), 1) << first.line;
    EXPECT_EQ(number_after(second.line, "ns_pid"), 2) << second.line;
    EXPECT_NE(first.pid, 1);
    const auto host = number_after(outside.line, "pid_ns");
    const auto inside = number_after(first.line, "pid_ns");
    ASSERT_TRUE(host && inside) << json;
    EXPECT_NE(*host, *inside);
    EXPECT_EQ(number_after(second.line, "pid_ns"), inside) << second.line;
    struct stat own_namespace {};
    ASSERT_EQ(::stat("/proc/self/ns/pid", &own_namespace), 0);
    EXPECT_EQ(*host, static_cast<long>(own_namespace.st_ino));

    const Outcome shown = run({program("forktree").string(), "show", events.string()}, Sink::pipe);
    ASSERT_EQ(shown.exit_code(), 0) << shown.err;
    const std::string first_line =
        " " + std::to_string(first.pid) + " exited 0 (pid 1 in a new pid namespace)\n";
    EXPECT_NE(shown.out.find(first_line), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(std::to_string(outside.pid) + " exited 0 (cgroup " + group.name()),
              std::string::npos)
        << shown.out;
}

}  // namespace
}  // namespace forkkit::testing
