// SPDX-License-Identifier: MIT
// How fast the machine may make processes while `forktree --system` records
// them all, and what that costs forktree's memory: at each rate, two
// workers make short-lived children for a while (each exits at once and is
// collected), paced by the clock, first alone, then while a watch of the
// whole machine runs with its event stream saved; then the watch is ended
// and its stream and JSON read. A row gives the rate asked for and the
// rates reached alone and watched (a worker behind the clock makes its
// children without pause until it has made them all), the children made,
// those the event stream holds and those the record still held at its end,
// the processes it dropped as it grew, the events the kernel reported lost,
// and forktree's peak resident memory. A long flood at a high rate is a
// watch of hours in a few minutes: 1,000,000 processes at 10,000 a second.
//   flood_bench [SECONDS [RATE...]]
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "flood.hpp"
#include "harness.hpp"

namespace {

using forkkit::Flood;
using forkkit::flood;

constexpr int workers = 2;

// The number after `"key": ` in `line`, from `from` on.
std::optional<long long> number_after(std::string_view line, std::string_view key,
                                      std::size_t from = 0) {
    const std::size_t at = line.find(key, from);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    long long value = 0;
    const char* first = line.data() + at + key.size();
    if (std::from_chars(first, line.data() + line.size(), value).ec != std::errc{}) {
        return std::nullopt;
    }
    return value;
}

struct Recorded {
    long saved = 0;  // the workers' children in the event stream
    long held = 0;   // the workers' children in the record at its end
    long long dropped = 0;
    long long lost = 0;
};

// A line each: the event stream's processes created, and the record's
// processes, each with its "ppid"; the record ends with what it dropped
// and lost.
Recorded read_record(const std::string& json, const std::string& events,
                     const std::vector<pid_t>& workers) {
    const std::set<pid_t> parents(workers.begin(), workers.end());
    const auto under_workers = [&parents](const std::string& line) {
        const auto ppid = number_after(line, "\"ppid\": ");
        return ppid && parents.contains(static_cast<pid_t>(*ppid));
    };
    Recorded recorded;
    std::ifstream saved{events};
    for (std::string line; std::getline(saved, line);) {
        recorded.saved += line.starts_with("{\"event\": \"created\"") && under_workers(line);
    }
    std::ifstream in{json};
    for (std::string line; std::getline(in, line);) {
        recorded.held += under_workers(line) ? 1 : 0;
        recorded.lost = number_after(line, "\"lost_events\": ").value_or(recorded.lost);
        recorded.dropped = number_after(line, "\"dropped\": ").value_or(recorded.dropped);
    }
    return recorded;
}

void row(double rate, double seconds, const std::string& dir) {
    const std::string json = dir + "/record.json";
    const std::string events = dir + "/record.events";
    const Flood alone = flood(rate, seconds, workers);
    const pid_t watch =
        forkkit::bench::start_watch({"--system", "--json", "-o", json, "--events", events});
    if (watch < 0) {
        std::printf("forktree --system could not start (it said why above)\n");
        std::exit(1);
    }
    const Flood made = flood(rate, seconds, workers);
    ::kill(watch, SIGTERM);
    int status = 0;
    rusage usage{};
    forkkit::bench::wait_for(watch, &status, &usage);
    const Recorded recorded = read_record(json, events, made.workers);
    std::printf("%10.0f %10.0f %10.0f %10ld %10ld %10ld %10lld %10lld %10.1f\n", rate,
                static_cast<double>(alone.made) / alone.seconds,
                static_cast<double>(made.made) / made.seconds, made.made, recorded.saved,
                recorded.held, recorded.dropped, recorded.lost,
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    ::unlink(json.c_str());
    ::unlink(events.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    forkkit::bench::begin();
    double seconds = 5;
    if (argc > 1 &&
        (std::from_chars(argv[1], argv[1] + std::char_traits<char>::length(argv[1]), seconds).ec !=
             std::errc{} ||
         seconds <= 0 || seconds > 3600)) {
        std::fprintf(stderr, "usage: flood_bench [SECONDS [RATE...]] (SECONDS from 0 to 3600)\n");
        return 2;
    }
    std::vector<double> rates;
    for (int i = 2; i < argc; ++i) {
        double rate = 0;
        if (std::from_chars(argv[i], argv[i] + std::char_traits<char>::length(argv[i]), rate).ec !=
                std::errc{} ||
            rate <= 0) {
            std::fprintf(stderr, "flood_bench: '%s' is not a rate of processes a second\n",
                         argv[i]);
            return 2;
        }
        rates.push_back(rate);
    }
    if (rates.empty()) {
        rates = {1000, 2500, 5000, 10000};
    }
    const forkkit::bench::TempFolder dir{"forkkit-flood"};
    std::printf(
        "forktree --system --json --events while %d workers make children for %.0f s\n"
        "at each rate: the rate reached alone and watched, the children made, those in\n"
        "the event stream and those still held in the record at its end, the processes\n"
        "the record dropped as it grew, the events the kernel lost, and forktree's\n"
        "peak memory\n\n",
        workers, seconds);
    std::printf("%10s %10s %10s %10s %10s %10s %10s %10s %10s\n", "asked/s", "alone/s", "watched/s",
                "made", "saved", "held", "dropped", "lost", "peak MiB");
    for (double rate : rates) {
        row(rate, seconds, dir.path());
    }
    return 0;
}
