// SPDX-License-Identifier: MIT
// The benchmarks, as a user running them sees them: each row of a table as
// soon as it is measured, on a pipe too, and nothing left behind when one
// is interrupted.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <sys/wait.h>

#include "forktree_process.hpp"
#include "run.hpp"

namespace forkkit::testing {
namespace {

using namespace std::chrono_literals;

// The processes whose environment holds `mark`: whatever the bench started
// inherits it.
std::vector<pid_t> marked(const std::string& mark) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator{"/proc", error}) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream environ{entry.path() / "environ", std::ios::binary};
        const std::string text{std::istreambuf_iterator<char>{environ}, {}};
        if (text.find(mark + '\0') != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// tracer_bench on a pipe, interrupted while it times forktree in its
// folder's C project: the table's header came out at once; then the bench
// ends by SIGINT, with no process it started left running and its folder
// gone.
TEST(Bench, AnInterruptedBenchLeavesNothingBehind) {
    if (::access("/usr/bin/make", X_OK) != 0 || ::access("/usr/bin/cc", X_OK) != 0) {
        GTEST_SKIP() << "make and cc are not installed: the bench's build is what is interrupted";
    }
    TempDir tmp;
    const std::string mark = "FORKKIT_BENCH_TEST=" + std::to_string(::getpid());
    ForktreeProcess bench{
        ForktreeProcess::Program{{"/usr/bin/env", "TMPDIR=" + tmp.path().string(), mark,
                                  program("tracer_bench").string(), "1000", "filter"}},
        ForktreeProcess::Streams::pipes};
    const std::string header = bench.read_for(60s, "strace --seccomp-bpf\n");
    ASSERT_NE(header.find("workload"), std::string::npos) << "no header line yet: " << header;
    ASSERT_FALSE(std::filesystem::is_empty(tmp.path())) << "no project folder";
    // Waits until the bench runs something of its own: a state, not a time.
    // Counted once a look: what the bench runs comes and goes.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    std::size_t seen = 0;
    while ((seen = marked(mark).size()) < 2 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(seen, 2U) << "the bench started nothing";

    ASSERT_EQ(::kill(bench.pid(), SIGINT), 0);
    const std::optional<int> status = bench.wait_for(60s);
    ASSERT_TRUE(status) << "the bench did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
    EXPECT_EQ(marked(mark), std::vector<pid_t>{}) << "left running";
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a folder left behind";
}

}  // namespace
}  // namespace forkkit::testing
