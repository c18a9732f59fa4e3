// SPDX-License-Identifier: MIT
// Floods of short-lived processes while forktree --system watches, as
// root, in the stress label, run alone: a short one, whose every process
// the record holds with its end; and a long watch, shortened, three times
// as many as the record holds of those ended, with its event stream saved:
// the stream holds every one under the worker that made it, no event is
// lost, and the record at the end holds no more than its bound, saying how
// many it dropped. (The memory this takes is measured by bench/flood_bench,
// on a build without sanitizers.)
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <sys/wait.h>

#include "flood.hpp"
#include "forktree_process.hpp"
#include "run.hpp"
#include "traced.hpp"

namespace forkkit::testing {
namespace {

using namespace std::chrono_literals;

std::optional<long> number_after(std::string_view line, std::string_view label) {
    const std::size_t at = line.find(label);
    long value = 0;
    if (at == std::string_view::npos ||
        std::from_chars(line.data() + at + label.size(), line.data() + line.size(), value).ec !=
            std::errc{}) {
        return std::nullopt;
    }
    return value;
}

// Unfiltered, beside a flood of 5,000 short-lived processes a second (as
// fast as the machine goes, when it cannot keep that): each is in the
// record, under the worker that made it, with its end, and no event is
// lost.
TEST(MachineSoak, AShortFloodIsRecordedWholeAndLosesNoEvent) {
    SKIP_WITHOUT_BPF();
    TempDir dir;
    const auto json = dir.path() / "tree.json";
    ForktreeProcess watch{ForktreeProcess::Watch{{"--system", "--json", "-o", json.string()}}};
    ASSERT_TRUE(watch.wait_ready(60s)) << "forktree did not start watching within 60 s";
    const Flood made = flood(5000, 2);
    ::kill(watch.pid(), SIGTERM);
    ASSERT_TRUE(watch.wait_for(300s).has_value()) << "forktree did not end within 300 s";
    const std::set<long> workers(made.workers.begin(), made.workers.end());
    long recorded = 0;
    long ended = 0;
    std::optional<long> lost;
    std::ifstream record{json};
    for (std::string line; std::getline(record, line);) {
        const auto ppid = number_after(line, "\"ppid\": ");
        if (ppid && workers.contains(*ppid)) {
            ++recorded;
            ended += line.find("\"exit_status\": 0,") != std::string::npos ? 1 : 0;
        }
        if (const auto number = number_after(line, "\"lost_events\": ")) {
            lost = number;
        }
    }
    EXPECT_EQ(recorded, made.made);
    EXPECT_EQ(ended, made.made);
    EXPECT_EQ(lost, 0);
}

TEST(MachineSoak, AFloodThreeTimesWhatTheRecordHoldsIsSavedWholeAndTheRecordStaysBounded) {
    SKIP_WITHOUT_BPF();
    TempDir dir;
    const auto json = dir.path() / "tree.json";
    const auto events = dir.path() / "run.events";
    ForktreeProcess watch{ForktreeProcess::Watch{
        {"--system", "--json", "-o", json.string(), "--events", events.string()}}};
    ASSERT_TRUE(watch.wait_ready(60s)) << "forktree did not start watching within 60 s";
    const Flood made = flood(5000, 30);
    ::kill(watch.pid(), SIGTERM);
    const auto status = watch.wait_for(300s);
    ASSERT_TRUE(status.has_value()) << "forktree did not end within 300 s of SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    ASSERT_GE(made.made, 150'000);

    const std::set<long> workers(made.workers.begin(), made.workers.end());
    const auto under_workers = [&workers](const std::string& line) {
        const auto ppid = number_after(line, "\"ppid\": ");
        return ppid && workers.contains(*ppid);
    };
    long saved = 0;
    std::ifstream stream{events};
    for (std::string line; std::getline(stream, line);) {
        saved += line.starts_with("{\"event\": \"created\"") && under_workers(line) ? 1 : 0;
    }
    EXPECT_EQ(saved, made.made) << "the event stream misses processes";

    long held = 0;
    long all_held = 0;
    std::optional<long> dropped;
    std::optional<long> lost;
    std::ifstream record{json};
    for (std::string line; std::getline(record, line);) {
        all_held += line.starts_with("  {\"pid\": ") ? 1 : 0;
        held += under_workers(line) ? 1 : 0;
        if (const auto number = number_after(line, "\"dropped\": ")) {
            dropped = number;
        }
        if (const auto number = number_after(line, "\"lost_events\": ")) {
            lost = number;
        }
    }
    EXPECT_EQ(lost, 0);
    ASSERT_TRUE(dropped.has_value()) << "nothing was dropped";
    // At least the 50,000 newest that ended, with what ran; never more
    // than about twice as many, with what ran at the moment of a drop.
    EXPECT_GE(held, 40'000);
    EXPECT_LE(all_held, 100'000 + 2'000);
    EXPECT_GE(*dropped + all_held, made.made);
}

}  // namespace
}  // namespace forkkit::testing
