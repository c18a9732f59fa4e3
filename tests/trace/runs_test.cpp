// SPDX-License-Identifier: MIT
// forktree --runs, run as a user runs it: many runs of one command, each
// with a fresh standard output, and the summary of what they did.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "forktree_process.hpp"
#include "procfs.hpp"
#include "run.hpp"
#include "runs/tally.hpp"
#include "traced.hpp"

namespace forkkit::testing {
namespace {

using namespace std::chrono_literals;

// Whether AddressSanitizer is on: GCC says so with a macro, Clang through
// __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FORKKIT_CLANG_ASAN 1
#endif
#endif
#ifndef FORKKIT_CLANG_ASAN
#define FORKKIT_CLANG_ASAN 0
#endif

// The largest peak resident memory of any child reaped so far, in KiB.
long children_max_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

std::string forktree() {
    return program("forktree").string();
}

// A shell script of the folder's own, executable, and its path.
std::filesystem::path script_in(const TempDir& dir, const std::string& name,
                                const std::string& text) {
    dir.add_file(name, text);
    auto script = dir.path() / name;
    EXPECT_EQ(::chmod(script.c_str(), 0755), 0);
    return script;
}

// The JSON summary of `runs` runs of `command`, each with its standard
// output of `kind`, through -o; forktree's own output on a pipe.
std::string summary_of(int runs, const std::string& kind, const std::vector<std::string>& command,
                       const std::vector<std::string>& options = {}) {
    TempDir dir;
    const std::string file = (dir.path() / "summary.json").string();
    std::vector<std::string> argv{forktree(), "--runs", std::to_string(runs), "--json", "-o", file};
    if (!kind.empty()) {
        argv.insert(argv.end(), {"--stdout", kind});
    }
    argv.insert(argv.end(), options.begin(), options.end());
    argv.emplace_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    Outcome result = run(argv, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.out, "");
    return read_text(file);
}

// Checks a JSON summary as a program reading it would: it parses, every
// list has its fields, and outputs, shapes and statuses each count every
// run once. Prints "ok", or what is wrong.
std::string check_counts(const std::string& json) {
    if (::access("/usr/bin/python3", X_OK) != 0) {
        return "skip";
    }
    const char* check = R"(
import json, sys
s = json.loads(sys.argv[1])
runs = s["runs"]
assert s["stdout"] in ("pipe", "file", "tty"), s["stdout"]
for name, field in (("outputs", "data"), ("shapes", "shape"), ("statuses", "status")):
    assert sum(e["count"] for e in s[name]) == runs, name
    assert all(field in e for e in s[name]), name
assert sum(e["count"] for e in s["first_writer"]) <= runs
assert all(0 <= e["count"] <= e["runs"] <= runs and e["place"] for e in s["outlived"])
print("ok")
)";
    Outcome checked = run({"/usr/bin/python3", "-c", check, json}, Sink::pipe);
    return checked.out == "ok\n" ? "ok" : checked.err;
}

// The runs that say what the programs do run under each back end, given as
// forktree's options.
class RunsEach : public EachBackend {
protected:
    [[nodiscard]] std::vector<std::string> backend() const {
        return {"--backend", GetParam() == tested::bpf ? "bpf" : "ptrace"};
    }
};

// forkvalue's parent prints only after its wait: one output, on every kind
// of standard output, as that kind's reader receives it.
TEST_P(RunsEach, ForkvalueHasOneOutputOnEveryKindOfOutput) {
    for (Sink sink : all_sinks) {
        const std::string kind = sink == Sink::terminal ? "tty" : std::string{name(sink)};
        SCOPED_TRACE(kind);
        const std::string json = summary_of(20, kind, {program("forkvalue").string()}, backend());
        const std::string line_end = sink == Sink::terminal ? "\\r\\n" : "\\n";
        std::string expected = "Child: value = 20" + line_end;
        expected += "PARENT: value = 5" + line_end;
        EXPECT_NE(json.find("\"outputs\": [\n  {\"count\": 20, \"data\": \"" + expected + "\"}]"),
                  std::string::npos)
            << json;
        EXPECT_NE(json.find("{\"runs\": 20, \"stdout\": \"" + kind + "\""), std::string::npos)
            << json;
        EXPECT_NE(json.find("\"statuses\": [\n  {\"status\": 0, \"count\": 20}]"),
                  std::string::npos)
            << json;
        const std::string counts = check_counts(json);
        if (counts != "skip") {
            EXPECT_EQ(counts, "ok");
        }
    }
}

// Without --stdout, each run's output is of forktree's own kind.
TEST(Runs, OutputKindIsForktreesOwnByDefault) {
    for (Sink sink : all_sinks) {
        SCOPED_TRACE(name(sink));
        Outcome result =
            run({forktree(), "--runs", "3", "--json", program("forkvalue").string()}, sink);
        EXPECT_EQ(result.exit_code(), 0) << result.err;
        EXPECT_EQ(result.out, "") << "the command's output is the runs', not forktree's";
        const std::string kind = sink == Sink::terminal ? "tty" : std::string{name(sink)};
        EXPECT_TRUE(result.err.starts_with("{\"runs\": 3, \"stdout\": \"" + kind + "\""))
            << result.err;
    }
}

// A tracer started with its own standard input (or output) closed opens the
// runs' streams at those numbers: each run's command still gets its output
// and error as fd 1 and 2, on every kind.
TEST(Runs, TheCommandsStreamsHoldWhenForktreesOwnAreClosed) {
    struct Case {
        const char* kind;
        const char* closed;
        const char* output;
        const char* error_output;
    };
    const Case cases[] = {
        {"pipe", "<&-", "out\\n", "err\\n"},      {"file", "<&-", "out\\n", "err\\n"},
        {"tty", "<&-", "out\\r\\nerr\\r\\n", ""}, {"file", "<&- >&-", "out\\n", "err\\n"},
        {"pipe", "<&- >&-", "out\\n", "err\\n"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(std::string{each.kind} + " " + each.closed);
        // The summary goes to forktree's standard error: -o would open its
        // file first, at the number closed.
        const std::string line = "exec \"$0\" --runs 2 --json --stdout " + std::string{each.kind} +
                                 " -- /bin/sh -c 'echo out; echo err >&2' " + each.closed;
        Outcome result = run({"/bin/sh", "-c", line, forktree()}, Sink::pipe);
        ASSERT_EQ(result.exit_code(), 0) << result.err;
        const std::string& json = result.err;
        for (const auto& [list, data] :
             {std::pair{"outputs", each.output}, std::pair{"stderr_outputs", each.error_output}}) {
            EXPECT_NE(json.find("\"" + std::string{list} + "\": [\n  {\"count\": 2, \"data\": \"" +
                                data + "\"}]"),
                      std::string::npos)
                << list << " in " << json;
        }
    }
}

// A chain of processes thousands deep: the places whose orphans are
// counted stop a few dozen generations down, the rest counted together, so
// that the summary stays small (it grew with the square of the depth, and
// a chain deep enough overflowed the stack).
TEST(Runs, ADeepChainHasAFewDozenPlacesAndASmallSummary) {
    TempDir dir;
    const std::string file = (dir.path() / "summary.json").string();
    // One run: each of its 3,000 processes costs the tracer a few stops,
    // each a wait for the scheduler on a busy machine, and the tally of one
    // run has every place that many runs have.
    Outcome result = run({forktree(), "--runs", "1", "--json", "-o", file, "--",
                          program("manyforks").string(), "chain", "3000"},
                         Sink::pipe);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const std::string json = read_text(file);
    EXPECT_LT(json.size(), std::size_t{128} << 10);
    std::size_t places = 0;
    for (std::size_t at = json.find("\"place\": "); at != std::string::npos;
         at = json.find("\"place\": ", at + 1)) {
        ++places;
    }
    // The first process is no place of its own; one per generation below it
    // down to the last told, and one for all those further down.
    EXPECT_EQ(places, runs::told_generations + 1) << json.substr(0, 4096);
    EXPECT_NE(json.find("descendants further down\", \"count\": "), std::string::npos);
    EXPECT_EQ(check_counts(json) == "skip" ? "ok" : check_counts(json), "ok");
}

// A line ends in "\r\n" on a terminal; the text summary shows both.
TEST(Runs, TerminalOutputsShowTheCarriageReturn) {
    TempDir dir;
    const std::string file = (dir.path() / "summary.txt").string();
    Outcome result = run(
        {forktree(), "--runs", "10", "--stdout", "tty", "-o", file, program("forkpids").string()},
        Sink::pipe);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const std::string text = read_text(file);
    EXPECT_TRUE(text.starts_with("10 runs of forkpids, standard output a new terminal each time"))
        << text;
    EXPECT_NE(text.find("child: pid = 0\\r\\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find("parent: pid1 = <p0>\\r\\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find("child: pid1 = <p1>\\r\\n\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << "a raw carriage return: " << text;
}

// On a pipe, forkpids' child ends (and so writes) before its parent's wait
// returns: one output, child first, with the pids named by order.
TEST_P(RunsEach, ForkpidsOnAPipeHasOneOutputChildFirst) {
    const std::string json = summary_of(30, "pipe", {program("forkpids").string()}, backend());
    EXPECT_NE(json.find("\"outputs\": [\n  {\"count\": 30, \"data\": \"child: pid = 0\\nchild: "
                        "pid1 = <p1>\\nparent: pid = <p1>\\nparent: pid1 = <p0>\\n\"}]"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"first_writer\": [\n  {\"count\": 30, \"place\": \"the first child\"}]"),
              std::string::npos)
        << json;
}

// A fixture that prints "a" or "b" by its pid's parity: two outputs, which
// together count every run.
TEST(Runs, ChanceOutputsAreCountedApart) {
    const std::string json = summary_of(60, "file", {program("coinflip").string()});
    EXPECT_NE(json.find("\"data\": \"a\\n\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"data\": \"b\\n\""), std::string::npos) << json;
    const std::string counts = check_counts(json);
    if (counts == "skip") {
        GTEST_SKIP() << "python3 is not installed: it reads the summary as a program would";
    }
    EXPECT_EQ(counts, "ok") << json;
}

// forkthrice makes the same tree every time; who outlives its parent varies.
TEST_P(RunsEach, ForkthriceHasOneShapeAndAnOrphanCountPerPlace) {
    const std::string json = summary_of(25, "", {program("forkthrice").string()}, backend());
    const std::string node = "forkthrice:0";
    const std::string shape = node + "(" + node + "(" + node + "(" + node + ")," + node + ")," +
                              node + "(" + node + ")," + node + ")";
    EXPECT_NE(json.find("\"shapes\": [\n  {\"count\": 25, \"shape\": \"" + shape + "\"}]"),
              std::string::npos)
        << json;
    for (const char* place :
         {"the first child", "the first child's first child",
          "the first child's first child's first child", "the first child's second child",
          "the second child", "the second child's first child", "the third child"}) {
        EXPECT_NE(json.find(std::string{"{\"place\": \""} + place + "\", \"count\": "),
                  std::string::npos)
            << place << " in " << json;
    }
    EXPECT_EQ(json.find("\"place\": \"the first process\""), std::string::npos)
        << "the first process's parent is forktree: " << json;
    EXPECT_NE(json.find("\"first_writer\": []"), std::string::npos) << json;
    const std::string counts = check_counts(json);
    if (counts != "skip") {
        EXPECT_EQ(counts, "ok") << json;
    }
}

// A failure rule holds in every run. forkthrice stops at a failed fork:
// with each process's second fork failing, the first process and its child
// end with status 1 after one child each, and the grandchild makes one more.
TEST(Runs, FailureRulesApplyToEveryRun) {
    const std::string json =
        summary_of(10, "pipe", {program("forkthrice").string()}, {"--fail", "fork:2"});
    EXPECT_NE(json.find("{\"count\": 10, \"shape\": "
                        "\"forkthrice:1(forkthrice:1(forkthrice:0(forkthrice:0)))\"}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"statuses\": [\n  {\"status\": 1, \"count\": 10}]"), std::string::npos)
        << json;
}

// Output that fills the kernel's buffers many times over arrives whole, on
// a pipe, a terminal and a file, in every run.
TEST(Runs, LargeOutputArrivesWhole) {
    for (const char* kind : {"pipe", "tty", "file"}) {
        SCOPED_TRACE(kind);
        const std::string json =
            summary_of(3, kind, {"/bin/sh", "-c", "yes abcdefghij | head -n 30000"});
        const std::string line =
            std::string{"abcdefghij"} + (kind == std::string{"tty"} ? "\\r" : "") + "\\n";
        std::string all;
        for (int i = 0; i < 30000; ++i) {
            all += line;
        }
        EXPECT_NE(json.find("\"outputs\": [\n  {\"count\": 3, \"data\": \"" + all + "\"}]"),
                  std::string::npos)
            << json.substr(0, 200);
    }
}

// On a terminal, standard error shows a bar with the runs done and left,
// redrawn in place and cleared at the end; elsewhere, nothing.
TEST(Runs, ProgressBarIsDrawnOnATerminalOnly) {
    TempDir dir;
    const std::string file = (dir.path() / "summary.txt").string();
    const std::string series = "\"$0\" --runs 40 --stdout pipe -o " + file + " -- /bin/sleep 0.02";
    Outcome on_terminal =
        run({"/bin/sh", "-c", "exec " + series + " 2>&1", forktree()}, Sink::terminal);
    EXPECT_EQ(on_terminal.exit_code(), 0) << on_terminal.out;
    EXPECT_TRUE(on_terminal.out.starts_with("\r\x1b[K[")) << on_terminal.out;
    EXPECT_NE(on_terminal.out.find("] 40/40 runs, 0 left\r\x1b[K"), std::string::npos)
        << on_terminal.out;
    EXPECT_TRUE(on_terminal.out.ends_with("\r\x1b[K")) << on_terminal.out;

    Outcome on_pipe = run({"/bin/sh", "-c", "exec " + series, forktree()}, Sink::terminal);
    EXPECT_EQ(on_pipe.exit_code(), 0) << on_pipe.err;
    EXPECT_EQ(on_pipe.err, "");
    EXPECT_TRUE(read_text(file).starts_with("40 runs of sleep")) << read_text(file);
}

TEST(Runs, CommandNotFoundLeavesNoSummaryFile) {
    TempDir dir;
    const auto file = dir.path() / "summary.txt";
    Outcome result =
        run({forktree(), "--runs", "5", "-o", file.string(), "no-such-command-here"}, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 127);
    EXPECT_EQ(result.err, "forktree: no-such-command-here: command not found\n");
    EXPECT_FALSE(std::filesystem::exists(file));
}

// An interrupt ends the series after the run it came in: the summary of the
// runs made is written, nothing is left running, and forktree ends by it.
TEST(Runs, InterruptWritesTheSummarySoFarAndEndsByIt) {
    TempDir dir;
    const auto file = dir.path() / "summary.txt";
    ForktreeProcess forktree{
        {"--runs", "100000", "-o", file.string(), "--", "/bin/sh", "-c", "echo run; sleep 0.01"}};
    // Once a few runs have been made: each is a child of forktree's.
    std::set<pid_t> runs_seen;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         runs_seen.size() < 3 && std::chrono::steady_clock::now() < deadline;) {
        for (pid_t child : children_of(forktree.pid())) {
            runs_seen.insert(child);
        }
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(runs_seen.size(), 3U) << "forktree made no runs";
    ASSERT_EQ(::kill(forktree.pid(), SIGTERM), 0);
    auto status = forktree.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "forktree still running 60 s after SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
    const std::string text = read_text(file);
    EXPECT_NE(text.find(" of the 100000 runs asked for were made.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("%  run\\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Exit status:\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("  143\n"), std::string::npos)
        << "the interrupted run was counted: " << text;
}

// A run after the first that cannot start (here the program deleted
// itself): the summary of the runs made is written, then the error, and
// the status says why the rest were not made.
TEST(Runs, ALaterRunThatCannotStartKeepsTheSummaryOfTheRunsMade) {
    TempDir dir;
    const auto script = script_in(dir, "once", "#!/bin/sh\nrm -f \"$0\"\necho ran\n");
    const auto file = dir.path() / "summary.txt";
    Outcome result =
        run({forktree(), "--runs", "3", "-o", file.string(), script.string()}, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 127);
    EXPECT_EQ(result.err, "forktree: " + script.string() + ": No such file or directory\n");
    const std::string text = read_text(file);
    EXPECT_TRUE(text.starts_with("1 run of once, ")) << text;
    EXPECT_NE(text.find("\nStopped: 1 of the 3 runs asked for were made.\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("100.0%  ran\\n\n"), std::string::npos) << text;
}

// Each run reads /dev/null, not forktree's standard input, and writes its
// standard error to a fresh pipe, counted apart; on a terminal, both go to
// the terminal, as a person there sees them.
TEST(Runs, EachRunReadsNothingAndItsStandardErrorIsCounted) {
    const std::vector<std::string> command{"/bin/sh", "-c",
                                           "readlink /proc/self/fd/0; echo err >&2"};
    const std::string json = summary_of(3, "pipe", command);
    EXPECT_NE(json.find("\"outputs\": [\n  {\"count\": 3, \"data\": \"/dev/null\\n\"}]"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"stderr_outputs\": [\n  {\"count\": 3, \"data\": \"err\\n\"}]"),
              std::string::npos)
        << json;

    const std::string on_terminal = summary_of(3, "tty", command);
    EXPECT_NE(on_terminal.find("{\"count\": 3, \"data\": \"/dev/null\\r\\nerr\\r\\n\"}"),
              std::string::npos)
        << on_terminal;

    TempDir dir;
    const auto file = dir.path() / "summary.txt";
    Outcome text = run({forktree(), "--runs", "2", "--stdout", "pipe", "-o", file.string(),
                        "/bin/sh", "-c", "echo err >&2"},
                       Sink::pipe);
    EXPECT_EQ(text.err, "") << "a run's standard error reached forktree's";
    EXPECT_NE(
        read_text(file).find("\nStandard error outputs, 1 distinct:\n  2 runs 100.0%  err\\n\n"),
        std::string::npos)
        << read_text(file);
}

// The header fits the width: 80 columns when the summary goes to a file.
TEST(Runs, HeaderFitsTheWidth) {
    TempDir dir;
    const auto script =
        script_in(dir, "a-program-whose-name-is-rather-long-for-a-header", "#!/bin/sh\necho hi\n");
    const auto file = dir.path() / "summary.txt";
    Outcome result =
        run({forktree(), "--runs", "20", "--stdout", "tty", "-o", file.string(), script.string()},
            Sink::pipe);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const std::string text = read_text(file);
    const std::string header = text.substr(0, text.find("\n\n"));
    EXPECT_NE(header.find('\n'), std::string::npos) << "not wrapped: " << header;
    for (std::size_t at = 0; at < header.size();) {
        const std::size_t end = std::min(header.find('\n', at), header.size());
        EXPECT_LE(end - at, 80U) << header;
        at = end + 1;
    }
}

// A large output is kept once however many runs print it, and the text
// summary shows a screenful of it with its length. (The benchmark measures
// 100 MB outputs.)
TEST(Runs, LargeOutputsAreKeptOnceAndShownInPart) {
    TempDir dir;
    const auto file = dir.path() / "summary.txt";
    const long before = children_max_rss_kib();
    Outcome result = run({forktree(), "--runs", "3", "--stdout", "pipe", "-o", file.string(),
                          "/usr/bin/head", "-c", "4000000", "/dev/zero"},
                         Sink::pipe);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const long peak = children_max_rss_kib();
    const std::string text = read_text(file);
    EXPECT_LT(text.size(), 20000U);
    EXPECT_NE(text.find(" more bytes of 4000000 (--json has them all)\n"), std::string::npos)
        << text.substr(0, 3000);
#if defined(__SANITIZE_ADDRESS__) || FORKKIT_CLANG_ASAN
    GTEST_SKIP() << "peak memory (" << std::max(peak, before)
                 << " KiB) is not judged under AddressSanitizer, whose allocator keeps freed "
                    "memory; the release build's benchmark measures it";
#endif
    if (peak <= before) {
        GTEST_SKIP() << "an earlier child's peak memory hides forktree's";
    }
    // Three outputs of 4 MB: one held, one being read.
    EXPECT_LT(peak, 24 * 1024) << "forktree's peak, in KiB";
}

INSTANTIATE_TEST_SUITE_P(Backends, RunsEach, ::testing::ValuesIn(each_backend), backend_name);

}  // namespace
}  // namespace forkkit::testing
