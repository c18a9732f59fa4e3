// SPDX-License-Identifier: MIT
// Jobs as a class meets them: shells that no one here wrote, with job
// control on a terminal of their own, run a background job, a pipeline
// with a subshell, and setsid. The groups and sessions forktree records
// must be those that ps sees while the processes run, under each back
// end, and the tree must say which job ran in the background.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "record/event_stream.hpp"
#include "run.hpp"
#include "traced.hpp"
#include "views/jobs.hpp"

namespace forkkit::testing {
namespace {

using views::group_at;

// What ps said of each process it saw: its group, its session, and its
// terminal's foreground group.
struct Seen {
    pid_t pgid = 0;
    pid_t sid = 0;
    pid_t foreground = 0;
};

std::map<pid_t, Seen> read_ps(const std::filesystem::path& path) {
    std::map<pid_t, Seen> seen;
    std::ifstream in{path};
    pid_t pid = 0;
    Seen one;
    while (in >> pid >> one.pgid >> one.sid >> one.foreground) {
        seen[pid] = one;
    }
    return seen;
}

record::Record replayed(const std::filesystem::path& events) {
    std::FILE* in = std::fopen(events.c_str(), "r");
    if (in == nullptr) {
        ADD_FAILURE() << "no saved events at " << events;
        return {};
    }
    record::Replayed replay = record::replay(in);
    std::fclose(in);
    if (!replay.record) {
        ADD_FAILURE() << replay.error;
        return {};
    }
    return std::move(*replay.record);
}

// The end of the process that ran `argv0` with `argument`: what it sampled
// was so by then.
std::int64_t end_of(const record::Record& record, std::string_view argv0,
                    std::string_view argument) {
    for (const record::Process& process : record.processes) {
        for (const record::Exec& exec : process.execs) {
            if (exec.argv && !exec.argv->empty() && exec.argv->front() == argv0 &&
                std::find(exec.argv->begin(), exec.argv->end(), argument) != exec.argv->end()) {
                return process.ended_ns.value_or(0);
            }
        }
    }
    ADD_FAILURE() << "no " << argv0 << " " << argument << " ran";
    return 0;
}

class ShellJobs : public EachBackend {};

TEST_P(ShellJobs, GroupsAndSessionsAreThoseThatPsSeesAsTheyRun) {
    if (!installed("/usr/bin/script") || !installed("/usr/bin/ps")) {
        GTEST_SKIP() << "script (util-linux) gives the shell a terminal, and ps (procps) is the "
                        "oracle: one is not installed";
    }
    // A job in the background, then one in the foreground: a pipeline
    // whose first member is a subshell that samples every process; then a
    // session of its own, which samples itself.
    const std::string script =
        "set -m\n"
        "sleep 30 &\n"
        "( ps -o pid=,pgid=,sid=,tpgid= -e > ps.txt ) | cat > /dev/null\n"
        "kill $!\n"
        "wait\n"
        "setsid sh -c 'ps -o pid=,pgid=,sid=,tpgid= -p $$ > setsid.txt'\n";
    for (const char* shell : {"/bin/bash", "/bin/dash"}) {
        SCOPED_TRACE(shell);
        if (!installed(shell)) {
            continue;
        }
        TempDir dir;
        dir.add_file("jobs.sh", script);
        const std::string command = "'" + program("forktree").string() + "' --backend " +
                                    std::string{GetParam()->name} +
                                    " --events run.events -o tree.txt " + shell + " jobs.sh";
        const Outcome outcome =
            run({"/usr/bin/script", "-qec", command, "/dev/null"}, Sink::pipe, dir.path());
        ASSERT_EQ(outcome.exit_code(), 0) << outcome.out << outcome.err;
        const record::Record record = replayed(dir.path() / "run.events");
        ASSERT_FALSE(record.processes.empty());
        int compared = 0;
        std::vector<pid_t> background;
        for (const auto& [file, argument] : {std::pair{"ps.txt", "-e"}, {"setsid.txt", "-p"}}) {
            const std::map<pid_t, Seen> seen = read_ps(dir.path() / file);
            const std::int64_t sampled = end_of(record, "ps", argument);
            for (const record::Process& process : record.processes) {
                const auto ps = seen.find(process.pid);
                if (ps == seen.end()) {
                    continue;
                }
                SCOPED_TRACE(std::to_string(process.pid) + " in " + file);
                const record::Group* group = group_at(process, sampled);
                ASSERT_NE(group, nullptr);
                EXPECT_EQ(group->pgid, ps->second.pgid);
                EXPECT_EQ(group->sid, ps->second.sid);
                ++compared;
                // Where a job stands on the terminal changes as the shell
                // hands it over, which no call of the job's tells: its
                // processes are compared as they were last seen, and the
                // shell not at all.
                if (process.order == 0) {
                    continue;
                }
                const Seen& said = ps->second;
                const record::Terminal terminal = said.foreground <= 0 ? record::Terminal::none
                                                  : said.foreground == said.pgid
                                                      ? record::Terminal::foreground
                                                      : record::Terminal::background;
                EXPECT_EQ(process.groups.back().terminal, terminal);
                if (terminal == record::Terminal::background && process.pid == said.pgid) {
                    background.push_back(process.pid);
                }
            }
        }
        // The shell, the sleep, the sampler (and cat, unless it has not
        // started yet), and the new session.
        EXPECT_GE(compared, 4);
        // The tree names the job in the background, and the pipeline.
        const std::string tree = read_text(dir.path() / "tree.txt");
        ASSERT_EQ(background.size(), 1U) << tree;
        EXPECT_NE(tree.find("(job " + std::to_string(background.front()) + " in the background)"),
                  std::string::npos)
            << tree;
        EXPECT_NE(tree.find(" in the foreground, pipeline 2 of 2)"), std::string::npos) << tree;
        EXPECT_NE(tree.find(" of its own)"), std::string::npos) << tree;
    }
}

// A new session takes a terminal by opening it, as a terminal's server
// does for the shell it starts: no job call tells of it, yet the program
// that session leader then runs stands in the terminal's foreground, as ps
// sees it.
TEST_P(ShellJobs, ANewSessionThatTakesATerminalIsSeenOnIt) {
    if (!installed("/usr/bin/ps") || !installed("/usr/bin/python3")) {
        GTEST_SKIP() << "ps (procps) is the oracle and python3 opens the terminal: one is not "
                        "installed";
    }
    const std::string taker =
        "import os\n"
        "master, slave = os.openpty()\n"
        "name = os.ttyname(slave)\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os.setsid()\n"
        "    os.open(name, os.O_RDWR)\n"
        "    os.execv('/bin/sh', ['sh', '-c', 'ps -o pid=,pgid=,sid=,tpgid= -p $$ > taken.txt'])\n"
        "os.waitpid(pid, 0)\n";
    TempDir dir;
    dir.add_file("taker.py", taker);
    const Outcome outcome =
        run({program("forktree").string(), "--backend", std::string{GetParam()->name}, "--events",
             "run.events", "-o", "tree.txt", "/usr/bin/python3", "taker.py"},
            Sink::pipe, dir.path());
    ASSERT_EQ(outcome.exit_code(), 0) << outcome.out << outcome.err;
    const record::Record record = replayed(dir.path() / "run.events");
    const std::map<pid_t, Seen> seen = read_ps(dir.path() / "taken.txt");
    ASSERT_EQ(seen.size(), 1U) << read_text(dir.path() / "tree.txt");
    const pid_t pid = seen.begin()->first;
    const Seen& said = seen.begin()->second;
    ASSERT_EQ(said.foreground, said.pgid) << "ps sees the session leader in the foreground";
    const std::int64_t sampled = end_of(record, "ps", "-o");
    const auto process = std::find_if(record.processes.begin(), record.processes.end(),
                                      [&](const record::Process& each) { return each.pid == pid; });
    ASSERT_NE(process, record.processes.end());
    const record::Group* group = group_at(*process, sampled);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->pgid, said.pgid);
    EXPECT_EQ(group->sid, said.sid);
    EXPECT_EQ(group->terminal, record::Terminal::foreground);
}

INSTANTIATE_TEST_SUITE_P(Backends, ShellJobs, ::testing::ValuesIn(each_backend), backend_name);

}  // namespace
}  // namespace forkkit::testing
