// SPDX-License-Identifier: MIT
// What each process ran and what it cost: the command line and folder of
// every exec, every byte kept; how an exec's environment differs from the
// one its process was created with; CPU time and peak memory against
// programs that spend known amounts; and the per-program summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "forktree_process.hpp"
#include "record/record.hpp"
#include "run.hpp"
#include "traced.hpp"

namespace forkkit::testing {
namespace {

using record::EnvironmentChange;
using record::Process;

constexpr std::int64_t ms = 1'000'000;

std::string forktree() {
    return program("forktree").string();
}

std::int64_t cpu_ns(const Process& process) {
    return process.cpu_user_ns.value_or(-1) + process.cpu_sys_ns.value_or(-1);
}

// A shell changes folder and execs a program whose arguments hold what a
// command line can: spaces, quotes, a line break, bytes that are not
// UTF-8, an empty argument.
TEST(Details, ArgvAndFolderOfEachExecKeepEveryByte) {
    TempDir dir;
    const std::filesystem::path folder = std::filesystem::canonical(dir.path());
    const std::vector<std::string> shell{"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh",
                                         folder.string()};
    const std::vector<std::string> program{"/bin/true",   "a b",      "q\"'\\", "",
                                           "line\nbreak", "\xff\xfe", "-"};
    std::vector<std::string> argv = shell;
    argv.insert(argv.end(), program.begin(), program.end());
    const Traced traced = run_traced(argv, Sink::pipe);
    ASSERT_EQ(traced.outcome.exit_code(), 0) << traced.outcome.err;
    ASSERT_EQ(traced.record.processes.size(), 1U);
    const auto& execs = traced.record.processes[0].execs;
    ASSERT_EQ(execs.size(), 2U);
    EXPECT_EQ(execs[0].argv, argv);
    EXPECT_EQ(execs[0].cwd, std::filesystem::current_path().string());
    EXPECT_EQ(execs[1].argv, program);
    EXPECT_EQ(execs[1].cwd, folder.string());
    EXPECT_FALSE(execs[1].env) << "recorded only with --env";
}

// The environment's changes, by exec: none for the command's own exec,
// then those that env(1) makes, and those that a shell makes for a child
// it created with its own environment.
TEST(Details, EnvironmentChangesAgainstTheOneEachProcessWasCreatedWith) {
    ::setenv("FORKKIT_GONE", "x", 1);
    ::setenv("FORKKIT_CHANGED", "before", 1);
    TraceSetup setup;
    setup.environment = true;
    const Traced traced =
        run_traced({"/usr/bin/env", "-u", "FORKKIT_GONE", "FORKKIT_NEW=1", "FORKKIT_CHANGED=after",
                    "/bin/sh", "-c", "FORKKIT_CHILD=2 /bin/true; true"},
                   Sink::pipe, setup);
    ::unsetenv("FORKKIT_GONE");
    ::unsetenv("FORKKIT_CHANGED");
    ASSERT_EQ(traced.outcome.exit_code(), 0) << traced.outcome.err;
    ASSERT_TRUE(traced.record.env);
    ASSERT_EQ(traced.record.processes.size(), 2U);
    const auto& env = traced.record.processes[0].execs;
    ASSERT_EQ(env.size(), 2U);
    EXPECT_EQ(env[0].env, EnvironmentChange{});
    EnvironmentChange made_by_env;
    made_by_env.added = {{"FORKKIT_NEW", "1"}};
    made_by_env.changed = {{"FORKKIT_CHANGED", "after"}};
    made_by_env.removed = {"FORKKIT_GONE"};
    EXPECT_EQ(env[1].env, made_by_env);
    // The shell's child was created with the shell's environment.
    const auto& child = traced.record.processes[1].execs;
    ASSERT_EQ(child.size(), 1U);
    EnvironmentChange made_by_shell;
    made_by_shell.added = {{"FORKKIT_CHILD", "2"}};
    ASSERT_TRUE(child[0].env.has_value());
    // A shell may export a variable or two of its own (PWD, SHLVL, _).
    EXPECT_EQ(child[0].env->added.front(), made_by_shell.added.front());
    EXPECT_TRUE(child[0].env->removed.empty());
}

// A program's arguments and environment are read whole however large:
// from one read of its stack, from a second when its strings lie beyond the
// first, and from /proc when even its pointers are too many for that.
TEST(Details, ArgumentsAndEnvironmentOfAnySizeAreReadWhole) {
    const struct {
        const char* name;
        std::size_t variables;
        std::size_t argument;  // the length of the one long argument
    } cases[] = {
        {"small", 3, 10},
        {"a long argument", 3, std::size_t{120} * 1024},
        {"thousands of variables", 3000, 10},
        {"tens of thousands of variables", 20000, 10},
        {"more pointers than the second read holds", 40000, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{"/usr/bin/env"};
        std::vector<std::pair<std::string, std::string>> added;
        for (std::size_t i = 0; i < c.variables; ++i) {
            const std::string name = "FORKKIT_V" + std::to_string(i);
            argv.push_back(name + "=" + std::to_string(i));
            added.push_back({name, std::to_string(i)});
        }
        std::sort(added.begin(), added.end());
        const std::vector<std::string> program{"/bin/true", std::string(c.argument, 'x'), ""};
        argv.insert(argv.end(), program.begin(), program.end());
        TraceSetup setup;
        setup.environment = true;
        const Traced traced = run_traced(argv, Sink::pipe, setup);
        ASSERT_EQ(traced.outcome.exit_code(), 0) << traced.outcome.err;
        ASSERT_EQ(traced.record.processes.size(), 1U);
        const auto& execs = traced.record.processes[0].execs;
        ASSERT_EQ(execs.size(), 2U);
        EXPECT_EQ(execs[0].argv, argv);
        EXPECT_EQ(execs[1].argv, program);
        EXPECT_EQ(execs[1].path, "/bin/true");
        ASSERT_TRUE(execs[1].env.has_value());
        std::vector<std::pair<std::string, std::string>> recorded = execs[1].env->added;
        std::sort(recorded.begin(), recorded.end());
        EXPECT_EQ(recorded, added);
        EXPECT_TRUE(execs[1].env->removed.empty());
    }
}

// Two threads burn 150 ms each, then a child burns 150 ms: the parent's
// time holds both threads' and none of the child's. Bounds leave room for
// starting and ending, not for wall-clock time: a busy machine makes the
// run longer, not its CPU time larger.
TEST(Details, CpuTimeCountsEveryThreadAndNoChild) {
    const Traced traced = run_traced({program("cost").string(), "cpu", "150", "2"}, Sink::pipe);
    ASSERT_EQ(traced.outcome.exit_code(), 0) << traced.outcome.err;
    ASSERT_EQ(traced.record.processes.size(), 2U);
    const Process& parent = traced.record.processes[0];
    const Process& child = traced.record.processes[1];
    EXPECT_GE(cpu_ns(parent), 300 * ms);
    EXPECT_LT(cpu_ns(parent), 400 * ms);
    EXPECT_GE(cpu_ns(child), 150 * ms);
    EXPECT_LT(cpu_ns(child), 250 * ms);
    // The loop spends its time on arithmetic, in user mode.
    EXPECT_GT(parent.cpu_user_ns, parent.cpu_sys_ns);
}

// Peak memory is each process's own: one that touches 64 MiB shows at
// least that, one that touches 1 MiB far less; as the first process, and
// as a shell's child, which makes no process and so ends without an exit
// stop, its cost read from its end.
TEST(Details, PeakMemoryIsEachProcesssOwn) {
    for (const bool child : {false, true}) {
        for (const auto& [mib, low, high] :
             {std::tuple{64, 64 * 1024, 96 * 1024}, std::tuple{1, 1024, 32 * 1024}}) {
            SCOPED_TRACE(::testing::Message() << "cost memory " << mib << (child ? " in sh" : ""));
            std::vector<std::string> argv{program("cost").string(), "memory", std::to_string(mib)};
            if (child) {
                argv = {"/bin/sh", "-c", "\"$@\"; true", "sh", argv[0], argv[1], argv[2]};
            }
            const Traced traced = run_traced(argv, Sink::pipe);
            ASSERT_EQ(traced.outcome.exit_code(), 0) << traced.outcome.err;
            ASSERT_EQ(traced.record.processes.size(), child ? 2U : 1U);
            const auto peak = traced.record.processes.back().max_rss_kib;
            ASSERT_TRUE(peak.has_value());
            EXPECT_GE(*peak, low);
            EXPECT_LT(*peak, high);
        }
    }
}

// --summary writes the table instead of the tree, to standard error or to
// -o's file, and as JSON with --json; the other views are still written.
TEST(Details, SummaryIsATableOrJsonWhereverTheTreeWouldGo) {
    TempDir dir;
    const auto table = dir.path() / "table.txt";
    const auto page = dir.path() / "run.html";
    Outcome text = run({forktree(), "--summary", "-o", table.string(), "--html", page.string(),
                        "/bin/sh", "-c", "/bin/true; /bin/true; /bin/false; true"},
                       Sink::pipe);
    ASSERT_EQ(text.exit_code(), 0) << text.err;
    EXPECT_EQ(text.err, "");
    const std::string summary = read_text(table);
    EXPECT_TRUE(summary.starts_with(
        "processes  failed  weighted s  critical s  longest s       cpu s  max rss KiB  program\n"))
        << summary;
    EXPECT_NE(summary.find(" true\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("        2       0  "), std::string::npos) << "two trues: " << summary;
    EXPECT_NE(summary.find("        1       1  "), std::string::npos) << "one false: " << summary;
    EXPECT_TRUE(summary.ends_with("  total\n")) << summary;
    EXPECT_TRUE(std::filesystem::file_size(page) > 0);

    Outcome json =
        run({forktree(), "--summary", "--json", "/bin/sh", "-c", "/bin/true; true"}, Sink::pipe);
    ASSERT_EQ(json.exit_code(), 0) << json.err;
    EXPECT_TRUE(json.err.starts_with("{\"programs\": [\n  {\"program\": ")) << json.err;
    EXPECT_NE(json.err.find("{\"program\": \"true\", \"processes\": 1, \"failed\": 0, "),
              std::string::npos)
        << json.err;
}

// Each view that replaces the tree excludes the others, for a run and for
// show of saved events alike; the views that need a command's run refuse
// many runs and a watch of the machine.
TEST(Details, ViewsThatReplaceTheTreeExcludeEachOther) {
    TempDir dir;
    const std::string events = (dir.path() / "run.events").string();
    ASSERT_EQ(run({forktree(), "--events", events, "-o", "/dev/null", "/bin/true"}, Sink::pipe)
                  .exit_code(),
              0);
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--summary", "--dot"}, "--summary and --dot exclude each other"},
        {{"--summary", "--timeline"}, "--summary and --timeline exclude each other"},
        {{"--critical-path", "--dot"}, "--critical-path and --dot exclude each other"},
        {{"--timeline", "--critical-path"}, "--critical-path and --timeline exclude each other"},
        {{"--critical-path", "--summary"}, "--summary and --critical-path exclude each other"},
    };
    for (const auto& [options, message] : cases) {
        for (const bool show : {false, true}) {
            std::vector<std::string> argv{forktree()};
            if (show) {
                argv.insert(argv.end(), {"show", events});
            }
            argv.insert(argv.end(), options.begin(), options.end());
            if (!show) {
                argv.emplace_back("/bin/true");
            }
            SCOPED_TRACE(options[0] + " " + options[1] + (show ? " with show" : ""));
            const Outcome refused = run(argv, Sink::pipe);
            EXPECT_EQ(refused.exit_code(), 2);
            EXPECT_EQ(refused.err,
                      "forktree: " + message + "\nTry 'forktree --help' for more information.\n");
        }
    }
    const Outcome many =
        run({forktree(), "--runs", "2", "--critical-path", "/bin/true"}, Sink::pipe);
    EXPECT_EQ(many.exit_code(), 2);
    EXPECT_TRUE(many.err.starts_with("forktree: --runs and --critical-path exclude each other\n"))
        << many.err;
    const Outcome machine = run({forktree(), "--system", "--critical-path"}, Sink::pipe);
    EXPECT_EQ(machine.exit_code(), 2);
    EXPECT_TRUE(machine.err.starts_with(
        "forktree: --timeline, --trace-events, --html and --critical-path are for a command or "
        "-p\n"))
        << machine.err;
}

// On a terminal, a long command line gives way so that each line of the
// tree fits; in a file, it is written whole.
TEST(Details, TreeShortensCommandLinesOnATerminalOnly) {
    const std::string long_argument(200, 'x');
    const std::string command = "\"$0\" /bin/sh -c 'exit 0' " + long_argument + " 2>&1";
    Outcome on_terminal = run({"/bin/sh", "-c", command, forktree()}, Sink::terminal);
    ASSERT_EQ(on_terminal.exit_code(), 0) << on_terminal.err;
    EXPECT_NE(on_terminal.out.find("sh -c 'exit 0' xxx"), std::string::npos) << on_terminal.out;
    EXPECT_NE(on_terminal.out.find("x… "), std::string::npos) << on_terminal.out;
    EXPECT_EQ(on_terminal.out.find(long_argument), std::string::npos) << on_terminal.out;

    Outcome on_pipe = run({forktree(), "/bin/sh", "-c", "exit 0", long_argument}, Sink::pipe);
    EXPECT_TRUE(on_pipe.err.starts_with("sh -c 'exit 0' " + long_argument + " ")) << on_pipe.err;
}

}  // namespace
}  // namespace forkkit::testing
