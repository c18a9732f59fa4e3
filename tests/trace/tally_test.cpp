// SPDX-License-Identifier: MIT
// Counting many runs, on records made by hand: pids named by order, shapes,
// places, who wrote first, and the summary's exact text and JSON.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "record/record.hpp"
#include "runs/tally.hpp"

namespace forkkit::runs {
namespace {

// forkpids as one run leaves it: a parent `pid` and its child `pid + 1`,
// with one write of `first` at time 10 and one of `second` at time 20 (the
// process of order 0 or 1 that wrote each is given).
struct Line {
    // Index into the record's two processes, so only 0 (the parent) or 1 (the child) can be used;
    // forkpids_run uses it directly as a vector index.
    int order;
    std::string data;
};
// Builds a two-process run by hand: fields are filled per process, then the child is linked to the
// parent, then writes are handed out in list order, each 10 ns after the one before.
record::Record forkpids_run(pid_t pid, const std::vector<Line>& lines,
                            bool child_outlived = false) {
    record::Record record;
    record.calls = true;
    record.processes.resize(2);
    for (int order = 0; order < 2; ++order) {
        record::Process& process = record.processes[static_cast<std::size_t>(order)];
        // Pids follow order, so pid 4200 gives a parent 4200 and a child 4201; the tests rely on
        // this when they write <p0> and <p1>.
        process.pid = pid + order;
        process.order = order;
        process.exit_status = 0;
        process.inherited_path = "/opt/kit/forkpids";
    }
    // Linking the child to the process of order 0 is what makes it "the first child" in place
    // names and nests it in the shape.
    record.processes[1].creator = 0;
    record.processes[1].outlived_parent = child_outlived;
    // The first write spans 10 to 15 and the second 20 to 25, so the writes never overlap and the
    // earlier call also returns earlier.
    std::int64_t ns = 10;
    for (const Line& line : lines) {
        record::Write write;
        write.ns = ns;
        write.end_ns = ns + 5;
        write.bytes = line.data.size();
        write.data = line.data;
        // A write is stored on the process that made it, not on the record, so the first writer
        // can be told apart per process.
        record.processes[static_cast<std::size_t>(line.order)].writes.push_back(write);
        ns += 10;
    }
    return record;
}

// Only whole decimal numbers equal to a pid of the run are replaced, and each is replaced by its
// process's order. Leading zeros, partial matches, pids outside the run and overlong digit runs
// are left as they were.
TEST(Tally, NamesEachNumberThatIsAPidOfTheRunByItsOrder) {
    const record::Record record = forkpids_run(4200, {});
    const struct {
        std::string output;
        std::string named;
    } cases[] = {
        {"parent: pid = 4201\nparent: pid1 = 4200\n", "parent: pid = <p1>\nparent: pid1 = <p0>\n"},
        {"child: pid = 0\n", "child: pid = 0\n"},    // 0 is no pid
        {"42001 4200x x4201", "42001 <p0>x x<p1>"},  // whole numbers only
        {"04200 4202", "04200 4202"},                // not as a pid is written; not in the run
        {"99999999999999999999 4200", "99999999999999999999 <p0>"},  // too long for a number
        {"", ""},
    };
    // SCOPED_TRACE prints the failing input alongside the mismatch, since the cases share a single
    // EXPECT.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(with_pids_named(c.output, record), c.named);
    }
}

TEST(Tally, ShapeIsTheTreeWithoutPidsInCreationOrder) {
    record::Record record;
    const auto add = [&](std::optional<int> creator, const std::string& path,
                         std::optional<int> status, std::optional<int> signal = std::nullopt) {
        record::Process process;
        // Order equals the index in processes, so a creator value names a process by its index.
        process.pid = 500 + static_cast<pid_t>(record.processes.size());
        process.order = static_cast<int>(record.processes.size());
        process.creator = creator;
        process.inherited_path = path;
        process.exit_status = status;
        process.signal = signal;
        record.processes.push_back(process);
    };
    add(std::nullopt, "/bin/sh", 0);
    add(0, "/bin/sh", 1);
    // Only the program's base name appears in the shape, with ':', '(', ')', ',' and '\' escaped
    // by a backslash. A process ended by a signal shows the signal's name where a status would go.
    add(1, "/opt/odd:name(1),x\\", std::nullopt, SIGKILL);
    add(0, "/bin/sh", std::nullopt);
    // After an exec the shape uses the new program's name, so process 1 appears as make rather
    // than sh.
    record.processes[1].execs = {{"/usr/bin/make", 5}};
    record.processes[3].killed_by_forktree = true;
    record.processes[3].signal = SIGKILL;
    // Children are listed in creation order inside their creator's parentheses. A process marked
    // as killed by forktree is shown as "forktree" instead of its signal.
    EXPECT_EQ(shape_of(record), "sh:0(make:1(odd\\:name\\(1\\)\\,x\\\\:SIGKILL),sh:forktree)");

    record.processes[3].killed_by_forktree = false;
    record.processes[3].signal.reset();
    record.processes[3].creator.reset();  // its creator unknown: a tree of its own
    // A process with no creator starts a new top-level tree, separated by a comma. With neither a
    // status nor a signal it is shown as "?".
    EXPECT_EQ(shape_of(record), "sh:0(make:1(odd\\:name\\(1\\)\\,x\\\\:SIGKILL)),sh:?");
}

TEST(Tally, PlacesAreNamedFromTheFirstProcessDown) {
    const struct {
        std::vector<int> path;
        std::string name;
    } cases[] = {
        {{0}, "the first process"},
        {{0, 0}, "the first child"},
        {{0, 2}, "the third child"},
        {{0, 0, 1}, "the first child's second child"},
        {{0, 9, 10, 11, 20, 21, 111},
         "the tenth child's 11th child's 12th child's 21st child's "
         "22nd child's 112th child"},
        {{1}, "the second unattached process"},
        {{1, 0}, "the second unattached process's first child"},
        {{0, 0, 1, runs::further_down},
         "the first child's second child's descendants further down"},
    };
    // The first index picks the top-level tree (0 is the first process, later ones are
    // unattached). Each later index picks a child and is written as an ordinal: 11th, 12th and
    // 112th, but 21st and 22nd.
    for (const auto& c : cases) {
        EXPECT_EQ(place_name(c.path), c.name);
    }
}

// Two processes can be inside write at once; what the reader received
// decides who was first, not which call began first.
TEST(Tally, FirstWriterIsWhoseBytesTheOutputStartsWith) {
    Tally tally;
    // The parent's call began first, but the child's line landed first.
    tally.add(forkpids_run(100, {{0, "parent\n"}, {1, "child\n"}}), "child\r\nparent\r\n", "", 0);
    // Here the parent's call began first and its bytes also lead the output, so the parent counts
    // as the first writer.
    tally.add(forkpids_run(200, {{0, "parent\n"}, {1, "child\n"}}), "parent\nchild\n", "", 0);
    // Run 100 made the child the first writer through the output, despite the \r\n line ends. Runs
    // 300 and 400 make it first by return time, which gives three runs for the child.
    tally.add(forkpids_run(300, {{1, "child\n"}, {0, "parent\n"}}), "child\nparent\n", "", 0);
    // Neither matches what the reader received: the earlier return is taken.
    tally.add(forkpids_run(400, {{1, "x\n"}, {0, "y\n"}}), "", "", 0);
    // A run with no writes is counted as silent and has no entry among the first writers.
    tally.add(forkpids_run(500, {}), "", "", 0);
    const std::vector<Counted> first = tally.first_writers();
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0].key, "the first child");
    EXPECT_EQ(first[0].count, 3);
    EXPECT_EQ(first[1].key, "the first process");
    EXPECT_EQ(first[1].count, 1);
    EXPECT_EQ(tally.silent_runs(), 1);
}

TEST(Tally, CountsOutputsByOrderOfLinesMostFrequentFirst) {
    Tally tally;
    const std::vector<Line> child_first = {{1, "child: pid1 = X\n"}, {0, "parent: pid = X\n"}};
    // Each child prints its own pid. After naming, the three outputs are identical, so they
    // collapse into one key.
    for (pid_t pid : {1000, 2000, 3000}) {
        const std::string child = std::to_string(pid + 1);
        std::string output = "child: pid1 = " + child;
        output += "\nparent: pid = " + child + "\n";
        // Only the run at 3000 marks the child as outliving its parent.
        tally.add(forkpids_run(pid, child_first, pid == 3000), output, "", 0);
    }
    // Here the output holds a child line with no matching write, so outputs are counted from what
    // was received, not from the writes.
    tally.add(forkpids_run(4000, {{0, "parent: pid = 4001\n"}}),
              "parent: pid = 4001\nchild: pid1 = 4001\n", "", 1);

    EXPECT_EQ(tally.runs(), 4);
    const std::vector<Counted> outputs = tally.outputs();
    ASSERT_EQ(outputs.size(), 2U);
    // The standalone 4001 becomes <p1>; "pid1" is left alone because its digit is part of a word.
    EXPECT_EQ(outputs[0].key, "child: pid1 = <p1>\nparent: pid = <p1>\n");
    EXPECT_EQ(outputs[0].count, 3);
    EXPECT_EQ(outputs[1].key, "parent: pid = <p1>\nchild: pid1 = <p1>\n");
    EXPECT_EQ(outputs[1].count, 1);

    const std::vector<Counted> shapes = tally.shapes();
    ASSERT_EQ(shapes.size(), 1U);
    // The key holds the program names and exit statuses but no pids, so all four runs share one
    // shape.
    EXPECT_EQ(shapes[0].key, "forkpids:0(forkpids:0)");
    EXPECT_EQ(shapes[0].count, 4);
    EXPECT_EQ(tally.drawing(shapes[0].key), "forkpids exited 0\n└─ forkpids exited 0\n");

    // present is the number of runs in which that place existed (4), and count is the number in
    // which it outlived its parent (1, the run at 3000).
    const std::vector<PlaceCount> outlived = tally.outlived();
    ASSERT_EQ(outlived.size(), 1U);  // the first process's parent is forktree
    EXPECT_EQ(outlived[0].place, "the first child");
    EXPECT_EQ(outlived[0].count, 1);
    EXPECT_EQ(outlived[0].present, 4);

    // Every process exits 0, yet two statuses are counted, so statuses follow add's last argument:
    // three runs gave 0 and one gave 1.
    const std::vector<Counted> statuses = tally.statuses();
    ASSERT_EQ(statuses.size(), 2U);
    EXPECT_EQ(statuses[0].key, "0");
    EXPECT_EQ(statuses[0].count, 3);
}

TEST(Tally, TextSummaryShowsLineEndsSharesAndPlaces) {
    Tally tally;
    tally.add(forkpids_run(10, {{1, "c 11\n"}, {0, "p 10"}}), "c 11\r\np\\10\t", "", 0);
    tally.add(forkpids_run(20, {{1, "c 21\n"}, {0, "p 20"}}), "c 21\r\np\\20\t", "", 0);
    tally.add(forkpids_run(30, {}), "", "", 0);
    // 3'000'000'000 ns over 3 runs gives "1000.0 ms a run". Because asked equals the runs made, no
    // interruption line appears.
    const SeriesFacts facts{
        .command = "forkpids", .stdout_kind = "tty", .asked = 3, .wall_ns = 3'000'000'000};
    // The header is wrapped at the width, 80 here, and not inside its
    // parenthesis.
    EXPECT_EQ(render_tally_text(tally, facts),
              "3 runs of forkpids, standard output a new terminal each time, in 3.00 s\n"
              "(1000.0 ms a run)\n"
              "\n"
              "Exit status:\n"
              "  3 runs 100.0%  0\n"
              "\n"
              "Outputs on the terminal, both streams, 2 distinct, the most frequent first:\n"
              "  2 runs  66.7%  c <p1>\\r\\n\n"
              "                 p\\\\<p0>\\t\n"
              "  1 run   33.3%  (nothing)\n"
              "\n"
              "Shapes, 1 distinct:\n"
              "  3 runs 100.0%  forkpids exited 0\n"
              "                 └─ forkpids exited 0\n"
              "\n"
              "Wrote first to standard output:\n"
              "  2 runs  66.7%  the first child\n"
              "  1 run   33.3%  (nobody wrote)\n"
              "\n"
              "Outlived its parent:\n"
              "  0 of 3   0.0%  the first child\n"
              "\n"
              "In outputs, <pK> stands for the pid of the run's process K in order of creation:\n"
              "<p0> is the first process's, <p1> the first child's.\n");
}

// On a terminal, what forkpids wrote to standard error when its fork
// failed is the terminal's output: the summary says where it came from,
// and that no process wrote to standard output, without contradiction.
TEST(Tally, TextSummaryOnATerminalSaysWhichStreamTheOutputCameThrough) {
    struct Case {
        const char* kind;
        const char* outputs_title;
        const char* silent;
    };
    const Case cases[] = {
        {"tty", "Outputs on the terminal, both streams, 1 distinct:\n",
         "No process wrote to standard output: the terminal's output came through standard "
         "error.\n"},
        {"pipe", "Outputs, 1 distinct:\n", "No process wrote to standard output.\n"},
    };
    for (const Case& c : cases) {
        Tally tally;
        // On a terminal the failure message arrives as the output and standard error is empty;
        // through a pipe it arrives as the error stream instead. Both runs exit 1.
        tally.add(forkpids_run(10, {}), std::string{c.kind} == "tty" ? "Fork Failed" : "",
                  std::string{c.kind} == "tty" ? "" : "Fork Failed", 1);
        const std::string text =
            render_tally_text(tally, {.command = "forkpids", .stdout_kind = c.kind, .asked = 1});
        EXPECT_NE(text.find(c.outputs_title), std::string::npos) << text;
        EXPECT_NE(text.find(c.silent), std::string::npos) << text;
    }
}

TEST(Tally, TextSummaryListsTheMostFrequentAndSaysHowManyMore) {
    Tally tally;
    // Five runs, each with a distinct one-letter output, so every output has a 20.0% share.
    for (int i = 0; i < 5; ++i) {
        tally.add(forkpids_run(100, {}), std::string(1, static_cast<char>('a' + i)), "", 0);
    }
    // The limit of 2 cuts each list to two lines plus a "more" line. Nine runs asked for but five
    // made produces the interruption line.
    const std::string text =
        render_tally_text(tally, {.command = "x", .stdout_kind = "pipe", .asked = 9}, 2);
    EXPECT_NE(text.find("Interrupted: 5 of the 9 runs asked for were made.\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  1 run   20.0%  a\n  1 run   20.0%  b\n"
                        "  and 3 more, less frequent (--json lists them all)\n"),
              std::string::npos)
        << text;
}

TEST(Tally, JsonSummaryHoldsEveryCount) {
    Tally tally;
    tally.add(forkpids_run(10, {{1, "\xff\n"}}), "\xff\n", "", 0);
    // 11 is this run's child pid, so the stderr output is named as "oops <p1>". The first run's
    // empty stderr is counted as its own entry.
    tally.add(forkpids_run(10, {{1, "\xff\n"}}, true), "\xff\n", "oops 11\n", 137);
    const std::string json = render_tally_json(
        tally,
        {.command = "forkpids", .stdout_kind = "pipe", .asked = 2, .wall_ns = 1'250'000'000});
    EXPECT_EQ(json,
              "{\"runs\": 2, \"stdout\": \"pipe\", \"seconds\": 1.250,\n"
              " \"outputs\": [\n  {\"count\": 2, \"data\": \"\\udcff\\n\"}],\n"
              " \"stderr_outputs\": [\n  {\"count\": 1, \"data\": \"\"},\n"
              "  {\"count\": 1, \"data\": \"oops <p1>\\n\"}],\n"
              " \"shapes\": [\n  {\"count\": 2, \"shape\": \"forkpids:0(forkpids:0)\"}],\n"
              " \"first_writer\": [\n  {\"count\": 2, \"place\": \"the first child\"}],\n"
              " \"outlived\": [\n  {\"place\": \"the first child\", \"count\": 1, \"runs\": 2}],\n"
              " \"statuses\": [\n  {\"status\": 0, \"count\": 1},\n"
              "  {\"status\": 137, \"count\": 1}]}\n");
}

TEST(Tally, ProgressLineShowsDoneLeftAndTimeToGo) {
    // 25 runs took 5 s, so 0.2 s a run; the 75 runs left then give about 15 s to go.
    EXPECT_EQ(progress_line(25, 100, 5'000'000'000, 80),
              "[#########.............................] 25/100 runs, 75 left, about 15 s to go");
    // With no runs done there is nothing to estimate from, so no time to go is shown.
    EXPECT_EQ(progress_line(0, 10, 0, 40), "[..................] 0/10 runs, 10 left");
    // At width 20 the bar is left out, and with nothing left no time estimate follows.
    EXPECT_EQ(progress_line(10, 10, 9, 20), "10/10 runs, 0 left");
}

}  // namespace
}  // namespace forkkit::runs
