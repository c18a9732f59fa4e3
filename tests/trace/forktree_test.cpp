// SPDX-License-Identifier: MIT
// The forktree command, run as a user runs it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run.hpp"
#include "session/procfs.hpp"

namespace forkkit::testing {
namespace {

std::string forktree() {
    return program("forktree").string();
}

std::string last_line(const std::string& text) {
    auto end = text.size() - (text.ends_with('\n') ? 1 : 0);
    auto start = text.rfind('\n', end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
}

TEST(ForktreeCommand, DrawsForkloopsSixteenProcesses) {
    Outcome result = run({forktree(), "--", program("forkloop").string()}, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(last_line(result.err),
              "15 never exec'd: copies of their creators, running their programs");
    EXPECT_NE(result.err.find("\n16 processes, all exited 0\n"), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.starts_with("forkloop ")) << result.err;
}

// The traced command keeps forktree's standard streams: a demonstration
// prints the same bytes, traced or not, on every kind of output.
TEST(ForktreeCommand, TracedProgramPrintsExactlyWhatItPrintsAlone) {
    TempDir dir;
    std::string tree = (dir.path() / "tree.txt").string();
    for (Sink sink : all_sinks) {
        for (const char* demo : {"forkvalue", "forkarray"}) {
            SCOPED_TRACE(::testing::Message() << demo << " on a " << name(sink));
            Outcome alone = run({program(demo).string()}, sink);
            Outcome traced = run({forktree(), "-o", tree, program(demo).string()}, sink);
            EXPECT_EQ(traced.out, alone.out);
            EXPECT_EQ(traced.err, "");
            EXPECT_EQ(traced.exit_code(), 0);
        }
    }
}

TEST(ForktreeCommand, WritesJsonToAFile) {
    TempDir dir;
    std::string file = (dir.path() / "tree.json").string();
    Outcome result =
        run({forktree(), "--json", "-o", file, program("forkpids").string()}, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, "");

    const std::string text = read_text(file);
    // The first process is the one forktree started, its own child.
    EXPECT_TRUE(text.starts_with("{\"processes\": [\n  {\"pid\": ")) << text;
    EXPECT_NE(text.find("\"ppid\": " + std::to_string(result.pid) +
                        ", \"order\": 0, \"creator\": null, \"exec\": [\"" +
                        program("forkpids").string() + "\"]"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"order\": 1, \"creator\": 0, \"exec\": [], \"created_ns\": "),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("\n]}\n")) << text;
}

// The command gets exactly the descriptors forktree was given: the tree's
// file is not among them, and no descriptor number moves.
TEST(ForktreeCommand, CommandGetsOnlyTheCallersDescriptors) {
    TempDir dir;
    const std::string tree = (dir.path() / "tree.json").string();
    const std::vector<std::string> write_to_3{"/bin/sh", "-c", "echo hi >&3"};
    Outcome alone = run(write_to_3, Sink::pipe);
    std::vector<std::string> argv{forktree(), "--json", "-o", tree, "--"};
    argv.insert(argv.end(), write_to_3.begin(), write_to_3.end());
    Outcome traced = run(argv, Sink::pipe);
    ASSERT_EQ(alone.exit_code(), 2) << alone.err;
    EXPECT_EQ(traced.exit_code(), alone.exit_code());
    EXPECT_EQ(traced.err, alone.err);
    const std::string json = read_text(tree);
    EXPECT_TRUE(json.starts_with("{\"processes\": [\n")) << json;
    EXPECT_EQ(json.find("\"writes\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"argv\": [[\"/bin/sh\", \"-c\", \"echo hi >&3\"]]"), std::string::npos)
        << json;

    const std::vector<std::string> list_fds{"/bin/ls", "/proc/self/fd"};
    Outcome listed_alone = run(list_fds, Sink::pipe);
    argv = {forktree(), "-o", tree, "--"};
    argv.insert(argv.end(), list_fds.begin(), list_fds.end());
    EXPECT_EQ(run(argv, Sink::pipe).out, listed_alone.out);
}

// Plain forktree leaves the command's system calls alone; fault rules need a
// seccomp filter, which then shows in the command's status.
// Plain forktree installs a filter only where it takes no privilege (the
// filter that keeps every clone traced: see CloneUntraced); fault rules
// install one anywhere.
TEST(ForktreeCommand, PlainForktreeInstallsAFilterOnlyWhereItCostsNoPrivilege) {
    // "Seccomp_filters:\tN": how many filters the process runs under (a
    // container may have set some already).
    const std::vector<std::string> show{"/bin/sed", "-n", "s/^Seccomp_filters:\t//p",
                                        "/proc/self/status"};
    Outcome alone = run(show, Sink::pipe);
    if (alone.out.empty()) {
        GTEST_SKIP() << "this kernel does not show Seccomp_filters in /proc/PID/status";
    }
    const std::string one_more = std::to_string(std::stoi(alone.out) + 1) + "\n";
    std::vector<std::string> plain{forktree(), "-o", "/dev/null", "--"};
    plain.insert(plain.end(), show.begin(), show.end());
    std::vector<std::string> with_rule{forktree(), "-o", "/dev/null", "--fail", "fork:99", "--"};
    with_rule.insert(with_rule.end(), show.begin(), show.end());
    EXPECT_EQ(run(plain, Sink::pipe).out, ::geteuid() == 0 ? one_more : alone.out);
    EXPECT_EQ(run(with_rule, Sink::pipe).out, one_more);
}

// The timeline records calls itself: forkvalue's two writes and its wait.
TEST(ForktreeCommand, TimelineShowsRowsAndLines) {
    Outcome result = run({forktree(), "--timeline", program("forkvalue").string()}, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.out, "Child: value = 20\nPARENT: value = 5\n");
    const std::string& text = result.err;
    EXPECT_TRUE(text.starts_with("forkvalue ")) << text;
    EXPECT_NE(text.find("\n  forkvalue "), std::string::npos) << text;
    EXPECT_NE(text.find('r'), std::string::npos) << text;
    const auto child_line = text.find("  Child: value = 20\n");
    const auto parent_line = text.find("  PARENT: value = 5\n");
    ASSERT_NE(child_line, std::string::npos) << text;
    ASSERT_NE(parent_line, std::string::npos) << text;
    EXPECT_LT(child_line, parent_line);
    for (const std::string& line : {text.substr(0, text.find('\n'))}) {
        EXPECT_LE(line.size(), 80U) << line;
    }
}

// --times gives each line the process's lifetime, in milliseconds from the
// run's start: a child lives within its creator's life, and a saved run
// shows the same lifetimes.
TEST(ForktreeCommand, TimesGiveEachProcessItsLifetime) {
    TempDir dir;
    const std::string events = (dir.path() / "run.events").string();
    const Outcome result = run({forktree(), "--times", "--events", events, "-o",
                                (dir.path() / "tree.txt").string(), program("forkpids").string()},
                               Sink::pipe);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const std::string tree = read_text(dir.path() / "tree.txt");
    static const std::regex line{
        "^(  )?(└─ )?forkpids [0-9]+ exited 0 \\(from ([0-9]+\\.[0-9]{3}) ms to "
        "([0-9]+\\.[0-9]{3}) ms\\)$"};
    std::vector<std::pair<double, double>> lives;
    std::istringstream lines{tree};
    for (std::string text; std::getline(lines, text) && lives.size() < 2;) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        lives.emplace_back(std::stod(match[3]), std::stod(match[4]));
    }
    ASSERT_EQ(lives.size(), 2U) << tree;
    EXPECT_LE(lives[0].first, lives[1].first);
    EXPECT_LE(lives[1].first, lives[1].second);
    EXPECT_LE(lives[1].second, lives[0].second);
    const Outcome shown = run({forktree(), "show", events, "--times"}, Sink::pipe);
    EXPECT_EQ(shown.exit_code(), 0) << shown.err;
    EXPECT_EQ(shown.out, tree);
}

// The trace-event file, loaded by a real JSON parser (Python's) and checked
// for its structure: a named track per process, each slice inside its
// process's life, a flow from each creator to each process it created,
// and the critical path's track, its segments end to end.
TEST(ForktreeCommand, TraceEventsFileHasATrackPerProcessNestedSlicesAndAFlowPerCreation) {
    if (::access("/usr/bin/python3", X_OK) != 0) {
        GTEST_SKIP() << "python3 is not installed: it reads the file as a viewer would";
    }
    TempDir dir;
    dir.add_file("alpha");
    const std::string events = (dir.path() / "run.json").string();
    const std::string tree = (dir.path() / "tree.json").string();
    Outcome run_result =
        run({forktree(), "--trace-events", events, "--json", "-o", tree, "/bin/sh", "-c",
             program("forkexec").string() + "; " + program("forkthrice").string()},
            Sink::pipe, dir.path());
    ASSERT_EQ(run_result.exit_code(), 0) << run_result.err;
    const char* check = R"(
import json, sys
events = json.load(open(sys.argv[1]))["traceEvents"]
tracks = {e["pid"]: e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "process_name"}
tree = json.load(open(sys.argv[2]))["processes"]
# The critical path has a track of its own, its segments end to end.
path = [pid for pid, name in tracks.items() if name == "critical path"]
assert len(path) == 1, tracks
segments = [e for e in events if e["pid"] == path[0] and e["ph"] == "X"]
assert segments and all(abs(a["ts"] + a["dur"] - b["ts"]) < 1e-2 for a, b in zip(segments, segments[1:])), segments
pids = {p["pid"] for p in tree}
assert all(e["args"]["pid"] in pids and e["name"].endswith(" " + str(e["args"]["pid"])) for e in segments), segments
del tracks[path[0]]
events = [e for e in events if e["pid"] != path[0]]
assert sorted(tracks) == sorted(p["pid"] for p in tree), (tracks, tree)
assert all(name.endswith(" " + str(pid)) for pid, name in tracks.items()), tracks
lives = {}
for e in events:
    if e["ph"] == "X" and e["name"] == tracks[e["pid"]]:
        assert e["pid"] not in lives, "two life slices"
        lives[e["pid"]] = e
assert set(lives) == set(tracks), "a track without its life slice"
for e in events:
    if e["ph"] == "X" and e is not lives[e["pid"]]:
        life = lives[e["pid"]]
        assert life["ts"] <= e["ts"] + 1e-3 and e["ts"] + e["dur"] <= life["ts"] + life["dur"] + 1e-3, e
starts = {e["id"]: e for e in events if e["ph"] == "s"}
ends = {e["id"]: e for e in events if e["ph"] == "f"}
assert len(starts) == len(tracks) - 1 and set(starts) == set(ends), (len(starts), len(tracks))
for key, start in starts.items():
    assert start["pid"] != ends[key]["pid"] and start["pid"] in tracks
assert any(e["ph"] == "X" and e["name"] == "write" and e["args"]["data"].startswith("alpha\n") for e in events)
print("ok")
)";
    Outcome checked = run({"/usr/bin/python3", "-c", check, events, tree}, Sink::pipe);
    EXPECT_EQ(checked.out, "ok\n") << checked.err;
}

TEST(ForktreeCommand, ExitStatusIsTheCommands) {
    struct Case {
        std::vector<std::string> command;
        int status;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 7"}, 7}, {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"/nonexistent/program"}, 127},  {{"no-such-command-in-path"}, 127},
        {{"/etc/hostname"}, 126},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{forktree(), "--"};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        SCOPED_TRACE(c.command.back());
        Outcome result = run(argv, Sink::pipe);
        EXPECT_EQ(result.exit_code(), c.status) << result.err;
    }
}

// A bad invocation, and what forktree must say of it.
struct BadInvocation {
    std::vector<std::string> arguments;
    std::string message;
};

void PrintTo(const BadInvocation& c, std::ostream* out) {
    *out << c.message;
}

std::vector<BadInvocation> bad_invocations() {
    return {
        {{}, "no command given"},
        {{"--"}, "no command given"},
        {{"--json"}, "no command given"},
        {{"--frobnicate", "true"}, "unrecognized option '--frobnicate'"},
        {{"--frobnicate=3", "true"}, "unrecognized option '--frobnicate=3'"},
        {{"--jsn", "true"}, "unrecognized option '--jsn' (did you mean --json?)"},
        {{"--clals", "true"}, "unrecognized option '--clals' (did you mean --calls?)"},
        {{"--atach-tree", "-p", "1"},
         "unrecognized option '--atach-tree' (did you mean --attach-tree?)"},
        {{"-p", "abc"}, "'abc' is not a process id"},
        {{"-p", "-5"}, "'-5' is not a process id"},
        {{"-x", "true"}, "invalid option -- 'x'"},
        {{"--json=1", "true"}, "option '--json' doesn't allow an argument"},
        {{"--js=1", "true"}, "option '--json' doesn't allow an argument"},
        {{"--help=x"}, "option '--help' doesn't allow an argument"},
        {{"--html", "same", "-o", "same", "true"}, "-o and --html name one file, 'same'"},
        {{"-o", "a/../same", "--trace-events=same", "true"},
         "-o and --trace-events name one file, 'same'"},
        {{"--fail", "fork:0", "true"}, "bad rule 'fork:0': N counts calls from 1"},
        {{"--fail", "spawn:1", "true"},
         "bad rule 'spawn:1': expected fork:N, exec:N, fork:all or exec:all"},
        {{"--fail"}, "option '--fail' requires an argument"},
        {{"-o"}, "option requires an argument -- 'o'"},
        {{"--output"}, "option '--output' requires an argument"},
        {{"--json", "--dot", "true"}, "--json and --dot exclude each other"},
        {{"--timeline", "--json", "true"}, "--timeline and --json exclude each other"},
        {{"--json", "--json", "true"}, "--json given twice"},
        {{"--dot", "--dot", "true"}, "--dot given twice"},
        {{"-o", "a", "--output=b", "true"}, "the tree's file (-o, --output) given twice"},
        {{"--runs", "0", "true"}, "bad run count '0': expected a number from 1 to 100000"},
        {{"--runs=100001", "true"}, "bad run count '100001': expected a number from 1 to 100000"},
        {{"--runs", "5x", "true"}, "bad run count '5x': expected a number from 1 to 100000"},
        {{"--runs", "2", "--runs", "3", "true"}, "--runs given twice"},
        {{"--runs", "2", "--dot", "true"}, "--runs and --dot exclude each other"},
        {{"--timeline", "--runs", "2", "true"}, "--runs and --timeline exclude each other"},
        {{"--runs", "2", "--html", "x", "true"}, "--runs and --html exclude each other"},
        {{"--stdout", "tty", "true"}, "--stdout is for --runs"},
        {{"--step", "true"}, "--step is for --live"},
        {{"--step", "all", "true"}, "--step is for --live"},
        {{"--live", "--step", "--backend", "bpf", "true"},
         "--step needs --backend ptrace: BPF programs see processes but cannot hold them"},
        {{"--live", "--runs", "2", "true"}, "--runs and --live exclude each other"},
        {{"--runs", "2", "--stdout", "socket", "true"},
         "bad output kind 'socket': expected pipe, file or tty"},
        {{"--system", "true"}, "--system watches the whole machine: no command with it"},
        {{"--system", "-p", "1"}, "--system and -p exclude each other"},
        {{"--system", "--runs", "2"}, "--runs and --system exclude each other"},
        {{"--system", "--backend", "ptrace"},
         "--system needs --backend bpf: ptrace follows only what it starts or attaches to"},
        {{"--system", "--timeline"},
         "--timeline, --trace-events, --html and --critical-path are for a command or -p"},
        {{"--system", "--html", "x.html"},
         "--timeline, --trace-events, --html and --critical-path are for a command or -p"},
        {{"--system", "--calls"}, "--system --calls needs a filter: --cgroup, --user or --program"},
        {{"--system", "--calls", "--exclude-program", "make"},
         "--system --calls needs a filter: --cgroup, --user or --program"},
        {{"--system", "--live", "--step"},
         "--step needs --backend ptrace: BPF programs see processes but cannot hold them"},
        {{"--duration", "5", "true"}, "--duration is for --system"},
        {{"--exclude-program=make", "-p", "1"}, "--exclude-program is for --system"},
        {{"--system", "--duration", "0"}, "bad duration '0': expected a number of seconds above 0"},
        {{"--system", "--duration", "1s"},
         "bad duration '1s': expected a number of seconds above 0"},
        {{"--system", "--user", "no-such-user-here"}, "no user 'no-such-user-here'"},
        {{"--system", "--cgroup", "/no/such/group/here"},
         "no cgroup '/no/such/group/here' under " + session::procfs::cgroup_root() +
             " (a path from its root, such as /system.slice)"},
        {{"--system", "--program", "/usr/bin/make"},
         "bad program name '/usr/bin/make': expected a name as ps shows it, with no folder"},
    };
}

// Each its own test: a sanitized forktree takes a fifth of a second to start
// and refuse, and seventy of them in one test took 88 to 141 s beside three
// busy loops a core.
class BadInvocations : public ::testing::TestWithParam<BadInvocation> {};

TEST_P(BadInvocations, SayWhatIsWrongAndGiveStatusTwo) {
    const BadInvocation& c = GetParam();
    std::vector<std::string> argv{forktree()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(c.message);
    Outcome result = run(argv, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_EQ(result.out, "");
    // GNU's form: no usage block, and no raw control byte.
    EXPECT_EQ(result.err,
              "forktree: " + c.message + "\nTry 'forktree --help' for more information.\n");
}

INSTANTIATE_TEST_SUITE_P(ForktreeCommand, BadInvocations, ::testing::ValuesIn(bad_invocations()));

TEST(ForktreeCommand, EveryFormOfTheOutputOptionWritesTheTree) {
    TempDir dir;
    const std::string tree = (dir.path() / "tree.txt").string();
    const std::vector<std::vector<std::string>> forms = {
        {"-o", tree}, {"-o" + tree}, {"--output", tree}, {"--output=" + tree}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form[0]);
        std::filesystem::remove(tree);
        std::vector<std::string> argv{forktree()};
        argv.insert(argv.end(), form.begin(), form.end());
        argv.emplace_back("/bin/true");
        Outcome result = run(argv, Sink::pipe);
        EXPECT_EQ(result.exit_code(), 0) << result.err;
        EXPECT_EQ(result.err, "");
        const std::string text = read_text(tree);
        EXPECT_TRUE(text.starts_with("true ")) << text;
    }
}

// Options end at the command: what follows is the command's.
TEST(ForktreeCommand, OptionsAfterTheCommandAreTheCommands) {
    Outcome result = run({forktree(), "/bin/echo", "-o", "--json", "-h"}, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.out, "-o --json -h\n");
    EXPECT_TRUE(result.err.starts_with("echo ")) << result.err;
}

// As a shell, forktree does not look for a command in the current folder;
// when a program of that name is there, it says how to name it.
TEST(ForktreeCommand, AProgramInThisFolderIsNamedWithItsPath) {
    const Outcome here =
        run({forktree(), "forkvalue"}, Sink::pipe, program("forkvalue").parent_path());
    EXPECT_EQ(here.exit_code(), 127);
    EXPECT_EQ(here.err, "forktree: forkvalue: command not found (did you mean ./forkvalue?)\n");
    const Outcome elsewhere = run({forktree(), "forkvalue"}, Sink::pipe, "/");
    EXPECT_EQ(elsewhere.err, "forktree: forkvalue: command not found\n");
}

TEST(ForktreeCommand, CommandThatCannotStartLeavesNoEmptyTreeFile) {
    TempDir dir;
    const auto fresh = dir.path() / "fresh.json";
    const auto existing = dir.path() / "existing.json";
    dir.add_file("existing.json", "kept\n");
    for (const auto& file : {fresh, existing}) {
        Outcome result =
            run({forktree(), "-o", file.string(), "no-such-command-anywhere"}, Sink::pipe);
        EXPECT_EQ(result.exit_code(), 127);
        EXPECT_EQ(result.err, "forktree: no-such-command-anywhere: command not found\n");
    }
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(read_text(existing), "kept\n");
}

// A view that cannot be written is named, with why; the command's status
// gives way to 1, since what was asked for is missing.
TEST(ForktreeCommand, AViewThatCannotBeWrittenIsNamed) {
    struct Case {
        std::vector<std::string> options;
        std::string said;
    };
    const Case cases[] = {
        {{"-o", "/dev/full"}, "forktree: cannot write the tree to /dev/full: "},
        {{"--html", "/dev/full", "-o", "/dev/null"}, "forktree: cannot write /dev/full: "},
        {{"--trace-events", "/dev/full", "-o", "/dev/null"}, "forktree: cannot write /dev/full: "},
        {{"--runs", "2", "-o", "/dev/full"}, "forktree: cannot write the summary to /dev/full: "},
    };
    for (const Case& refused : cases) {
        std::vector<std::string> command{forktree()};
        command.insert(command.end(), refused.options.begin(), refused.options.end());
        command.emplace_back("/bin/true");
        SCOPED_TRACE(refused.said);
        const Outcome outcome = run(command, Sink::pipe);
        EXPECT_EQ(outcome.exit_code(), 1);
        EXPECT_EQ(outcome.err, refused.said + std::strerror(ENOSPC) + "\n");
    }
}

TEST(ForktreeCommand, VersionAndShortHelp) {
    Outcome version = run({forktree(), "--version"}, Sink::pipe);
    EXPECT_EQ(version.exit_code(), 0);
    EXPECT_EQ(version.out, "forktree (forkkit) " FORKKIT_VERSION "\n");
    Outcome help = run({forktree(), "-h"}, Sink::pipe);
    EXPECT_EQ(help.exit_code(), 0);
    EXPECT_EQ(help.out, run({forktree(), "--help"}, Sink::pipe).out);
    EXPECT_NE(help.out.find("forktree(1)"), std::string::npos) << help.out;
}

// On a terminal the tree starts on a line of its own: after an unfinished
// last line, a line of spaces one short of the width wraps to the next;
// after a finished one it does not, and the carriage return and erase leave
// no blank line. With no width known, a plain line end.
TEST(ForktreeCommand, OnATerminalTheTreeStartsOnALineOfItsOwn) {
    struct Case {
        const char* printed;
        const char* width;
        std::string before_tree;
    } cases[] = {
        {"partial", "80", "partial" + std::string(79, ' ') + "\r\x1b[K"},
        {"full\n", "80", "full\r\n" + std::string(79, ' ') + "\r\x1b[K"},
        {"partial", "0", "partial\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.printed << " on a terminal " << c.width << " wide");
        // Standard error joins standard output on the terminal.
        Outcome result = run(
            {"/bin/sh", "-c", std::string{"stty cols "} + c.width + " <&1; exec \"$0\" \"$@\" 2>&1",
             forktree(), "/usr/bin/printf", c.printed},
            Sink::terminal);
        EXPECT_EQ(result.exit_code(), 0) << result.err;
        EXPECT_TRUE(result.out.starts_with(c.before_tree + "printf ")) << result.out;
        EXPECT_TRUE(result.out.ends_with(" exited 0\r\n1 process, exited 0\r\n")) << result.out;
    }
}

// Piped or saved, the tree starts on a line of its own after the command's
// unfinished "Fork Failed", and with no blank line after a finished line.
// On a file, the byte before the command's last offset tells; on a pipe,
// the writes that --calls records (without them it cannot be known).
TEST(ForktreeCommand, PipedOrSavedTheTreeStartsOnALineOfItsOwn) {
    const std::string forkthrice = program("forkthrice").string();
    const std::string to_pipe = "2>&1 | cat";
    const std::string to_file = "2>\"$f\"; cat \"$f\"";
    struct Case {
        const char* name;
        std::string redirect;  // where the shell sends forktree's stderr
        std::vector<std::string> command;
        std::string before_tree;
    } cases[] = {
        {"pipe, --calls", to_pipe, {"--calls", "--fail", "fork:1", forkthrice}, "Fork Failed\n"},
        {"file", to_file, {"--fail", "fork:1", forkthrice}, "Fork Failed\n"},
        {"file, --calls", to_file, {"--calls", "--fail", "fork:1", forkthrice}, "Fork Failed\n"},
        {"file, a finished line", to_file, {"/bin/sh", "-c", "echo done >&2"}, "done\n"},
        {"pipe, a finished line", to_pipe, {"--calls", "/bin/sh", "-c", "echo done >&2"}, "done\n"},
        {"pipe, --calls, on stdout",
         to_pipe,
         {"--calls", "/usr/bin/printf", "partial"},
         "partial\n"},
    };
    const std::filesystem::path saved =
        std::filesystem::temp_directory_path() / ("forktree-saved-" + std::to_string(::getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{
            "/bin/sh", "-c", "f=$1; shift; \"$@\" " + c.redirect, "sh", saved.string(), forktree()};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        const Outcome result = run(argv, Sink::pipe);
        // What the command wrote, then the tree's first line, a process.
        ASSERT_TRUE(result.out.starts_with(c.before_tree)) << result.out;
        const std::string tree = result.out.substr(c.before_tree.size());
        EXPECT_TRUE(tree.starts_with("forkthrice ") || tree.starts_with("sh ") ||
                    tree.starts_with("printf "))
            << result.out;
    }
    std::filesystem::remove(saved);
}

// A process may be forbidden to use ptrace, as in many containers. Here a
// seccomp filter, set up in forktree's process before it starts, makes
// every ptrace call fail with EPERM.
TEST(ForktreeCommand, RefusedPtraceIsReportedWithStatusOne) {
    const std::string path = forktree();
    const std::string command = program("forkvalue").string();
    // LeakSanitizer's check at exit uses ptrace too: in this one process,
    // where ptrace is forbidden, it is turned off.
    std::vector<std::string> environment{"ASAN_OPTIONS=detect_leaks=0"};
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(command.c_str()),
                          nullptr};
    char* const envp[] = {environment[0].data(), nullptr};

    Outcome result = capture(Sink::pipe, [&](const ChildStreams& streams) {
        pid_t pid = ::fork();
        if (pid == 0) {
            streams.attach();
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
                ::_exit(99);
            }
            ::execve(argv[0], argv, envp);
            ::_exit(98);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return Started{pid, status};
    });

    EXPECT_EQ(result.exit_code(), 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "forktree: ptrace: Operation not permitted\n");
}

TEST(ForktreeCommand, HelpNamesEveryOptionAndStatus) {
    Outcome result = run({forktree(), "--help"}, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, "");
    for (const char* word : {"--json",     "--dot",
                             "-o FILE",    "--fail RULE",
                             "fork:N",     "exec:N",
                             "fork:all",   "exec:all",
                             "127",        "126",
                             "128+N",      "SIGINT",
                             "creator",    "killed_by_forktree",
                             "second",     "--version",
                             "-h",         "--calls",
                             "--timeline", "--html"}) {
        EXPECT_NE(result.out.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace forkkit::testing
