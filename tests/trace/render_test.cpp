// SPDX-License-Identifier: MIT
// The renderers, on records made by hand: exact text, JSON and Graphviz.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "record/record.hpp"
#include "views/describe.hpp"
#include "views/dot.hpp"
#include "views/json.hpp"
#include "views/page.hpp"
#include "views/summary.hpp"
#include "views/timeline.hpp"
#include "views/trace_events.hpp"
#include "views/tree.hpp"

namespace forkkit::views {
namespace {

// A process made by the process of order `creator`, which is also its parent
// unless `ppid` says otherwise.
record::Process made(pid_t pid, pid_t ppid, int order, std::optional<int> status,
                     std::optional<int> signal = std::nullopt, bool outlived = false,
                     std::optional<int> creator = std::nullopt) {
    record::Process process;
    process.pid = pid;
    process.ppid = ppid;
    process.order = order;
    process.creator = creator;
    process.exit_status = status;
    process.signal = signal;
    process.outlived_parent = outlived;
    return process;
}

// A write from `ns` to `end_ns` of `data`, to `stream` on its descriptor.
record::Write written(std::int64_t ns, std::int64_t end_ns, std::optional<std::string> data,
                      record::Stream stream = record::Stream::stdout_stream) {
    record::Write write;
    write.ns = ns;
    write.end_ns = end_ns;
    write.fd = stream == record::Stream::stderr_stream ? 2 : 1;
    write.stream = stream;
    write.bytes = data ? data->size() : 7;
    write.data = std::move(data);
    return write;
}

record::Wait waited(std::int64_t start_ns, std::int64_t end_ns, std::optional<int> returned) {
    record::Wait wait;
    wait.start_ns = start_ns;
    wait.end_ns = end_ns;
    wait.returned = returned;
    return wait;
}

// A shell that runs forkexec, whose child becomes ls; forkexec's second
// child (a made-up one) is killed and outlives it.
record::Record sample() {
    record::Record record;
    record.processes = {
        made(100, 1, 0, 0),
        made(101, 100, 1, 0, std::nullopt, false, 0),
        made(102, 101, 2, 0, std::nullopt, false, 1),
        made(103, 101, 3, std::nullopt, SIGKILL, true, 1),
        made(104, 100, 4, 3, std::nullopt, false, 0),
    };
    record.processes[0].execs = {{"/bin/sh", 100}};
    record.processes[1].inherited_path = "/bin/sh";
    record.processes[1].execs = {{"/opt/kit/forkexec", 300}};
    record.processes[2].inherited_path = "/opt/kit/forkexec";
    record.processes[2].execs = {{"/bin/ls", 500}};
    record.processes[3].inherited_path = "/opt/kit/forkexec";
    record.processes[4].inherited_path = "/bin/sh";
    const std::int64_t times[][2] = {{0, 900}, {200, 800}, {400, 700}, {450, 950}, {600, 650}};
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        record.processes[i].created_ns = times[i][0];
        record.processes[i].ended_ns = times[i][1];
    }
    return record;
}

TEST(Render, TextTreeIndentsChildrenAndCountsOutcomes) {
    EXPECT_EQ(render_text(sample()),
              "sh 100 exited 0\n"
              "├─ forkexec 101 exited 0\n"
              "│  ├─ ls 102 exited 0\n"
              "│  └─ forkexec 103 killed by SIGKILL (outlived its parent)\n"
              "└─ sh 104 exited 3\n"
              "5 processes: 3 exited 0, 1 exited 3, 1 killed by SIGKILL\n"
              "2 never exec'd: copies of their creators, running their programs\n");
}

// The totals, then, once, how many processes never exec'd.
TEST(Render, TotalsLine) {
    struct Case {
        std::vector<record::Process> processes;
        std::string last_lines;
    } cases[] = {
        {{made(1, 0, 0, 0)}, "1 process, exited 0\n"},
        {{made(1, 0, 0, 1)}, "1 process, exited 1\n"},
        {{made(1, 0, 0, 0), made(2, 1, 1, 0, std::nullopt, false, 0)},
         "2 processes, all exited 0\n1 never exec'd: a copy of its creator, running its program\n"},
        {{made(1, 0, 0, 1), made(2, 1, 1, 1, std::nullopt, false, 0)},
         "2 processes, all exited 1\n1 never exec'd: a copy of its creator, running its program\n"},
        {{made(1, 0, 0, 1), made(2, 1, 1, 0, std::nullopt, false, 0),
          made(3, 1, 2, 1, std::nullopt, false, 0)},
         "3 processes: 1 exited 0, 2 exited 1\n"
         "2 never exec'd: copies of their creators, running their programs\n"},
    };
    for (const Case& c : cases) {
        const std::string text = render_text(record::Record{c.processes});
        EXPECT_TRUE(text.ends_with("\n" + c.last_lines)) << text;
    }
}

// The first process has its command line, folder and cost; the others
// show each as null, where it could not be read.
TEST(Render, JsonListsEveryFieldWithNulls) {
    record::Record record = sample();
    record.processes[0].execs[0].argv = {{"sh", "-c", "a \"b\""}};
    record.processes[0].execs[0].cwd = "/home/x";
    record.processes[0].cpu_user_ns = 1500;
    record.processes[0].cpu_sys_ns = 500;
    record.processes[0].max_rss_kib = 1204;
    const std::string nothing_read =
        "\"killed_by_forktree\": false, \"cpu_user_ns\": null, \"cpu_sys_ns\": null, "
        "\"max_rss_kib\": null}";
    EXPECT_EQ(render_json(record),
              "{\"processes\": [\n"
              "  {\"pid\": 100, \"ppid\": 1, \"order\": 0, \"creator\": null, "
              "\"exec\": [\"/bin/sh\"], \"created_ns\": 0, \"exec_ns\": [100], "
              "\"argv\": [[\"sh\", \"-c\", \"a \\\"b\\\"\"]], \"cwd\": [\"/home/x\"], "
              "\"ended_ns\": 900, \"exit_status\": 0, \"signal\": null, "
              "\"outlived_parent\": false, \"killed_by_forktree\": false, "
              "\"cpu_user_ns\": 1500, \"cpu_sys_ns\": 500, \"max_rss_kib\": 1204},\n"
              "  {\"pid\": 101, \"ppid\": 100, \"order\": 1, \"creator\": 0, "
              "\"exec\": [\"/opt/kit/forkexec\"], \"created_ns\": 200, \"exec_ns\": [300], "
              "\"argv\": [null], \"cwd\": [null], "
              "\"ended_ns\": 800, \"exit_status\": 0, \"signal\": null, "
              "\"outlived_parent\": false, " +
                  nothing_read +
                  ",\n"
                  "  {\"pid\": 102, \"ppid\": 101, \"order\": 2, \"creator\": 1, "
                  "\"exec\": [\"/bin/ls\"], \"created_ns\": 400, \"exec_ns\": [500], "
                  "\"argv\": [null], \"cwd\": [null], \"ended_ns\": 700, "
                  "\"exit_status\": 0, \"signal\": null, "
                  "\"outlived_parent\": false, " +
                  nothing_read +
                  ",\n"
                  "  {\"pid\": 103, \"ppid\": 101, \"order\": 3, \"creator\": 1, \"exec\": [], "
                  "\"created_ns\": 450, \"exec_ns\": [], \"argv\": [], \"cwd\": [], "
                  "\"ended_ns\": 950, \"exit_status\": null, "
                  "\"signal\": \"SIGKILL\", \"outlived_parent\": true, " +
                  nothing_read +
                  ",\n"
                  "  {\"pid\": 104, \"ppid\": 100, \"order\": 4, \"creator\": 0, \"exec\": [], "
                  "\"created_ns\": 600, \"exec_ns\": [], \"argv\": [], \"cwd\": [], "
                  "\"ended_ns\": 650, \"exit_status\": 3, \"signal\": "
                  "null, \"outlived_parent\": false, " +
                  nothing_read +
                  "\n"
                  "]}\n");
    EXPECT_EQ(render_json(record).find("\"env\""), std::string::npos)
        << "env is only for a record made with --env";
}

// Drawn by creator: a child made with CLONE_PARENT has the tracer as its
// parent, yet sits under the process that made it. A process named by the
// program its creator ran when it made it, not by what the creator ran
// later. One whose creator is unknown starts a tree of its own.
TEST(Render, TextTreeFollowsCreatorsAndNames) {
    record::Record record;
    record.processes = {
        made(200, 50, 0, 0),
        made(201, 50, 1, 0, std::nullopt, false, 0),
        made(202, 200, 2, 0, std::nullopt, false, 0),
        made(203, 1, 3, 0),
    };
    record.processes[0].execs = {{"/bin/sh", 1}, {"/bin/bash", 2}};
    record.processes[1].inherited_path = "/bin/sh";
    record.processes[2].inherited_path = "/bin/bash";
    record.processes[3].inherited_path = "/usr/bin/python3";
    EXPECT_EQ(render_text(record),
              "bash 200 exited 0 (exec'd 2 programs: sh, bash)\n"
              "├─ sh 201 exited 0\n"
              "└─ bash 202 exited 0\n"
              "python3 203 exited 0\n"
              "4 processes, all exited 0\n"
              "2 never exec'd: copies of their creators, running their programs\n");
}

// Events lost between the kernel and forktree are said under the tree and
// counted in the JSON, so that a record with gaps is never taken for whole.
TEST(Render, LostEventsAreSaid) {
    record::Record record{{made(1, 0, 0, 0)}};
    EXPECT_EQ(render_text(record).find("lost"), std::string::npos);
    EXPECT_EQ(render_json(record).find("lost_events"), std::string::npos);
    record.lost_events = 0;
    EXPECT_EQ(render_text(record).find("lost"), std::string::npos);
    EXPECT_TRUE(render_json(record).ends_with("\n], \"lost_events\": 0}\n"));
    record.lost_events = 3;
    EXPECT_TRUE(render_text(record).ends_with(
        "1 process, exited 0\n3 events were lost (the BPF ring buffer was full): the record "
        "misses what they said\n"))
        << render_text(record);
    EXPECT_TRUE(render_json(record).ends_with("\n], \"lost_events\": 3}\n"));
}

// Processes dropped from a long watch's record are said under the tree
// and the summary, and counted in the JSON, with where every one is kept.
TEST(Render, DroppedProcessesAreSaid) {
    record::Record record{{made(1, 0, 0, 0)}};
    EXPECT_EQ(render_text(record).find("dropped"), std::string::npos);
    EXPECT_EQ(render_json(record).find("dropped"), std::string::npos);
    record.dropped = 120000;
    record.dropped_failed = 7;
    const std::string said =
        "120000 processes that had ended were dropped as the record grew (7 failed); "
        "--events FILE keeps every process\n";
    EXPECT_TRUE(render_text(record).ends_with("1 process, exited 0\n" + said))
        << render_text(record);
    EXPECT_TRUE(render_summary(record).ends_with(" total\n" + said)) << render_summary(record);
    EXPECT_TRUE(render_json(record).ends_with("\n], \"dropped\": 120000, \"dropped_failed\": 7}\n"))
        << render_json(record);
    record.dropped = 1;
    EXPECT_NE(render_text(record).find("\n1 process that had ended was dropped"),
              std::string::npos);
}

TEST(Render, ProcessesKilledByForktreeAreSaidSo) {
    record::Record record{
        {made(1, 0, 0, std::nullopt, SIGINT), made(2, 1, 1, std::nullopt, SIGKILL, false, 0)}};
    record.processes[1].killed_by_forktree = true;
    record.processes[0].execs = {{"/bin/sh"}};
    record.processes[1].inherited_path = "/bin/sh";
    EXPECT_EQ(render_text(record),
              "sh 1 killed by SIGINT\n"
              "└─ sh 2 killed by forktree\n"
              "2 processes: 1 killed by SIGINT, 1 killed by forktree\n"
              "1 never exec'd: a copy of its creator, running its program\n");
    EXPECT_NE(render_json(record).find("\"signal\": \"SIGKILL\", \"outlived_parent\": false, "
                                       "\"killed_by_forktree\": true, "),
              std::string::npos);
}

// Each part of the page goes in its own place, whatever the command's
// names hold: a program and arguments named like the page's markers.
TEST(Render, PageKeepsEachPartInItsPlace) {
    record::Record record;
    record.calls = true;
    record::Process process = made(10, 1, 0, 0);
    process.ended_ns = 100;
    record::Exec& exec = process.execs.emplace_back("/bin/@ARGUMENTS@", 1);
    exec.argv = {"@ARGUMENTS@", "@PATH@", "@SUMMARY@", "@RECORD@", "@SCRIPT@"};
    record.processes = {process};
    const std::string page = render_html(record);
    const auto count_of = [&page](std::string_view part) {
        std::size_t count = 0;
        for (auto at = page.find(part); at != std::string::npos; at = page.find(part, at + 1)) {
            ++count;
        }
        return count;
    };
    for (const char* part :
         {"id=\"record\">\n{\"processes\": [", "id=\"summary-rows\">\n{\"programs\": [",
          "id=\"critical-path\">\n{\"critical_path\": {", "id=\"arguments\">\n[\"",
          "<script>\n// SPDX-License-Identifier: MIT\n"}) {
        EXPECT_EQ(count_of(part), 1U) << part;
    }
    EXPECT_NE(page.find("id=\"arguments\">\n[\"@PATH@ @SUMMARY@ @RECORD@ @SCRIPT@\"]"),
              std::string::npos);
}

TEST(Render, JsonEscapesPaths) {
    record::Record record{{made(1, 0, 0, 0)}};
    record.processes[0].execs = {{"/tmp/a \"b\"\\c\n\x01"}};
    std::string json = render_json(record);
    EXPECT_NE(json.find(R"("exec": ["/tmp/a \"b\"\\c\n\u0001"])"), std::string::npos) << json;
}

// One node a process, one edge a creation, and a legend for the marks that
// the graph uses.
TEST(Render, DotHasOneNodePerProcessAndOneEdgePerChild) {
    EXPECT_EQ(render_dot(sample()),
              "digraph forktree {\n"
              "  node [shape=box, style=rounded, fontname=\"monospace\"];\n"
              "  p0 [label=\"sh 100\\nexited 0\"];\n"
              "  p1 [label=\"forkexec 101\\nexited 0\"];\n"
              "  p2 [label=\"ls 102\\nexited 0\"];\n"
              "  p3 [label=\"forkexec 103\\nkilled by SIGKILL\", style=\"rounded,dashed\", "
              "color=red];\n"
              "  p4 [label=\"sh 104\\nexited 3\", color=red];\n"
              "  label=\"dashed box: outlived its parent\\lred box: did not exit 0\\l\";\n"
              "  labelloc=b;\n"
              "  labeljust=l;\n"
              "  p0 -> p1;\n"
              "  p0 -> p4;\n"
              "  p1 -> p2;\n"
              "  p1 -> p3;\n"
              "}\n");
}

TEST(Render, JsonCarriesCallsWhenRecordedAndKeepsEveryByte) {
    record::Record record = sample();
    EXPECT_EQ(render_json(record).find("\"waits\""), std::string::npos);
    record.calls = true;
    record.processes[1].waits = {waited(350, 720, 2), waited(730, 790, std::nullopt)};
    record.processes[1].waits[1].tid = 205;
    record.processes[2].writes = {written(600, 650, "a\xff\xc3\xa9\n"),
                                  written(660, 670, "b", record::Stream::elsewhere)};
    record.processes[2].writes[1].call = "writev";
    record.processes[2].reaped_by = 1;
    record::Write sent = written(680, 690, std::nullopt, record::Stream::stderr_stream);
    sent.call = "splice";
    record.processes[3].writes = {sent};
    const std::string json = render_json(record);
    EXPECT_NE(json.find("\"waits\": [{\"tid\": 0, \"start_ns\": 350, \"end_ns\": 720, "
                        "\"returned\": 2}, {\"tid\": 205, \"start_ns\": 730, \"end_ns\": 790, "
                        "\"returned\": null}], \"writes\": [], \"reaped_by\": null}"),
              std::string::npos)
        << json;
    // Valid UTF-8 (é) stays; a byte that is not (ff) becomes \udcff. A
    // write that went elsewhere stays, with no stream.
    EXPECT_NE(json.find("\"writes\": [{\"tid\": 0, \"ns\": 600, \"end_ns\": 650, \"fd\": 1, "
                        "\"stream\": \"stdout\", \"call\": \"write\", \"bytes\": 5, "
                        "\"offset\": null, \"concurrent\": false, "
                        "\"data\": \"a\\udcff\xc3\xa9\\n\"}, {\"tid\": 0, \"ns\": 660, "
                        "\"end_ns\": 670, \"fd\": 1, \"stream\": null, \"call\": \"writev\", "
                        "\"bytes\": 1, \"offset\": null, \"concurrent\": false, \"data\": \"b\"}], "
                        "\"reaped_by\": 1}"),
              std::string::npos)
        << json;
    // Bytes moved from a pipe are not kept: their count is.
    EXPECT_NE(json.find("{\"tid\": 0, \"ns\": 680, \"end_ns\": 690, \"fd\": 2, "
                        "\"stream\": \"stderr\", \"call\": \"splice\", \"bytes\": 7, "
                        "\"offset\": null, \"concurrent\": false, \"data\": null}"),
              std::string::npos)
        << json;
    EXPECT_EQ(json.find("\"injected\""), std::string::npos);
}

// The page keeps a bounded prefix of each write, cut before a character,
// and says how much it left out.
TEST(Render, JsonCanKeepABoundedPrefixOfEachWrite) {
    record::Record record = sample();
    record.calls = true;
    record.processes[2].writes = {written(600, 650, "ab\xc3\xa9z"), written(660, 670, "abc"),
                                  written(680, 690, "piped", record::Stream::elsewhere)};
    const std::string json = render_json(record, 3);
    EXPECT_NE(json.find("\"data\": \"ab\", \"data_left_out\": 3}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"data\": \"abc\"}"), std::string::npos) << json;
    // What went elsewhere is no view's output: its bytes are counted only.
    EXPECT_NE(json.find("\"data\": \"\", \"data_left_out\": 5}"), std::string::npos) << json;
    EXPECT_NE(render_json(record).find("\"data\": \"piped\"}"), std::string::npos);
}

TEST(Render, InjectedFailuresAreMarkedInTheJsonAndTheTree) {
    record::Record record = sample();
    record.faults = true;
    record.processes[1].injected = {{"fork", 250, "EAGAIN", "fork:1"}};
    record.processes[4].injected = {{"exec", 610, "ENOENT", "exec:all"},
                                    {"exec", 620, "ENOENT", "exec:all"}};
    const std::string json = render_json(record);
    EXPECT_NE(json.find("\"injected\": [{\"call\": \"fork\", \"ns\": 250, \"errno\": "
                        "\"EAGAIN\", \"rule\": \"fork:1\"}]"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"max_rss_kib\": null, \"injected\": []}"), std::string::npos);
    const std::string text = render_text(record);
    EXPECT_NE(text.find("├─ forkexec 101 exited 0 (fork failed by --fail fork:1)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("└─ sh 104 exited 3 (exec failed 2 times by --fail exec:all)\n"),
              std::string::npos)
        << text;
}

// A watch of the machine's places: the tree marks where a process's pid
// namespace or cgroup is not its creator's, as a container begins; the
// JSON gives each process's place.
TEST(Render, PlacesMarkTheContainerBoundary) {
    const auto placed = [](pid_t pid, std::optional<int> creator, std::string path,
                           std::string cgroup, pid_t ns_pid, std::uint64_t pid_ns) {
        record::Process process =
            made(pid, creator ? 1 : 0, creator ? *creator + 1 : 0, 0, std::nullopt, false, creator);
        process.execs = {record::Exec{std::move(path)}};
        process.place = record::Place{std::move(cgroup), ns_pid, pid_ns};
        return process;
    };
    record::Record record;
    record.processes = {
        placed(1, std::nullopt, "/sbin/init", "/init.scope", 1, 10),
        placed(700, 0, "/usr/bin/runc", "/system.slice/docker.service", 700, 10),
        placed(701, 1, "/bin/sh", "/system.slice/docker-ab.scope", 1, 20),
        placed(702, 2, "/bin/sleep", "/system.slice/docker-ab.scope", 2, 20),
        placed(703, 1, "/bin/true", "", 703, 10),
        made(704, 1, 5, 0, std::nullopt, false, 1),
    };
    // In a namespace of its own, with no creator recorded.
    record.processes.push_back(placed(800, std::nullopt, "/bin/sh", "/ct\nb", 3, 30));
    record.processes.back().order = 6;
    const std::string tree = render_text(record);
    EXPECT_EQ(tree.substr(0, tree.find("7 processes")),
              "init 1 exited 0 (cgroup /init.scope)\n"
              "└─ runc 700 exited 0 (cgroup /system.slice/docker.service)\n"
              "   ├─ sh 701 exited 0 (pid 1 in a new pid namespace; cgroup "
              "/system.slice/docker-ab.scope)\n"
              "   │  └─ sleep 702 exited 0\n"
              "   ├─ true 703 exited 0\n"
              "   └─ ? 704 exited 0\n"
              "sh 800 exited 0 (pid 3 in its pid namespace; cgroup /ct\\nb)\n");
    const std::string json = render_json(record);
    EXPECT_NE(json.find("\"max_rss_kib\": null, \"cgroup\": \"/system.slice/docker-ab.scope\", "
                        "\"ns_pid\": 1, \"pid_ns\": 20}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"cgroup\": null, \"ns_pid\": 703, \"pid_ns\": 10}"), std::string::npos);
    // A process with no place has none of its members.
    const std::size_t unplaced = json.find("{\"pid\": 704,");
    ASSERT_NE(unplaced, std::string::npos);
    const std::string line = json.substr(unplaced, json.find('\n', unplaced) - unplaced);
    EXPECT_EQ(line.find("cgroup"), std::string::npos) << line;
    EXPECT_EQ(line.find("ns_pid"), std::string::npos) << line;
    const std::string dot = render_dot(record);
    EXPECT_NE(dot.find("exited 0\\npid 1 in a new pid namespace; cgroup "
                       "/system.slice/docker-ab.scope\""),
              std::string::npos)
        << dot;
}

// A program's name is the file's name, whatever bytes it holds: none may
// move a terminal's cursor or change its colours.
TEST(Render, NamesWithControlBytesAreEscapedInEveryView) {
    record::Record record = sample();
    record.calls = true;
    record.processes[2].execs = {{"/tmp/l\x1b[2Js\nx", 500}};
    const std::string text = render_text(record);
    EXPECT_NE(text.find("│  ├─ l\\x1b[2Js\\nx 102 exited 0\n"), std::string::npos) << text;
    const std::string timeline = render_timeline(record, 80);
    EXPECT_EQ(timeline.find('\x1b'), std::string::npos) << timeline;
    EXPECT_NE(timeline.find("l\\x1b[2Js\\nx 102"), std::string::npos) << timeline;
    const std::string dot = render_dot(record);
    EXPECT_EQ(dot.find('\x1b'), std::string::npos) << dot;
    EXPECT_NE(dot.find("l\\\\x1b[2Js\\\\nx 102"), std::string::npos) << dot;
}

// Columns: a bar of 60 - 13 - 2 = 45 from the command's exec at 0.1 ms, so
// t ns falls at (t - 100000) * 44 / 800000; what came before is column 0.
TEST(Render, TimelineRowsMarksAndLinesInOrder) {
    record::Record record;
    record.calls = true;
    record::Process parent = made(10, 1, 0, 0);
    parent.ended_ns = 900'000;
    parent.execs = {{"/bin/forkpids", 100'000}};
    // The first wait collected the child; the second, a poll, nothing, and
    // is not marked. The critical path runs through the parent until it
    // created the child, the child, and the parent after the child ended,
    // '=' where the bar has no mark. A write in the first wait's column is set beside its
    // r, as the exec is beside the creation.
    parent.waits = {waited(650'000, 700'000, 1), waited(740'000, 750'000, std::nullopt)};
    parent.writes = {written(703'000, 705'000, "late\n"),
                     written(790'000, 800'000, "parent: pid = 11\nparent: pid1 = 10\n")};
    record::Process child = made(11, 10, 1, 0, std::nullopt, false, 0);
    child.created_ns = 300'000;
    child.ended_ns = 600'000;
    child.inherited_path = "/bin/forkpids";
    // The stderr write entered first but returned last: its bytes landed
    // after the stdout one's. The pipe write went elsewhere, and shows not.
    child.writes = {written(400'000, 550'000, "oops\x01", record::Stream::stderr_stream),
                    written(480'000, 500'000, "child: pid = 0\n"),
                    written(520'000, 530'000, "to a pipe\n", record::Stream::elsewhere)};
    record.processes = {parent, child};
    EXPECT_EQ(render_timeline(record, 60),
              "forkpids 10    SE==========---------------======rw===w=====X\n"
              "  forkpids 11             S==========w=w==X\n"
              "               0.100 ms                             0.900 ms\n"
              "S created  E exec  w write  r wait collected a child  X ended\n"
              "marks in one column are set side by side, in the order they happened\n"
              "= the critical path: what the run's end waited on\n"
              "1 never exec'd: a copy of its creator, running its program\n"
              "\n"
              "   0.500 ms  forkpids 11  child: pid = 0\n"
              "   0.550 ms  forkpids 11  [stderr] oops\\x01\n"
              "   0.705 ms  forkpids 10  late\n"
              "   0.800 ms  forkpids 10  parent: pid = 11\n"
              "   0.800 ms  forkpids 10  parent: pid1 = 10\n");
}

// Each row gives its process's arguments, so that rows of one program can be
// told apart, shortened so that its label takes at most two fifths of the
// width: more of them on a wider terminal, a few however narrow it is.
TEST(Render, TimelineRowsGiveTheArgumentsShortenedToTheWidth) {
    record::Record record;
    for (int i = 0; i < 2; ++i) {
        record::Process process =
            made(10 + i, 1, i, 0, std::nullopt, false, i == 0 ? std::nullopt : std::optional{0});
        process.created_ns = std::int64_t{100} * i;
        process.ended_ns = 1000;
        record::Exec& exec = process.execs.emplace_back("/bin/sleep", process.created_ns + 1);
        exec.argv = i == 0 ? std::vector<std::string>{"sleep", "0.3"}
                           : std::vector<std::string>{"sleep", std::string(100, '9')};
        record.processes.push_back(process);
    }
    struct Case {
        int width;
        std::size_t nines;  // kept before the "…"
    };
    // The second row's label: "  sleep", a space, the arguments and " 11"
    // within two fifths of the width; the arguments keep 8 columns at least,
    // the last of them the "…".
    for (const Case& c : {Case{80, 32 - 11 - 1}, Case{200, 80 - 11 - 1}, Case{20, 8 - 1}}) {
        const std::string timeline = render_timeline(record, c.width);
        EXPECT_TRUE(timeline.starts_with("sleep 0.3 10  ")) << c.width << "\n" << timeline;
        EXPECT_NE(timeline.find("\n  sleep " + std::string(c.nines, '9') + "… 11  "),
                  std::string::npos)
            << c.width << "\n"
            << timeline;
    }
}

// No mark hides another. A bar of 30 - 7 - 2 = 21 columns over 0..1700 ns:
// t falls at t * 20 / 1700.
TEST(Render, TimelineMarksInOneColumnAreSetSideBySide) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> writes;  // each write's return
        std::int64_t ended_ns;
        const char* bar;
    };
    const Case cases[] = {
        // forkarray's child on a pipe: its one write at exit.
        {"write at exit", {1005}, 1010, "S----------wX"},
        {"writes in one column are one w", {1001, 1002, 1003, 1004}, 1010, "S----------wX"},
        {"writes in neighbouring columns", {800, 900}, 1010, "S--------wwX"},
        // The last column: the end is pushed past the axis, and the bar is
        // narrowed by one (t * 19 / 1700) so that the row still fits. It
        // ends with the other, and is the critical path, the first of the
        // two that ended last.
        {"write at the axis's end", {1700}, 1700, "S==================wX"},
    };
    for (const Case& c : cases) {
        record::Record record;
        record.calls = true;
        record::Process process = made(10, 1, 0, 0);
        process.inherited_path = "/bin/demo";
        process.created_ns = 0;
        process.ended_ns = c.ended_ns;
        for (const std::int64_t ns : c.writes) {
            process.writes.push_back(written(ns - 1, ns, "x\n"));
        }
        record::Process other = made(11, 1, 1, 0);
        other.inherited_path = "/bin/demo";
        other.created_ns = 0;
        other.ended_ns = 1700;
        record.processes = {process, other};
        const std::string timeline = render_timeline(record, 30);
        const std::string row = timeline.substr(0, timeline.find('\n'));
        EXPECT_EQ(row, std::string("demo 10  ") + c.bar) << c.name << "\n" << timeline;
        // The other row runs to the axis's end, within the 30 columns.
        const std::size_t next = row.size() + 1;
        const std::string other_row = timeline.substr(next, timeline.find('\n', next) - next);
        EXPECT_LE(other_row.size(), 30U) << c.name << "\n" << timeline;
        EXPECT_TRUE(other_row.ends_with('X')) << c.name << "\n" << timeline;
    }
}

// A chain thousands deep: past drawn_depth, each line gives its depth as a
// number instead of more indentation, so the text grows linearly.
TEST(Render, DeepChainsGrowLinearly) {
    record::Record record;
    const int depth = 5000;
    for (int i = 0; i < depth; ++i) {
        record::Process process = made(1000 + i, 999 + i, i, 0, std::nullopt, false,
                                       i == 0 ? std::nullopt : std::optional<int>{i - 1});
        process.inherited_path = "/bin/chain";
        record.processes.push_back(process);
    }
    const std::string text = render_text(record);
    EXPECT_LT(text.size(), std::size_t{depth} * 100);
    const std::string spaces(drawn_depth * 3 - 3, ' ');
    EXPECT_NE(text.find("\n" + spaces + "└─ chain 1016 exited 0\n"), std::string::npos);
    EXPECT_NE(text.find("\n" + spaces + "[17] └─ chain 1017 exited 0\n"), std::string::npos);
    EXPECT_NE(text.find("\n" + spaces + "[4999] └─ chain 5999 exited 0\n"), std::string::npos);
    EXPECT_TRUE(
        text.ends_with("5000 processes, all exited 0\n"
                       "4999 never exec'd: copies of their creators, running their programs\n"));
    record.calls = true;
    const std::string timeline = render_timeline(record, 200);
    EXPECT_LT(timeline.size(), std::size_t{depth} * 300);
    EXPECT_NE(timeline.find("\n" + std::string(drawn_depth * 2, ' ') + "[4999] chain 5999 "),
              std::string::npos);
}

// Chrome's trace-event format puts events of one (pid, tid) on one track
// and nests slices there: two threads' waits need two tids, and a pid that
// the run reused, two processes' tracks.
TEST(Render, TraceEventsGiveEachThreadAndEachProcessItsOwnTrack) {
    record::Record record;
    record.calls = true;
    record::Process first = made(500, 1, 0, 0);
    first.ended_ns = 1000;
    first.inherited_path = "/bin/server";
    first.waits = {waited(100, 600, std::nullopt), waited(200, 500, std::nullopt)};
    first.waits[0].tid = 500;
    first.waits[1].tid = 501;
    record::Process reused = made(500, 1, 1, 0, std::nullopt, false, std::nullopt);
    reused.created_ns = 700;
    reused.ended_ns = 900;
    reused.inherited_path = "/bin/other";
    record.processes = {first, reused};
    const std::string json = render_trace_events(record);
    EXPECT_NE(json.find("{\"name\": \"wait\", \"ph\": \"X\", \"ts\": 0.100, \"dur\": 0.500, "
                        "\"pid\": 4194304, \"tid\": 4194304"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("{\"name\": \"wait\", \"ph\": \"X\", \"ts\": 0.200, \"dur\": 0.300, "
                        "\"pid\": 4194304, \"tid\": 501"),
              std::string::npos)
        << json;
    // Both processes of the reused pid are on tracks above any pid.
    EXPECT_NE(json.find("{\"name\": \"process_name\", \"ph\": \"M\", \"pid\": 4194305, \"tid\": "
                        "4194305, \"args\": {\"name\": \"other 500\"}}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("{\"name\": \"process_name\", \"ph\": \"M\", \"pid\": 4194304, \"tid\": "
                        "4194304, \"args\": {\"name\": \"server 500\"}}"),
              std::string::npos)
        << json;
}

TEST(Render, SignalNames) {
    EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
    EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(signal_name(200), "signal 200");
}

}  // namespace
}  // namespace forkkit::views
