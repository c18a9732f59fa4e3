// SPDX-License-Identifier: MIT
// What each process ran and cost, on hand-made data: command lines as a
// shell would take them, shortened to a terminal's width; environments
// compared; and the per-program summary's arithmetic.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "record/environment.hpp"
#include "record/record.hpp"
#include "views/describe.hpp"
#include "views/dot.hpp"
#include "views/summary.hpp"
#include "views/trace_events.hpp"
#include "views/tree.hpp"

namespace forkkit::views {
namespace {

TEST(CommandLine, EachWordQuotedOnlyAsMuchAsAShellNeeds) {
    const struct {
        std::string word;
        std::string quoted;
    } cases[] = {
        {"-O2", "-O2"},
        {"src/main.c", "src/main.c"},
        {"a=b,c:d@e%f+g", "a=b,c:d@e%f+g"},
        {"", "''"},
        {"a b", "'a b'"},
        {"*.c", "'*.c'"},
        {"$HOME", "'$HOME'"},
        {"it's", "'it'\\''s'"},
        {"naïve", "'naïve'"},
        {"line\nbreak", "$'line\\nbreak'"},
        {"tab\there", "$'tab\\there'"},
        {"\x1b[31mred", "$'\\x1b[31mred'"},
        {"\xff\xfe", "$'\\xff\\xfe'"},
        {"it's\n", "$'it\\'s\\n'"},
        {"back\\slash\n", "$'back\\\\slash\\n'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell_quoted(c.word), c.quoted) << visible(c.word);
    }
}

record::Process ran(std::vector<std::string> argv) {
    record::Process process;
    process.pid = 7;
    process.exit_status = 0;
    process.execs.emplace_back("/usr/bin/" + argv.front(), 10);
    process.execs.back().argv = std::move(argv);
    return process;
}

TEST(CommandLine, TreeShowsArgumentsAfterTheNameShortenedToAWidth) {
    record::Record record;
    record.processes = {ran({"cc", "-c", "main file.c", "-o", "main.o"})};
    EXPECT_EQ(render_text(record),
              "cc -c 'main file.c' -o main.o 7 exited 0\n1 process, exited 0\n");
    // 30 columns: the arguments give way; the pid and the end stay.
    EXPECT_EQ(render_text(record, 30), "cc -c 'main file.c… 7 exited 0\n1 process, exited 0\n");
    EXPECT_EQ(render_text(record, 3), "cc … 7 exited 0\n1 process, exited 0\n");
    // No arguments, or none known: the line is as it always was.
    record.processes = {ran({"ls"})};
    EXPECT_EQ(render_text(record, 30), "ls 7 exited 0\n1 process, exited 0\n");
    record.processes[0].execs.back().argv.reset();
    EXPECT_EQ(render_text(record, 30), "ls 7 exited 0\n1 process, exited 0\n");
}

// DOT gives a shortened command line; trace events give it whole, with
// the folder and the cost, in the life slice and in the exec's.
TEST(CommandLine, DotAndTraceEventsCarryIt) {
    record::Record record;
    record::Process process = ran({"cc", "-c", "a file.c", "-o", std::string(50, 'o')});
    process.execs.back().cwd = "/src";
    process.cpu_user_ns = 3000;
    process.cpu_sys_ns = 1000;
    process.max_rss_kib = 4096;
    record.processes = {process};
    EXPECT_NE(render_dot(record).find(
                  "[label=\"cc 7\\n-c 'a file.c' -o oooooooooooooooooooooo…\\nexited 0\"]"),
              std::string::npos)
        << render_dot(record);
    const std::string events = render_trace_events(record);
    const std::string argv =
        "\"argv\": [\"cc\", \"-c\", \"a file.c\", \"-o\", \"" + std::string(50, 'o') + "\"]";
    EXPECT_NE(events.find(argv + ", \"cwd\": \"/src\", \"cpu_user_ns\": 3000, \"cpu_sys_ns\": "
                                 "1000, \"max_rss_kib\": 4096}"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("\"path\": \"/usr/bin/cc\", " + argv + ", \"cwd\": \"/src\"}"),
              std::string::npos)
        << events;
}

TEST(CommandLine, ShortenedCutsBetweenCharacters) {
    EXPECT_EQ(shortened("abcdef", 6), "abcdef");
    EXPECT_EQ(shortened("abcdef", 4), "abc…");
    EXPECT_EQ(shortened("ééééé", 3), "éé…");
    EXPECT_EQ(shortened("abc", 1), "…");
    EXPECT_EQ(columns("├─ é…"), 5U);
}

// A terminal gives a wide character (CJK, most emoji) two columns, and a
// combining mark none: lines are cut to the columns they take, not to the
// characters they hold.
TEST(CommandLine, WideCharactersTakeTwoColumns) {
    EXPECT_EQ(columns("漢字"), 4U);
    EXPECT_EQ(columns("e\u0301"), 1U);
    EXPECT_EQ(shortened("漢字漢字漢字", 5), "漢字…");
    EXPECT_EQ(shortened("漢字漢字漢字", 6), "漢字…");
    EXPECT_EQ(shortened("a漢字", 3), "a…");
    // Bytes that are not UTF-8 take a column each, as their escapes show.
    EXPECT_EQ(columns("\xff\xfe"), 2U);
    record::Record record;
    record.processes = {ran({"echo", "漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字"})};
    std::istringstream text{render_text(record, 30)};
    for (std::string line; std::getline(text, line);) {
        EXPECT_LE(columns(line), 30U) << line;
    }
}

TEST(Environment, ChangesByNameAddedChangedRemoved) {
    const record::Environment before =
        record::environment_of({"HOME=/root", "PATH=/bin", "KEEP=1", "GONE=x"});
    const record::Environment after =
        record::environment_of({"PATH=/usr/bin:/bin", "HOME=/root", "KEEP=1", "NEW=a=b", "EMPTY="});
    record::EnvironmentChange expected;
    expected.added = {{"EMPTY", ""}, {"NEW", "a=b"}};
    expected.changed = {{"PATH", "/usr/bin:/bin"}};
    expected.removed = {"GONE"};
    EXPECT_EQ(record::environment_change(before, after), expected);
    EXPECT_EQ(record::environment_change(after, after), record::EnvironmentChange{});
    // getenv finds a name's first value, and no entry without "=": such an
    // entry is no variable, not an empty one.
    EXPECT_EQ(record::environment_of({"A=1", "A=2"}).at("A"), "1");
    EXPECT_EQ(record::environment_of({"JUNK", "B=", "=C"}),
              (record::Environment{{"B", ""}, {"", "C"}}));
}

// A record with costs: sh runs two cc (one fails) and a child of its own
// that never execs, which counts as sh; one process's cost is unknown.
record::Record costly() {
    record::Record record;
    auto add = [&](const std::string& path, bool execd, std::int64_t created, std::int64_t ended,
                   std::int64_t cpu, std::optional<std::int64_t> rss) -> record::Process& {
        record::Process& process = record.processes.emplace_back();
        process.order = static_cast<int>(record.processes.size()) - 1;
        process.creator = process.order == 0 ? std::nullopt : std::optional{0};
        if (execd) {
            process.execs.emplace_back(path, created + 1);
        } else {
            process.inherited_path = path;
        }
        process.created_ns = created;
        process.ended_ns = ended;
        process.exit_status = 0;
        process.cpu_user_ns = cpu * 3 / 4;
        process.cpu_sys_ns = cpu - cpu * 3 / 4;
        process.max_rss_kib = rss;
        return process;
    };
    add("/bin/sh", true, 0, 1000, 40, 900);
    add("/usr/bin/cc", true, 100, 400, 200, 5000);
    add("/usr/bin/cc", true, 500, 600, 100, 7000).exit_status = 1;
    add("/bin/sh", false, 700, 800, 10, std::nullopt).signal = SIGTERM;
    record::Process& unknown = add("/usr/bin/ld", true, 800, 900, 0, std::nullopt);
    unknown.cpu_user_ns.reset();
    unknown.cpu_sys_ns.reset();
    record.processes[3].exit_status.reset();
    return record;
}

TEST(Summary, RowsPerProgramMostCpuFirst) {
    const std::vector<ProgramCost> rows = cost_by_program(costly());
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].program, "cc");
    EXPECT_EQ(rows[0].processes, 2);
    EXPECT_EQ(rows[0].failed, 1);
    EXPECT_EQ(rows[0].lifetime_ns, 400);
    EXPECT_EQ(rows[0].longest_ns, 300);
    EXPECT_EQ(rows[0].cpu_ns, 300);
    EXPECT_EQ(rows[0].max_rss_kib, 7000);
    // Each moment shared by those running then: sh runs throughout, with
    // one other process at a time for 600 of its 1000 ns.
    EXPECT_EQ(rows[0].weighted_ns, 150 + 50);
    EXPECT_EQ(rows[0].critical_ns, 0);
    EXPECT_EQ(rows[1].weighted_ns, 400 + 150 + 50 + 100 + 50) << "its child that never exec'd too";
    EXPECT_EQ(rows[1].critical_ns, 1000) << "it waited for none";
    EXPECT_EQ(rows[1].program, "sh");
    EXPECT_EQ(rows[1].processes, 2);
    EXPECT_EQ(rows[1].failed, 1) << "killed by a signal";
    EXPECT_EQ(rows[1].lifetime_ns, 1100);
    EXPECT_EQ(rows[1].longest_ns, 1000);
    EXPECT_EQ(rows[1].cpu_ns, 50);
    EXPECT_EQ(rows[1].max_rss_kib, 900);
    EXPECT_EQ(rows[2].program, "ld");
    EXPECT_EQ(rows[2].cpu_ns, 0);
    EXPECT_EQ(rows[2].max_rss_kib, std::nullopt);
}

TEST(Summary, EqualCpuGoesByName) {
    record::Record record = costly();
    for (record::Process& process : record.processes) {
        process.cpu_user_ns = 5;
        process.cpu_sys_ns = 0;
    }
    std::vector<std::string> names;
    for (const ProgramCost& row : cost_by_program(record)) {
        names.push_back(row.program);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"cc", "sh", "ld"})) << "10, 10, then 5";
    record.processes.pop_back();
    record.processes[3].cpu_user_ns = 0;
    names.clear();
    for (const ProgramCost& row : cost_by_program(record)) {
        names.push_back(row.program);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"cc", "sh"}));
}

TEST(Summary, TableAndJson) {
    EXPECT_EQ(
        render_summary(costly()),
        "processes  failed  weighted s  critical s  longest s       cpu s  max rss KiB  program\n"
        "        2       1    0.000000    0.000000   0.000000    0.000000         7000  cc\n"
        "        2       1    0.000001    0.000001   0.000001    0.000000          900  sh\n"
        "        1       0    0.000000    0.000000   0.000000    0.000000            ?  ld\n"
        "---------  ------  ----------  ----------  ---------  ----------  -----------  -------\n"
        "        5       2    0.000001    0.000001   0.000001    0.000000         7000  total\n");
    EXPECT_EQ(render_summary_json(costly()),
              "{\"programs\": [\n"
              "  {\"program\": \"cc\", \"processes\": 2, \"failed\": 1, \"lifetime_ns\": 400, "
              "\"longest_ns\": 300, \"weighted_ns\": 200, \"critical_ns\": 0, \"cpu_ns\": 300, "
              "\"max_rss_kib\": 7000},\n"
              "  {\"program\": \"sh\", \"processes\": 2, \"failed\": 1, \"lifetime_ns\": 1100, "
              "\"longest_ns\": 1000, \"weighted_ns\": 750, \"critical_ns\": 1000, \"cpu_ns\": 50, "
              "\"max_rss_kib\": 900},\n"
              "  {\"program\": \"ld\", \"processes\": 1, \"failed\": 0, \"lifetime_ns\": 100, "
              "\"longest_ns\": 100, \"weighted_ns\": 50, \"critical_ns\": 0, \"cpu_ns\": 0, "
              "\"max_rss_kib\": null}\n"
              "], \"wall_ns\": 1000}\n");
}

}  // namespace
}  // namespace forkkit::views
