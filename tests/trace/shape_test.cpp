// SPDX-License-Identifier: MIT
// The processes that each demonstration creates, as the tracer records
// them: how many, who created whom, what they ran and how they ended.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "record/record.hpp"
#include "runs/run.hpp"
#include "traced.hpp"

namespace forkkit::testing {
namespace {

using record::Record;

// Returns, for each process by its position in the record, the positions of the processes it
// created, which is how subtree_size and expect_binomial read it. All the work is
// record::created_by's.
record::Creations children_of(const Record& record) {
    return record::created_by(record);
}

// Counts the process at index and every process below it: one for itself plus each child's own
// count. A process that created none gives 1, and forkthrice's first process gives 8. The
// recursion goes as deep as the tree, so it ends only if no process is listed below itself.
int subtree_size(const record::Creations& children, int index) {
    int size = 1;
    for (int child : children[static_cast<std::size_t>(index)]) {
        size += subtree_size(children, child);
    }
    return size;
}

// A process with k forks ahead of it, whose children go on forking as it
// does (forkthrice, forkloop), roots a binomial tree: its children, in order
// of creation, root trees of 2^(k-1), ..., 2, 1 processes, and so on down.
// A process created at the last fork creates none.
void expect_binomial(const record::Creations& children, int index, int forks_ahead) {
    // Worked for forks_ahead 3: the first child has 2 forks ahead and must root 4 processes, the
    // second child 2 and the third 1. With the root that makes 1 + 4 + 2 + 1 = 8.
    const auto& kids = children[static_cast<std::size_t>(index)];
    // An ASSERT here returns from this call only, so a wrong child count skips this subtree while
    // the caller's checks of its siblings go on.
    ASSERT_EQ(kids.size(), static_cast<std::size_t>(forks_ahead)) << "process #" << index;
    for (int k = 0; k < forks_ahead; ++k) {
        int child = kids[static_cast<std::size_t>(k)];
        int ahead = forks_ahead - 1 - k;
        EXPECT_EQ(subtree_size(children, child), 1 << ahead) << "process #" << child;
        expect_binomial(children, child, ahead);
    }
}

void expect_all_exited_zero(const Record& record) {
    // exit_status is compared as an optional, so a process with no exit status fails here just as
    // one that exited nonzero does.
    for (const record::Process& process : record.processes) {
        EXPECT_EQ(process.exit_status, 0) << "pid " << process.pid;
        EXPECT_FALSE(process.signal.has_value()) << "pid " << process.pid;
    }
}

void expect_unique_pids_and_orders(const Record& record) {
    std::set<pid_t> pids;
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        // set::insert reports false for a pid already seen, and each process's order must equal
        // its position in the record.
        EXPECT_TRUE(pids.insert(record.processes[i].pid).second) << record.processes[i].pid;
        EXPECT_EQ(record.processes[i].order, static_cast<int>(i));
    }
}

struct FanOut {
    const char* program;
    int forks;  // forks each process goes through
};

class FanOutShape : public ::testing::TestWithParam<FanOut> {};

TEST_P(FanOutShape, EveryProcessForksOnAndExitsZero) {
    const FanOut row = GetParam();
    Traced traced = run_traced({program(row.program).string()}, Sink::pipe);

    const Record& record = traced.record;
    // The record must hold 2^forks processes: 8 for forkthrice, 16 for forkloop. This is asserted
    // first, so a wrong count ends the test before the tree is walked.
    ASSERT_EQ(record.processes.size(), std::size_t{1} << row.forks);
    auto children = children_of(record);
    expect_binomial(children, 0, row.forks);
    expect_all_exited_zero(record);
    expect_unique_pids_and_orders(record);
    EXPECT_EQ(traced.outcome.out, "");
    EXPECT_EQ(traced.outcome.err, "");
    EXPECT_EQ(traced.outcome.exit_code(), 0);
}

// Each row's test is named after its program, for example
// Demonstrations/FanOutShape.EveryProcessForksOnAndExitsZero/forkthrice.
INSTANTIATE_TEST_SUITE_P(Demonstrations, FanOutShape,
                         ::testing::Values(FanOut{"forkthrice", 3}, FanOut{"forkloop", 4}),
                         [](const auto& info) { return std::string{info.param.program}; });

class TwoProcesses : public ::testing::TestWithParam<const char*> {};

TEST_P(TwoProcesses, ParentAndOneChildBothExitZero) {
    // An empty working directory, so that the ls run by forkexec's child lists nothing and adds
    // nothing to the program's output.
    TempDir empty;
    Traced traced = run_traced({program(GetParam()).string()}, Sink::pipe, {.cwd = empty.path()});

    const Record& record = traced.record;
    ASSERT_EQ(record.processes.size(), 2U);
    EXPECT_EQ(record.processes[1].ppid, record.processes[0].pid);
    // The first process's parent is this test process, so run_traced starts the program as its
    // direct child.
    EXPECT_EQ(record.processes[0].ppid, ::getpid());
    expect_all_exited_zero(record);
    // The parent waits, so the child never outlives it.
    EXPECT_FALSE(record.processes[1].outlived_parent);
    // Times in the order the program imposes: the parent starts and execs,
    // then creates the child, which ends before the parent does.
    const record::Process& parent = record.processes[0];
    const record::Process& child = record.processes[1];
    // The record's times count from the first process's creation, which is therefore 0.
    EXPECT_EQ(parent.created_ns, 0);
    ASSERT_FALSE(parent.execs.empty());
    // Both processes must have ended, or the dereferences below would read empty optionals.
    ASSERT_TRUE(parent.ended_ns && child.ended_ns);
    EXPECT_LT(parent.execs[0].ns, child.created_ns);
    EXPECT_LT(child.created_ns, *child.ended_ns);
    EXPECT_LT(*child.ended_ns, *parent.ended_ns);
    // Only forkexec's child execs; for the other three programs this loop runs zero times.
    for (const record::Exec& exec : child.execs) {  // forkexec's ls
        EXPECT_LT(child.created_ns, exec.ns);
        EXPECT_LT(exec.ns, *child.ended_ns);
    }
    // The parent execs once, by the same path it was started with.
    ASSERT_EQ(record.processes[0].execs.size(), 1U);
    EXPECT_EQ(record.processes[0].execs[0].path, program(GetParam()).string());
}

INSTANTIATE_TEST_SUITE_P(Demonstrations, TwoProcesses,
                         ::testing::Values("forkvalue", "forkarray", "forkpids", "forkexec"),
                         [](const auto& info) { return std::string{info.param}; });

TEST(ForkExecTrace, ChildBecomesBinLs) {
    TempDir empty;
    Traced traced = run_traced({program("forkexec").string()}, Sink::pipe, {.cwd = empty.path()});

    ASSERT_EQ(traced.record.processes.size(), 2U);
    ASSERT_EQ(traced.record.processes[1].execs.size(), 1U);
    // The child's one exec is /bin/ls, and with the empty working directory the captured standard
    // output is exactly the program's own message.
    EXPECT_EQ(traced.record.processes[1].execs[0].path, "/bin/ls");
    EXPECT_EQ(traced.outcome.out, "Child Complete");
}

TEST(TracerEdges, ThreadsThatCreateProcessesAreFollowedButNotListed) {
    Traced traced = run_traced({program("threadfork").string()}, Sink::pipe);

    const Record& record = traced.record;
    // threadfork yields three processes. Both created ones are listed under the first process's
    // pid even though its threads created them, and the unique pids and orders show that no thread
    // was listed as a process.
    ASSERT_EQ(record.processes.size(), 3U);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(record.processes[i].ppid, record.processes[0].pid);
    }
    expect_all_exited_zero(record);
    expect_unique_pids_and_orders(record);
}

TEST(TracerEdges, CommandKilledBySignal) {
    // The shell kills itself with SIGKILL. The record holds the signal and no exit status, and the
    // session maps the death to a shell's status, 128 + 9 = 137.
    Traced traced = run_traced({"/bin/sh", "-c", "kill -KILL $$"}, Sink::pipe);

    ASSERT_EQ(traced.record.processes.size(), 1U);
    EXPECT_EQ(traced.record.processes[0].signal, SIGKILL);
    EXPECT_FALSE(traced.record.processes[0].exit_status.has_value());
    EXPECT_EQ(session::shell_status(traced.outcome.status), 128 + SIGKILL);
}

TEST(TracerEdges, MissingOrUnrunnableCommandIsReportedAsAShellWould) {
    TempDir dir;
    dir.add_file("not-executable", "#!/bin/sh\n");
    using enum session::StartFailure;
    // The first path does not exist, and the bare name is looked up as a shell would and found
    // nowhere. The third file exists but is expected to be reported not_executable.
    struct Case {
        std::string command;
        session::StartFailure reason;
    } cases[] = {
        {"/nonexistent/program", not_found},
        {"no-such-command-in-path", not_found},
        {(dir.path() / "not-executable").string(), not_executable},
    };
    // Each command must make runs::run throw StartError with the expected reason. ADD_FAILURE is
    // reached only if the call returns, and any other exception escapes and fails the test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        try {
            runs::run({c.command});
            ADD_FAILURE() << "no error";
        } catch (const session::StartError& error) {
            EXPECT_EQ(error.reason(), c.reason) << error.what();
        }
    }
}

// Thousands of processes, many outliving their parents: none may be lost.
class ManyProcesses : public ::testing::TestWithParam<int> {};

TEST_P(ManyProcesses, AllRecordedNoneLost) {
    const int forks = GetParam();
    Traced traced =
        run_traced({program("manyforks").string(), "tree", std::to_string(forks)}, Sink::pipe);

    const Record& record = traced.record;
    // manyforks tree N makes a binomial tree of 2^N processes, 1024 and 4096 for the two rows, and
    // it is checked the same way as forkthrice's.
    ASSERT_EQ(record.processes.size(), std::size_t{1} << forks);
    expect_binomial(children_of(record), 0, forks);
    expect_all_exited_zero(record);
    expect_unique_pids_and_orders(record);
}

INSTANTIATE_TEST_SUITE_P(TracerEdges, ManyProcesses, ::testing::Values(10, 12),
                         [](const auto& info) {
                             // Names the rows 1024_processes and 4096_processes.
                             return std::to_string(1 << info.param) + "_processes";
                         });

}  // namespace
}  // namespace forkkit::testing
