// SPDX-License-Identifier: MIT
// The views at the sizes real runs reach, side by side with small ones:
//  - the page of a small run, of 200,000 writes, of a 10,000-deep chain and
//    of 50 MB of output, each loaded in headless Chromium until its scripts
//    are done, with the load time's ratio to the small page's;
//  - the text tree of the 10,000-deep chain: its size, forktree's time and
//    its peak memory;
//  - forktree --runs 3 of one 100 MB output: its time and peak memory.
//   scale_bench [ROUNDS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.hpp"

using forkkit::bench::built;
using forkkit::bench::measure;
using forkkit::bench::Measured;

namespace {

std::vector<std::string> chromium_load(const std::string& page, const std::string& profile) {
    return {"/usr/bin/chromium",
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-crash-reporter",
            "--user-data-dir=" + profile,
            "--virtual-time-budget=60000",
            "--dump-dom",
            "file://" + page};
}

}  // namespace

int main(int argc, char** argv) {
    forkkit::bench::begin();
    const std::optional<int> rounds = forkkit::bench::rounds_from(argc, argv, 3);
    if (!rounds) {
        return 2;
    }
    const forkkit::bench::TempFolder folder{"forkkit-scale"};
    const std::string& dir = folder.path();
    const std::string forktree = built("forktree");
    const std::string manyforks = built("manyforks");

    struct Run {
        std::string label;
        std::string page;
        std::vector<std::string> command;
    };
    const std::vector<Run> runs = {
        {"forkpids", dir + "/small.html", {built("forkpids")}},
        {"200,000 writes", dir + "/writes.html", {manyforks, "write", "200000"}},
        {"10,000-deep chain", dir + "/chain.html", {manyforks, "chain", "10000"}},
        {"50 MB of output",
         dir + "/large.html",
         {"/bin/sh", "-c", "yes 'a line of output, over and over' | head -c 50000000"}},
    };
    std::printf(
        "pages made by forktree --html, each loaded in headless Chromium until its\n"
        "scripts are done: median of %d loads, ratio to the small page\n\n",
        *rounds);
    std::printf("%-20s %12s %14s %16s\n", "run", "page MB", "forktree ms", "load ms");
    struct Load {
        std::vector<std::string> argv;
    };
    std::vector<Load> loads;
    std::vector<double> sizes;
    std::vector<double> made_ms;
    for (const Run& run : runs) {
        std::vector<std::string> argv{forktree, "--html", run.page, "-o", "/dev/null", "--"};
        argv.insert(argv.end(), run.command.begin(), run.command.end());
        made_ms.push_back(measure(argv).ms);
        std::error_code error;
        sizes.push_back(static_cast<double>(std::filesystem::file_size(run.page, error)) / 1e6);
        std::filesystem::create_directory(run.page + ".profile", error);
        loads.push_back({chromium_load(run.page, run.page + ".profile")});
    }
    // Timed one by one, in interleaved rounds: Chromium leaves helpers
    // running that a harness waiting for every descendant would wait for.
    const bool have_chromium = ::access("/usr/bin/chromium", X_OK) == 0;
    std::vector<std::vector<double>> times(runs.size());
    for (int round = 0; have_chromium && round < *rounds; ++round) {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            times[i].push_back(measure(loads[i].argv).ms);
        }
    }
    std::vector<double> load_ms;
    for (std::vector<double>& each : times) {
        std::sort(each.begin(), each.end());
        load_ms.push_back(each.empty() ? 0 : each[each.size() / 2]);
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        char load[40] = "chromium not installed";
        if (have_chromium) {
            std::snprintf(load, sizeof load, "%.0f (%.2fx)", load_ms[i], load_ms[i] / load_ms[0]);
        }
        std::printf("%-20s %12.2f %14.0f %16s\n", runs[i].label.c_str(), sizes[i], made_ms[i],
                    load);
    }

    const std::string tree = dir + "/chain.txt";
    const Measured chain = measure({forktree, "-o", tree, manyforks, "chain", "10000"});
    std::error_code error;
    std::printf(
        "\nthe text tree of the 10,000-deep chain: %.2f MB, forktree %.0f ms, peak %.0f MB\n",
        static_cast<double>(std::filesystem::file_size(tree, error)) / 1e6, chain.ms,
        static_cast<double>(chain.peak_kib) / 1024);

    const Measured series = measure({forktree, "--runs", "3", "--stdout", "pipe", "-o", "/dev/null",
                                     "/usr/bin/head", "-c", "100000000", "/dev/zero"});
    std::printf("forktree --runs 3 of one 100 MB output: %.0f ms, peak %.0f MB\n", series.ms,
                static_cast<double>(series.peak_kib) / 1024);

    return 0;
}
