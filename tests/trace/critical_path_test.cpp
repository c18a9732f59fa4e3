// SPDX-License-Identifier: MIT
// The critical path, the insights and the shares of time, on hand-made
// records whose answers are known by construction.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/record.hpp"
#include "views/critical_path.hpp"
#include "views/critical_report.hpp"
#include "views/summary.hpp"

namespace forkkit::views {
namespace {

// A record made by hand: processes with their lives and their waits.
struct Made {
    record::Record record;

    Made() { record.calls = true; }

    int add(std::optional<int> creator, std::int64_t created, std::optional<std::int64_t> ended,
            std::vector<std::string> argv = {"/bin/sleep"}) {
        record::Process& process = record.processes.emplace_back();
        process.order = static_cast<int>(record.processes.size()) - 1;
        process.pid = 100 + process.order;
        process.creator = creator;
        process.created_ns = created;
        process.ended_ns = ended;
        process.exit_status = 0;
        record::Exec& exec = process.execs.emplace_back(argv.front(), created);
        exec.argv = argv;
        return process.order;
    }

    void wait(int waiter, std::int64_t start, std::int64_t end, std::optional<int> collected) {
        record.processes[static_cast<std::size_t>(waiter)].waits.push_back(
            {.tid = 0, .start_ns = start, .end_ns = end, .returned = collected});
        if (collected && *collected >= 0 &&
            static_cast<std::size_t>(*collected) < record.processes.size()) {
            record.processes[static_cast<std::size_t>(*collected)].reaped_by = waiter;
        }
    }
};

// sh -c 'sleep 0.3 & sleep 0.1 & wait; sleep 0.2', in microseconds: the
// shell waits for both jobs, then for the last sleep. `blocking` says how:
// in blocking waits, or (as dash does) in sigsuspend, collecting each
// child with a wait that does not block as its SIGCHLD arrives.
Made shell_jobs(bool blocking) {
    Made made;
    const int sh = made.add(std::nullopt, 0, 600, {"/bin/sh", "-c", "..."});
    const int slow = made.add(sh, 10, 310, {"sleep", "0.3"});
    const int quick = made.add(sh, 12, 112, {"sleep", "0.1"});
    if (blocking) {
        made.wait(sh, 20, 113, quick);
        made.wait(sh, 113, 312, slow);
    } else {
        made.wait(sh, 113, 114, quick);
        made.wait(sh, 114, 115, std::nullopt);  // WNOHANG, nothing to report
        made.wait(sh, 312, 313, slow);
    }
    const int last = made.add(sh, 320, 520, {"sleep", "0.2"});
    made.wait(sh, 321, 522, last);
    return made;
}

TEST(CriticalPath, GoesThroughTheChildrenThatTheRunWaitedFor) {
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking waits" : "sigsuspend, then waits that do not block");
        const Made made = shell_jobs(blocking);
        const CriticalPath path = critical_path(made.record);
        EXPECT_EQ(path.start_ns, 0);
        EXPECT_EQ(path.end_ns, 600);
        const std::vector<Segment> expected{
            {.order = 0, .start_ns = 0, .end_ns = 10, .after = std::nullopt, .before = 1},
            {.order = 1,
             .start_ns = 10,
             .end_ns = 310,
             .after = std::nullopt,
             .before = std::nullopt},
            {.order = 0, .start_ns = 310, .end_ns = 320, .after = 1, .before = 3},
            {.order = 3,
             .start_ns = 320,
             .end_ns = 520,
             .after = std::nullopt,
             .before = std::nullopt},
            {.order = 0, .start_ns = 520, .end_ns = 600, .after = 3, .before = std::nullopt},
        };
        EXPECT_EQ(path.segments, expected);
        EXPECT_EQ(std::string{segment_kind(made.record, path.segments[1])}, "ran");
        EXPECT_EQ(std::string{segment_kind(made.record, path.segments[0])}, "own");
    }
}

// Each case: the record, and the path expected as (order, start, end).
struct PathCase {
    const char* name;
    Made made;
    std::vector<std::tuple<int, std::int64_t, std::int64_t>> path;
};

std::vector<PathCase> path_cases() {
    std::vector<PathCase> cases;
    {
        // An orphan that ends last: the path ends with it, not its creator.
        Made made;
        const int sh = made.add(std::nullopt, 0, 100);
        made.add(sh, 10, 500);
        cases.push_back({"an orphan ends last", made, {{0, 0, 10}, {1, 10, 500}}});
    }
    {
        // A child collected long after its end: the time after its end is
        // the parent's own.
        Made made;
        const int parent = made.add(std::nullopt, 0, 1000);
        const int child = made.add(parent, 10, 100);
        made.wait(parent, 900, 901, child);
        cases.push_back(
            {"a zombie collected late", made, {{0, 0, 10}, {1, 10, 100}, {0, 100, 1000}}});
    }
    {
        // Of two children collected, the one that ended last, though the
        // other was collected later.
        Made made;
        const int parent = made.add(std::nullopt, 0, 1000);
        const int early = made.add(parent, 10, 200);
        const int late = made.add(parent, 20, 400);
        made.wait(parent, 450, 451, late);
        made.wait(parent, 500, 501, early);
        cases.push_back({"the last to end", made, {{0, 0, 20}, {2, 20, 400}, {0, 400, 1000}}});
    }
    {
        // A grandchild on the path: into the child, then into its child.
        Made made;
        const int make = made.add(std::nullopt, 0, 1000);
        const int sh = made.add(make, 100, 900);
        const int cc = made.add(sh, 200, 800);
        made.wait(sh, 210, 810, cc);
        made.wait(make, 110, 910, sh);
        cases.push_back(
            {"a grandchild",
             made,
             {{0, 0, 100}, {1, 100, 200}, {2, 200, 800}, {1, 800, 900}, {0, 900, 1000}}});
    }
    {
        // A process still running when the record ends: the record's last
        // time is its end.
        Made made;
        const int sh = made.add(std::nullopt, 0, 50);
        made.add(sh, 10, std::nullopt);
        made.record.processes[1].execs[0].ns = 700;
        cases.push_back({"still running", made, {{0, 0, 10}, {1, 10, 700}}});
    }
    {
        // Waits that name nobody, the waiter itself, or one out of the
        // record, and a child's end after its collection: passed over.
        Made made;
        const int sh = made.add(std::nullopt, 0, 100);
        made.wait(sh, 10, 20, 0);
        made.wait(sh, 30, 40, 7);
        made.wait(sh, 50, 60, -1);
        cases.push_back({"waits that cannot be", made, {{0, 0, 100}}});
    }
    {
        // Everything at one moment: the walk still ends.
        Made made;
        const int sh = made.add(std::nullopt, 0, 0);
        const int child = made.add(sh, 0, 0);
        made.wait(sh, 0, 0, child);
        made.wait(child, 0, 0, sh);
        cases.push_back({"all at once", made, {}});
    }
    cases.push_back({"no processes", Made{}, {}});
    return cases;
}

TEST(CriticalPath, Cases) {
    for (const PathCase& test : path_cases()) {
        SCOPED_TRACE(test.name);
        const CriticalPath path = critical_path(test.made.record);
        std::vector<std::tuple<int, std::int64_t, std::int64_t>> seen;
        std::int64_t sum = 0;
        for (const Segment& segment : path.segments) {
            seen.emplace_back(segment.order, segment.start_ns, segment.end_ns);
            sum += segment.length_ns();
        }
        EXPECT_EQ(seen, test.path);
        EXPECT_EQ(sum, path.total_ns()) << "the segments lie end to end";
    }
}

// A chain 10,000 deep, each process waiting for the one it created, and a
// fan-out of 30,000: no recursion, and each wait passed once.
TEST(CriticalPath, HoldsADeepChainAndAWideFan) {
    constexpr int depth = 10000;
    Made chain;
    chain.add(std::nullopt, 0, 2 * depth);
    for (int i = 1; i < depth; ++i) {
        chain.add(i - 1, i, 2 * depth - i);
        chain.wait(i - 1, i, 2 * depth - i, i);
    }
    const CriticalPath deep = critical_path(chain.record);
    EXPECT_EQ(deep.total_ns(), 2 * depth);
    EXPECT_EQ(deep.segments.size(), 2U * depth - 1);

    constexpr int wide = 30000;
    Made fan;
    fan.add(std::nullopt, 0, 3 * wide);
    for (int i = 1; i <= wide; ++i) {
        fan.add(0, i, wide + i);
        fan.wait(0, wide + i, wide + i + 1, i);
    }
    const CriticalPath path = critical_path(fan.record);
    EXPECT_EQ(path.total_ns(), 3 * wide);
    ASSERT_EQ(path.segments.size(), 3U);
    EXPECT_EQ(path.segments[1].order, wide) << "the child that ended last";
    const SharedTime shared = share_time(fan.record, path);
    EXPECT_EQ(shared.wall_ns, 3 * wide);
}

// A chain 30,000 deep whose first process collects every other, all at
// one moment: each chain of creators is climbed once, where climbing it
// again for each collection would take some 450 million steps.
TEST(CriticalPath, ARecordAtOneMomentIsWalkedOnce) {
    constexpr int depth = 30000;
    Made chain;
    chain.add(std::nullopt, 0, 0);
    for (int i = 1; i < depth; ++i) {
        chain.add(i - 1, 0, 0);
        chain.wait(0, 0, 0, i);
    }
    const auto start = std::chrono::steady_clock::now();
    const CriticalPath path = critical_path(chain.record);
    EXPECT_EQ(path.total_ns(), 0);
    EXPECT_TRUE(path.segments.empty());
    // A bound on failure only, far above what the walk takes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{30});
}

// Weighted times add up to the wall time, and critical times to the path;
// a process blocked in a wait is not running.
TEST(SharedTime, AddsUpToTheWallTime) {
    const Made made = shell_jobs(true);
    const CriticalPath path = critical_path(made.record);
    const SharedTime shared = share_time(made.record, path);
    EXPECT_EQ(shared.wall_ns, 600);
    const long double weighted =
        std::accumulate(shared.weighted_ns.begin(), shared.weighted_ns.end(), 0.0L);
    EXPECT_NEAR(static_cast<double>(weighted), 600.0, 1e-6);
    EXPECT_EQ(
        std::accumulate(shared.critical_ns.begin(), shared.critical_ns.end(), std::int64_t{0}),
        600);
    // The quick sleep shares its life with the slow one, and its first
    // 8 µs with the shell too, until the shell waits.
    EXPECT_NEAR(static_cast<double>(shared.weighted_ns[2]), 8.0 / 3 + 92.0 / 2, 1e-6);
    EXPECT_EQ(shared.alone_ns[1], 198) << "from the quick one's end to its own";
    EXPECT_EQ(shared.alone_ns[3], 199)
        << "the last sleep, but for the shell's wait that began late";

    long double sum = 0;
    for (const ProgramCost& row : cost_by_program(made.record)) {
        sum += static_cast<long double>(row.weighted_ns);
    }
    EXPECT_EQ(static_cast<std::int64_t>(sum), 600) << "the programs' rows too, to the nanosecond";
}

TEST(SharedTime, WholeSharesAddUpExactly) {
    const std::vector<long double> parts{1.0L / 3, 1.0L / 3, 1.0L / 3};
    const std::vector<std::int64_t> whole = whole_shares(parts, 1);
    EXPECT_EQ(std::accumulate(whole.begin(), whole.end(), std::int64_t{0}), 1);
    EXPECT_EQ(whole_shares({2.5L, 2.5L}, 5), (std::vector<std::int64_t>{3, 2}));
    EXPECT_EQ(whole_shares({0.1L, 0.2L}, 10), (std::vector<std::int64_t>{1, 9}))
        << "parts far short of the whole: the rest to the largest";
    EXPECT_TRUE(whole_shares({}, 10).empty());
}

TEST(Insights, FindWhatTheRecordProves) {
    const Made jobs = shell_jobs(true);
    const std::vector<Insight> alone = find_insights(jobs.record, critical_path(jobs.record));
    ASSERT_EQ(alone.size(), 3U);
    EXPECT_EQ(alone[0].kind, InsightKind::alone);
    EXPECT_EQ(alone[0].order, 3);
    EXPECT_EQ(alone[1].order, 1);
    EXPECT_EQ(alone[2].order, 0) << "the shell's own 96 µs, before, between and after";
    EXPECT_EQ(alone[2].ns, 10 + 8 + 78);

    // make -j1: three recipes one after another, collected each time.
    Made make;
    const int parent = make.add(std::nullopt, 0, 400, {"make", "-j1"});
    for (int i = 0; i < 3; ++i) {
        const int recipe = make.add(parent, 10 + 120 * i, 110 + 120 * i, {"sh", "-c", "step"});
        make.wait(parent, 11 + 120 * i, 111 + 120 * i, recipe);
    }
    const std::vector<Insight> found = find_insights(make.record, critical_path(make.record));
    const auto serial = std::find_if(found.begin(), found.end(), [](const Insight& insight) {
        return insight.kind == InsightKind::serial;
    });
    ASSERT_NE(serial, found.end());
    EXPECT_EQ(serial->order, parent);
    EXPECT_EQ(serial->count, 3);
    EXPECT_EQ(serial->ns, 300);
    EXPECT_EQ(serial->overlapped_ns, 400 - 300 + 100);

    // Overlapping children are not serial.
    Made overlapping = make;
    overlapping.record.processes[2].created_ns = 50;
    for (const Insight& insight :
         find_insights(overlapping.record, critical_path(overlapping.record))) {
        EXPECT_NE(insight.kind, InsightKind::serial);
    }

    // The same command 60 times, another 49 times: only the first is news.
    Made many;
    const int sh = many.add(std::nullopt, 0, 10000, {"sh"});
    for (int i = 0; i < 60; ++i) {
        many.add(sh, 10 + i * 100, 60 + i * 100, {"cc", "-c", "x.c"});
    }
    for (int i = 0; i < 49; ++i) {
        many.add(sh, 20 + i * 100, 30 + i * 100, {"true"});
    }
    std::vector<Insight> repeated;
    for (const Insight& insight : find_insights(many.record, critical_path(many.record))) {
        if (insight.kind == InsightKind::repeated) {
            repeated.push_back(insight);
        }
    }
    ASSERT_EQ(repeated.size(), 1U);
    EXPECT_EQ(repeated[0].count, 60);
    EXPECT_EQ(repeated[0].order, 1);
    EXPECT_EQ(repeated[0].ns, 60 * 50);
    EXPECT_EQ(repeated[0].argv, (std::vector<std::string>{"cc", "-c", "x.c"}));
}

TEST(CriticalPathReport, TextAndJson) {
    Made made = shell_jobs(true);
    for (record::Process& process : made.record.processes) {
        process.created_ns *= 1000;
        *process.ended_ns *= 1000;
        for (record::Wait& wait : process.waits) {
            wait.start_ns *= 1000;
            wait.end_ns *= 1000;
        }
    }
    EXPECT_EQ(render_critical_path(made.record),
              "critical path: 0.000600 s in 5 segments\n"
              "   start s   length s   share  process\n"
              "  0.000000   0.000010    1.7%  sh -c ... 100 until it created sleep 101\n"
              "  0.000010   0.000300   50.0%  sleep 0.3 101 ran\n"
              "  0.000310   0.000010    1.7%  sh -c ... 100 after sleep 101 ended, until it "
              "created sleep 103\n"
              "  0.000320   0.000200   33.3%  sleep 0.2 103 ran\n"
              "  0.000520   0.000080   13.3%  sh -c ... 100 after sleep 103 ended\n"
              "off the path, longest first:\n"
              "  sleep 0.1 102 lived 0.000100 s\n"
              "insights:\n"
              "  alone: sleep 0.2 103 ran while no other process did, for 0.000199 s (33.2% of "
              "the run): making it faster makes the run faster\n"
              "  alone: sleep 0.3 101 ran while no other process did, for 0.000198 s (33.0% of "
              "the run): making it faster makes the run faster\n"
              "  alone: sh -c ... 100 ran while no other process did, for 0.000096 s (16.0% of "
              "the run): making it faster makes the run faster\n"
              "wall time: 0.000600 s\n");
    EXPECT_EQ(render_critical_path_json(made.record),
              "{\"critical_path\": {\"start_ns\": 0, \"end_ns\": 600000, \"total_ns\": 600000, "
              "\"segments\": [\n"
              "  {\"order\": 0, \"pid\": 100, \"start_ns\": 0, \"end_ns\": 10000, \"kind\": "
              "\"own\", \"after\": null, \"before\": 1},\n"
              "  {\"order\": 1, \"pid\": 101, \"start_ns\": 10000, \"end_ns\": 310000, \"kind\": "
              "\"ran\", \"after\": null, \"before\": null},\n"
              "  {\"order\": 0, \"pid\": 100, \"start_ns\": 310000, \"end_ns\": 320000, \"kind\": "
              "\"own\", \"after\": 1, \"before\": 3},\n"
              "  {\"order\": 3, \"pid\": 103, \"start_ns\": 320000, \"end_ns\": 520000, \"kind\": "
              "\"ran\", \"after\": null, \"before\": null},\n"
              "  {\"order\": 0, \"pid\": 100, \"start_ns\": 520000, \"end_ns\": 600000, \"kind\": "
              "\"own\", \"after\": 3, \"before\": null}\n"
              "]}, \"off_path\": [{\"order\": 2, \"pid\": 102, \"ns\": 100000}], "
              "\"insights\": [\n"
              "  {\"kind\": \"alone\", \"order\": 3, \"pid\": 103, \"ns\": 199000},\n"
              "  {\"kind\": \"alone\", \"order\": 1, \"pid\": 101, \"ns\": 198000},\n"
              "  {\"kind\": \"alone\", \"order\": 0, \"pid\": 100, \"ns\": 96000}\n"
              "], \"wall_ns\": 600000}\n");
    // Without its waits, the record says so above the path.
    made.record.calls = false;
    const std::string without = render_critical_path(made.record);
    EXPECT_TRUE(without.starts_with(
        "critical path: 0.000600 s in 5 segments\n(the record holds no waits, made without "
        "--calls: the path goes through creators only)\n"))
        << without;
    EXPECT_EQ(render_critical_path_json(record::Record{}),
              "{\"critical_path\": {\"start_ns\": 0, \"end_ns\": 0, \"total_ns\": 0, "
              "\"segments\": []}, \"off_path\": [], \"insights\": [], \"wall_ns\": 0}\n");
}

}  // namespace
}  // namespace forkkit::views
