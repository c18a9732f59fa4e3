// SPDX-License-Identifier: MIT
// --calls on the demonstrations, whose waits and writes are known exactly:
// buffering made visible, and who collected whom.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "record/record.hpp"
#include "traced.hpp"

namespace forkkit::testing {
namespace {

using record::Process;
using record::Record;

// Every test here runs under each back end.
class Calls : public EachBackend {
protected:
    [[nodiscard]] Traced traced_calls(const std::vector<std::string>& argv, Sink sink,
                                      const std::filesystem::path& cwd = {}) const {
        return run_traced(argv, sink, {.calls = true, .cwd = cwd, .backend = GetParam()});
    }
};

std::vector<std::string> data_of(const Process& process) {
    std::vector<std::string> data;
    for (const record::Write& write : process.writes) {
        data.push_back(write.data.value_or(""));
    }
    return data;
}

// The child ends, then the parent's wait returns with it, then the parent
// writes: in that order in time.
TEST_P(Calls, ForkvalueChildEndsBeforeTheWaitReturnsBeforeTheParentWrites) {
    Traced traced = traced_calls({program("forkvalue").string()}, Sink::pipe);
    const Record& record = traced.record;
    ASSERT_TRUE(record.calls);
    ASSERT_EQ(record.processes.size(), 2U);
    const Process& parent = record.processes[0];
    const Process& child = record.processes[1];
    ASSERT_EQ(parent.waits.size(), 1U);
    EXPECT_EQ(parent.waits[0].returned, 1);
    EXPECT_EQ(child.reaped_by, 0);
    EXPECT_EQ(parent.reaped_by, std::nullopt);  // the tracer collects the first process
    ASSERT_TRUE(child.ended_ns.has_value());
    EXPECT_LT(parent.waits[0].start_ns, parent.waits[0].end_ns);
    EXPECT_LT(*child.ended_ns, parent.waits[0].end_ns);
    ASSERT_EQ(parent.writes.size(), 1U);
    EXPECT_LT(parent.waits[0].end_ns, parent.writes[0].ns);
    EXPECT_EQ(data_of(child), std::vector<std::string>{"Child: value = 20\n"});
    EXPECT_EQ(data_of(parent), std::vector<std::string>{"PARENT: value = 5\n"});
}

// Buffering made visible: on a pipe or a file each process writes all its
// lines in one write at exit, the child's first; on a terminal, one write
// per line.
TEST_P(Calls, ForkpidsWritesOncePerProcessOnAPipeAndOncePerLineOnATerminal) {
    for (Sink sink : all_sinks) {
        SCOPED_TRACE(name(sink));
        Traced traced = traced_calls({program("forkpids").string()}, sink);
        const Record& record = traced.record;
        ASSERT_EQ(record.processes.size(), 2U);
        const Process& parent = record.processes[0];
        const Process& child = record.processes[1];
        const std::size_t per_process = sink == Sink::terminal ? 2 : 1;
        ASSERT_EQ(parent.writes.size(), per_process);
        ASSERT_EQ(child.writes.size(), per_process);
        if (sink != Sink::terminal) {
            EXPECT_LT(child.writes[0].ns, parent.writes[0].ns);
            EXPECT_TRUE(
                child.writes[0].data.value_or("").starts_with("child: pid = 0\nchild: pid1 = "));
        } else {
            EXPECT_EQ(child.writes[0].data, "child: pid = 0\n");
        }
        for (const record::Write& write : parent.writes) {
            EXPECT_EQ(write.fd, 1);
        }
        std::string all;
        for (const Process& process : record.processes) {
            for (const std::string& data : data_of(process)) {
                all += data;
            }
        }
        EXPECT_EQ(all.size(), traced.outcome.out.size() - (sink == Sink::terminal ? 4 : 0));
    }
}

TEST_P(Calls, ForkthriceNobodyWaitsSoNobodyIsReapedInTheTree) {
    Traced traced = traced_calls({program("forkthrice").string()}, Sink::pipe);
    const Record& record = traced.record;
    ASSERT_EQ(record.processes.size(), 8U);
    for (const Process& process : record.processes) {
        EXPECT_TRUE(process.waits.empty()) << "pid " << process.pid;
        EXPECT_EQ(process.reaped_by, std::nullopt) << "pid " << process.pid;
    }
}

// ls's writes belong to the child, after its exec; the parent writes its
// "Child Complete" after its wait.
TEST_P(Calls, ForkexecLsWritesAreTheChildsAfterItsExec) {
    TempDir dir;
    dir.add_file("alpha");
    dir.add_file("beta");
    Traced traced = traced_calls({program("forkexec").string()}, Sink::pipe, dir.path());
    const Record& record = traced.record;
    ASSERT_EQ(record.processes.size(), 2U);
    const Process& parent = record.processes[0];
    const Process& child = record.processes[1];
    ASSERT_EQ(child.execs.size(), 1U);
    std::string listed;
    for (const record::Write& write : child.writes) {
        EXPECT_GT(write.ns, child.execs[0].ns);
        listed += write.data.value_or("");
    }
    EXPECT_EQ(listed, "alpha\nbeta\n");
    EXPECT_EQ(data_of(parent), std::vector<std::string>{"Child Complete"});
    EXPECT_EQ(child.reaped_by, 0);
}

// Writes to other descriptors are not recorded; standard error's are, and
// the bytes are kept exactly, whatever they are.
TEST_P(Calls, OnlyStandardOutputAndErrorAndEveryByteOfThem) {
    Traced traced = traced_calls({"/bin/sh", "-c", "printf 'out\\377\\n'"}, Sink::pipe);
    ASSERT_EQ(traced.record.processes.size(), 1U);
    const auto& writes = traced.record.processes[0].writes;
    ASSERT_EQ(writes.size(), 1U);
    EXPECT_EQ(writes[0].fd, 1);
    EXPECT_EQ(writes[0].data, "out\xff\n");

    // ls writes its complaint to standard error itself.
    Traced ls = traced_calls({"/bin/ls", "/nonexistent-forkkit"}, Sink::pipe);
    ASSERT_EQ(ls.record.processes.size(), 1U);
    std::string err;
    for (const record::Write& write : ls.record.processes[0].writes) {
        EXPECT_EQ(write.fd, 2);
        err += write.data.value_or("");
    }
    EXPECT_EQ(err, ls.outcome.err);

    // tee writes the same bytes to its standard output and to a file.
    TempDir dir;
    Traced tee =
        traced_calls({"/bin/sh", "-c", "printf abc | /usr/bin/tee copy"}, Sink::pipe, dir.path());
    ASSERT_EQ(tee.outcome.out, "abc");
    bool seen = false;
    for (const Process& process : tee.record.processes) {
        if (!process.execs.empty() && process.execs.back().path == "/usr/bin/tee") {
            seen = true;
            ASSERT_EQ(process.writes.size(), 1U);
            EXPECT_EQ(process.writes[0].fd, 1);
            EXPECT_EQ(process.writes[0].data, "abc");
        }
    }
    EXPECT_TRUE(seen);
}

// Programs that call wait and waitid with options the demonstrations do not
// use, written in Python.
class CallsInPython : public Calls {
protected:
    void SetUp() override {
        Calls::SetUp();
        if (::access("/usr/bin/python3", X_OK) != 0) {
            GTEST_SKIP() << "python3 is not installed";
        }
    }
};

// A parent that ignores SIGCHLD has its children reaped by the kernel: no
// wait of its returns them, and nobody in the tree collected them.
TEST_P(CallsInPython, ChildrenOfAParentThatIgnoresSigchldAreReapedByNobody) {
    Traced traced = traced_calls({"/usr/bin/python3", "-c",
                                  "import os, signal, time\n"
                                  "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                                  "if os.fork() == 0:\n"
                                  "    os._exit(0)\n"
                                  "time.sleep(0.1)\n"
                                  "try:\n"
                                  "    os.wait()\n"
                                  "except ChildProcessError:\n"
                                  "    print('no child')\n"},
                                 Sink::pipe);
    EXPECT_EQ(traced.outcome.out, "no child\n");
    const Record& record = traced.record;
    ASSERT_EQ(record.processes.size(), 2U);
    EXPECT_EQ(record.processes[1].reaped_by, std::nullopt);
    for (const record::Wait& wait : record.processes[0].waits) {
        EXPECT_EQ(wait.returned, std::nullopt);
    }
}

// A program that collects with waitid, and one that asks for stops: only
// an end counts as collected.
TEST_P(CallsInPython, WaitidAndStopReports) {
    Traced traced = traced_calls({"/usr/bin/python3", "-c",
                                  "import os, signal\n"
                                  "pid = os.fork()\n"
                                  "if pid == 0:\n"
                                  "    os.kill(os.getpid(), signal.SIGSTOP)\n"
                                  "    os._exit(3)\n"
                                  "os.waitpid(pid, os.WUNTRACED)\n"
                                  "os.kill(pid, signal.SIGCONT)\n"
                                  "os.waitid(os.P_PID, pid, os.WEXITED)\n"},
                                 Sink::pipe);
    const Record& record = traced.record;
    ASSERT_EQ(record.processes.size(), 2U);
    const auto& waits = record.processes[0].waits;
    ASSERT_GE(waits.size(), 2U);
    EXPECT_EQ(waits.front().returned, std::nullopt);  // reported stopped
    EXPECT_EQ(waits.back().returned, 1);              // collected by waitid
    EXPECT_EQ(record.processes[1].reaped_by, 0);
    EXPECT_EQ(record.processes[1].exit_status, 3);
}

INSTANTIATE_TEST_SUITE_P(Backends, Calls, ::testing::ValuesIn(each_backend), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, CallsInPython, ::testing::ValuesIn(each_backend), backend_name);

}  // namespace
}  // namespace forkkit::testing
