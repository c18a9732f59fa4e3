// SPDX-License-Identifier: MIT
// forktree's BPF back end against its ptrace back end, which the strace
// oracle holds to the truth: the same workloads, run once under each, must
// leave the same record (processes, creators, programs, arguments and
// folders, ends, orphan marks, output, who reaped whom) and print and end
// the same. Where BPF cannot be used (no privilege, no BTF, a kernel too
// old), each case skips and says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "bpf/kernel_types.hpp"
#include "forktree_process.hpp"
#include "process_tree.hpp"
#include "procfs.hpp"
#include "run.hpp"
#include "runs/run.hpp"
#include "traced.hpp"
#include "workloads.hpp"

namespace forkkit::testing {
namespace {

using namespace std::chrono_literals;

struct BothRuns {
    Traced ptrace;
    Traced bpf;
};

BothRuns run_both(const std::vector<std::string>& command, const TempDir& dir, bool calls) {
    return {run_traced(command, Sink::pipe, {.calls = calls, .cwd = dir.path()}),
            run_traced(command, Sink::pipe,
                       {.calls = calls, .cwd = dir.path(), .backend = tested::bpf})};
}

class SameRecord : public ::testing::TestWithParam<Workload> {};

TEST_P(SameRecord, AsThePtraceBackEnd) {
    SKIP_WITHOUT_BPF();
    const Workload& workload = GetParam();
    for (const char* needed : workload.needs) {
        if (!installed(needed)) {
            GTEST_SKIP() << needed << " is not installed: the workload needs it";
        }
    }
    TempDir dir;
    for (const auto& [name, contents] : workload.files) {
        dir.add_file(name, contents);
    }
    for (bool calls : {false, true}) {
        SCOPED_TRACE(calls ? "with calls" : "without calls");
        const auto [ptrace, bpf] = run_both(workload.command, dir, calls);
        EXPECT_EQ(bpf.outcome.out, ptrace.outcome.out);
        EXPECT_EQ(bpf.outcome.err, ptrace.outcome.err);
        EXPECT_EQ(bpf.outcome.status, ptrace.outcome.status);
        EXPECT_EQ(bpf.record.lost_events, std::optional<std::uint64_t>{0});
        EXPECT_GT(bpf.record.processes.size(), 2U);
        EXPECT_EQ(canonical(from_record(bpf.record, true)),
                  canonical(from_record(ptrace.record, true)));
    }
}

INSTANTIATE_TEST_SUITE_P(Workloads, SameRecord, ::testing::ValuesIn(transparency_workloads()),
                         [](const auto& info) { return std::string{info.param.label}; });

// The demonstrations print pids, which differ from run to run, and some
// leave orphans whose marks depend on the race they show: their trees are
// compared with every number written N, and without marks.
class SameDemonstration : public ::testing::TestWithParam<const char*> {};

TEST_P(SameDemonstration, AsThePtraceBackEnd) {
    SKIP_WITHOUT_BPF();
    TempDir dir;
    const auto [ptrace, bpf] = run_both({program(GetParam()).string()}, dir, true);
    static const std::regex number{"[0-9]+"};
    const auto without_numbers = [](const std::string& text) {
        return std::regex_replace(text, number, "N");
    };
    EXPECT_EQ(without_numbers(bpf.outcome.out), without_numbers(ptrace.outcome.out));
    EXPECT_EQ(bpf.outcome.status, ptrace.outcome.status);
    EXPECT_EQ(without_numbers(canonical(from_record(bpf.record))),
              without_numbers(canonical(from_record(ptrace.record))));
}

INSTANTIATE_TEST_SUITE_P(Demonstrations, SameDemonstration,
                         ::testing::Values("forkvalue", "forkarray", "forkpids", "forkexec",
                                           "forkthrice", "forkloop"));

// A burst of short processes, each an exit event and a fork event: the
// ring buffer holds them all.
TEST(BpfScale, ThirtyThousandProcessesLoseNoEvent) {
    SKIP_WITHOUT_BPF();
    const Traced traced = run_traced({program("manyforks").string(), "fan", "30000"}, Sink::pipe,
                                     {.backend = tested::bpf});
    EXPECT_EQ(traced.outcome.exit_code(), 0);
    EXPECT_EQ(traced.record.lost_events, std::optional<std::uint64_t>{0});
    ASSERT_EQ(traced.record.processes.size(), 30000U);
    std::size_t ended_well = 0;
    for (const record::Process& process : traced.record.processes) {
        ended_well += process.exit_status == 0 ? 1 : 0;
    }
    EXPECT_EQ(ended_well, 30000U);
}

// A large write passes through the ring buffer in chunks, every byte kept.
TEST(BpfScale, ALargeWriteIsKeptWhole) {
    SKIP_WITHOUT_BPF();
    const std::string script =
        "import os; data = bytes(range(256)) * 40000; os.write(1, data); os.writev(2, [data[:5], "
        "data[5:100000]])";
    if (!installed("/usr/bin/python3")) {
        GTEST_SKIP() << "/usr/bin/python3 is not installed: the workload needs it";
    }
    TempDir dir;
    const auto [ptrace, bpf] = run_both({"/usr/bin/python3", "-c", script}, dir, true);
    EXPECT_EQ(bpf.record.lost_events, std::optional<std::uint64_t>{0});
    ASSERT_EQ(bpf.outcome.out.size(), 256U * 40000);
    const Node seen = from_record(bpf.record).nodes.at(0);
    // Compared whole, but not printed whole when they differ.
    EXPECT_EQ(seen.out.size(), 256U * 40000);
    EXPECT_TRUE(seen.out == bpf.outcome.out);
    EXPECT_EQ(seen.err.size(), 100000U);
    EXPECT_TRUE(seen.err == bpf.outcome.err);
    EXPECT_TRUE(seen.err == from_record(ptrace.record).nodes.at(0).err);
}

// Bytes written from pages the process had not touched when the call
// began are recorded as written, as ptrace records them.
TEST(BpfWrites, BytesFromPagesNotYetTouchedAreRecorded) {
    SKIP_WITHOUT_BPF();
    TempDir dir;
    const auto [ptrace, bpf] = run_both({program("coldpages").string()}, dir, true);
    const std::string written = "from a page not yet read\n" + std::string(16, '\0');
    ASSERT_EQ(bpf.outcome.out, written);
    EXPECT_EQ(bpf.outcome.status, 0);
    for (const Traced* traced : {&ptrace, &bpf}) {
        const auto& writes = traced->record.processes.at(0).writes;
        ASSERT_EQ(writes.size(), 3U);
        std::string recorded;
        for (const record::Write& write : writes) {
            ASSERT_TRUE(write.data.has_value()) << "a write of " << write.bytes << " bytes";
            recorded += *write.data;
        }
        EXPECT_EQ(recorded, written);
    }
}

// A flood of output through the ring buffer may lose bytes, which are
// counted, but never a process's creation, exec or end: each of the five
// processes has its exit status, and none has an end made up.
TEST(BpfWrites, AFloodOfOutputLosesNoProcessEvent) {
    SKIP_WITHOUT_BPF();
    if (!installed("/bin/dd")) {
        GTEST_SKIP() << "/bin/dd is not installed (coreutils): it makes the flood";
    }
    const Traced traced = run_traced(
        {"/bin/sh", "-c",
         "exec >/dev/null; for i in 1 2 3 4; do dd if=/dev/zero bs=4M count=50 status=none & "
         "done; wait"},
        Sink::pipe, {.calls = true, .backend = tested::bpf});
    EXPECT_EQ(traced.outcome.exit_code(), 0);
    ASSERT_EQ(traced.record.processes.size(), 5U);
    for (const record::Process& process : traced.record.processes) {
        SCOPED_TRACE("process " + std::to_string(process.order));
        EXPECT_EQ(process.exit_status, std::optional<int>{0});
        ASSERT_TRUE(process.ended_ns.has_value());
        EXPECT_EQ(process.execs.size(), 1U);
    }
    for (std::size_t dd = 1; dd < 5; ++dd) {
        EXPECT_EQ(traced.record.processes[dd].reaped_by, 0);
        EXPECT_LE(*traced.record.processes[dd].ended_ns, *traced.record.processes[0].ended_ns);
    }
}

// A wait that a handled signal interrupts: restarted, it is one wait from
// its first entry, whatever its handler wrote meanwhile; not restarted, it
// ends with EINTR, and the next wait collects the child.
TEST(InterruptedWaits, AreRecordedAsTheyEnded) {
    SKIP_WITHOUT_BPF();
    const auto traced = [](const char* mode, const session::Backend* backend) {
        return run_traced({program("waitcalls").string(), mode}, Sink::pipe,
                          {.calls = true, .backend = backend});
    };
    for (const session::Backend* backend : {tested::ptrace, tested::bpf}) {
        SCOPED_TRACE(backend == tested::bpf ? "bpf" : "ptrace");
        const Traced resumed = traced("resumed", backend);
        ASSERT_EQ(resumed.outcome.exit_code(), 0);
        EXPECT_EQ(resumed.outcome.out, "handled\n");
        const record::Process& waiter = resumed.record.processes.at(0);
        ASSERT_EQ(waiter.waits.size(), 1U);
        EXPECT_EQ(waiter.waits[0].returned, 1);
        ASSERT_EQ(waiter.writes.size(), 1U);
        EXPECT_LT(waiter.waits[0].start_ns, waiter.writes[0].ns)
            << "the wait starts at the handler";
    }

    for (const session::Backend* backend : {tested::ptrace, tested::bpf}) {
        SCOPED_TRACE(backend == tested::bpf ? "bpf" : "ptrace");
        const Traced eintr = traced("eintr", backend);
        ASSERT_EQ(eintr.outcome.exit_code(), 0);
        const auto& waits = eintr.record.processes.at(0).waits;
        ASSERT_EQ(waits.size(), 2U);
        EXPECT_EQ(waits[0].returned, std::nullopt);
        EXPECT_EQ(waits[1].returned, 1);
        EXPECT_LE(waits[0].end_ns, waits[1].start_ns);
        EXPECT_EQ(eintr.record.processes.at(1).reaped_by, 0);
    }
}

// A working folder that was removed is named as the kernel names it, with
// " (deleted)" after it, by both back ends.
TEST(BpfFolders, ARemovedFolderIsSaidSo) {
    SKIP_WITHOUT_BPF();
    TempDir dir;
    const auto [ptrace, bpf] = run_both(
        {"/bin/sh", "-c", "mkdir gone && cd gone && rmdir ../gone && exec /bin/true"}, dir, false);
    const std::string folder = (dir.path() / "gone").string() + " (deleted)";
    for (const Traced* traced : {&ptrace, &bpf}) {
        ASSERT_EQ(traced->outcome.exit_code(), 0);
        const record::Process& shell = traced->record.processes.at(0);
        ASSERT_EQ(shell.execs.size(), 2U);
        EXPECT_EQ(shell.execs[1].cwd, folder);
    }
}

// Output through /dev/stdout or /proc/self/fd/2 opened again is a new open
// file of the same pipe, file or terminal: it is the stream it reaches, by
// either back end, on every kind of output.
TEST(BpfStreams, AStreamOpenedAgainIsTheSameStream) {
    SKIP_WITHOUT_BPF();
    const std::vector<std::string> command{
        "/bin/sh", "-c",
        "echo a > /dev/stdout; echo b > /proc/self/fd/2; echo c; echo d > /dev/null"};
    for (Sink sink : all_sinks) {
        for (const session::Backend* backend : {tested::ptrace, tested::bpf}) {
            SCOPED_TRACE(std::string{name(sink)} + (backend == tested::bpf ? ", bpf" : ", ptrace"));
            const Traced traced = run_traced(command, sink, {.calls = true, .backend = backend});
            ASSERT_EQ(traced.outcome.exit_code(), 0);
            std::vector<record::Stream> streams;
            for (const record::Write& write : traced.record.processes.at(0).writes) {
                streams.push_back(write.stream);
            }
            EXPECT_EQ(streams,
                      (std::vector{record::Stream::stdout_stream, record::Stream::stderr_stream,
                                   record::Stream::stdout_stream, record::Stream::elsewhere}));
        }
    }
}

// A process that the command made with CLONE_PARENT is a child of the
// command's parent, here the tracer's (run in this test's process): as
// untraced, it is that parent's to collect, and BPF leaves it so, ended
// but not collected, where ptrace, its tracer, is told of its end instead.
TEST(BpfChildren, ASiblingMadeWithCloneParentIsLeftToItsParent) {
    SKIP_WITHOUT_BPF();
    const Traced traced =
        run_traced({program("cloneparent").string()}, Sink::pipe, {.backend = tested::bpf});
    ASSERT_EQ(traced.outcome.exit_code(), 0);
    ASSERT_EQ(traced.record.processes.size(), 2U);
    const pid_t sibling = traced.record.processes[1].pid;
    EXPECT_EQ(traced.record.processes[1].ppid, ::getpid());
    ASSERT_TRUE(traced.record.processes[1].exit_status);
    int status = -1;
    EXPECT_EQ(::waitpid(sibling, &status, WNOHANG), sibling) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Where forktree's own output is /dev/null, as a cron job's or a CI
// step's, what a program throws into a /dev/null of its own is still not
// the command's output: a sink is no stream. The command's own descriptor
// 1, and its copies, are.
TEST(Streams, AProgramsOwnDevNullIsNotTheCommandsOutput) {
    const std::string script = "echo a; echo b > /dev/null; echo c >&2; exec 3>&1; echo d >&3";
    TempDir dir;
    const std::string json = (dir.path() / "run.json").string();
    for (const char* backend : {"ptrace", "bpf"}) {
        if (std::string_view{backend} == "bpf" && bpf_unusable()) {
            continue;
        }
        SCOPED_TRACE(backend);
        const Outcome outcome =
            run({"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/null", program("forktree").string(),
                 "--backend", backend, "--calls", "--json", "-o", json, "/bin/sh", "-c", script},
                Sink::pipe);
        ASSERT_EQ(outcome.exit_code(), 0) << outcome.err;
        const std::string text = read_text(json);
        const std::regex write{
            R"re("stream": "?(\w+)"?, "call": "\w+", "bytes": 2, "offset": \w+, "concurrent": false, "data": "(\w)\\n")re"};
        std::vector<std::string> streams;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), write);
             it != std::sregex_iterator(); ++it) {
            streams.push_back((*it)[2].str() + " " + (*it)[1].str());
        }
        EXPECT_EQ(streams, (std::vector<std::string>{"a stdout", "b null", "c stderr", "d stdout"}))
            << text;
    }
}

// Standard output and error on one terminal (or one pipe or file, as after
// 2>&1): a shell's `>&2` writes through descriptor 1 made a copy of 2, and
// the record says stderr for it, by either back end; what a subshell
// writes so as well, and 1 is standard output again once put back.
TEST(Streams, OnOneObjectTheCopiesOfTheDescriptorsTellStderr) {
    const std::string script = "echo out; echo err >&2; echo out2; (echo sub >&2); echo back";
    // The first process's four writes, then the subshell's one.
    const std::vector<std::string> expected{"stdout", "stderr", "stdout", "stdout", "stderr"};
    TempDir dir;
    const std::string json = (dir.path() / "run.json").string();
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        if (!installed(shell)) {
            continue;
        }
        for (Sink sink : all_sinks) {
            for (const char* backend : {"ptrace", "bpf"}) {
                if (std::string_view{backend} == "bpf" && bpf_unusable()) {
                    continue;
                }
                SCOPED_TRACE(std::string{shell} + " on a " + std::string{name(sink)} + ", " +
                             backend);
                const Outcome outcome = run(
                    {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", program("forktree").string(),
                     "--backend", backend, "--calls", "--json", "-o", json, shell, "-c", script},
                    sink);
                ASSERT_EQ(outcome.exit_code(), 0) << outcome.err;
                const std::string text = read_text(json);
                const std::regex stream{R"re("stream": "(stdout|stderr)")re"};
                std::vector<std::string> streams;
                for (auto it = std::sregex_iterator(text.begin(), text.end(), stream);
                     it != std::sregex_iterator(); ++it) {
                    streams.push_back((*it)[1]);
                }
                EXPECT_EQ(streams, expected) << text;
            }
        }
    }
    if (auto why = bpf_unusable()) {
        GTEST_SKIP() << "ptrace only: BPF cannot be used: " << *why;
    }
}

// A program run through a descriptor (fexecve) is named by the file it
// was, and a memfd by its name, never by the descriptor's "/dev/fd/N"; a
// file removed before, with " (deleted)", by either back end.
TEST(BpfExecs, AProgramRunThroughADescriptorIsNamedByItsFile) {
    SKIP_WITHOUT_BPF();
    if (!installed("/usr/bin/python3")) {
        GTEST_SKIP() << "/usr/bin/python3 is not installed: the workload needs it";
    }
    const std::string script =
        "import os\n"
        "def run(fd, argv):\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        os.execve(fd, argv, {})\n"
        "    os.waitpid(pid, 0)\n"
        "run(os.open('/bin/echo', os.O_RDONLY), ['echo', 'by fexecve'])\n"
        "memfd = os.memfd_create('prog')\n"
        "os.write(memfd, open('/bin/true', 'rb').read())\n"
        "run(memfd, ['prog'])\n"
        "import shutil\n"
        "shutil.copy('/bin/true', 'gone')\n"
        "gone = os.open('gone', os.O_RDONLY)\n"
        "os.unlink('gone')\n"
        "run(gone, ['gone'])\n";
    TempDir dir;
    const auto [ptrace, bpf] = run_both({"/usr/bin/python3", "-c", script}, dir, false);
    const std::string echo = std::filesystem::canonical("/bin/echo").string();
    for (const Traced* traced : {&ptrace, &bpf}) {
        ASSERT_EQ(traced->outcome.exit_code(), 0);
        EXPECT_EQ(traced->outcome.out, "by fexecve\n");
        ASSERT_EQ(traced->record.processes.size(), 4U);
        ASSERT_EQ(traced->record.processes[1].execs.size(), 1U);
        EXPECT_EQ(traced->record.processes[1].execs[0].path, echo);
        ASSERT_EQ(traced->record.processes[2].execs.size(), 1U);
        EXPECT_EQ(traced->record.processes[2].execs[0].path, "/memfd:prog");
        // A removed program is named as the kernel names it.
        ASSERT_EQ(traced->record.processes[3].execs.size(), 1U);
        EXPECT_EQ(traced->record.processes[3].execs[0].path,
                  std::filesystem::canonical(dir.path()).string() + "/gone (deleted)");
    }
}

// Writers racing for one output: the record's order of their writes may be
// wrong only where it says so. Any two writes that it orders against the
// order their lines landed in must both be marked concurrent. In a file,
// ptrace reads back where each landed, and its order is exact.
class RacingWriters : public ::testing::TestWithParam<std::tuple<const session::Backend*, Sink>> {};

TEST_P(RacingWriters, AreOutOfOrderOnlyWhereTheRecordSaysSo) {
    const auto [backend, sink] = GetParam();
    if (backend == tested::bpf) {
        SKIP_WITHOUT_BPF();
    }
    const Traced traced =
        run_traced({program("racers").string()}, sink, {.calls = true, .backend = backend});
    ASSERT_EQ(traced.outcome.exit_code(), 0);
    const std::string output =
        sink == Sink::terminal ? std::regex_replace(traced.outcome.out, std::regex{"\r\n"}, "\n")
                               : traced.outcome.out;
    ASSERT_EQ(count_of(output, "\n"), 800U);
    std::vector<const record::Write*> in_record;
    for (const record::WriteAt& at : record::output_order(traced.record)) {
        in_record.push_back(&traced.record.processes[at.process].writes[at.write]);
    }
    ASSERT_EQ(in_record.size(), 800U);
    std::vector<std::size_t> landed;  // where each write's line is in the output
    for (const record::Write* write : in_record) {
        ASSERT_TRUE(write->data.has_value());
        landed.push_back(output.find(*write->data));
    }
    std::size_t misplaced = 0;
    std::size_t unmarked = 0;
    for (std::size_t i = 0; i < landed.size(); ++i) {
        for (std::size_t j = i + 1; j < landed.size(); ++j) {
            if (landed[j] < landed[i]) {
                ++misplaced;
                unmarked += in_record[i]->concurrent && in_record[j]->concurrent ? 0 : 1;
            }
        }
    }
    EXPECT_EQ(unmarked, 0U) << misplaced << " pairs out of order";
    if (backend == tested::ptrace && sink == Sink::file) {
        EXPECT_EQ(misplaced, 0U);
        for (const record::Write* write : in_record) {
            EXPECT_TRUE(write->offset.has_value());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, RacingWriters,
                         ::testing::Combine(::testing::Values(tested::ptrace, tested::bpf),
                                            ::testing::ValuesIn(all_sinks)),
                         [](const auto& info) {
                             return std::string{std::get<0>(info.param) == tested::bpf
                                                    ? "bpf_"
                                                    : "ptrace_"} +
                                    std::string{name(std::get<1>(info.param))};
                         });

// Unprivileged, the back end is refused in one line that says what it
// needs, and forktree ends with status 1 without running the command, in
// every mode.
struct UnprivilegedMode {
    const char* label;
    std::vector<std::string> arguments;  // after --backend bpf; PID is a running process
};

class BpfRefusal : public ::testing::TestWithParam<UnprivilegedMode> {};

TEST_P(BpfRefusal, AnUnprivilegedUserIsToldWhatItNeeds) {
    if (!std::filesystem::exists("/sys/kernel/btf/vmlinux")) {
        GTEST_SKIP() << "this kernel has no BTF: the refusal would name that first";
    }
    ForktreeProcess target{ForktreeProcess::Program{{"/bin/sh", "-c", "echo up; read line"}},
                           ForktreeProcess::Streams::pipes};
    ASSERT_EQ(target.read_for(60s, "up\n"), "up\n");
    std::vector<std::string> command{program("forktree").string(), "--backend", "bpf"};
    for (const std::string& argument : GetParam().arguments) {
        command.push_back(argument == "PID" ? std::to_string(target.pid()) : argument);
    }
    TempDir dir;
    if (::geteuid() == 0) {
        if (!installed("/usr/bin/setpriv")) {
            GTEST_SKIP() << "setpriv is not installed (util-linux): it drops root for the test";
        }
        // A copy that any user may run, wherever the build is.
        const auto copy = dir.path() / "forktree";
        std::filesystem::copy_file(program("forktree"), copy);
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec);
        command[0] = copy.string();
        command.insert(command.begin(),
                       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        "--inh-caps=-all", "--bounding-set=-all", "--"});
    }
    const Outcome outcome = run(command, Sink::pipe);
    EXPECT_EQ(outcome.exit_code(), 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "forktree: --backend bpf: loading BPF programs needs root, or the capabilities "
              "CAP_BPF and CAP_PERFMON\n");
}

INSTANTIATE_TEST_SUITE_P(
    EveryMode, BpfRefusal,
    ::testing::Values(UnprivilegedMode{"command", {"/bin/sh", "-c", "echo ran"}},
                      UnprivilegedMode{"watch", {"-p", "PID"}},
                      UnprivilegedMode{"watch_tree", {"--attach-tree", "-p", "PID"}},
                      UnprivilegedMode{"runs", {"--runs", "2", "/bin/sh", "-c", "echo ran"}}),
    [](const auto& info) { return std::string{info.param.label}; });

TEST(BpfUsage, FaultRulesNeedPtrace) {
    const Outcome outcome =
        run({program("forktree").string(), "--backend", "bpf", "--fail", "fork:1", "/bin/true"},
            Sink::pipe);
    EXPECT_EQ(outcome.exit_code(), 2);
    EXPECT_EQ(outcome.err,
              "forktree: --fail needs --backend ptrace: BPF programs see calls but cannot make "
              "them fail\nTry 'forktree --help' for more information.\n");
}

// forktree -p with BPF: nothing is stopped or traced; the process's
// children are recorded under it until the interrupt, and it runs on.
TEST(BpfAttach, WatchesWhatARunningProcessCreates) {
    SKIP_WITHOUT_BPF();
    ForktreeProcess target{ForktreeProcess::Program{{program("forkevery").string()}},
                           ForktreeProcess::Streams::pipes};
    EXPECT_NE(target.read_for(60s, "child 1\n").find("child 1\n"), std::string::npos);
    TempDir dir;
    const auto tree = dir.path() / "tree.json";
    ForktreeProcess watcher{
        ForktreeProcess::Watch{{"--backend", "bpf", "--calls", "--json", "-o", tree.string(), "-p",
                                std::to_string(target.pid())}}};
    ASSERT_TRUE(watcher.wait_ready(60s)) << "forktree did not start watching within 60 s";
    // Six more children, made while watched. The first line read may be
    // that of a child made just before the watch began, which a busy
    // machine let write only after: a seventh line makes six sure.
    target.read_available();
    std::string made;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         count_of(made, "child ") < 7 && std::chrono::steady_clock::now() < deadline;) {
        made += target.read_for(1s, "\n");
    }
    ASSERT_GE(count_of(made, "child "), 7U);
    ::kill(watcher.pid(), SIGINT);
    const auto status = watcher.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "forktree did not end within 60 s";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    const std::string json = read_text(tree);
    EXPECT_NE(json.find("{\"pid\": " + std::to_string(target.pid()) + ", "), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"attached\": true, \"running\": true"), std::string::npos) << json;
    EXPECT_GE(count_of(json, "\"creator\": 0, "), 5U) << json;
    EXPECT_GE(count_of(json, "\"stream\": \"stdout\""), 5U) << json;
    EXPECT_GE(count_of(json, "\"returned\": "), 5U) << json;
    EXPECT_NE(json.find("\"lost_events\": 0}"), std::string::npos) << json;
    EXPECT_NE(target.read_for(60s, "child").find("child"), std::string::npos)
        << "it did not run on after the watch";
}

// What no back end may watch, each refused in one line that says why:
// a process that has ended, forktree itself, its ancestors and init.
class AttachRefusal : public ::testing::TestWithParam<const session::Backend*> {
protected:
    void SetUp() override {
        if (GetParam() == tested::bpf) {
            SKIP_WITHOUT_BPF();
        }
    }
    static std::string backend() { return GetParam() == tested::bpf ? "bpf" : "ptrace"; }
};

TEST_P(AttachRefusal, SaysWhyInOneLine) {
    ForktreeProcess zombie{ForktreeProcess::Program{{program("zombie").string()}},
                           ForktreeProcess::Streams::pipes};
    const std::string child = zombie.read_for(60s, "\n");
    ASSERT_FALSE(child.empty());
    const std::string forktree = program("forktree").string() + " --backend " + backend();
    struct Case {
        const char* label;
        std::vector<std::string> command;
        std::string said;  // after "cannot attach to PID: "
    };
    const Case cases[] = {
        {"a zombie",
         {program("forktree").string(), "--backend", backend(), "-p",
          child.substr(0, child.size() - 1)},
         "it has ended"},
        {"itself", {"/bin/sh", "-c", "exec " + forktree + " -p $$"}, "it is forktree itself"},
        {"its shell",
         {"/bin/sh", "-c", forktree + " -p $$; exit $?"},
         "it is an ancestor of forktree, which would watch itself"},
        {"init",
         {program("forktree").string(), "--backend", backend(), "-p", "1"},
         "it is init, the ancestor of every process, forktree included, which would watch "
         "itself"},
    };
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.label);
        const Outcome outcome = run(refused.command, Sink::pipe);
        const std::string pid = refused.command.back() == "1" ? "1"
                                : refused.command[0] == "/bin/sh"
                                    ? std::to_string(outcome.pid)
                                    : child.substr(0, child.size() - 1);
        EXPECT_EQ(outcome.exit_code(), 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "forktree: cannot attach to " + pid + ": " + refused.said + "\n");
    }
}

// --attach-tree passes over a child that has ended and waits to be
// collected: it is not running, and there is nothing to watch of it.
TEST_P(AttachRefusal, AWatchOfATreePassesOverAZombieChild) {
    ForktreeProcess zombie{ForktreeProcess::Program{{program("zombie").string()}},
                           ForktreeProcess::Streams::pipes};
    ASSERT_FALSE(zombie.read_for(60s, "\n").empty());
    TempDir dir;
    const auto tree = dir.path() / "tree.json";
    const auto errors = dir.path() / "errors";
    ForktreeProcess watcher{
        ForktreeProcess::Watch{{"--backend", backend(), "--json", "-o", tree.string(),
                                "--attach-tree", "-p", std::to_string(zombie.pid())},
                               errors.string()}};
    ASSERT_TRUE(watcher.wait_ready(60s)) << "forktree did not start watching within 60 s";
    ::kill(watcher.pid(), SIGINT);
    const auto status = watcher.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "forktree did not end within 60 s";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(read_text(errors), "");
    const std::string json = read_text(tree);
    EXPECT_EQ(count_of(json, "\"order\": "), 1U) << json;
    EXPECT_NE(json.find("\"attached\": true, \"running\": true"), std::string::npos) << json;
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, AttachRefusal,
                         ::testing::Values(tested::ptrace, tested::bpf), [](const auto& info) {
                             return info.param == tested::bpf ? "bpf" : "ptrace";
                         });

// Interrupts are taken as with ptrace: the first, sent to forktree alone,
// goes on to the command's first process; the second kills and reaps what
// is left, which is marked so, and ends forktree by that signal.
TEST(BpfInterrupts, TheSecondKillsWhatIsLeft) {
    SKIP_WITHOUT_BPF();
    TempDir dir;
    const auto tree = dir.path() / "tree.json";
    ForktreeProcess forktree{{"--backend", "bpf", "--json", "-o", tree.string(), "--", "/bin/sh",
                              "-c", "sleep 30 & sleep 30 & wait"}};
    const auto shells = wait_for_children(forktree.pid(), 1);
    ASSERT_EQ(shells.size(), 1U);
    const auto sleeps = wait_for_children(shells[0], 2);
    ASSERT_EQ(sleeps.size(), 2U);
    ASSERT_EQ(::kill(forktree.pid(), SIGTERM), 0);
    EXPECT_FALSE(forktree.wait_for(300ms).has_value()) << "the first interrupt ended forktree";
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         alive(shells[0]) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(alive(shells[0])) << "the first interrupt did not reach the shell";
    ASSERT_EQ(::kill(forktree.pid(), SIGTERM), 0);
    const auto status = forktree.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "forktree still running after 60 s";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
    for (pid_t sleep : sleeps) {
        EXPECT_FALSE(alive(sleep)) << "pid " << sleep << " is left in state " << state_of(sleep);
    }
    const std::string json = read_text(tree);
    EXPECT_EQ(count_of(json,
                       "\"signal\": \"SIGKILL\", \"outlived_parent\": true, "
                       "\"killed_by_forktree\": true,"),
              2U)
        << json;
    EXPECT_NE(json.find("\"signal\": \"SIGTERM\", \"outlived_parent\": false, "
                        "\"killed_by_forktree\": false,"),
              std::string::npos)
        << json;
}

// Skips a test that needs `backend` in a pid namespace of its own where
// either cannot be had, and says why.
#define SKIP_WITHOUT_NAMESPACES(backend)                                           \
    do {                                                                           \
        if ((backend) == tested::bpf) {                                            \
            SKIP_WITHOUT_BPF();                                                    \
        }                                                                          \
        if (::geteuid() != 0 || !installed("/usr/bin/unshare")) {                  \
            GTEST_SKIP() << "a pid namespace needs root and unshare (util-linux)"; \
        }                                                                          \
    } while (false)

// Inside a pid namespace of its own (a container's, as `unshare` makes it),
// forktree records the same run with either back end: as the namespace's
// init, which is given the command's orphans, and started from a shell in
// it. The namespace has its own /proc, whose pids forktree reads.
struct InNamespace {
    const char* label;
    const session::Backend* backend;
    bool as_init;
};

class Namespace : public ::testing::TestWithParam<InNamespace> {
protected:
    void SetUp() override { SKIP_WITHOUT_NAMESPACES(GetParam().backend); }

    // unshare, a new pid namespace with its own /proc, and forktree in it;
    // forktree is killed with unshare, should a test fail.
    static std::vector<std::string> in_namespace(const std::vector<std::string>& forktree_args) {
        std::vector<std::string> argv{"/usr/bin/unshare", "-fp", "--mount-proc",
                                      "--kill-child=SIGKILL"};
        std::string forktree_command = program("forktree").string() + " --backend " +
                                       (GetParam().backend == tested::bpf ? "bpf" : "ptrace");
        for (const std::string& arg : forktree_args) {
            forktree_command += " '" + arg + "'";
        }
        if (GetParam().as_init) {
            argv.emplace_back("/bin/sh");
            argv.emplace_back("-c");
            argv.emplace_back("exec " + forktree_command);
        } else {
            argv.emplace_back("/bin/sh");
            argv.emplace_back("-c");
            argv.emplace_back(forktree_command + "; exit $?");
        }
        return argv;
    }
};

TEST_P(Namespace, RecordsTheRunAndItsOrphans) {
    TempDir dir;
    const auto tree = dir.path() / "tree.json";
    ForktreeProcess unshare{
        ForktreeProcess::Program{in_namespace(
            {"--calls", "--json", "-o", tree.string(), "--", "/bin/sh", "-c",
             "echo hi; (while kill -0 $$ 2>/dev/null; do :; done; echo orphan) & exit 3"})},
        ForktreeProcess::Streams::pipes};
    const std::string out = unshare.read_for(60s, "orphan\n");
    const auto status = unshare.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "forktree did not end within 60 s";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << "status " << *status;
    EXPECT_EQ(out, "hi\norphan\n");
    const std::string json = read_text(tree);
    EXPECT_EQ(count_of(json, "\"order\": "), 2U) << json;
    EXPECT_NE(json.find("\"exit_status\": 3, "), std::string::npos) << json;
    EXPECT_EQ(count_of(json, "\"outlived_parent\": true"), 1U) << json;
    EXPECT_EQ(count_of(json, "\"stream\": \"stdout\""), 2U) << json;
    if (GetParam().backend == tested::bpf) {
        EXPECT_NE(json.find("\"lost_events\": 0}"), std::string::npos) << json;
    }
    if (GetParam().as_init) {
        // The command's first process is the second of the namespace.
        EXPECT_NE(json.find("{\"pid\": 2, "), std::string::npos) << json;
    }
}

// The init of a namespace receives only the signals it handles: forktree
// takes both interrupts there too, the first passed on to the command, the
// second killing what is left.
TEST_P(Namespace, TakesInterrupts) {
    TempDir dir;
    const auto tree = dir.path() / "tree.json";
    ForktreeProcess unshare{
        ForktreeProcess::Program{in_namespace({"--json", "-o", tree.string(), "--", "/bin/sh", "-c",
                                               "(echo ready; exec sleep 60) & wait"})},
        ForktreeProcess::Streams::pipes};
    ASSERT_EQ(unshare.read_for(60s, "ready\n"), "ready\n");
    std::vector<pid_t> forktree = wait_for_children(unshare.pid(), 1);
    if (!GetParam().as_init && forktree.size() == 1) {
        forktree = wait_for_children(forktree[0], 1);
    }
    ASSERT_EQ(forktree.size(), 1U);
    const auto shells = wait_for_children(forktree[0], 1);
    ASSERT_EQ(shells.size(), 1U);
    // The shell ends by the first; the sleep it left runs on.
    ASSERT_EQ(::kill(forktree[0], SIGTERM), 0);
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         alive(shells[0]) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(alive(shells[0])) << "the first interrupt did not reach the command";
    ASSERT_EQ(::kill(forktree[0], SIGTERM), 0);
    const auto status = unshare.wait_for(30s);
    ASSERT_TRUE(status.has_value()) << "forktree did not end within 30 s of the second interrupt";
    const std::string json = read_text(tree);
    EXPECT_NE(json.find("\"signal\": \"SIGTERM\", "), std::string::npos) << json;
    EXPECT_NE(json.find("\"killed_by_forktree\": true"), std::string::npos) << json;
}

// Once the first process has ended and been collected, its pid is free, and
// on a busy machine the kernel soon gives it to another process of the run.
// That one is a new process with a creator of its own, and its end is not
// the run's. The namespace's next pid is set back to make it happen here.
TEST_P(Namespace, TheFirstProcesssPidGivenAgainIsAnotherProcess) {
    TempDir dir;
    const auto tree = dir.path() / "tree.json";
    // The subshell waits until the first process has been collected, then
    // creates a process that the kernel gives the first one's pid. The kernel
    // frees a pid a moment after its process can no longer be signalled, so
    // a process given another pid ends with 6 and the subshell tries again.
    const std::string command =
        "first=$$; echo first $first; "
        "(while kill -0 $first 2>/dev/null; do :; done; "
        "until echo $((first - 1)) > /proc/sys/kernel/ns_last_pid; "
        "/bin/sh -c \"[ \\$\\$ = $first ] || exit 6; echo again \\$\\$; exit 5\"; "
        "[ $? = 5 ]; do :; done; echo done) & exit 3";
    ForktreeProcess unshare{ForktreeProcess::Program{in_namespace(
                                {"--json", "-o", tree.string(), "--", "/bin/sh", "-c", command})},
                            ForktreeProcess::Streams::pipes};
    const std::string out = unshare.read_for(60s, "done\n");
    const auto status = unshare.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "forktree did not end within 60 s";
    const std::size_t end = out.find('\n');
    ASSERT_TRUE(out.starts_with("first ") && end != std::string::npos) << out;
    const std::string first = out.substr(6, end - 6);
    ASSERT_EQ(out, "first " + first + "\nagain " + first + "\ndone\n")
        << "the first process's pid was not given again";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << "status " << *status;
    const std::string json = read_text(tree);
    const std::size_t tries = count_of(json, "\"exit_status\": 6, ");
    EXPECT_EQ(count_of(json, "\"order\": "), 3U + tries) << json;
    EXPECT_EQ(count_of(json, "\"creator\": null"), 1U) << json;
    // The subshell is the first process's next pid, and creator of the third.
    EXPECT_NE(json.find("{\"pid\": " + first + ", \"ppid\": " +
                        std::to_string(std::stoi(first) + 1) + ", \"order\": 2, \"creator\": 1, "),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"exit_status\": 3, "), std::string::npos) << json;
    EXPECT_NE(json.find("\"exit_status\": 5, "), std::string::npos) << json;
}

// Two containers side by side have pids of the same depth and number: what
// the other does with its pid 2 is not forktree's pid 2's doing.
TEST(BpfNamespaces, ASiblingNamespacesPidsAreNotForktrees) {
    SKIP_WITHOUT_NAMESPACES(tested::bpf);
    TempDir dir;
    const auto tree = dir.path() / "tree.json";
    ForktreeProcess watched{
        ForktreeProcess::Program{{"/usr/bin/unshare", "-fp", "--mount-proc", "--kill-child=SIGKILL",
                                  program("forktree").string(), "--backend", "bpf", "--json", "-o",
                                  tree.string(), "--", "/bin/sh", "-c", "echo ready; read line"}},
        ForktreeProcess::Streams::pipes};
    ASSERT_EQ(watched.read_for(60s, "ready\n"), "ready\n");
    // In a sibling namespace, pid 2 execs, and so do pids 3 to 21.
    const std::string execs =
        "/bin/sh -c 'exec /bin/true'; i=0; while [ $i -lt 20 ]; do /bin/true; i=$((i+1)); done";
    const Outcome sibling =
        run({"/usr/bin/unshare", "-fp", "--mount-proc", "/bin/sh", "-c", execs}, Sink::pipe);
    ASSERT_EQ(sibling.exit_code(), 0) << sibling.err;
    watched.write_input("end\n");
    const auto status = watched.wait_for(60s);
    ASSERT_TRUE(status.has_value());
    const std::string json = read_text(tree);
    EXPECT_EQ(count_of(json, "\"order\": "), 1U) << json;
    EXPECT_NE(json.find("\"exec\": [\"/bin/sh\"]"), std::string::npos) << json;
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, Namespace,
                         ::testing::Values(InNamespace{"ptrace_as_init", tested::ptrace, true},
                                           InNamespace{"ptrace_from_a_shell", tested::ptrace,
                                                       false},
                                           InNamespace{"bpf_as_init", tested::bpf, true},
                                           InNamespace{"bpf_from_a_shell", tested::bpf, false}),
                         [](const auto& info) { return std::string{info.param.label}; });

// A container's processes watched from outside: pids are forktree's own
// (the host's), and what the watched shell runs in there is recorded.
class ContainerWatch : public ::testing::TestWithParam<const session::Backend*> {
protected:
    void SetUp() override { SKIP_WITHOUT_NAMESPACES(GetParam()); }
};

TEST_P(ContainerWatch, FromOutside) {
    ForktreeProcess container{
        ForktreeProcess::Program{{"/usr/bin/unshare", "-fp", "--mount-proc", "--kill-child=SIGKILL",
                                  "/bin/sh", "-c", "echo ready; read line; /bin/true; exit 4"}},
        ForktreeProcess::Streams::pipes};
    ASSERT_EQ(container.read_for(60s, "ready\n"), "ready\n");
    const std::vector<pid_t> shell = wait_for_children(container.pid(), 1);
    ASSERT_EQ(shell.size(), 1U);
    TempDir dir;
    const auto tree = dir.path() / "tree.json";
    ForktreeProcess watcher{
        ForktreeProcess::Watch{{"--backend", GetParam() == tested::bpf ? "bpf" : "ptrace", "--json",
                                "-o", tree.string(), "-p", std::to_string(shell[0])}}};
    ASSERT_TRUE(watcher.wait_ready(60s)) << "forktree did not start watching within 60 s";
    container.write_input("go\n");
    const auto status = watcher.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "the watch did not end with the shell";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4) << "status " << *status;
    const std::string json = read_text(tree);
    EXPECT_NE(json.find("{\"pid\": " + std::to_string(shell[0]) + ", "), std::string::npos) << json;
    EXPECT_EQ(count_of(json, "\"order\": "), 2U) << json;
    EXPECT_NE(json.find("\"exec\": [\"/bin/true\"]"), std::string::npos) << json;
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, ContainerWatch,
                         ::testing::Values(tested::ptrace, tested::bpf), [](const auto& info) {
                             return info.param == tested::bpf ? "bpf" : "ptrace";
                         });

// The kernel's types that the programs read are kept in a cache folder, a
// copy for each kernel, made after the first run that lacked it. Whatever
// the folder holds, the record is the one that the kernel's own types give:
// a copy that is damaged, made for another kernel, or whole but of other
// types, is never relied on, and is made again; a folder that others may
// write to is not used at all.
namespace fs = std::filesystem;

// forktree --backend bpf --calls on a small shell workload, with
// $XDG_CACHE_HOME at `cache`: its JSON record with every number written N.
std::string bpf_record(const std::string& cache, const TempDir& dir) {
    const fs::path json = dir.path() / "record.json";
    const Outcome outcome =
        run({"/usr/bin/env", "XDG_CACHE_HOME=" + cache, program("forktree").string(), "--backend",
             "bpf", "--calls", "--json", "-o", json.string(), "/bin/sh", "-c",
             "echo out; echo err >&2; (exit 3); /bin/sh -c 'exit 4'"},
            Sink::pipe, dir.path());
    EXPECT_EQ(outcome.exit_code(), 4) << outcome.err;
    EXPECT_EQ(outcome.out, "out\n");
    static const std::regex number{"[0-9]+"};
    return std::regex_replace(read_text(json), number, "N");
}

std::vector<fs::path> kept_copies(const fs::path& folder) {
    std::vector<fs::path> copies;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator{folder, error}) {
        if (entry.path().extension() == ".btf") {
            copies.push_back(entry.path());
        }
    }
    return copies;
}

// A BTF with no types at all: its header, then a string section holding
// the empty string.
std::string btf_without_types() {
    const std::uint32_t header[6] = {0x0001eb9f /* magic, version 1, no flags */, 24, 0, 0, 0, 1};
    std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
    bytes += '\0';
    return bytes;
}

constexpr uid_t nobody = 65534;

struct KeptTypesCase {
    const char* label;
    // What happens to the folder, and to the copy the first run kept there.
    void (*change)(const fs::path& folder, const fs::path& kept);
    // Whether the run after it keeps a good copy again.
    bool kept_again;
};

const KeptTypesCase kept_types_cases[] = {
    {"Missing", [](const fs::path&, const fs::path& kept) { fs::remove(kept); }, true},
    {"Damaged",
     [](const fs::path&, const fs::path& kept) {
         std::string bytes = read_text(kept);
         std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2), bytes.end(),
                   '\xff');
         std::ofstream{kept, std::ios::binary | std::ios::trunc} << bytes;
     },
     true},
    {"Truncated", [](const fs::path&, const fs::path& kept) { fs::resize_file(kept, 12); }, true},
    {"ForAnotherKernel",
     [](const fs::path& folder, const fs::path& kept) {
         const std::string name = kept.filename().string();
         fs::rename(kept,
                    folder / (std::string(name.find('-'), '0') + name.substr(name.find('-'))));
     },
     true},
    {"WholeButOfOtherTypes",
     [](const fs::path& folder, const fs::path& kept) {
         const std::string name = kept.filename().string();
         const std::string content = btf_without_types();
         fs::remove(kept);
         std::ofstream{folder / (name.substr(0, name.rfind('-') + 1) +
                                 bpf::KernelTypes::mark(content) + ".btf"),
                       std::ios::binary}
             << content;
     },
     true},
    {"WritableByOthers",
     [](const fs::path& folder, const fs::path& kept) {
         fs::remove(kept);
         fs::permissions(folder, fs::perms::all);
     },
     false},
    {"OfAnotherUser",
     [](const fs::path& folder, const fs::path& kept) {
         fs::remove(kept);
         ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
     },
     false},
    // $XDG_CACHE_HOME of another user's: root makes nothing in it.
    {"InAnotherUsersCache",
     [](const fs::path& folder, const fs::path&) {
         fs::remove_all(folder);
         ASSERT_EQ(::chown(folder.parent_path().c_str(), nobody, nobody), 0);
     },
     false},
};

void PrintTo(const KeptTypesCase& param, std::ostream* os) {
    *os << param.label;
}

class KeptKernelTypes : public ::testing::TestWithParam<KeptTypesCase> {};

TEST_P(KeptKernelTypes, NeverChangeTheRecord) {
    SKIP_WITHOUT_BPF();
    const KeptTypesCase& param = GetParam();
    TempDir dir;
    // /dev/null cannot hold a folder: the kernel's own types serve.
    const std::string reference = bpf_record("/dev/null", dir);
    const fs::path cache = dir.path() / "cache";
    const fs::path folder = cache / "forktree";
    EXPECT_EQ(bpf_record(cache.string(), dir), reference);
    const std::vector<fs::path> made = kept_copies(folder);
    ASSERT_EQ(made.size(), 1U) << "the first run keeps one copy of the kernel's types";
    const std::string name = made[0].filename().string();
    const std::string content = read_text(made[0]);

    param.change(folder, made[0]);
    EXPECT_EQ(bpf_record(cache.string(), dir), reference);
    const std::vector<fs::path> left = kept_copies(folder);
    EXPECT_EQ(left.size(), param.kept_again ? 1U : 0U);
    for (const fs::path& copy : left) {
        EXPECT_EQ(copy.filename().string(), name);
        EXPECT_TRUE(read_text(copy) == content) << "a copy unlike the first run's is kept";
    }
}

INSTANTIATE_TEST_SUITE_P(EachState, KeptKernelTypes, ::testing::ValuesIn(kept_types_cases),
                         [](const auto& info) { return std::string{info.param.label}; });

// A load with the kept copy does not read the kernel's own types, whose
// parsing cost a load most of its time; without one, it does.
TEST(KeptKernelTypesUse, ALoadReadsTheCopyNotTheKernelsTypes) {
    SKIP_WITHOUT_BPF();
    if (!installed("/usr/bin/strace")) {
        GTEST_SKIP() << "/usr/bin/strace is not installed: the test sees the files opened with it";
    }
    TempDir dir;
    const auto opened = [&](const std::string& cache) {
        const fs::path log = dir.path() / "opened.log";
        const Outcome outcome = run({"/usr/bin/strace", "-qq", "-e", "trace=open,openat", "-o",
                                     log.string(), "/usr/bin/env", "XDG_CACHE_HOME=" + cache,
                                     // LeakSanitizer, where built in, cannot work under strace.
                                     "ASAN_OPTIONS=detect_leaks=0", program("forktree").string(),
                                     "--backend", "bpf", "-o", "/dev/null", "/bin/true"},
                                    Sink::pipe);
        EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
        return read_text(log);
    };
    const std::string cache = (dir.path() / "cache").string();
    EXPECT_NE(opened(cache).find("/forktree/"), std::string::npos) << "no copy was made";
    const std::string with_copy = opened(cache);
    EXPECT_NE(with_copy.find(".btf\""), std::string::npos) << with_copy;
    EXPECT_EQ(with_copy.find("/sys/kernel/btf/vmlinux"), std::string::npos) << with_copy;
    EXPECT_NE(opened("/dev/null").find("/sys/kernel/btf/vmlinux"), std::string::npos);
}

}  // namespace
}  // namespace forkkit::testing
