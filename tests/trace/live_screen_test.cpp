// SPDX-License-Identifier: MIT
// The live view's screen as lines, on hand-made records: the header's
// counts, the rows around the selection with their styles, the details of
// the process selected, and a screen that never grows past its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "views/describe.hpp"
#include "views/live_model.hpp"
#include "views/live_screen.hpp"

namespace forkkit::views {
namespace {

record::Process made(int order, std::optional<int> creator, const std::string& path,
                     std::vector<std::string> argv, std::int64_t created_ns) {
    record::Process process;
    process.pid = 100 + order;
    process.order = order;
    process.creator = creator;
    process.inherited_path = "/bin/sh";
    process.created_ns = created_ns;
    record::Exec exec{path, created_ns};
    exec.argv = std::move(argv);
    exec.cwd = "/src";
    process.execs.push_back(std::move(exec));
    return process;
}

void ended(record::Process& process, std::int64_t ns, int status) {
    process.ended_ns = ns;
    process.exit_status = status;
}

// At 5 s: sh (0) runs; make (1) ended 0, having collected cc (2), which
// failed; sleep (3) was created 0.5 s ago.
record::Record run() {
    record::Record record;
    record.calls = true;
    record.processes = {made(0, std::nullopt, "/bin/sh", {"sh", "-c", "make"}, 0),
                        made(1, 0, "/usr/bin/make", {"make", "-j2"}, 1'000'000'000),
                        made(2, 1, "/usr/bin/cc", {"cc", "-c", "unit.c"}, 2'000'000'000),
                        made(3, 0, "/bin/sleep", {"sleep", "9"}, 4'500'000'000)};
    ended(record.processes[2], 3'000'000'000, 1);
    ended(record.processes[1], 3'500'000'000, 0);
    record.processes[1].waits.push_back(record::Wait{101, 2'000'000'000, 3'000'000'000, 2});
    record.processes[2].reaped_by = 1;
    record::Write write;
    write.bytes = 12;
    record.processes[1].writes.push_back(write);
    record.processes[1].cpu_user_ns = 10'000'000;
    record.processes[1].cpu_sys_ns = 2'000'000;
    record.processes[1].max_rss_kib = 1204;
    return record;
}

std::vector<std::string> texts(const std::vector<ScreenLine>& screen) {
    std::vector<std::string> lines;
    lines.reserve(screen.size());
    for (const ScreenLine& line : screen) {
        lines.push_back(line.text);
    }
    return lines;
}

TEST(LiveScreen, HeaderRowsAndTheSelectedProcessesDetails) {
    const record::Record record = run();
    const std::vector<LiveRow> rows = LiveLayout{}.rows(record);
    const std::vector<ScreenLine> screen =
        live_screen(record, rows, {.selected = 1, .top = 0, .now_ns = 5'000'000'000}, 60, 14);
    EXPECT_EQ(texts(screen), (std::vector<std::string>{
                                 "forktree  5.000 s  running 2  ended 2  failed 1  lost 0",
                                 "- sh -c make 100 running *",
                                 "  - make -j2 101 exited 0",
                                 "      cc -c unit.c 102 exited 1",
                                 "    sleep 9 103 running",
                                 "",
                                 "",
                                 std::string(60, '-'),
                                 "command  make -j2",
                                 "folder   /src",
                                 "created  1.000 s, ended 3.500 s, exited 0",
                                 "cost     0.010 s user, 0.002 s system, peak 1204 KiB",
                                 "waits    1, collecting cc 102",
                                 "wrote    12 bytes to stdout, 0 to stderr",
                             }));
    const std::vector<LineStyle> styles = {screen[1].style, screen[2].style, screen[3].style,
                                           screen[4].style};
    EXPECT_EQ(styles, (std::vector<LineStyle>{LineStyle::plain, LineStyle::selected,
                                              LineStyle::failed, LineStyle::fresh}));
    EXPECT_EQ(screen[0].style, LineStyle::header);
    // The critical path is marked once the run is over, not while it goes on.
    const std::vector<ScreenLine> going = live_screen(
        record, rows, {.selected = 1, .top = 0, .now_ns = 5'000'000'000, .over = false}, 60, 14);
    EXPECT_EQ(going.at(1).text, "- sh -c make 100 running");
}

TEST(LiveScreen, DetailsTellWhatWasWrittenWhereCallsWereRecorded) {
    const record::Record record = run();
    const std::vector<std::string> details = process_details(record, record.processes[1]);
    ASSERT_FALSE(details.empty());
    EXPECT_EQ(details.back(), "wrote    12 bytes to stdout, 0 to stderr");
    record::Record without = record;
    without.calls = false;
    for (const std::string& line : process_details(without, without.processes[1])) {
        EXPECT_FALSE(line.starts_with("waits") || line.starts_with("wrote")) << line;
    }
}

// With files, the details end with how many the process used and its
// last three uses, newest last; without, they say nothing of files.
TEST(LiveScreen, DetailsEndWithTheLastFilesUsed) {
    record::Record record = run();
    record.files = true;
    std::vector<record::FileUse>& files = record.processes[1].files;
    for (const char* name : {"/w/a", "/w/b", "/w/c", "/w/d\n"}) {
        files.push_back({.path = record.paths.add(name),
                         .call = record::FileCall::openat,
                         .access = record::Access::read});
    }
    files.back().error = ENOENT;
    files.push_back({.path = record.paths.add("/w/a"),
                     .to = record.paths.add("/w/e"),
                     .call = record::FileCall::renameat2});
    const std::vector<std::string> details = process_details(record, record.processes[1]);
    ASSERT_GE(details.size(), 4U);
    EXPECT_EQ(std::vector<std::string>(details.end() - 4, details.end()),
              (std::vector<std::string>{"files    5 uses, the last 3:", "  openat /w/c: read",
                                        "  openat /w/d\\n: read, failed with ENOENT",
                                        "  renameat2 /w/a: renamed to /w/e"}));
    EXPECT_EQ(process_details(record, record.processes[0]).back(), "files    0 uses");
}

// While the run goes on, a child that has ended and that no wait has
// collected yet is a zombie: make, which sh has not collected; not cc,
// which make did. Without the waits recorded, nothing can tell.
TEST(LiveScreen, AnEndedChildNotYetCollectedIsAZombie) {
    record::Record record = run();
    const auto rows_of = [](const record::Record& shown) {
        return texts(live_screen(shown, LiveLayout{}.rows(shown),
                                 {.selected = 0, .top = 0, .now_ns = 5'000'000'000, .over = false},
                                 80, 10));
    };
    std::vector<std::string> rows = rows_of(record);
    EXPECT_EQ(rows.at(2), "  - make -j2 101 exited 0, a zombie");
    EXPECT_EQ(rows.at(3), "      cc -c unit.c 102 exited 1");
    record.processes[1].reaped_by = 0;
    EXPECT_EQ(rows_of(record).at(2), "  - make -j2 101 exited 0");
    record.processes[1].reaped_by.reset();
    record.calls = false;
    EXPECT_EQ(rows_of(record).at(2), "  - make -j2 101 exited 0");
}

// A process seen before any exec names its program (a saved run played from
// its first event) shows "?", which its details explain: not known yet while
// the run goes on, never seen once it is over.
TEST(LiveScreen, AProgramNotYetKnownIsExplained) {
    record::Record record = run();
    record::Process& unknown = record.processes[3];
    unknown.execs.clear();
    unknown.inherited_path.clear();
    EXPECT_EQ(process_details(record, unknown, false).front(),
              "command  ? (its program is not known yet: no exec seen so far)");
    EXPECT_EQ(process_details(record, unknown, true).front(),
              "command  ? (its program was never seen)");
    EXPECT_EQ(process_details(record, record.processes[1], false).front(), "command  make -j2");
}

// A process that has not exec'd is a copy of its creator, said in its
// details, as it runs and once it ended; a chain of programs is given.
TEST(LiveScreen, DetailsTellACopyFromANewProgram) {
    record::Record record = run();
    record::Process& copy = record.processes[3];
    copy.execs.clear();
    const auto program_line = [&record](const record::Process& process, bool over) {
        const std::vector<std::string> details = process_details(record, process, over);
        const auto line = std::ranges::find_if(
            details, [](const std::string& text) { return text.starts_with("program  "); });
        return line == details.end() ? std::string{} : *line;
    };
    EXPECT_EQ(program_line(copy, false),
              "program  not exec'd so far: a copy of its creator, running its program");
    EXPECT_EQ(program_line(copy, true),
              "program  never exec'd: a copy of its creator, running its program");
    EXPECT_EQ(program_line(record.processes[1], true), "");
    record.processes[1].execs.insert(record.processes[1].execs.begin(),
                                     record::Exec{"/usr/bin/env", 1'000'000'000});
    EXPECT_EQ(program_line(record.processes[1], true), "program  exec'd 2 programs: env, make");
}

// A watch of the machine's place: in the details, and in the tree where a
// container begins.
TEST(LiveScreen, PlacesAreInTheDetailsAndMarkWhereAContainerBegins) {
    record::Record record = run();
    record.processes[0].place = record::Place{"/init.scope", 100, 4026531836};
    record.processes[1].place = record::Place{"/ct", 1, 4026532000};
    const std::vector<std::string> details = process_details(record, record.processes[1]);
    EXPECT_NE(std::find(details.begin(), details.end(),
                        "place    pid 1 in pid namespace 4026532000, cgroup /ct"),
              details.end());
    const std::vector<LiveRow> rows = LiveLayout{}.rows(record);
    const std::vector<ScreenLine> screen =
        live_screen(record, rows, {.selected = 0, .top = 0, .now_ns = 0}, 80, 10);
    EXPECT_EQ(screen.at(2).text,
              "  - make -j2 101 exited 0 (pid 1 in a new pid namespace; cgroup /ct)");
}

// Whatever the size, the screen is as high as asked and no line is wider;
// of a run of 30,000 processes only the rows on screen are labelled.
TEST(LiveScreen, FitsItsSizeWhateverTheRun) {
    record::Record record;
    record.processes.push_back(made(0, std::nullopt, "/bin/sh", {"sh"}, 0));
    for (int order = 1; order < 30'000; ++order) {
        record.processes.push_back(
            made(order, 0, "/usr/bin/true", {"true", std::string(200, 'x')}, order));
    }
    const std::vector<LiveRow> rows = LiveLayout{}.rows(record);
    for (const auto& [width, height] : {std::pair{80UL, 24UL}, std::pair{20UL, 5UL},
                                        std::pair{1UL, 1UL}, std::pair{200UL, 60UL}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const std::vector<ScreenLine> screen = live_screen(
            record, rows, {.selected = 29'000, .top = 28'990, .now_ns = 0}, width, height);
        ASSERT_EQ(screen.size(), height);
        for (const ScreenLine& line : screen) {
            EXPECT_LE(columns(line.text), width) << line.text;
        }
    }
    EXPECT_TRUE(live_screen(record, rows, {}, 80, 0).empty());
}

// The line under the tree says how many rows are off the screen, above
// and below.
TEST(LiveScreen, TheRowsOffTheScreenAreCounted) {
    const auto rule = [](const record::Record& record, std::size_t selected, std::size_t top) {
        const std::vector<ScreenLine> screen =
            live_screen(record, LiveLayout{}.rows(record),
                        {.selected = selected, .top = top, .now_ns = 5'000'000'000}, 60, 16);
        const auto found = std::find_if(screen.begin(), screen.end(), [](const ScreenLine& line) {
            return line.style == LineStyle::details;
        });
        return found == screen.end() ? std::string{} : found->text;
    };
    // Every row on screen: a plain rule.
    record::Record record = run();
    EXPECT_EQ(rule(record, 0, 0), std::string(60, '-'));
    for (int i = 4; i < 30; ++i) {
        record.processes.push_back(made(i, 0, "/bin/true", {"true"}, 4'600'000'000));
    }
    const std::string first = rule(record, 0, 0);
    EXPECT_TRUE(first.starts_with("-- ") && first.find(" rows below ---") != std::string::npos)
        << first;
    EXPECT_EQ(first.size(), 60U);
    EXPECT_TRUE(rule(record, 15, 10).starts_with("-- 10 rows above, ")) << rule(record, 15, 10);
}

// A kept filter that no process matches is said so, rather than shown as
// an empty tree.
TEST(LiveScreen, AFilterThatMatchesNothingIsSaidSo) {
    const record::Record record = run();
    const auto filtered = [&record](const std::string& text) {
        LiveModel keys;
        keys.press({.kind = KeyPress::Kind::character, .character = '/'}, record, 5);
        for (const char c : text) {
            keys.press({.kind = KeyPress::Kind::character, .character = c}, record, 5);
        }
        keys.press({.kind = KeyPress::Kind::enter}, record, 5);
        return live_frame(record, keys, 0, 5'000'000'000, false, 80, 10).nothing_matches;
    };
    EXPECT_TRUE(filtered("nosuchprogram"));
    EXPECT_FALSE(filtered("cc"));
}

// However small the screen, the tree comes first: below the header, the
// selected process's row, before any of its details.
TEST(LiveScreen, ASmallScreenShowsTheTreeFirst) {
    const record::Record record = run();
    LiveModel keys;
    keys.select(1);
    for (std::size_t height = 2; height <= 8; ++height) {
        SCOPED_TRACE(std::to_string(height) + " lines");
        const std::vector<std::string> lines =
            texts(live_frame(record, keys, 0, 5'000'000'000, false, 20, height).lines);
        ASSERT_EQ(lines.size(), height);
        EXPECT_TRUE(std::any_of(lines.begin() + 1, lines.end(), [](const std::string& line) {
            return line.find("make") != std::string::npos &&
                   line.find("command") == std::string::npos;
        })) << lines[1];
    }
}

// A frame follows the keys: the selected process is always on screen, and
// the tree scrolls from the last frame's top only as far as it must.
TEST(LiveScreen, AFrameScrollsOnlyAsFarAsTheSelectionNeeds) {
    record::Record record;
    record.processes.push_back(made(0, std::nullopt, "/bin/sh", {"sh"}, 0));
    for (int order = 1; order < 100; ++order) {
        record.processes.push_back(made(order, 0, "/bin/true", {"true"}, order));
    }
    LiveModel keys;
    std::size_t top = 0;
    // The key's frame, 60 by 40, and the text of its selected row.
    const auto press = [&](KeyPress::Kind kind) {
        keys.press(KeyPress{kind, 0}, record, 10);
        const LiveFrame frame = live_frame(record, keys, top, 0, false, 60, 40);
        EXPECT_EQ(frame.lines.size(), 40U);
        top = frame.top;
        for (const ScreenLine& line : frame.lines) {
            if (line.style == LineStyle::selected) {
                return line.text.substr(line.text.find_first_not_of(" -"));
            }
        }
        return std::string{"(none selected)"};
    };
    EXPECT_EQ(press(KeyPress::Kind::down), "true 101 running");
    EXPECT_EQ(top, 0U);
    EXPECT_EQ(press(KeyPress::Kind::end), "true 199 running");
    const std::size_t bottom = top;
    EXPECT_GT(bottom, 50U);
    EXPECT_LT(bottom, 99U);
    EXPECT_EQ(press(KeyPress::Kind::up), "true 198 running");
    EXPECT_EQ(top, bottom);  // 198 was on screen already
    EXPECT_EQ(press(KeyPress::Kind::home), "sh 100 running");
    EXPECT_EQ(top, 0U);
}

TEST(LiveScreen, CountsTheRunningTheEndedAndTheFailed) {
    record::Record record = run();
    record.lost_events = 3;
    EXPECT_EQ(count_processes(record),
              (RunCounts{.running = 2, .ended = 2, .failed = 1, .lost = 3}));
}

}  // namespace
}  // namespace forkkit::views
