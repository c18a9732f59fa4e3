// SPDX-License-Identifier: MIT
// A zombie as a class makes one: a child that has ended and that its
// parent has not yet collected. The timeline draws it as a state of its
// own, from the child's end to the wait that collected it, under each
// back end; the record's ends of it are the child's end and that wait's
// return.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include "forktree_process.hpp"
#include "procfs.hpp"
#include "record/event_stream.hpp"
#include "run.hpp"
#include "traced.hpp"
#include "views/describe.hpp"

namespace forkkit::testing {
namespace {

using namespace std::chrono_literals;

class Zombies : public EachBackend {};

TEST_P(Zombies, TheTimelineDrawsOneFromItsEndToTheWaitThatCollectedIt) {
    TempDir dir;
    const auto events = dir.path() / "run.events";
    const auto timeline = dir.path() / "timeline.txt";
    ForktreeProcess forktree{{"--backend", std::string{GetParam()->name}, "--timeline", "--events",
                              events.string(), "-o", timeline.string(),
                              program("zombie").string()}};
    // The fixture prints its child's pid once the child has ended, and
    // collects it only when its input ends.
    const std::string said = forktree.read_for(60s, "\n");
    ASSERT_FALSE(said.empty()) << "the fixture said nothing within 60 s";
    const pid_t child = std::stoi(said);
    EXPECT_EQ(state_of(child), 'Z');
    forktree.hang_up();
    const auto status = forktree.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "forktree did not end within 60 s";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;

    std::FILE* in = std::fopen(events.c_str(), "r");
    ASSERT_NE(in, nullptr);
    const record::Replayed replayed = record::replay(in);
    std::fclose(in);
    ASSERT_TRUE(replayed.record) << replayed.error;
    const record::Record& record = *replayed.record;
    ASSERT_EQ(record.processes.size(), 2U);
    const record::Process& zombie = record.processes[1];
    ASSERT_EQ(zombie.pid, child);
    ASSERT_TRUE(zombie.ended_ns);
    // Collected by its parent's waitpid, after the waitid that left it a
    // zombie (WNOWAIT) returned.
    EXPECT_EQ(zombie.reaped_by, 0);
    const auto collected = views::collection_times(record).at(1);
    ASSERT_TRUE(collected);
    EXPECT_GT(*collected, *zombie.ended_ns);
    const auto& waits = record.processes[0].waits;
    ASSERT_EQ(waits.size(), 2U);
    EXPECT_FALSE(waits[0].returned);
    EXPECT_LT(waits[0].end_ns, *collected);
    EXPECT_EQ(waits[1].end_ns, *collected);

    // Its row: its end, then the zombie up to the parent's collection.
    std::istringstream rows{read_text(timeline)};
    std::string line;
    std::string parent_row;
    std::string zombie_row;
    while (std::getline(rows, line)) {
        if (line.find(" " + std::to_string(child) + "  ") != std::string::npos) {
            zombie_row = line;
        } else if (parent_row.empty() && line.find('S') != std::string::npos &&
                   line.find('r') != std::string::npos) {
            parent_row = line;
        }
    }
    ASSERT_FALSE(zombie_row.empty()) << read_text(timeline);
    const std::size_t ended = zombie_row.find('X');
    ASSERT_NE(ended, std::string::npos) << zombie_row;
    EXPECT_EQ(zombie_row.find('z', ended), ended + 1) << zombie_row;
    // The zombie ends where the parent's wait collected it.
    EXPECT_EQ(zombie_row.rfind('z'), parent_row.rfind('r')) << zombie_row << "\n" << parent_row;
    EXPECT_NE(read_text(timeline).find("z ended, not yet collected by a wait: a zombie\n"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, Zombies, ::testing::ValuesIn(each_backend), backend_name);

}  // namespace
}  // namespace forkkit::testing
