// SPDX-License-Identifier: MIT
// A saved run of 200,000 file uses made again by show, as the user runs
// it: its record must grow by no more than 300 bytes a use (a million in
// 300 MB), beside the same run's processes with no uses. The benchmark
// measures a million; this is its shorter run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "record/event_stream.hpp"
#include "run.hpp"

namespace forkkit::testing {
namespace {

namespace event = record::event;

constexpr int processes = 200;
constexpr int uses = 200'000;

// A saved run of `processes` children of one shell, with `count` opens
// over them, naming 10,000 paths in turn.
void write_stream(const std::string& file, int count) {
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(record::stream_header({.files = true}).c_str(), out);
    std::fputs(record::event_line(event::Started{100, 1, std::nullopt}).c_str(), out);
    for (int p = 0; p < processes; ++p) {
        std::fputs(
            record::event_line(event::Created{p + 1, 101 + p, 100, 100, "/bin/cc", std::nullopt})
                .c_str(),
            out);
    }
    for (int u = 0; u < count; ++u) {
        const event::FileUsed used{101 + u % processes,
                                   record::FileUse{.ns = processes + u,
                                                   .call = record::FileCall::openat,
                                                   .access = record::Access::read},
                                   "/build/src/file" + std::to_string(u % 10000) + ".c",
                                   std::nullopt};
        std::fputs(record::event_line(used).c_str(), out);
    }
    std::fclose(out);
}

// The peak resident memory, in KiB, of forktree showing `stream`.
long shown_peak_kib(const std::string& stream) {
    const std::string forktree = program("forktree").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A sanitized build keeps what is freed a while, to catch its use:
        // that is the sanitizer's memory, not the record's.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string{asan != nullptr ? asan : ""} +
                                    ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
        std::freopen("/dev/null", "w", stdout);
        ::execl(forktree.c_str(), forktree.c_str(), "show", stream.c_str(), "--file",
                "/build/src/file0.c", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return usage.ru_maxrss;
}

TEST(FilesSoak, TwoHundredThousandUsesTakeAtMostThreeHundredBytesEach) {
    TempDir dir;
    const std::string none = (dir.path() / "none.events").string();
    const std::string many = (dir.path() / "many.events").string();
    write_stream(none, 0);
    write_stream(many, uses);
    const long without = shown_peak_kib(none);
    const long with = shown_peak_kib(many);
    const double per_use = static_cast<double>(with - without) * 1024 / uses;
    RecordProperty("bytes_a_use", std::to_string(per_use));
    EXPECT_LE(per_use, 300) << without << " KiB without the uses, " << with << " KiB with them";
}

}  // namespace
}  // namespace forkkit::testing
