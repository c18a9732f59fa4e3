// SPDX-License-Identifier: MIT
// A saved run played again: the record after each event is the one that the
// events up to it build, forward and back, and by the run's time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "record/event_stream.hpp"
#include "record/player.hpp"
#include "views/replay.hpp"

namespace forkkit::views {
namespace {

using namespace record::event;

// sh (100) creates 101 at 10 ns, which execs at 20 and ends at 40; sh
// collects it at 50. The creator found and the start carry no time.
std::vector<Event> run() {
    return {Started{100, 99, std::nullopt},
            Created{10, 101, 100, std::nullopt, "/bin/sh", std::nullopt},
            CreatorFound{101, 100},
            Execd{101, record::Exec{"/bin/true", 20}, std::nullopt},
            Ended{40, 101, W_EXITCODE(0, 0), 100, std::nullopt},
            Waited{100, record::Wait{100, 30, 50, std::nullopt}, 101, std::nullopt}};
}

const record::BuilderSettings settings{.calls = true};

// The record that the first `count` events build.
record::Record built_by(std::size_t count) {
    record::RecordBuilder builder{settings};
    const std::vector<Event> events = run();
    for (std::size_t i = 0; i < count; ++i) {
        builder.take(events[i]);
    }
    return builder.record();
}

void expect_same(const record::Record& played, const record::Record& built) {
    ASSERT_EQ(played.processes.size(), built.processes.size());
    for (std::size_t i = 0; i < built.processes.size(); ++i) {
        SCOPED_TRACE("process " + std::to_string(i));
        EXPECT_EQ(played.processes[i].execs, built.processes[i].execs);
        EXPECT_EQ(played.processes[i].creator, built.processes[i].creator);
        EXPECT_EQ(played.processes[i].ended_ns, built.processes[i].ended_ns);
        EXPECT_EQ(played.processes[i].reaped_by, built.processes[i].reaped_by);
        EXPECT_EQ(played.processes[i].waits, built.processes[i].waits);
    }
}

TEST(Player, ForwardAndBackGiveTheRecordOfTheEventsTaken) {
    record::Player player{settings, run()};
    ASSERT_EQ(player.size(), 6U);
    EXPECT_EQ(player.now(), 0);
    player.back();  // nothing before the first
    EXPECT_EQ(player.taken(), 0U);
    for (std::size_t count = 1; count <= player.size(); ++count) {
        player.forward();
        EXPECT_EQ(player.taken(), count);
        expect_same(player.record(), built_by(count));
    }
    player.forward();  // nothing after the last
    EXPECT_EQ(player.taken(), 6U);
    EXPECT_FALSE(player.next_time());
    for (std::size_t count = player.size(); count-- > 0;) {
        player.back();
        EXPECT_EQ(player.taken(), count);
        expect_same(player.record(), built_by(count));
    }
}

TEST(Player, PlaysOnByTheRunsTime) {
    struct Case {
        std::int64_t until;
        std::size_t taken;
        std::int64_t now;
    };
    // An event with no time of its own comes with the one before it.
    for (const Case& c :
         {Case{-1, 0, 0}, Case{0, 1, 0}, Case{10, 3, 10}, Case{39, 4, 20}, Case{50, 6, 50}}) {
        SCOPED_TRACE("until " + std::to_string(c.until));
        record::Player player{settings, run()};
        player.play_until(c.until);
        EXPECT_EQ(player.taken(), c.taken);
        EXPECT_EQ(player.now(), c.now);
    }
}

TEST(Player, PlaysASavedStream) {
    std::string stream = stream_header(settings);
    for (const Event& event : run()) {
        stream += record::event_line(event);
    }
    std::FILE* in = ::fmemopen(stream.data(), stream.size(), "r");
    ASSERT_NE(in, nullptr);
    record::SavedEvents saved = record::read_events(in);
    std::fclose(in);
    ASSERT_TRUE(saved.settings) << saved.error;
    EXPECT_EQ(*saved.settings, settings);
    record::Player player{*saved.settings, std::move(saved.events)};
    player.play_until(1000);
    expect_same(player.record(), built_by(6));
}

// The replay's model, driven by a clock of its own and the user's actions,
// without a terminal: times here are nanoseconds of that clock.
TEST(Replay, PlaysByTheClock_AtTheSpeedAsked_AndStepsWhenAsked) {
    record::Player player{settings, run()};
    Replay replay{player, 1'000};
    EXPECT_TRUE(replay.playing());
    EXPECT_EQ(replay.status(),
              "playing x1   event 0 of 6   Space pause  + - speed  left right step  q quit");
    replay.tick(1'000 + 15);  // the run's 15 ns: its first three events
    EXPECT_EQ(replay.position(), 15);
    EXPECT_EQ(player.taken(), 3U);
    // Twice as fast: 10 ns of the clock are 20 of the run.
    replay.take(Replay::Action::faster, 1'015);
    replay.tick(1'025);
    EXPECT_EQ(replay.position(), 35);
    EXPECT_EQ(player.taken(), 4U);
    EXPECT_EQ(replay.status().substr(0, 28), "playing x2   event 4 of 6   ");
    // Paused, the clock moves nothing.
    replay.take(Replay::Action::pause_or_play, 1'025);
    replay.tick(1'000'000);
    EXPECT_EQ(replay.position(), 35);
    EXPECT_EQ(replay.wait_ms(33), -1);
    EXPECT_EQ(replay.status().substr(0, 8), "paused x");
    // A step shows the run at the event it reaches, and stays paused.
    replay.take(Replay::Action::forward, 1'000'000);
    EXPECT_EQ(player.taken(), 5U);
    EXPECT_EQ(replay.position(), 40);
    replay.take(Replay::Action::back, 1'000'000);
    replay.take(Replay::Action::back, 1'000'000);
    EXPECT_EQ(player.taken(), 3U);
    EXPECT_FALSE(replay.playing());
    // Played again to the end, it pauses there, and Space cannot play on.
    replay.take(Replay::Action::pause_or_play, 2'000'000);
    replay.tick(3'000'000);
    EXPECT_FALSE(replay.playing());
    EXPECT_EQ(player.taken(), 6U);
    EXPECT_EQ(replay.position(), 50);
    replay.take(Replay::Action::pause_or_play, 3'000'000);
    EXPECT_FALSE(replay.playing());
}

TEST(Replay, TheSpeedStaysWithinItsBoundsAndTheWaitWithinASecond) {
    record::Player player{settings, run()};
    Replay replay{player, 0};
    for (int i = 0; i < 10; ++i) {
        replay.take(Replay::Action::slower, 0);
    }
    EXPECT_EQ(replay.status().substr(0, 14), "playing x1/64 ");
    // The next event, 10 ns away, is 640 ns away at 1/64: the shortest wait.
    EXPECT_EQ(replay.wait_ms(33), 33);
    for (int i = 0; i < 20; ++i) {
        replay.take(Replay::Action::faster, 0);
    }
    EXPECT_EQ(replay.status().substr(0, 11), "playing x64");
}

}  // namespace
}  // namespace forkkit::views
