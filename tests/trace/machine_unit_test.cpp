// SPDX-License-Identifier: MIT
// How a watch of the machine begins: which processes running it follows,
// by its filters and by their parents, and which it leaves out.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "session/machine.hpp"

namespace forkkit::session {
namespace {

// A machine of processes: init (1), a root-owned daemon (10) in a service's
// cgroup with a worker (11) under it, and a user's session: a shell (20,
// uid 1000) that runs make (21), whose compiler (22) runs beside a noisy
// monitor (30, under the shell) with a child (31). A kernel thread (2)
// is there too; forktree (40) runs from the shell.
std::vector<procfs::Running> machine() {
    return {
        {1, 0, 0, false, "init", "/init.scope"},
        {2, 0, 0, true, "kthreadd", "/"},
        {10, 1, 0, false, "crond", "/system.slice/cron.service"},
        {11, 10, 0, false, "backup", "/system.slice/cron.service"},
        {20, 1, 1000, false, "bash", "/user.slice/user-1000.slice"},
        {21, 20, 1000, false, "make", "/user.slice/user-1000.slice"},
        {22, 21, 1000, false, "cc1plus", "/user.slice/user-1000.slice"},
        {30, 20, 1000, false, "monitor-with-a-long-name", "/user.slice/user-1000.slice"},
        {31, 30, 1000, false, "sampler", "/user.slice/user-1000.slice"},
        {40, 20, 0, false, "forktree", "/user.slice/user-1000.slice"},
    };
}

// A scope of the filters given.
MachineScope scope(std::optional<uid_t> user, std::optional<std::string> cgroup,
                   std::vector<std::string> programs, std::vector<std::string> left_out) {
    MachineScope made;
    made.user = user;
    made.cgroup = std::move(cgroup);
    made.programs = std::move(programs);
    made.left_out = std::move(left_out);
    return made;
}

TEST(MachineSeeds, EachProcessIsFollowedOrLeftOutByItsFiltersAndItsParent) {
    using enum Seeded;
    struct Case {
        const char* what;
        MachineScope scope;
        std::unordered_map<pid_t, Seeded> expected;
    } cases[] = {
        {"nothing filtered: all but forktree and the kernel's threads",
         {},
         {{1, followed},
          {2, unwatched},
          {10, followed},
          {11, followed},
          {20, followed},
          {21, followed},
          {22, followed},
          {30, followed},
          {31, followed},
          {40, left_out}}},
        {"a user: their processes and what those created",
         scope(1000, {}, {}, {}),
         {{1, unwatched},
          {10, unwatched},
          {11, unwatched},
          {20, followed},
          {21, followed},
          {30, followed},
          {40, left_out}}},
        {"a cgroup and what is below it; not one that only starts alike",
         scope({}, "/system.slice/cron", {}, {}),
         {{10, unwatched}, {11, unwatched}, {20, unwatched}}},
        {"a cgroup given with a closing slash",
         scope({}, "/system.slice/", {}, {}),
         {{1, unwatched}, {10, followed}, {11, followed}, {20, unwatched}}},
        {"a program: its subtree only",
         scope({}, {}, {"make"}, {}),
         {{20, unwatched}, {21, followed}, {22, followed}, {30, unwatched}}},
        {"a program left out, matched as the kernel keeps names (15 bytes)",
         scope({}, {}, {}, {"monitor-with-a-long-name-too"}),
         {{20, followed}, {30, left_out}, {31, left_out}, {22, followed}}},
        {"filters combine",
         scope(1000, {}, {"make", "crond"}, {}),
         {{10, unwatched}, {11, unwatched}, {21, followed}, {22, followed}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unordered_map<pid_t, Seeded> decided;
        const std::vector<pid_t> order = seed_machine(machine(), c.scope, 40, decided);
        EXPECT_EQ(order.size(), machine().size());
        for (const auto& [pid, seeded] : c.expected) {
            EXPECT_EQ(decided.at(pid), seeded) << "pid " << pid;
        }
    }
}

// Parents come before their children, whatever /proc's order: the record
// places each under its parent as it is met.
TEST(MachineSeeds, ParentsAreDecidedBeforeTheirChildren) {
    std::vector<procfs::Running> running = machine();
    std::reverse(running.begin(), running.end());
    std::unordered_map<pid_t, Seeded> decided;
    const std::vector<pid_t> order = seed_machine(running, {}, 40, decided);
    std::unordered_map<pid_t, std::size_t> place;
    for (std::size_t i = 0; i < order.size(); ++i) {
        place[order[i]] = i;
    }
    for (const procfs::Running& process : running) {
        if (place.contains(process.ppid)) {
            EXPECT_LT(place.at(process.ppid), place.at(process.pid)) << process.pid;
        }
    }
}

// A later look decides only the processes new to it, under the parents
// decided before; a loop of parents, which a pid used again between two
// reads of /proc can make, ends the climb instead of running on.
TEST(MachineSeeds, ALaterLookBuildsOnTheFirstAndALoopEnds) {
    std::unordered_map<pid_t, Seeded> decided;
    (void)seed_machine(machine(), scope({}, {}, {"make"}, {}), 40, decided);
    const std::vector<procfs::Running> later = {
        {23, 21, 1000, false, "ld", "/user.slice/user-1000.slice"},
        {50, 51, 0, false, "a", "/"},
        {51, 50, 0, false, "b", "/"},
    };
    const std::vector<pid_t> order = seed_machine(later, scope({}, {}, {"make"}, {}), 40, decided);
    EXPECT_EQ(order.size(), 3U);
    EXPECT_EQ(decided.at(23), Seeded::followed);
    EXPECT_EQ(decided.at(50), Seeded::unwatched);
    EXPECT_EQ(decided.at(51), Seeded::unwatched);
}

}  // namespace
}  // namespace forkkit::session
