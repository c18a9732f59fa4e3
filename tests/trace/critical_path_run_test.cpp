// SPDX-License-Identifier: MIT
// forktree --critical-path on workloads whose answer is known by
// construction: a shell's jobs, a pipeline, an orphan that ends last, and
// make over recipes of known lengths, one at a time and two at once. Each
// under both back ends, as the user runs it; and the path of a saved run
// reopened by show is the run's own.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "run.hpp"
#include "traced.hpp"

namespace forkkit::testing {
namespace {

constexpr std::int64_t ms = 1'000'000;

// The path's segments as "order kind", in time order, and its figures.
struct Path {
    std::vector<std::string> segments;
    std::int64_t total_ns = -1;
    std::int64_t wall_ns = -1;
    std::int64_t sum_ns = 0;  // the segments' lengths added up
    std::string json;
};

std::int64_t number_after(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : std::stoll(json.substr(at + key.size() + 4));
}

Path read_path(const std::string& json) {
    Path path;
    path.json = json;
    static const std::regex segment{
        R"re(\{"order": (\d+), "pid": \d+, "start_ns": (\d+), "end_ns": (\d+), "kind": "(\w+)")re"};
    for (auto it = std::sregex_iterator(json.begin(), json.end(), segment);
         it != std::sregex_iterator(); ++it) {
        path.segments.push_back((*it)[1].str() + " " + (*it)[4].str());
        path.sum_ns += std::stoll((*it)[3].str()) - std::stoll((*it)[2].str());
    }
    path.total_ns = number_after(json, "total_ns");
    path.wall_ns = number_after(json, "wall_ns");
    return path;
}

class CriticalPathRun : public EachBackend {
protected:
    [[nodiscard]] std::string backend() const {
        return GetParam() == tested::bpf ? "bpf" : "ptrace";
    }

    // forktree --critical-path --json on the command, in `folder`, with its
    // events saved; the path it wrote, and the same from show of them.
    std::pair<Path, Path> trace(const std::vector<std::string>& command, const TempDir& folder) {
        const std::string json = (folder.path() / "path.json").string();
        const std::string events = (folder.path() / "run.events").string();
        std::vector<std::string> argv{program("forktree").string(),
                                      "--backend",
                                      backend(),
                                      "--critical-path",
                                      "--json",
                                      "--events",
                                      events,
                                      "-o",
                                      json};
        argv.insert(argv.end(), command.begin(), command.end());
        const Outcome outcome = run(argv, Sink::pipe, folder.path());
        EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
        const Outcome shown =
            run({program("forktree").string(), "show", events, "--critical-path", "--json"},
                Sink::pipe);
        EXPECT_EQ(shown.exit_code(), 0) << shown.err;
        return {read_path(read_text(json)), read_path(shown.out)};
    }

    void expect_path(const std::vector<std::string>& command, const TempDir& folder,
                     const std::vector<std::string>& expected, std::int64_t at_least_ns) {
        const auto [path, shown] = trace(command, folder);
        EXPECT_EQ(path.segments, expected) << path.json;
        EXPECT_EQ(path.sum_ns, path.total_ns) << "segments end to end: " << path.json;
        EXPECT_EQ(path.total_ns, path.wall_ns) << "the path covers the run: " << path.json;
        EXPECT_GE(path.total_ns, at_least_ns) << path.json;
        EXPECT_EQ(shown.json, path.json) << "show of the saved events gives the run's own path";
    }
};

TEST_P(CriticalPathRun, GoesThroughAShellsSlowestJob) {
    TempDir folder;
    // sleep 0.6 (1) and sleep 0.1 (2) at once, then sleep 0.2 (3): the
    // quick one does not matter, by a margin that a busy machine keeps.
    expect_path({"/bin/sh", "-c", "sleep 0.6 & sleep 0.1 & wait; sleep 0.2"}, folder,
                {"0 own", "1 ran", "0 own", "3 ran", "0 own"}, 800 * ms);
}

TEST_P(CriticalPathRun, GoesThroughAPipelinesLastToEnd) {
    TempDir folder;
    expect_path({"/bin/sh", "-c", "sleep 0.1 | sleep 0.6"}, folder, {"0 own", "2 ran", "0 own"},
                600 * ms);
}

TEST_P(CriticalPathRun, EndsWithAnOrphanThatEndsLast) {
    TempDir folder;
    // A subshell (1) leaves sleep 0.4 (2) behind; the shell, after a sleep
    // 0.05 of its own, ends first. It waits on a fifo until the sleep has
    // been made, so that however late a busy machine lets the subshell run,
    // the sleep ends last.
    ASSERT_EQ(::mkfifo((folder.path() / "made").c_str(), 0600), 0) << std::strerror(errno);
    expect_path({"/bin/sh", "-c", "(sleep 0.4 & echo > made) & read made < made; sleep 0.05"},
                folder, {"0 own", "1 own", "2 ran"}, 400 * ms);
}

// a: 0.3 s, b: 0.1 s, c: 0.6 s. Two at once, c starts when b ends and ends
// last: the path is make, b, make, c, make, and a does not matter. One at
// a time, every recipe is on the path, and make is found serial.
TEST_P(CriticalPathRun, FollowsMakesJobs) {
    if (!installed("/usr/bin/make")) {
        GTEST_SKIP() << "/usr/bin/make is not installed (Debian package make)";
    }
    TempDir folder;
    folder.add_file("Makefile",
                    "all: a b c\n"
                    "a: ; @sleep 0.3\n"
                    "b: ; @sleep 0.1\n"
                    "c: ; @sleep 0.6\n"
                    ".PHONY: all a b c\n");
    expect_path({"/usr/bin/make", "-s", "-j2"}, folder,
                {"0 own", "2 ran", "0 own", "3 ran", "0 own"}, 700 * ms);
    const auto [serial, shown] = trace({"/usr/bin/make", "-s", "-j1"}, folder);
    EXPECT_EQ(serial.segments, (std::vector<std::string>{"0 own", "1 ran", "0 own", "2 ran",
                                                         "0 own", "3 ran", "0 own"}))
        << serial.json;
    EXPECT_NE(serial.json.find(R"("kind": "serial", "order": 0, "pid": )"), std::string::npos)
        << serial.json;
    EXPECT_NE(serial.json.find(R"("off_path": [])"), std::string::npos) << serial.json;
    const std::int64_t overlapped = number_after(serial.json, "overlapped_ns");
    EXPECT_GE(overlapped, 600 * ms) << "no less than the longest recipe";
    EXPECT_LT(overlapped, serial.total_ns - 300 * ms) << "a and b would fit beside c";
}

// The text gives each segment a line with its process's command line, the
// processes off the path, the insights and the wall time.
TEST_P(CriticalPathRun, WritesALineASegment) {
    const Outcome outcome =
        run({program("forktree").string(), "--backend", backend(), "--critical-path", "/bin/sh",
             "-c", "sleep 0.3 & sleep 0.1 & wait"},
            Sink::pipe);
    ASSERT_EQ(outcome.exit_code(), 0) << outcome.err;
    const std::string& text = outcome.err;
    // Seconds of 0.3 or more: a busy machine makes every part longer, never
    // a sleep shorter.
    const std::string at_least_0_3 = R"((0\.[3-9]|[1-9]\d*\.)\d+)";
    EXPECT_TRUE(std::regex_search(
        text, std::regex{"^critical path: " + at_least_0_3 + " s in 3 segments\n"}))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex{"\n +\\d+\\.\\d+ +" + at_least_0_3 +
                                                   R"( +\d+\.\d% +sleep 0\.3 \d+ ran\n)"}))
        << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex{R"(\noff the path, longest first:\n  sleep 0\.1 \d+ lived \d+\.\d+ s\n)"}))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex{"\nwall time: " + at_least_0_3 + " s\n$"}))
        << text;
}

INSTANTIATE_TEST_SUITE_P(Backends, CriticalPathRun, ::testing::ValuesIn(each_backend),
                         backend_name);

}  // namespace
}  // namespace forkkit::testing
