// SPDX-License-Identifier: MIT
// The record builder on hand-made event sequences: the rules that turn what
// a back end saw into the record, whichever back end saw it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <span>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "record/builder.hpp"

namespace forkkit::record {
namespace {

using namespace event;

Record build(const std::vector<Event>& events, BuilderSettings settings = {.calls = true}) {
    RecordBuilder builder{settings};
    for (const Event& event : events) {
        builder.take(event);
    }
    return builder.finish();
}

constexpr int exited(int code) {
    return code << 8;
}

constexpr int signalled(int signal) {
    return signal;
}

// A child's first stop can come before its creator's event: it is met with
// its creator unknown, and the event, when it comes, names the creator,
// even of a child that has ended meanwhile.
TEST(RecordBuilder, ACreatorLearntLaterIsTheCreator) {
    const Record record = build({
        Started{100, 99, std::nullopt},
        Execd{100, Exec{"/bin/sh", 5}, std::nullopt},
        Created{10, 101, 100, std::nullopt, "/bin/sh", std::nullopt},
        Ended{20, 101, exited(0), std::nullopt, std::nullopt},
        CreatorFound{101, 100},
    });
    const Process& child = record.processes.at(1);
    EXPECT_EQ(child.creator, 0);
    EXPECT_EQ(child.inherited_path, "/bin/sh");
    EXPECT_EQ(child.exit_status, 0);
}

// A process whose creator is not followed is named by what its memory
// shows; one whose creator is, by its creator's program.
TEST(RecordBuilder, WithNoCreatorFollowedTheProgramIsWhatItsMemoryShows) {
    const Record record = build({
        Started{100, 99, std::nullopt},
        Execd{100, Exec{"/bin/bash", 1}, std::nullopt},
        Created{2, 101, 100, 100, "ignored", std::nullopt},
        Created{3, 300, 1, std::nullopt, "/usr/bin/python3", std::nullopt},
        Created{4, 301, 1, 4242, "/usr/bin/env", std::nullopt},
    });
    EXPECT_EQ(record.processes.at(1).inherited_path, "/bin/bash");
    EXPECT_EQ(record.processes.at(1).creator, 0);
    EXPECT_EQ(record.processes.at(2).inherited_path, "/usr/bin/python3");
    EXPECT_FALSE(record.processes.at(2).creator);
    EXPECT_FALSE(record.processes.at(3).creator);
    EXPECT_EQ(record.processes.at(3).inherited_path, "/usr/bin/env");
}

// Whether a process outlived its parent: read as it exits (reparented
// already, or not), or as its end reports it; with neither, the order of
// the ends; and once forktree kills, a decision taken before stands.
TEST(RecordBuilder, OutlivedParentsFollowWhatWasReadAndWhen) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        bool outlived;
    };
    const std::vector<Event> two = {Started{100, 99, std::nullopt},
                                    Created{1, 101, 100, 100, {}, std::nullopt}};
    auto with = [&two](std::vector<Event> more) {
        std::vector<Event> events = two;
        events.insert(events.end(), more.begin(), more.end());
        return events;
    };
    const Case cases[] = {
        {"reparented at its exit stop",
         with({Exiting{5, 101, 1, {}}, Ended{6, 101, exited(0), std::nullopt, std::nullopt}}),
         true},
        {"its parent's at its exit stop",
         with({Exiting{5, 101, 100, {}}, Ended{6, 101, exited(0), std::nullopt, std::nullopt}}),
         false},
        {"reparented as its end reports", with({Ended{6, 101, exited(0), 1, std::nullopt}}), true},
        {"no moment to read it: the parent's end came first",
         with({Ended{5, 100, exited(0), std::nullopt, std::nullopt},
               Ended{6, 101, SIGKILL, std::nullopt, std::nullopt}}),
         true},
        {"no moment to read it: the parent still runs",
         with({Ended{6, 101, SIGKILL, std::nullopt, std::nullopt}}), false},
        {"read before the kills, which reparent as they land",
         with({ParentNow{101, 100}, Killing{7}, Exiting{8, 101, 1, {}},
               Ended{9, 101, SIGKILL, std::nullopt, std::nullopt}}),
         false},
        {"killed by forktree with nothing read",
         with({Killing{7}, Ended{8, 100, SIGKILL, 99, std::nullopt},
               Ended{9, 101, SIGKILL, std::nullopt, std::nullopt}}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Record record = build(c.events);
        EXPECT_EQ(record.processes.at(1).outlived_parent, c.outlived);
    }
}

// The first process has no followed parent: it never outlived one.
TEST(RecordBuilder, TheFirstProcessOutlivesNoOne) {
    const Record record = build({Started{100, 99, std::nullopt}, Exiting{5, 100, 1, {}},
                                 Ended{6, 100, exited(0), 1, std::nullopt}});
    EXPECT_FALSE(record.processes.at(0).outlived_parent);
}

// Ends and their costs: the last exit stop gives the time, the peak memory
// is the highest any thread left, and a SIGKILL is forktree's only after
// forktree began to kill.
TEST(RecordBuilder, EndsKeepTheirTimesCostsAndCauses) {
    const Record record = build({
        Started{100, 99, std::nullopt},
        Created{1, 101, 100, 100, {}, std::nullopt},
        Created{2, 102, 100, 100, {}, std::nullopt},
        Exiting{10, 100, 99, Cost{1, 2, 900}},
        Exiting{12, 100, 99, Cost{3, 4, 500}},
        Ended{15, 100, exited(7), std::nullopt, std::nullopt},
        Ended{16, 101, SIGKILL, std::nullopt, std::nullopt},
        Killing{17},
        Ended{18, 102, SIGKILL, std::nullopt, std::nullopt},
    });
    const Process& first = record.processes.at(0);
    EXPECT_EQ(first.ended_ns, 12);
    EXPECT_EQ(first.exit_status, 7);
    EXPECT_EQ(first.cpu_user_ns, 3);
    EXPECT_EQ(first.cpu_sys_ns, 4);
    EXPECT_EQ(first.max_rss_kib, 900);
    EXPECT_EQ(record.processes.at(1).ended_ns, 16);
    EXPECT_FALSE(record.processes.at(1).killed_by_forktree);
    EXPECT_TRUE(record.processes.at(2).killed_by_forktree);
    EXPECT_EQ(record.processes.at(2).signal, SIGKILL);
}

// Who collected whom: a named pid is collected only when it has ended; a
// waitid with no siginfo takes the oldest ended child of the waiter that
// the call matches; a pid used again is a new process.
TEST(RecordBuilder, WaitsCreditTheProcessTheyCollected) {
    const Wait wait{100, 0, 1, std::nullopt};
    const Record record = build({
        Started{100, 99, std::nullopt},
        Created{1, 101, 100, 100, {}, std::nullopt},
        Created{2, 102, 100, 100, {}, std::nullopt},
        Created{3, 103, 100, 100, {}, std::nullopt},
        Waited{100, wait, 101, std::nullopt},  // a stop report: it has not ended
        Ended{4, 103, exited(0), 100, std::nullopt},
        Ended{5, 102, exited(0), 100, std::nullopt},
        Waited{100, wait, std::nullopt, Waited::Unnamed{P_ALL, 0}},
        Waited{100, wait, std::nullopt, Waited::Unnamed{P_PID, 103}},
        Ended{6, 101, exited(0), 1, std::nullopt},  // collected outside the tree
        Created{7, 101, 100, 100, {}, std::nullopt},
        Waited{100, wait, 101, std::nullopt},
    });
    const auto& waits = record.processes.at(0).waits;
    ASSERT_EQ(waits.size(), 4U);
    EXPECT_EQ(waits[0].returned, std::nullopt);
    EXPECT_EQ(waits[1].returned, 2);
    EXPECT_EQ(waits[2].returned, 3);
    EXPECT_EQ(waits[3].returned, std::nullopt);
    EXPECT_EQ(record.processes.at(2).reaped_by, 0);
    EXPECT_EQ(record.processes.at(1).reaped_by, std::nullopt);
    EXPECT_EQ(record.processes.size(), 5U);
}

// What a back end saw of a wait's return, decided into whom it collected:
// the same rule for a status word read by ptrace or by a BPF program.
TEST(RecordBuilder, AWaitsReturnDecidesWhomItCollected) {
    using Report = WaitReturned::Report;
    struct Case {
        const char* what;
        WaitReturned returned;
        bool collected;
    };
    const Wait wait{100, 0, 1, std::nullopt};
    const Case cases[] = {
        {"wait4 of an end", {100, wait, false, 101, 101, Report::end, 0}, true},
        {"wait4 given no status word", {100, wait, false, 101, 101, Report::unknown, 0}, true},
        {"wait4 of a stop before the end",
         {100, wait, false, 101, 101, Report::change, WUNTRACED},
         false},
        {"waitid of an end", {100, wait, true, 0, 101, Report::end, WEXITED}, true},
        {"waitid with WNOWAIT", {100, wait, true, 0, 101, Report::end, WEXITED | WNOWAIT}, false},
        {"waitid of a stop", {100, wait, true, 0, 101, Report::change, WEXITED | WSTOPPED}, false},
        {"waitid given no siginfo",
         {100, wait, true, 0, 0, Report::unknown, WEXITED, P_PID, 101},
         true},
        {"waitid for stops alone given no siginfo",
         {100, wait, true, 0, 0, Report::unknown, WSTOPPED, P_PID, 101},
         false},
        {"waitid interrupted", {100, wait, true, -EINTR, 0, Report::unknown, WEXITED}, false},
    };
    for (const Case& c : cases) {
        RecordBuilder builder{{.calls = true}};
        builder.take(Started{100, 99, std::nullopt});
        builder.take(Created{1, 101, 100, 100, {}, std::nullopt});
        builder.take(Ended{2, 101, exited(0), 100, std::nullopt});
        builder.take(c.returned);
        WaitReturned unfollowed = c.returned;
        unfollowed.pid = 555;
        builder.take(unfollowed);
        const Record record = builder.finish();
        const auto& waits = record.processes.at(0).waits;
        ASSERT_EQ(waits.size(), 1U) << c.what;
        EXPECT_EQ(waits[0].returned, c.collected ? std::optional{1} : std::nullopt) << c.what;
        EXPECT_EQ(record.processes.at(1).reaped_by, c.collected ? std::optional{0} : std::nullopt)
            << c.what;
    }
}

// A back end says where a process runs after every exec: only a move is an
// event, heard and saved. A process found gone by a look is gone only if
// it was followed before the look; one created since holds the number now.
TEST(RecordBuilder, OnlyMovesAreEventsAndOnlyWhatALookSawIsGone) {
    RecordBuilder builder{{}};
    std::vector<std::size_t> heard;
    builder.on_event([&](const Event& event) { heard.push_back(event.index()); });
    const Place there{"/a", 2, 7};
    builder.take(Started{100, 99, std::nullopt});
    builder.take(Placed{100, there});
    builder.take(Placed{100, there});
    builder.take(Placed{555, there});
    builder.take(Created{10, 101, 100, 100, {}, std::nullopt});
    builder.take(FoundGone{101, 5});
    builder.take(FoundGone{100, 5});
    const std::vector<std::size_t> expected{Event{Started{}}.index(), Event{Placed{}}.index(),
                                            Event{Created{}}.index(), Event{Gone{}}.index()};
    EXPECT_EQ(heard, expected);
    EXPECT_TRUE(builder.follows(101));
    EXPECT_FALSE(builder.follows(100));
    EXPECT_EQ(builder.record().processes.at(0).place, there);
}

// The command's status is its first process's end as recorded, a core left
// included, under whichever back end recorded it.
TEST(RecordBuilder, TheCommandsStatusIsItsFirstProcesssEnd) {
    struct Case {
        std::vector<Event> ends;
        int status;
    };
    const Case cases[] = {
        {{}, 0},
        {{Ended{1, 100, exited(3), 99, std::nullopt}}, exited(3)},
        {{Ended{1, 100, signalled(SIGTERM), 99, std::nullopt}}, signalled(SIGTERM)},
        {{Ended{1, 100, signalled(SIGSEGV) | 0x80, 99, std::nullopt}}, signalled(SIGSEGV) | 0x80},
        {{Created{1, 101, 100, 100, {}, std::nullopt}, Ended{2, 101, exited(4), 100, std::nullopt},
          Ended{3, 100, exited(0), 99, std::nullopt}},
         exited(0)},
    };
    for (const Case& c : cases) {
        std::vector<Event> events{Started{100, 99, std::nullopt}};
        events.insert(events.end(), c.ends.begin(), c.ends.end());
        const Record record = build(events);
        EXPECT_EQ(first_wait_status(record), c.status) << c.ends.size() << " events";
        if (!c.ends.empty()) {
            EXPECT_EQ(WCOREDUMP(first_wait_status(record)), WCOREDUMP(c.status));
        }
    }
    EXPECT_EQ(first_wait_status(Record{}), 0);
}

// Calls are kept only when asked for, and a write keeps no more bytes than
// it wrote, nor than the caller keeps.
TEST(RecordBuilder, CallsAreKeptAsAskedFor) {
    Write write;
    write.bytes = 4;
    write.data = "abcdefgh";
    const std::vector<Event> events = {Started{100, 99, std::nullopt}, Wrote{100, write},
                                       Waited{100, Wait{}, std::nullopt, std::nullopt},
                                       Wrote{555, write}};
    const Record without = build(events, {});
    EXPECT_TRUE(without.processes.at(0).writes.empty());
    EXPECT_TRUE(without.processes.at(0).waits.empty());
    const Record kept = build(events, {.calls = true, .kept_bytes = 2});
    ASSERT_EQ(kept.processes.at(0).writes.size(), 1U);
    EXPECT_EQ(kept.processes.at(0).writes[0].data, "ab");
    const Record all = build(events);
    EXPECT_EQ(all.processes.at(0).writes.at(0).data, "abcd");
}

// Environments: a child starts with its creator's, learnt late or not;
// each exec is compared with what its process was created with.
TEST(RecordBuilder, ExecsAreComparedWithTheEnvironmentTheProcessStartedWith) {
    const Environment first{{"HOME", "/root"}, {"TERM", "xterm"}};
    const Record record = build(
        {
            Started{100, 99, first},
            Created{1, 101, 100, std::nullopt, "/bin/sh", Environment{}},
            CreatorFound{101, 100},
            Execd{101, Exec{"/bin/env", 2}, Environment{{"HOME", "/tmp"}}},
            Execd{100, Exec{"/bin/sh", 3}, std::nullopt},
        },
        {.environment = true});
    const auto& change = record.processes.at(1).execs.at(0).env;
    ASSERT_TRUE(change);
    EXPECT_EQ(change->changed,
              (std::vector<std::pair<std::string, std::string>>{{"HOME", "/tmp"}}));
    EXPECT_EQ(change->removed, (std::vector<std::string>{"TERM"}));
    // Unreadable: no change is made up.
    EXPECT_FALSE(record.processes.at(0).execs.at(0).env);
}

// A watch: attached processes are created at 0 under the process they were
// found under; what still runs when it stops is running; a process gone
// unseen has no end made up.
TEST(RecordBuilder, AWatchEndsWithWhatStillRuns) {
    const Record record = build({
        Attached{200, 1, std::nullopt, Exec{"/usr/bin/loop", 0}, std::nullopt},
        Attached{201, 200, 200, Exec{"/usr/bin/worker", 0}, std::nullopt},
        Created{5, 201, 200, 200, {}, std::nullopt},  // met already
        Created{6, 202, 201, 201, {}, std::nullopt},
        Gone{202},
        Created{7, 203, 201, 201, {}, std::nullopt},
        Exiting{8, 203, 201, {}},
    });
    ASSERT_EQ(record.processes.size(), 4U);
    EXPECT_TRUE(record.attached);
    EXPECT_TRUE(record.processes[0].running);
    EXPECT_EQ(record.processes[1].creator, 0);
    EXPECT_EQ(record.processes[1].inherited_path, "/usr/bin/loop");
    EXPECT_FALSE(record.processes[2].running);
    EXPECT_FALSE(record.processes[2].ended_ns);
    // Let go at its exit stop: it has ended, with no status known.
    EXPECT_FALSE(record.processes[3].running);
    EXPECT_EQ(record.processes[3].ended_ns, 8);
}

// Listeners hear each event before it is taken, and each change after.
TEST(RecordBuilder, ListenersHearEventsAndChanges) {
    RecordBuilder builder{{}};
    std::vector<std::size_t> events;
    std::vector<std::pair<std::size_t, std::size_t>> changes;  // index, processes then
    builder.on_event([&](const Event& event) { events.push_back(event.index()); });
    builder.on_change([&](const Record& record, std::size_t index) {
        changes.emplace_back(index, record.processes.size());
    });
    builder.take(Started{100, 99, std::nullopt});
    builder.take(Created{1, 101, 100, 100, {}, std::nullopt});
    builder.take(Lost{3});
    builder.take(Ended{2, 555, 0, std::nullopt, std::nullopt});
    EXPECT_EQ(events.size(), 4U);
    EXPECT_EQ(changes, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 2}}));
    EXPECT_EQ(builder.finish().lost_events, std::optional<std::uint64_t>{3});
}

// A record that holds at most about `held` ended processes drops the older
// ones, each with all it created, and keeps what still runs, with its
// creators and its real parent; orders, creators and waits still name the
// right processes, and a view hears how each index moved.
TEST(RecordBuilder, ALongWatchDropsEndedSubtreesAndKeepsWhatRunsWithItsCreators) {
    RecordBuilder builder{{.calls = true, .watch = true, .held = 2}};
    std::vector<std::vector<int>> moves;
    builder.on_drop(
        [&](std::span<const int> moved) { moves.emplace_back(moved.begin(), moved.end()); });
    const Wait wait{200, 0, 1, std::nullopt};
    const auto job = [&](std::int64_t ns, pid_t pid, int status, bool collected) {
        builder.take(Created{ns, pid, 200, 200, {}, std::nullopt});
        builder.take(Ended{ns, pid, status, 200, std::nullopt});
        if (collected) {
            builder.take(Waited{200, wait, pid, std::nullopt});
        }
    };
    builder.take(Attached{200, 1, std::nullopt, Exec{"/usr/sbin/cron", 0}, std::nullopt});
    // A job that starts a child, which goes on running after it.
    builder.take(Created{1, 201, 200, 200, {}, std::nullopt});
    builder.take(Created{2, 202, 201, 201, {}, std::nullopt});
    builder.take(Ended{3, 201, exited(0), 200, std::nullopt});
    builder.take(Waited{200, wait, 201, std::nullopt});
    job(4, 203, exited(1), true);   // fails
    job(5, 204, exited(0), false);  // not collected yet
    job(6, 205, exited(0), true);
    EXPECT_TRUE(moves.empty()) << "nothing could be dropped yet";
    job(7, 206, exited(0), true);
    builder.take(Created{8, 207, 200, 200, {}, std::nullopt});
    // Eight processes, twice `held`: 206 and 207 are the newest; 202 runs,
    // with its creator 201 and its parent; 204 is not collected; cron runs.
    ASSERT_EQ(moves.size(), 1U);
    EXPECT_EQ(moves[0], (std::vector<int>{0, 1, 2, -1, 3, -1, 4, 5}));
    builder.take(Waited{200, wait, 204, std::nullopt});
    builder.take(Created{9, 208, 202, 202, {}, std::nullopt});
    builder.take(Ended{10, 208, signalled(SIGTERM), 202, std::nullopt});
    builder.take(Created{11, 203, 200, 200, {}, std::nullopt});  // a pid used again
    const Record record = builder.finish();
    EXPECT_EQ(record.dropped, 2U);
    EXPECT_EQ(record.dropped_failed, 1U);
    std::vector<pid_t> pids;
    for (std::size_t index = 0; index < record.processes.size(); ++index) {
        const Process& process = record.processes[index];
        EXPECT_EQ(process.order, static_cast<int>(index));
        pids.push_back(process.pid);
    }
    EXPECT_EQ(pids, (std::vector<pid_t>{200, 201, 202, 204, 206, 207, 208, 203}));
    EXPECT_EQ(record.processes[2].creator, 1);
    EXPECT_EQ(record.processes[6].creator, 2);
    EXPECT_EQ(record.processes[3].reaped_by, 0);
    EXPECT_TRUE(record.processes[2].running);
    EXPECT_EQ(record.processes[7].creator, 0);
    const auto& waits = record.processes[0].waits;
    ASSERT_EQ(waits.size(), 5U);
    EXPECT_EQ(waits[0].returned, 1);
    EXPECT_EQ(waits[1].returned, std::nullopt);  // 203, dropped
    EXPECT_EQ(waits[2].returned, std::nullopt);  // 205, dropped
    EXPECT_EQ(waits[3].returned, 4);
    EXPECT_EQ(waits[4].returned, 3);
}

// However many processes pass, a watch holds about `held` that have ended;
// what runs at once is held whole, and a chain as deep as the watch is
// long, once it has ended, is dropped too, without recursion.
TEST(RecordBuilder, ALongWatchHoldsAboutAsManyAsItIsToldAtAnyLength) {
    constexpr std::size_t held = 100;
    RecordBuilder builder{{.watch = true, .held = held}};
    builder.take(Attached{2, 1, std::nullopt, Exec{"/bin/sh", 0}, std::nullopt});
    pid_t pid = 3;
    std::size_t largest = 0;
    const auto flood = [&](int count) {
        for (int i = 0; i < count; ++i, ++pid) {
            builder.take(Created{i, pid, 2, 2, {}, std::nullopt});
            builder.take(Ended{i, pid, exited(0), 2, std::nullopt});
            largest = std::max(largest, builder.record().processes.size());
        }
    };
    flood(20'000);
    EXPECT_LE(largest, 2 * held + 1);  // the newest, and the shell that runs
    // A chain: each creates the next, all run at once, then all end.
    const pid_t first = pid;
    for (int i = 0; i < 20'000; ++i, ++pid) {
        builder.take(Created{i, pid, pid - 1, pid == first ? 2 : pid - 1, {}, std::nullopt});
    }
    EXPECT_GE(builder.record().processes.size(), 20'001U);
    for (pid_t end = pid - 1; end >= first; --end) {
        builder.take(Ended{0, end, exited(0), std::nullopt, std::nullopt});
    }
    largest = 0;
    flood(50'000);
    EXPECT_LE(largest, 2 * 20'001U);
    const Record record = builder.finish();
    EXPECT_LE(record.processes.size(), 2 * held + 1);
    EXPECT_GE(record.processes.size(), held);
    EXPECT_EQ(record.dropped + record.processes.size(), 90'001U);
    EXPECT_TRUE(record.processes[0].running);
    for (const Process& process : record.processes) {
        EXPECT_TRUE(process.pid < first || process.pid >= first + 20'000) << process.pid;
    }
}

}  // namespace
}  // namespace forkkit::record
