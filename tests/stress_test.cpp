// SPDX-License-Identifier: MIT
// Every demonstration, hundreds of times, eight runs at once, on pipes,
// files and terminals. Every run's output must be exact, and no process of
// any run may be left behind: the test is the subreaper of everything it
// starts, so every orphan comes back to it and is counted as it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>

#include "expected.hpp"
#include "procfs.hpp"
#include "run.hpp"

namespace forkkit::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int runs_per_program = 504;  // 168 on each kind of output
constexpr int parallel_runs = 8;
constexpr auto time_limit = std::chrono::minutes{5};
constexpr auto orphan_grace = std::chrono::seconds{5};

struct Job {
    std::string program;
    const char* expected;  // null for forkpids, whose output is checked by its relations
    Sink sink;
};

std::vector<Job> all_jobs() {
    std::vector<Job> jobs;
    for (int i = 0; i < runs_per_program; ++i) {
        Sink sink = all_sinks[i % 3];
        for (const Expected& row : fixed_outputs()) {
            jobs.push_back({row.program, row.out, sink});
        }
        jobs.push_back({"forkpids", nullptr, sink});
    }
    return jobs;
}

// Why a run went wrong, or an empty string.
std::string fault(const Job& job, const Outcome& result) {
    if (!result.exited() || result.exit_code() != 0) {
        return "status " + std::to_string(result.status);
    }
    if (!result.err.empty()) {
        return "standard error: " + result.err;
    }
    if (job.expected == nullptr) {
        return forkpids_fault(result.out, job.sink, result.pid);
    }
    if (result.out != as_seen_through(job.sink, job.expected)) {
        return "output: " + result.out;
    }
    return {};
}

struct Orphans {
    int reaped = 0;
    int left_behind = 0;
};

// Reaps the processes that the finished runs left to the subreaper. One
// still there after the grace period is left behind: it is counted, then
// killed and reaped, so that the test leaves nothing either.
Orphans reap_orphans() {
    Orphans orphans;
    const auto deadline = Clock::now() + orphan_grace;
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            ++orphans.reaped;
        } else if (pid < 0) {
            return orphans;  // ECHILD: none left
        } else if (Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        } else {
            for (pid_t stuck : children_of(::getpid())) {
                ++orphans.left_behind;
                ::kill(stuck, SIGKILL);
            }
            while (::waitpid(-1, &status, 0) > 0) {
            }
            return orphans;
        }
    }
}

TEST(Stress, EveryRunExactAndNothingLeftBehind) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::vector<Job> jobs = all_jobs();
    TempDir empty;

    std::atomic<std::size_t> runs{0};
    std::atomic<int> wrong{0};
    Orphans orphans;
    std::mutex report_mutex;
    std::vector<std::string> reports;
    const auto deadline = Clock::now() + time_limit;

    // Rounds of eight runs at once; between rounds, the orphans of the
    // round are reaped, so a process left behind is caught by its round.
    for (std::size_t first = 0; first < jobs.size() && Clock::now() < deadline;
         first += parallel_runs) {
        std::vector<std::jthread> round;
        for (std::size_t j = first; j < std::min(first + parallel_runs, jobs.size()); ++j) {
            round.emplace_back([&, j] {
                const Job& job = jobs[j];
                Outcome result = run({program(job.program).string()}, job.sink, empty.path());
                ++runs;
                if (std::string why = fault(job, result); !why.empty()) {
                    ++wrong;
                    std::lock_guard lock{report_mutex};
                    if (reports.size() < 10) {
                        reports.push_back(job.program + " on a " + std::string{name(job.sink)} +
                                          ": " + why);
                    }
                }
            });
        }
        round.clear();  // joins
        Orphans found = reap_orphans();
        orphans.reaped += found.reaped;
        orphans.left_behind += found.left_behind;
    }

    std::cout << "stress: " << runs << " runs (" << parallel_runs << " at once), " << wrong
              << " wrong, " << orphans.reaped << " orphans reaped, " << orphans.left_behind
              << " left behind\n";
    for (const std::string& report : reports) {
        std::cout << "  " << report << "\n";
    }
    RecordProperty("runs", static_cast<int>(runs));
    RecordProperty("wrong", wrong);
    RecordProperty("left_behind", orphans.left_behind);
    EXPECT_EQ(runs, jobs.size()) << "stopped at the time limit";
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(orphans.left_behind, 0);
    // Nobody in forkthrice or forkloop waits, so every process but the first
    // ends as an orphan of the subreaper: 7 and 15 a run. In the other four
    // the parent waits for its child. Reaping exactly that many proves that
    // every process of every run ended.
    int orphans_expected = 0;
    for (const Job& job : jobs) {
        orphans_expected += job.program == "forkthrice" ? 7 : job.program == "forkloop" ? 15 : 0;
    }
    EXPECT_EQ(orphans.reaped, orphans_expected);
}

}  // namespace
}  // namespace forkkit::testing
