// SPDX-License-Identifier: MIT
// The record at the edges that ordinary commands and hostile programs reach:
// where each write's bytes went, output that leaves without write(2), the
// order in which bytes landed, children made with CLONE_UNTRACED, a
// command's own seccomp filter, waits that Linux allows in odd forms, and
// the failures that fault rules inject.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd.hpp"
#include "record/record.hpp"
#include "run.hpp"
#include "runs/run.hpp"
#include "traced.hpp"
#include "views/describe.hpp"
#include "views/timeline.hpp"

namespace forkkit::testing {
namespace {

using record::Process;
using record::Record;
using record::Stream;
using record::Write;

bool installed(const char* path) {
    return ::access(path, X_OK) == 0;
}

// The suites here whose tests record calls run under each back end.
class EdgeCalls : public EachBackend {
protected:
    [[nodiscard]] Traced traced_calls(const std::vector<std::string>& argv, Sink sink,
                                      const std::filesystem::path& cwd = {}) const {
        return run_traced(argv, sink, {.calls = true, .cwd = cwd, .backend = GetParam()});
    }
};
class Streams : public EdgeCalls {};
class Transfers : public EdgeCalls {};
class Order : public EdgeCalls {};
class Waits : public EdgeCalls {};

// Every write of the record, in order of creation, then of the calls.
std::vector<Write> all_writes(const Record& record) {
    std::vector<Write> writes;
    for (const Process& process : record.processes) {
        writes.insert(writes.end(), process.writes.begin(), process.writes.end());
    }
    return writes;
}

// A shell runs `echo err >&2` by duplicating 2 onto 1: the write is on
// descriptor 1, and its bytes go to standard error.
TEST_P(Streams, AWriteIsLabelledByWhereItWentNotByItsDescriptor) {
    Traced traced = traced_calls({"/bin/sh", "-c", "echo out; echo err >&2"}, Sink::file);
    EXPECT_EQ(traced.outcome.out, "out\n");
    EXPECT_EQ(traced.outcome.err, "err\n");
    const std::vector<Write> writes = all_writes(traced.record);
    ASSERT_EQ(writes.size(), 2U);
    EXPECT_EQ(writes[0].data, "out\n");
    EXPECT_EQ(writes[0].stream, Stream::stdout_stream);
    EXPECT_EQ(writes[1].data, "err\n");
    EXPECT_EQ(writes[1].stream, Stream::stderr_stream);
    EXPECT_EQ(writes[1].fd, 1);
}

// In a pipeline only the last command writes to the output: the first
// writes into the pipe, on its descriptor 1 too.
TEST_P(Streams, APipelinesInnerWriteGoesElsewhere) {
    if (!installed("/bin/bash")) {
        GTEST_SKIP() << "bash is not installed";
    }
    for (Sink sink : all_sinks) {
        SCOPED_TRACE(name(sink));
        Traced traced = traced_calls({"/bin/bash", "-c", "echo hello | cat"}, sink);
        EXPECT_EQ(traced.outcome.out, as_seen_through(sink, "hello\n"));
        std::vector<std::string> to_output;
        int elsewhere = 0;
        for (const Process& process : traced.record.processes) {
            for (const Write& write : process.writes) {
                if (record::is_output(write)) {
                    to_output.push_back(record::program_name(process) + ": " +
                                        write.data.value_or("?"));
                } else {
                    EXPECT_EQ(write.data, "hello\n");
                    EXPECT_EQ(write.fd, 1);
                    ++elsewhere;
                }
            }
        }
        EXPECT_EQ(to_output, std::vector<std::string>{"cat: hello\n"});
        EXPECT_EQ(elsewhere, 1);
        // The timeline lists what reached the output, once.
        const std::string timeline = views::render_timeline(traced.record, 80);
        EXPECT_EQ(count_of(timeline, "  hello\n"), 1U) << timeline;
    }
}

// Standard output and error as one open file (a terminal opened once): the
// descriptor number decides, as a person at that terminal sees it.
TEST_P(Streams, OneOpenFileForBothIsToldApartByDescriptor) {
    TempDir dir;
    const Fd both{::open((dir.path() / "both").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    ASSERT_TRUE(both.valid());
    session::Options options;
    options.backend = GetParam();
    options.calls = true;
    options.stdout_fd = both.get();
    options.stderr_fd = both.get();
    const int fd = both.get();
    options.before_exec = [fd] {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
    };
    const session::Result result =
        runs::run({"/bin/sh", "-c", "echo out; ls /nonexistent-forkkit"}, options);
    std::vector<Write> writes;
    for (const Process& process : result.record.processes) {
        writes.insert(writes.end(), process.writes.begin(), process.writes.end());
    }
    ASSERT_GE(writes.size(), 2U);
    EXPECT_EQ(writes.front().stream, Stream::stdout_stream);
    for (std::size_t i = 1; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].fd, 2);
        EXPECT_EQ(writes[i].stream, Stream::stderr_stream);
    }
}

// `--runs` counts who wrote to the run's own output, so bash's subshell,
// which wrote into the pipe first, is not the first writer: cat is.
TEST(StreamsInRuns, NameThePipelinesLastCommandAsTheFirstWriter) {
    if (!installed("/bin/bash")) {
        GTEST_SKIP() << "bash is not installed";
    }
    for (const char* kind : {"pipe", "file", "tty"}) {
        SCOPED_TRACE(kind);
        TempDir dir;
        const std::string file = (dir.path() / "summary.json").string();
        Outcome result = run({program("forktree").string(), "--runs", "5", "--stdout", kind,
                              "--json", "-o", file, "/bin/bash", "-c", "echo hello | cat"},
                             Sink::pipe);
        ASSERT_EQ(result.exit_code(), 0) << result.err;
        const std::string json = read_text(file);
        EXPECT_NE(
            json.find("\"first_writer\": [\n  {\"count\": 5, \"place\": \"the second child\"}]"),
            std::string::npos)
            << json;
    }
}

// Output that leaves without write(2): cat copies a file to a regular-file
// output with copy_file_range; Python's sendfile and splice send it too.
// A regular source's bytes are read back by ptrace; a pipe's are gone, and
// only their count is kept, as under bpf, whose programs cannot read a file.
// A named pipe whose writer has gone is never opened again to look: that
// open would wait for a writer, and the tracer with it.
TEST_P(Transfers, AreRecordedAsWritesWithTheirCallAndBytes) {
    TempDir dir;
    dir.add_file("in.txt", "line one\nline two\n");
    const bool read_back = GetParam() == tested::ptrace;
    Traced cat = traced_calls({"/bin/cat", "in.txt"}, Sink::file, dir.path());
    ASSERT_EQ(cat.outcome.out, "line one\nline two\n");
    std::string copied;
    std::uint64_t bytes = 0;
    for (const Write& write : all_writes(cat.record)) {
        EXPECT_EQ(write.stream, Stream::stdout_stream);
        copied += write.data.value_or("?");
        bytes += write.bytes;
    }
    EXPECT_EQ(bytes, 18U);
    EXPECT_EQ(copied, read_back ? "line one\nline two\n"
                                : std::string(copied.size(), '?'));  // none read back

    if (!installed("/usr/bin/python3")) {
        GTEST_SKIP() << "python3 is not installed: it makes the sendfile and splice calls";
    }
    const char* script = R"(import os
src = os.open("in.txt", os.O_RDONLY)
os.lseek(src, 5, os.SEEK_SET)
os.sendfile(1, src, None, 4)
os.sendfile(2, src, 0, 4)
r, w = os.pipe()
os.write(w, b"piped\n")
os.splice(r, 1, 6)
os.mkfifo("fifo")
r = os.open("fifo", os.O_RDONLY | os.O_NONBLOCK)
w = os.open("fifo", os.O_WRONLY)
os.write(w, b"named\n")
os.close(w)
os.set_blocking(r, True)
os.splice(r, 1, 6)
)";
    Traced python = traced_calls({"/usr/bin/python3", "-c", script}, Sink::file, dir.path());
    ASSERT_EQ(python.outcome.out, "one\npiped\nnamed\n") << python.outcome.err;
    ASSERT_EQ(python.outcome.err, "line");
    std::vector<std::string> seen;
    for (const Write& write : all_writes(python.record)) {
        seen.push_back(write.call + " " +
                       std::string{record::stream_name(write.stream).value_or("-")} + " " +
                       std::to_string(write.bytes) + " " +
                       (write.data ? views::visible(*write.data) : "null"));
    }
    const std::vector<std::string> expected =
        read_back ? std::vector<std::string>{"sendfile stdout 4 one\\n", "sendfile stderr 4 line",
                                             "splice stdout 6 null", "splice stdout 6 null"}
                  : std::vector<std::string>{"sendfile stdout 4 null", "sendfile stderr 4 null",
                                             "splice stdout 6 null", "splice stdout 6 null"};
    EXPECT_EQ(seen, expected);
}

// The bytes of a write land between its entry and its return. A write that
// blocks on a full pipe entered before a write to standard error that
// returned at once, and returned after it; the views order by return.
TEST_P(Order, AWriteThatEnteredFirstCanReturnLast) {
    if (!installed("/usr/bin/python3")) {
        GTEST_SKIP() << "python3 is not installed: it makes the one large write";
    }
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd reader{ends[0]};
    Fd writer{ends[1]};
    const Fd err{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
    session::Options options;
    options.backend = GetParam();
    options.calls = true;
    options.stdout_fd = writer.get();
    options.stderr_fd = err.get();
    options.before_exec = [out = writer.get(), e = err.get()] {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(e, STDERR_FILENO);
    };
    // The large write waits for room in the pipe; once the kernel shows
    // python asleep in it, the small one goes to standard error and marks
    // "done". Only then is the pipe read, whatever the load.
    TempDir dir;
    const std::string done = (dir.path() / "done").string();
    std::string received;
    std::thread slow_reader{[&] {
        for (int i = 0; i < 6000 && ::access(done.c_str(), F_OK) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(reader.get(), buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }};
    const std::string script =
        "/usr/bin/python3 -c 'import os; os.write(1, b\"x\" * 200000)' & "
        "until { read -r w < /proc/$!/wchan; case $w in *pipe_write) true;; *) false;; esac; }; "
        "do sleep 0.01; done; echo small >&2; : > " +
        done + "; wait";
    session::Result result = runs::run({"/bin/sh", "-c", script}, options);
    writer.reset();
    slow_reader.join();
    EXPECT_EQ(received.size(), 200000U);

    const Write* large = nullptr;
    const Write* small = nullptr;
    for (const Process& process : result.record.processes) {
        for (const Write& write : process.writes) {
            (write.bytes == 200000 ? large : small) = &write;
        }
    }
    ASSERT_NE(large, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(large->stream, Stream::stdout_stream);
    EXPECT_EQ(small->stream, Stream::stderr_stream);
    EXPECT_LT(large->ns, small->ns);
    EXPECT_GT(large->end_ns, small->end_ns);
    const std::string timeline = views::render_timeline(result.record, 80);
    const auto small_line = timeline.find("[stderr] small");
    const auto large_line = timeline.find("xxxxxxxx");
    ASSERT_NE(small_line, std::string::npos) << timeline;
    ASSERT_NE(large_line, std::string::npos);
    EXPECT_LT(small_line, large_line);
}

// A child made with CLONE_UNTRACED, which writes and forks a grandchild:
// all three are recorded, and the command prints and ends as untraced.
TEST(CloneUntraced, TheChildAndItsSubtreeAreRecorded) {
    Outcome alone = run({program("untraced").string()}, Sink::pipe);
    ASSERT_EQ(alone.out, "child\ngrandchild\nparent\n");
    for (const bool calls : {false, true}) {
        SCOPED_TRACE(calls ? "with --calls" : "plain");
        if (!calls && ::geteuid() != 0) {
            GTEST_SKIP() << "plain forktree follows such children only where its filter needs "
                            "no privilege (as root)";
        }
        Traced traced = run_traced({program("untraced").string()}, Sink::pipe, {.calls = calls});
        EXPECT_EQ(traced.outcome.out, alone.out);
        EXPECT_EQ(traced.outcome.status, alone.status);
        ASSERT_EQ(traced.record.processes.size(), 3U);
        EXPECT_EQ(traced.record.processes[1].creator, 0);
        EXPECT_EQ(traced.record.processes[2].creator, 1);
        for (const Process& process : traced.record.processes) {
            EXPECT_EQ(process.exit_status, 0) << "pid " << process.pid;
        }
        if (calls) {
            EXPECT_EQ(traced.record.processes[1].writes.size(), 1U);
            EXPECT_EQ(traced.record.processes[1].reaped_by, 0);
            EXPECT_EQ(traced.record.processes[2].reaped_by, 1);
        }
    }
}

// A command's own filter asks for a tracer at getppid; with none of its
// own, the call fails with ENOSYS, under forktree as without it.
TEST(OwnFilter, ItsTraceStopsFailAsUntraced) {
    Outcome alone = run({program("ownfilter").string()}, Sink::pipe);
    ASSERT_EQ(alone.out, "ENOSYS\n") << alone.err;
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--calls"}, {"--fail", "fork:3"}}) {
        std::vector<std::string> argv{program("forktree").string(), "-o", "/dev/null"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(program("ownfilter").string());
        SCOPED_TRACE(options.empty() ? "plain" : options.front());
        Outcome traced = run(argv, Sink::pipe);
        EXPECT_EQ(traced.out, alone.out) << traced.err;
        EXPECT_EQ(traced.exit_code(), 0);
    }
}

// waitid with a null siginfo collects a child without saying which; a
// wait4 that a handled signal interrupts is restarted by the kernel and
// counts once, from its first entry.
TEST_P(Waits, NullSiginfoAndRestartedCallsAreRecordedAsTheyHappened) {
    Traced null = traced_calls({program("waitcalls").string(), "null"}, Sink::pipe);
    ASSERT_EQ(null.outcome.exit_code(), 0);
    ASSERT_EQ(null.record.processes.size(), 2U);
    ASSERT_EQ(null.record.processes[0].waits.size(), 1U);
    EXPECT_EQ(null.record.processes[0].waits[0].returned, 1);
    EXPECT_EQ(null.record.processes[1].reaped_by, 0);

    Traced restart = traced_calls({program("waitcalls").string(), "restart"}, Sink::pipe);
    ASSERT_EQ(restart.outcome.exit_code(), 0);
    ASSERT_EQ(restart.record.processes.size(), 2U);
    const auto& waits = restart.record.processes[0].waits;
    ASSERT_EQ(waits.size(), 1U);
    EXPECT_EQ(waits[0].returned, 1);
    // The child lives 300 ms; the alarm came after 100.
    EXPECT_GT(waits[0].end_ns - waits[0].start_ns, 250'000'000) << "the wait starts at its restart";
    EXPECT_LT(waits[0].start_ns, restart.record.processes[1].created_ns + 100'000'000);
}

// A failure that a rule injected is in the record, with the rule, so that a
// program that retried and went on does not hide it.
TEST(Injected, FailuresAreRecordedAndShown) {
    TempDir dir;
    const std::string json_file = (dir.path() / "tree.json").string();
    Outcome json_run = run({program("forktree").string(), "--json", "-o", json_file, "--fail",
                            "fork:1", program("forkthrice").string()},
                           Sink::pipe);
    EXPECT_EQ(json_run.exit_code(), 1) << json_run.err;
    const std::string json = read_text(json_file);
    // forkthrice's first fork fails, and it gives up.
    EXPECT_EQ(count_of(json, "\"injected\": [{\"call\": \"fork\", \"ns\": "), 1U) << json;
    EXPECT_EQ(count_of(json, "\"errno\": \"EAGAIN\", \"rule\": \"fork:1\"}]"), 1U) << json;

    Outcome text_run =
        run({program("forktree").string(), "--fail", "fork:1", program("forkthrice").string()},
            Sink::pipe);
    EXPECT_EQ(count_of(text_run.err, " (fork failed by --fail fork:1)\n"), 1U) << text_run.err;
    Outcome timeline = run({program("forktree").string(), "--timeline", "--fail", "fork:1",
                            program("forkthrice").string()},
                           Sink::pipe);
    EXPECT_NE(timeline.err.find("F failed by --fail"), std::string::npos) << timeline.err;
}

INSTANTIATE_TEST_SUITE_P(Backends, Streams, ::testing::ValuesIn(each_backend), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, Transfers, ::testing::ValuesIn(each_backend), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, Order, ::testing::ValuesIn(each_backend), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, Waits, ::testing::ValuesIn(each_backend), backend_name);

}  // namespace
}  // namespace forkkit::testing
