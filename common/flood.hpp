// SPDX-License-Identifier: MIT
// A flood of processes at a steady rate, for what a watch of the whole
// machine must keep up with: workers, each a child of the caller, make
// children paced by the clock, each of which exits at once and is
// collected. A worker behind the clock makes its children without pause
// until it has made its share, so the flood lasts longer than asked when
// the machine cannot keep the rate.
#pragma once

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace forkkit {

struct Flood {
    std::vector<pid_t> workers;  // the parents of every child made
    long made = 0;
    double seconds = 0;  // from the first worker's start to the last one's end
};

namespace flood_detail {

inline std::timespec after(std::timespec at, long ns) {
    at.tv_nsec += ns;
    at.tv_sec += at.tv_nsec / 1'000'000'000;
    at.tv_nsec %= 1'000'000'000;
    return at;
}

inline bool before(const std::timespec& a, const std::timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

inline double seconds_between(const std::timespec& start, const std::timespec& stop) {
    return static_cast<double>(stop.tv_sec - start.tv_sec) +
           static_cast<double>(stop.tv_nsec - start.tv_nsec) / 1e9;
}

// A child each `period_ns` until `seconds` of the clock's have been
// spent; the count made is written to `out`.
[[noreturn]] inline void work(long period_ns, double seconds, int out) {
    std::timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    const std::timespec end = after(next, static_cast<long>(seconds * 1e9));
    long made = 0;
    while (before(next, end)) {
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        // vfork: a child that only exits need not copy its parent's pages,
        // so that the machine can make many more of them a second.
        const pid_t child = ::vfork();
        if (child == 0) {
            ::_exit(0);
        }
        if (child > 0) {
            ++made;
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        next = after(next, period_ns);
    }
    const bool said = ::write(out, &made, sizeof made) == sizeof made;
    ::_exit(said ? 0 : 1);
}

}  // namespace flood_detail

// `rate` processes a second in all, for `seconds`, by `workers` workers;
// returns once they have all ended.
inline Flood flood(double rate, double seconds, int workers = 2) {
    Flood result;
    int counts[2];
    if (::pipe2(counts, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return result;
    }
    std::timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const auto period_ns = static_cast<long>(workers / rate * 1e9);
    for (int i = 0; i < workers; ++i) {
        const pid_t worker = ::fork();
        if (worker == 0) {
            flood_detail::work(period_ns, seconds, counts[1]);
        }
        if (worker > 0) {
            result.workers.push_back(worker);
        }
    }
    ::close(counts[1]);
    for (pid_t worker : result.workers) {
        while (::waitpid(worker, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    long made = 0;
    while (::read(counts[0], &made, sizeof made) == sizeof made) {
        result.made += made;
    }
    ::close(counts[0]);
    std::timespec stop{};
    ::clock_gettime(CLOCK_MONOTONIC, &stop);
    result.seconds = flood_detail::seconds_between(start, stop);
    return result;
}

}  // namespace forkkit
