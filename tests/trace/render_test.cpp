// The renderers, on records made by hand: exact text, JSON and Graphviz.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "record.hpp"
#include "render.hpp"

namespace forkkit::trace {
namespace {

Process made(pid_t pid, pid_t ppid, int order, std::optional<int> status,
             std::optional<int> signal = std::nullopt, bool outlived = false) {
    Process process;
    process.pid = pid;
    process.ppid = ppid;
    process.order = order;
    process.exit_status = status;
    process.signal = signal;
    process.outlived_parent = outlived;
    return process;
}

// A shell that runs forkexec, whose child becomes ls; forkexec's second
// child (a made-up one) is killed and outlives it.
Record sample() {
    Record record;
    record.processes = {
        made(100, 1, 0, 0),   made(101, 100, 1, 0),
        made(102, 101, 2, 0), made(103, 101, 3, std::nullopt, SIGKILL, true),
        made(104, 100, 4, 3),
    };
    record.processes[0].execs = {{"/bin/sh", "sh"}};
    record.processes[1].execs = {{"/opt/kit/forkexec", "forkexec"}};
    record.processes[2].execs = {{"/bin/ls", "ls"}};
    return record;
}

TEST(Render, TextTreeIndentsChildrenAndCountsOutcomes) {
    EXPECT_EQ(render_text(sample()),
              "sh 100 exited 0\n"
              "├─ forkexec 101 exited 0\n"
              "│  ├─ ls 102 exited 0\n"
              "│  └─ forkexec 103 killed by SIGKILL (outlived its parent)\n"
              "└─ sh 104 exited 3\n"
              "5 processes: 3 exited 0, 1 exited 3, 1 killed by SIGKILL\n");
}

TEST(Render, TotalsLine) {
    struct Case {
        std::vector<Process> processes;
        std::string last_line;
    } cases[] = {
        {{made(1, 0, 0, 0)}, "1 process, exited 0\n"},
        {{made(1, 0, 0, 1)}, "1 process, exited 1\n"},
        {{made(1, 0, 0, 0), made(2, 1, 1, 0)}, "2 processes, all exited 0\n"},
        {{made(1, 0, 0, 1), made(2, 1, 1, 1)}, "2 processes, all exited 1\n"},
        {{made(1, 0, 0, 1), made(2, 1, 1, 0), made(3, 1, 2, 1)},
         "3 processes: 1 exited 0, 2 exited 1\n"},
    };
    for (const Case& c : cases) {
        std::string text = render_text(Record{c.processes});
        std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
        EXPECT_EQ(last, c.last_line);
    }
}

TEST(Render, JsonListsEveryFieldWithNulls) {
    EXPECT_EQ(render_json(sample()),
              "{\"processes\": [\n"
              "  {\"pid\": 100, \"ppid\": 1, \"order\": 0, \"exec\": [\"/bin/sh\"], "
              "\"exit_status\": 0, \"signal\": null, \"outlived_parent\": false},\n"
              "  {\"pid\": 101, \"ppid\": 100, \"order\": 1, \"exec\": [\"/opt/kit/forkexec\"], "
              "\"exit_status\": 0, \"signal\": null, \"outlived_parent\": false},\n"
              "  {\"pid\": 102, \"ppid\": 101, \"order\": 2, \"exec\": [\"/bin/ls\"], "
              "\"exit_status\": 0, \"signal\": null, \"outlived_parent\": false},\n"
              "  {\"pid\": 103, \"ppid\": 101, \"order\": 3, \"exec\": [], "
              "\"exit_status\": null, \"signal\": \"SIGKILL\", \"outlived_parent\": true},\n"
              "  {\"pid\": 104, \"ppid\": 100, \"order\": 4, \"exec\": [], "
              "\"exit_status\": 3, \"signal\": null, \"outlived_parent\": false}\n"
              "]}\n");
}

TEST(Render, JsonEscapesPaths) {
    Record record{{made(1, 0, 0, 0)}};
    record.processes[0].execs = {{"/tmp/a \"b\"\\c\n\x01", "x"}};
    std::string json = render_json(record);
    EXPECT_NE(json.find(R"("exec": ["/tmp/a \"b\"\\c\n\u0001"])"), std::string::npos) << json;
}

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
              "  p0 -> p1;\n"
              "  p1 -> p2;\n"
              "  p1 -> p3;\n"
              "  p0 -> p4;\n"
              "}\n");
}

TEST(Render, SignalNames) {
    EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
    EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(signal_name(200), "signal 200");
}

}  // namespace
}  // namespace forkkit::trace
