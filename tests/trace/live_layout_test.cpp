// SPDX-License-Identifier: MIT
// The live view's rows, on hand-made records: the tree in order with its
// depths, folds, the filter, and the window of rows a screen shows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "views/live_layout.hpp"

namespace forkkit::views {
namespace {

// A process made by `creator`, running `path` with `argv`.
record::Process made(int order, std::optional<int> creator, const std::string& path,
                     std::vector<std::string> argv = {}) {
    record::Process process;
    process.pid = 100 + order;
    process.order = order;
    process.creator = creator;
    process.inherited_path = "/bin/sh";
    record::Exec exec{path};
    exec.argv = std::move(argv);
    process.execs.push_back(std::move(exec));
    return process;
}

// sh (0) made make (1) and sleep (4); make made cc (2), which made as (3).
record::Record build() {
    record::Record record;
    record.processes = {made(0, std::nullopt, "/bin/sh", {"sh", "-c", "make; sleep 1"}),
                        made(1, 0, "/usr/bin/make", {"make", "-j2"}),
                        made(2, 1, "/usr/bin/cc", {"cc", "-c", "unit.c"}),
                        made(3, 2, "/usr/bin/as", {"as", "unit.s"}),
                        made(4, 0, "/bin/sleep", {"sleep", "1"})};
    return record;
}

// Each row as "index@depth", with "+" for a folded one.
std::vector<std::string> shown(const std::vector<LiveRow>& rows) {
    std::vector<std::string> text;
    text.reserve(rows.size());
    for (const LiveRow& row : rows) {
        text.push_back(std::to_string(row.index) + "@" + std::to_string(row.depth) +
                       (row.folded ? "+" : ""));
    }
    return text;
}

using Rows = std::vector<std::string>;

TEST(LiveLayout, ShowsTheTreeInOrderWithItsDepths) {
    const std::vector<LiveRow> rows = LiveLayout{}.rows(build());
    EXPECT_EQ(shown(rows), (Rows{"0@0", "1@1", "2@2", "3@3", "4@1"}));
    EXPECT_TRUE(rows[2].has_children);
    EXPECT_FALSE(rows[3].has_children);
}

TEST(LiveLayout, AFoldHidesTheDescendantsUntilUnfolded) {
    LiveLayout layout;
    layout.toggle_fold(1);
    EXPECT_EQ(shown(layout.rows(build())), (Rows{"0@0", "1@1+", "4@1"}));
    // A process created under the fold meanwhile stays hidden.
    record::Record grown = build();
    grown.processes.push_back(made(5, 2, "/usr/bin/ld"));
    EXPECT_EQ(shown(layout.rows(grown)), (Rows{"0@0", "1@1+", "4@1"}));
    layout.toggle_fold(1);
    EXPECT_EQ(shown(layout.rows(grown)), (Rows{"0@0", "1@1", "2@2", "3@3", "5@3", "4@1"}));
}

TEST(LiveLayout, FoldingAProcessWithNoChildrenChangesNothing) {
    LiveLayout layout;
    layout.toggle_fold(4);
    EXPECT_EQ(shown(layout.rows(build())), (Rows{"0@0", "1@1", "2@2", "3@3", "4@1"}));
}

struct FilterCase {
    const char* text;
    Rows rows;
};

class LiveFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LiveFilter, ShowsTheMatchesUnderTheirCreators) {
    LiveLayout layout;
    layout.set_filter(GetParam().text);
    EXPECT_EQ(shown(layout.rows(build())), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(Texts, LiveFilter,
                         ::testing::Values(FilterCase{"", {"0@0", "1@1", "2@2", "3@3", "4@1"}},
                                           // By program: cc's creators show, as does nothing else.
                                           FilterCase{"cc", {"0@0", "1@1", "2@2"}},
                                           // By argument: unit.c and unit.s.
                                           FilterCase{"unit", {"0@0", "1@1", "2@2", "3@3"}},
                                           FilterCase{"sleep", {"0@0", "4@1"}},
                                           FilterCase{"no such program", {}}));

// A chain as deep as a long run: no recursion, each process once.
TEST(LiveLayout, AChainAHundredThousandDeep) {
    record::Record record;
    constexpr int deep = 100'000;
    record.processes.push_back(made(0, std::nullopt, "/bin/sh"));
    for (int order = 1; order < deep; ++order) {
        record.processes.push_back(made(order, order - 1, "/bin/sh"));
    }
    record.processes.back().execs.back().path = "/usr/bin/true";
    LiveLayout layout;
    layout.set_filter("true");
    const std::vector<LiveRow> rows = layout.rows(record);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(deep));
    EXPECT_EQ(rows.back().depth, deep - 1);
    layout.set_filter("");
    layout.toggle_fold(1);
    EXPECT_EQ(layout.rows(record).size(), 2U);
}

struct ScrollCase {
    std::size_t top;
    std::size_t selected;
    std::size_t height;
    std::size_t count;
    std::size_t expected;
};

class Scrolling : public ::testing::TestWithParam<ScrollCase> {};

TEST_P(Scrolling, KeepsTheSelectedRowOnScreen) {
    const ScrollCase& c = GetParam();
    EXPECT_EQ(scrolled_top(c.top, c.selected, c.height, c.count), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Scrolling,
    ::testing::Values(ScrollCase{0, 5, 10, 8, 0},       // all fit
                      ScrollCase{10, 15, 10, 100, 10},  // on screen: no move
                      ScrollCase{10, 4, 10, 100, 4},    // above: it becomes the top row
                      ScrollCase{10, 25, 10, 100, 16},  // below: it becomes the last
                      ScrollCase{95, 96, 10, 100, 90},  // rows gone: no empty rows below
                      ScrollCase{3, 3, 0, 100, 0}));    // no room at all

}  // namespace
}  // namespace forkkit::views
