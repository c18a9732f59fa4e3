// SPDX-License-Identifier: MIT
// The saved event stream: forktree run with --events, then `forktree show`
// on what it saved, must make every view byte for byte as the run made it,
// on the real workloads and under each back end; and a run killed halfway
// leaves a stream that shows what happened before.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/wait.h>

#include "forktree_process.hpp"
#include "run.hpp"
#include "traced.hpp"
#include "workloads.hpp"

namespace forkkit::testing {
namespace {

std::string forktree() {
    return program("forktree").string();
}

// One way to look at a run: the options that ask for it, and the files
// (besides the tree's) that it writes.
struct View {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> files;
};

const View views[] = {
    {"tree", {}, {}},
    {"json, page and trace events",
     {"--json", "--html", "page.html", "--trace-events", "trace.json"},
     {"page.html", "trace.json"}},
    {"dot", {"--dot"}, {}},
    {"timeline", {"--timeline"}, {}},
    {"summary", {"--summary"}, {}},
};

class SavedEvents : public ::testing::TestWithParam<WorkloadUnder> {
protected:
    void SetUp() override {
        if (std::get<1>(GetParam()) == trace::Backend::bpf) {
            SKIP_WITHOUT_BPF();
        }
        for (const char* needed : std::get<0>(GetParam()).needs) {
            if (!installed(needed)) {
                GTEST_SKIP() << needed << " is not installed: the workload needs it";
            }
        }
    }
};

TEST_P(SavedEvents, ShowMakesEveryViewAsTheRunMadeIt) {
    const auto& [workload, backend] = GetParam();
    for (const View& view : views) {
        SCOPED_TRACE(view.name);
        TempDir dir;
        for (const auto& [name, contents] : workload.files) {
            dir.add_file(name, contents);
        }
        std::vector<std::string> traced{
            forktree(), "--backend", backend == trace::Backend::bpf ? "bpf" : "ptrace",
            "--calls",  "--events",  "run.events",
            "-o",       "tree.txt"};
        traced.insert(traced.end(), view.options.begin(), view.options.end());
        traced.emplace_back("--");
        traced.insert(traced.end(), workload.command.begin(), workload.command.end());
        const Outcome run_outcome = run(traced, Sink::pipe, dir.path());
        ASSERT_TRUE(run_outcome.exited()) << run_outcome.err;

        // The same views, from the saved events, into files of their own.
        std::vector<std::string> shown{forktree(), "show", "run.events", "-o", "shown.txt"};
        for (const std::string& option : view.options) {
            const bool file = option.find('.') != std::string::npos;
            shown.push_back(file ? "shown-" + option : option);
        }
        const Outcome show_outcome = run(shown, Sink::pipe, dir.path());
        ASSERT_EQ(show_outcome.exit_code(), 0) << show_outcome.err;
        EXPECT_EQ(show_outcome.err, "");
        const std::string tree = read_text(dir.path() / "tree.txt");
        EXPECT_FALSE(tree.empty());
        EXPECT_EQ(read_text(dir.path() / "shown.txt"), tree);
        for (const std::string& file : view.files) {
            EXPECT_EQ(read_text(dir.path() / ("shown-" + file)), read_text(dir.path() / file))
                << file;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Workloads, SavedEvents,
                         ::testing::Combine(::testing::ValuesIn(transparency_workloads()),
                                            ::testing::ValuesIn(each_backend)),
                         workload_under_name);

// Standard output is where show writes the tree when no -o is given: the
// same bytes as -o's file.
TEST(SavedEventsShow, WritesToStandardOutputWithoutAFile) {
    TempDir dir;
    const Outcome traced =
        run({forktree(), "--events", "run.events", "-o", "tree.txt", program("forkpids").string()},
            Sink::pipe, dir.path());
    ASSERT_EQ(traced.exit_code(), 0) << traced.err;
    for (Sink sink : {Sink::pipe, Sink::file}) {
        const Outcome shown = run({forktree(), "show", "run.events"}, sink, dir.path());
        EXPECT_EQ(shown.exit_code(), 0);
        EXPECT_EQ(shown.out, read_text(dir.path() / "tree.txt"));
        EXPECT_EQ(shown.err, "");
    }
}

// A run killed halfway (SIGKILL gives forktree no chance to finish) leaves
// every event it had seen: show draws the processes met so far.
TEST(SavedEventsShow, ARunKilledHalfwayLeavesAStreamThatShows) {
    TempDir dir;
    const std::string events = (dir.path() / "run.events").string();
    // The command prints once its child runs, then waits for input that
    // never comes.
    ForktreeProcess traced{{"--events", events, "--", "/bin/sh", "-c", "cat & echo started; wait"}};
    ASSERT_EQ(traced.read_for(std::chrono::seconds{30}, "started\n"), "started\n");
    // The child's exec has been saved once cat runs: wait for that state.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (read_text(events).find("/cat\"") == std::string::npos &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    ::kill(traced.pid(), SIGKILL);
    ASSERT_TRUE(traced.wait_for(std::chrono::seconds{30}));

    const Outcome shown = run({forktree(), "show", events}, Sink::pipe);
    EXPECT_EQ(shown.exit_code(), 0) << shown.err;
    EXPECT_NE(shown.out.find("sh "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("cat "), std::string::npos) << shown.out;
}

// What show refuses, and why, with the status of each.
TEST(SavedEventsShow, RefusesWhatItCannotShow) {
    TempDir dir;
    dir.add_file("newer.events", "{\"forktree_events\": 2}\n");
    dir.add_file("not.events", "hello\n");
    dir.add_file("broken.events",
                 "{\"forktree_events\": 1, \"calls\": false}\n{\"event\": \"started\"}\n"
                 "{\"event\": \"lost\", \"count\": 0}\n");
    dir.add_file("empty.events");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {{"show"}, 2, "forktree: show needs the file of saved events\n"},
        {{"show", "a", "b"}, 2, "forktree: show takes one file of saved events\n"},
        {{"show", "newer.events", "--calls"},
         2,
         "forktree: --calls is for a run: show makes views of saved events\n"},
        {{"show", "newer.events", "--backend=bpf"},
         2,
         "forktree: --backend is for a run: show makes views of saved events\n"},
        {{"show", "missing.events"}, 1, "forktree: missing.events: No such file or directory\n"},
        {{"show", "newer.events"},
         1,
         "forktree: newer.events: events of format version 2, which this forktree (version 1) "
         "cannot read\n"},
        {{"show", "not.events"}, 1, "forktree: not.events: not a stream of forktree events\n"},
        {{"show", "empty.events"}, 1, "forktree: empty.events: no events: the file is empty\n"},
        {{"show", "broken.events"}, 1, "forktree: broken.events: line 2: not an event\n"},
        {{"show", "not.events", "-o", "not.events"},
         2,
         "forktree: -o and show name one file, 'not.events'\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{forktree()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(c.arguments.back());
        const Outcome outcome = run(argv, Sink::pipe, dir.path());
        EXPECT_EQ(outcome.exit_code(), c.status);
        EXPECT_EQ(outcome.out, "");
        const std::string hint =
            c.status == 2 ? "Try 'forktree --help' for more information.\n" : "";
        EXPECT_EQ(outcome.err, c.error + hint);
    }
}

// --events is the file of one run: not of many, and not one that another
// output names.
TEST(SavedEventsShow, EventsAreForOneRun) {
    TempDir dir;
    const Outcome many =
        run({forktree(), "--runs", "2", "--events", "x", "/bin/true"}, Sink::pipe, dir.path());
    EXPECT_EQ(many.exit_code(), 2);
    EXPECT_EQ(many.err,
              "forktree: --runs and --events exclude each other\n"
              "Try 'forktree --help' for more information.\n");
    const Outcome same =
        run({forktree(), "-o", "x", "--events", "x", "/bin/true"}, Sink::pipe, dir.path());
    EXPECT_EQ(same.exit_code(), 2);
    EXPECT_EQ(same.err,
              "forktree: -o and --events name one file, 'x'\n"
              "Try 'forktree --help' for more information.\n");
}

}  // namespace
}  // namespace forkkit::testing
