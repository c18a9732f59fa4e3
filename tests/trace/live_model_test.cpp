// SPDX-License-Identifier: MIT
// The live view's keys on hand-made records: moving, folding, filtering,
// following the newest process, help and quitting; the selection stays on
// its process as the tree grows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "views/live_model.hpp"

namespace forkkit::views {
namespace {

using Kind = KeyPress::Kind;

record::Process made(int order, std::optional<int> creator, const std::string& path) {
    record::Process process;
    process.pid = 100 + order;
    process.order = order;
    process.creator = creator;
    process.execs.emplace_back(path);
    return process;
}

// sh (0) made make (1) and sleep (4); make made cc (2), which made as (3).
record::Record build() {
    record::Record record;
    record.processes = {made(0, std::nullopt, "/bin/sh"), made(1, 0, "/usr/bin/make"),
                        made(2, 1, "/usr/bin/cc"), made(3, 2, "/usr/bin/as"),
                        made(4, 0, "/bin/sleep")};
    return record;
}

KeyPress key(char c) {
    return {Kind::character, c};
}

KeyPress key(Kind kind) {
    return {kind, 0};
}

// The index of the process selected after `keys`.
int selected_after(const std::vector<KeyPress>& keys, LiveModel& live,
                   const record::Record& record) {
    for (const KeyPress& pressed : keys) {
        live.press(pressed, record, 2);
    }
    const std::vector<LiveRow> rows = live.rows(record);
    return rows.at(live.selected_row(rows)).index;
}

struct MoveCase {
    const char* label;
    std::vector<KeyPress> keys;
    int selected;
};

class LiveMoves : public ::testing::TestWithParam<MoveCase> {};

TEST_P(LiveMoves, SelectTheRowMovedTo) {
    LiveModel live;
    EXPECT_EQ(selected_after(GetParam().keys, live, build()), GetParam().selected);
}

// Rows in tree order: sh 0, make 1, cc 2, as 3, sleep 4; a page is 2 rows.
INSTANTIATE_TEST_SUITE_P(
    Keys, LiveMoves,
    ::testing::Values(
        MoveCase{"None", {}, 0}, MoveCase{"Down", {key(Kind::down)}, 1},
        MoveCase{"DownDownUp", {key('j'), key('j'), key('k')}, 1},
        MoveCase{"UpAtTheTop", {key(Kind::up)}, 0},
        MoveCase{"DownPastTheEnd", {key('j'), key('j'), key('j'), key('j'), key('j'), key('j')}, 4},
        MoveCase{"End", {key(Kind::end)}, 4},
        MoveCase{"EndHome", {key(Kind::end), key(Kind::home)}, 0},
        MoveCase{"PageDown", {key(Kind::page_down)}, 2},
        MoveCase{"PageDownPageUp", {key(Kind::end), key(Kind::page_up)}, 2}),
    [](const auto& info) { return std::string{info.param.label}; });

TEST(LiveModel, TheSelectionStaysOnItsProcessAsTheTreeGrows) {
    LiveModel live;
    record::Record record = build();
    EXPECT_EQ(selected_after({key(Kind::end)}, live, record), 4);
    record.processes.push_back(made(5, 1, "/usr/bin/ld"));  // drawn above sleep
    const std::vector<LiveRow> rows = live.rows(record);
    EXPECT_EQ(live.selected_row(rows), 5U);
    EXPECT_EQ(rows[5].index, 4);
}

// Processes dropped from a long watch's record move the others' indices:
// the selection and the folds stay on their processes, and a selection
// whose process was dropped goes.
TEST(LiveModel, TheSelectionAndFoldsFollowTheirProcessesWhenOthersAreDropped) {
    LiveModel live;
    record::Record record = build();
    live.press(key('j'), record, 2);  // make, 1
    live.press(key(Kind::enter), record, 2);
    live.press(key(Kind::end), record, 2);  // sleep, 4
    // sh's first child, make, goes with cc and as (they had ended).
    const std::vector<int> moved{0, -1, -1, -1, 1};
    live.renumber(moved);
    record::Record smaller;
    smaller.processes = {made(0, std::nullopt, "/bin/sh"), made(1, 0, "/bin/sleep"),
                         made(2, 1, "/bin/true")};
    const std::vector<LiveRow> rows = live.rows(smaller);
    ASSERT_EQ(rows.size(), 3U) << "a fold of make's was left on sleep";
    EXPECT_EQ(rows.at(live.selected_row(rows)).index, 1);
    live.renumber(std::vector<int>{0, -1, 1});
    smaller.processes = {made(0, std::nullopt, "/bin/sh"), made(1, 0, "/bin/true")};
    EXPECT_EQ(live.selected_row(live.rows(smaller)), 0U) << "the dropped sleep is still selected";
}

TEST(LiveModel, EnterFoldsTheSelectedProcess) {
    LiveModel live;
    const record::Record record = build();
    live.press(key('j'), record, 2);
    EXPECT_EQ(live.press(key(Kind::enter), record, 2), LiveModel::Outcome::changed);
    EXPECT_EQ(live.rows(record).size(), 3U);
    live.press(key(Kind::enter), record, 2);
    EXPECT_EQ(live.rows(record).size(), 5U);
}

TEST(LiveModel, ASlashTypesAFilterThatEnterKeepsAndEscapeDrops) {
    LiveModel live;
    const record::Record record = build();
    for (const KeyPress& pressed :
         {key('/'), key('c'), key('x'), key(Kind::backspace), key('c'), key(Kind::enter)}) {
        live.press(pressed, record, 2);
    }
    EXPECT_FALSE(live.typing());
    EXPECT_EQ(live.layout().filter(), "cc");
    EXPECT_EQ(live.rows(record).size(), 3U);  // sh, make, cc
    // A new filter is typed afresh; while typing, keys are letters: q does
    // not quit.
    live.press(key('/'), record, 2);
    EXPECT_EQ(live.typing(), std::optional<std::string>{""});
    EXPECT_EQ(live.press(key('q'), record, 2), LiveModel::Outcome::changed);
    live.press(key(Kind::escape), record, 2);
    EXPECT_FALSE(live.typing());
    EXPECT_EQ(live.layout().filter(), "cc");
}

// Escape drops a filter kept with Enter too, and then does nothing.
TEST(LiveModel, EscapeDropsAKeptFilter) {
    LiveModel live;
    const record::Record record = build();
    for (const KeyPress& pressed : {key('/'), key('c'), key('c'), key(Kind::enter)}) {
        live.press(pressed, record, 2);
    }
    ASSERT_EQ(live.rows(record).size(), 3U);
    EXPECT_EQ(live.press(key(Kind::escape), record, 2), LiveModel::Outcome::changed);
    EXPECT_EQ(live.layout().filter(), "");
    EXPECT_EQ(live.rows(record).size(), 5U);
    EXPECT_EQ(live.press(key(Kind::escape), record, 2), LiveModel::Outcome::unchanged);
}

TEST(LiveModel, FFollowsTheNewestProcessUntilAMove) {
    LiveModel live;
    record::Record record = build();
    live.press(key('f'), record, 2);
    EXPECT_TRUE(live.following());
    record.processes.push_back(made(5, 2, "/usr/bin/ld"));
    std::vector<LiveRow> rows = live.rows(record);
    EXPECT_EQ(rows[live.selected_row(rows)].index, 5);
    live.press(key(Kind::up), record, 2);
    EXPECT_FALSE(live.following());
    rows = live.rows(record);
    EXPECT_EQ(rows[live.selected_row(rows)].index, 3);  // the row above ld: as
}

TEST(LiveModel, HelpLeavesAtAnyKeyAndQQuits) {
    LiveModel live;
    const record::Record record = build();
    live.press(key('?'), record, 2);
    EXPECT_TRUE(live.help_shown());
    EXPECT_EQ(live.press(key('q'), record, 2), LiveModel::Outcome::changed);
    EXPECT_FALSE(live.help_shown());
    EXPECT_EQ(live.press(key('q'), record, 2), LiveModel::Outcome::quit);
    EXPECT_EQ(live.press(key('z'), record, 2), LiveModel::Outcome::unchanged);
}

}  // namespace
}  // namespace forkkit::views
