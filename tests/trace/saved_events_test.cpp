// SPDX-License-Identifier: MIT
// The saved event stream: forktree run with --events, then `forktree show`
// on what it saved, must make every view byte for byte as the run made it,
// on the real workloads and under each back end; and a run killed halfway
// leaves a stream that shows what happened before.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <ostream>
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
        if (std::get<1>(GetParam()) == tested::bpf) {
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
            forktree(), "--backend", backend == tested::bpf ? "bpf" : "ptrace",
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
    // Every view of it, the timeline too, though no process has ended.
    for (const View& view : views) {
        SCOPED_TRACE(view.name);
        std::vector<std::string> argv{forktree(), "show", events};
        argv.insert(argv.end(), view.options.begin(), view.options.end());
        const Outcome each = run(argv, Sink::pipe, dir.path());
        EXPECT_EQ(each.exit_code(), 0) << each.err;
        EXPECT_NE(each.out.find("cat"), std::string::npos) << each.out;
    }
}

// The events of a process as the kernel's timeline would never give them:
// each is refused at its line, saying what is wrong, and the file builds no
// views. The header is line 1.
struct RefusedEvents {
    const char* name;
    std::string events;
    std::string error;
};

void PrintTo(const RefusedEvents& c, std::ostream* out) {
    *out << c.name;
}

std::vector<RefusedEvents> refused_events() {
    const std::string header = "{\"forktree_events\": 1, \"calls\": true}\n";
    const std::string started = R"({"event": "started", "pid": 10, "ppid": 9})"
                                "\n";
    const std::string created =
        R"({"event": "created", "ns": 5, "pid": 11, "ppid": 10, "creator": 10, "program": "/bin/sh"})"
        "\n";
    const std::string ended =
        R"({"event": "ended", "ns": 9, "pid": 10, "status": 0, "parent": 9, "cost": null})"
        "\n";
    std::vector<RefusedEvents> cases{
        {"a negative pid",
         R"({"event": "started", "pid": -4, "ppid": 9})"
         "\n",
         "2: \"pid\" is -4: a pid is above 0"},
        {"a status of -1",
         started +
             R"({"event": "ended", "ns": 9, "pid": 10, "status": -1, "parent": null, "cost": null})"
             "\n",
         "3: \"status\" is -1: not the wait status of an end"},
        {"a stop's status",
         started +
             R"({"event": "ended", "ns": 9, "pid": 10, "status": 4991, "parent": null, "cost": null})"
             "\n",
         "3: \"status\" is 4991: not the wait status of an end"},
        {"a creator cycle",
         started + created +
             R"({"event": "creator_found", "pid": 10, "creator": 11})"
             "\n",
         "4: its creator, pid 11, was created after it"},
        {"its own creator",
         started +
             R"({"event": "created", "ns": 5, "pid": 11, "ppid": 10, "creator": 11, "program": ""})"
             "\n",
         "3: pid 11 is its own creator"},
        {"a creator never created",
         started +
             R"({"event": "created", "ns": 5, "pid": 11, "ppid": 10, "creator": 12, "program": ""})"
             "\n",
         "3: its creator, pid 12, was never created"},
        {"a wait that collects itself",
         started +
             R"({"event": "waited", "pid": 10, "tid": 10, "start_ns": 1, "end_ns": 2, "collected": 10, "unnamed": null})"
             "\n",
         "3: a wait of pid 10 collects itself"},
        {"a wait that ends before it starts",
         started +
             R"({"event": "waited", "pid": 10, "tid": 10, "start_ns": 2, "end_ns": 1, "collected": null, "unnamed": null})"
             "\n",
         "3: \"end_ns\" is before \"start_ns\""},
        {"a pid created twice", started + created + created,
         "4: pid 11 is created again while it runs"},
        {"two ends", started + ended + ended, "4: pid 10 ends a second time"},
        {"2^64-1 bytes",
         started +
             R"({"event": "wrote", "pid": 10, "tid": 10, "ns": 1, "end_ns": 2, "fd": 1, "stream": "stdout", "call": "write", "bytes": 18446744073709551615, "data": null, "offset": null})"
             "\n",
         "3: \"bytes\" is more than a call can move"},
        {"the most negative time",
         started +
             R"({"event": "created", "ns": -9223372036854775808, "pid": 11, "ppid": 10, "creator": 10, "program": ""})"
             "\n",
         "3: \"ns\" is -9223372036854775808: a time before the run began"},
        {"a time past any run",
         started + R"({"event": "killing", "ns": 9223372036854775807})"
                   "\n",
         "3: \"ns\" is 9223372036854775807: a time past any run's end"},
        {"a process never created",
         started + R"({"event": "gone", "pid": 12})"
                   "\n",
         "3: pid 12 was never created"},
        {"a late start", started + created + started,
         "4: \"started\" comes after other events: a run starts first"},
        {"a member missing",
         started + R"({"event": "gone"})"
                   "\n",
         "3: \"pid\" is missing"},
        {"a member of the wrong kind",
         started + R"({"event": "gone", "pid": "10"})"
                   "\n",
         "3: \"pid\" is not a number"},
        {"a pid past pid_t",
         started + R"({"event": "gone", "pid": 4294967296})"
                   "\n",
         "3: \"pid\" is out of range"},
        {"a cost of the wrong kind",
         started +
             R"({"event": "ended", "ns": 9, "pid": 10, "status": 0, "parent": null, "cost": {"cpu_user_ns": "x", "cpu_sys_ns": null, "max_rss_kib": null}})"
             "\n",
         "3: in \"cost\", \"cpu_user_ns\" is not a number"},
        {"no JSON", started + "hello\n", "3: not JSON"},
        {"no kind", started + "[1]\n", "3: not a JSON object"},
        {"data carried on from nothing",
         started + R"({"event": "wrote_more", "pid": 10, "data": "x"})"
                   "\n",
         "3: \"wrote_more\" follows no write of pid 10"},
    };
    for (RefusedEvents& c : cases) {
        c.events.insert(0, header);
        c.events += ended;
    }
    return cases;
}

// Each its own test, as each is two starts of a sanitized forktree.
class SavedEventsRefused : public ::testing::TestWithParam<RefusedEvents> {};

TEST_P(SavedEventsRefused, AtTheirLineAndBuildNoView) {
    const RefusedEvents& c = GetParam();
    TempDir dir;
    dir.add_file("bad.events", c.events);
    for (const char* view : {"--json", "--timeline"}) {
        SCOPED_TRACE(view);
        const Outcome shown = run({forktree(), "show", "bad.events", view}, Sink::pipe, dir.path());
        EXPECT_EQ(shown.exit_code(), 1);
        EXPECT_EQ(shown.out, "");
        EXPECT_EQ(shown.err, "forktree: bad.events:" + c.error + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(SavedEventsShow, SavedEventsRefused, ::testing::ValuesIn(refused_events()),
                         [](const ::testing::TestParamInfo<RefusedEvents>& info) {
                             std::string name;
                             for (const char c : std::string{info.param.name}) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                             }
                             return name;
                         });

// Lines a person added, or a file that is not one: blank lines are passed
// over; a file of its header alone, a folder, and bytes with no line end
// are refused, the last without being read to its end.
TEST(SavedEventsShow, TakesBlankLinesAndRefusesWhatHoldsNoEvents) {
    TempDir dir;
    const std::string header = "{\"forktree_events\": 1, \"calls\": false}\n";
    dir.add_file(
        "blank.events",
        header + "\n" + R"({"event": "started", "pid": 10, "ppid": 9})" + "\n  \n" +
            R"({"event": "ended", "ns": 9, "pid": 10, "status": 256, "parent": 9, "cost": null})" +
            "\n\n");
    const Outcome blank = run({forktree(), "show", "blank.events"}, Sink::pipe, dir.path());
    EXPECT_EQ(blank.exit_code(), 0) << blank.err;
    EXPECT_EQ(blank.out.find("exited 1"), blank.out.find('\n') - 8) << blank.out;

    dir.add_file("header.events", header);
    std::filesystem::create_directory(dir.path() / "folder");
    // A line of 9 MiB, past the bound, with no line end.
    dir.add_file("long.events", header + std::string(9 << 20, ' '));
    struct Case {
        std::string file;
        std::string error;
    };
    const Case cases[] = {
        {"header.events", "header.events: no events: the file holds its header alone"},
        {"folder", "folder: Is a directory"},
        {"long.events", "long.events:2: longer than any event's line, 8 MiB"},
        {"/dev/zero", "/dev/zero:1: not a stream of forktree events"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome shown = run({forktree(), "show", c.file}, Sink::pipe, dir.path());
        EXPECT_EQ(shown.exit_code(), 1);
        EXPECT_EQ(shown.out, "");
        EXPECT_EQ(shown.err, "forktree: " + c.error + "\n");
    }
}

// One write larger than a line carries is saved over several lines, each
// within the reader's bound, and read back whole.
TEST(SavedEventsShow, AWriteLargerThanALineIsSavedWhole) {
    TempDir dir;
    // Bytes that JSON writes as they are, a little more than a line holds:
    // a bound tried without a run that takes long on a slow machine.
    constexpr std::size_t size = (std::size_t{1} << 20) + 100'000;
    dir.add_file("big", std::string(size, 'x'));
    const Outcome traced =
        run({forktree(), "--calls", "--json", "-o", "run.json", "--events", "run.events", "/bin/dd",
             "if=big", "bs=2M", "count=1", "status=none"},
            Sink::file, dir.path());
    ASSERT_EQ(traced.exit_code(), 0) << traced.err;
    const std::string events = read_text(dir.path() / "run.events");
    std::size_t lines = 0;
    std::size_t carried = 0;
    for (std::size_t at = 0; at < events.size();) {
        const std::size_t end = events.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - at, std::size_t{8} << 20);
        carried += events.compare(at, 22, R"({"event": "wrote_more")") == 0 ? 1 : 0;
        ++lines;
        at = end + 1;
    }
    EXPECT_GE(carried, 1U);
    const Outcome shown = run({forktree(), "show", "run.events", "--json"}, Sink::pipe, dir.path());
    EXPECT_EQ(shown.exit_code(), 0) << shown.err;
    EXPECT_EQ(shown.out, read_text(dir.path() / "run.json"));
    EXPECT_NE(shown.out.find("\"bytes\": " + std::to_string(size)), std::string::npos);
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
        {{"show", "broken.events"}, 1, "forktree: broken.events:2: \"pid\" is missing\n"},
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
