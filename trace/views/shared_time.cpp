// SPDX-License-Identifier: MIT
// The run's time shared out among its processes: each moment divided among
// those running then (or, while none runs, those alive), each one's time on
// the critical path, and each one's time alone.
#include "views/critical_path.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace forkkit::views {
namespace {

// A process's life less the time it spent in waits, as intervals in order.
std::vector<std::pair<std::int64_t, std::int64_t>> running_intervals(const record::Process& process,
                                                                     std::int64_t last) {
    const std::int64_t from = process.created_ns;
    const std::int64_t to = ended_or(process, last);
    std::vector<std::pair<std::int64_t, std::int64_t>> waits;
    waits.reserve(process.waits.size());
    for (const record::Wait& wait : process.waits) {
        const std::int64_t start = std::max(wait.start_ns, from);
        const std::int64_t end = std::min(wait.end_ns, to);
        if (end > start) {
            waits.emplace_back(start, end);
        }
    }
    std::sort(waits.begin(), waits.end());
    std::vector<std::pair<std::int64_t, std::int64_t>> running;
    std::int64_t at = from;
    for (const auto& [start, end] : waits) {
        if (start > at) {
            running.emplace_back(at, start);
        }
        at = std::max(at, end);
    }
    if (to > at) {
        running.emplace_back(at, to);
    }
    return running;
}

}  // namespace

namespace {

using Intervals = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A change of who runs and who lives: the running and living counts change
// by `running` and `alive`; `index` toggles in the running set's exclusive
// or, which names the one that runs while it runs alone.
struct Change {
    std::int64_t at;
    int running;
    int alive;
    std::size_t index;
};

// Every change, in time order, and each process's running intervals.
std::vector<Change> changes_of(const std::vector<record::Process>& processes, std::int64_t last,
                               std::vector<Intervals>& runs) {
    std::vector<Change> changes;
    runs.resize(processes.size());
    for (std::size_t i = 0; i < processes.size(); ++i) {
        runs[i] = running_intervals(processes[i], last);
        changes.push_back({processes[i].created_ns, 0, 1, i});
        changes.push_back({ended_or(processes[i], last), 0, -1, i});
        for (const auto& [start, end] : runs[i]) {
            changes.push_back({start, 1, 0, i});
            changes.push_back({end, -1, 0, i});
        }
    }
    std::sort(changes.begin(), changes.end(),
              [](const Change& a, const Change& b) { return a.at < b.at; });
    return changes;
}

// At each time where something changes, the time shared out so far: per
// running process (while some run), and per living process (while none
// runs but some live). The sweep also gives each process's time alone and
// the time that some process lived.
struct Sweep {
    std::vector<std::int64_t> times;
    std::vector<long double> per_running{0};
    std::vector<long double> per_alive{0};

    Sweep(const std::vector<Change>& changes, SharedTime& shared) {
        const std::size_t n = shared.alone_ns.size();
        long running = 0;
        long alive = 0;
        std::size_t one = 0;  // the exclusive or of the running indices
        std::size_t c = 0;
        times.push_back(changes.front().at);
        while (c < changes.size()) {
            const std::int64_t at = changes[c].at;
            for (; c < changes.size() && changes[c].at == at; ++c) {
                running += changes[c].running;
                alive += changes[c].alive;
                if (changes[c].running != 0) {
                    one ^= changes[c].index;
                }
            }
            if (c == changes.size()) {
                break;
            }
            const std::int64_t next = changes[c].at;
            const auto span = static_cast<long double>(next - at);
            long double to_running = per_running.back();
            long double to_alive = per_alive.back();
            if (running > 0) {
                to_running += span / static_cast<long double>(running);
            } else if (alive > 0) {
                to_alive += span / static_cast<long double>(alive);
            }
            if (running == 1 && one < n) {
                shared.alone_ns[one] += next - at;
            }
            if (alive > 0) {
                shared.wall_ns += next - at;
            }
            times.push_back(next);
            per_running.push_back(to_running);
            per_alive.push_back(to_alive);
        }
    }

    // The share between two times, from the running totals at each.
    [[nodiscard]] long double between(const std::vector<long double>& totals, std::int64_t from,
                                      std::int64_t to) const {
        const auto place = [&](std::int64_t at) {
            return totals[static_cast<std::size_t>(
                std::lower_bound(times.begin(), times.end(), at) - times.begin())];
        };
        return place(to) - place(from);
    }
};

}  // namespace

SharedTime share_time(const record::Record& record, const CriticalPath& path) {
    SharedTime shared;
    const auto& processes = record.processes;
    const std::size_t n = processes.size();
    shared.weighted_ns.assign(n, 0);
    shared.critical_ns.assign(n, 0);
    shared.alone_ns.assign(n, 0);
    for (const Segment& segment : path.segments) {
        shared.critical_ns[static_cast<std::size_t>(segment.order)] += segment.length_ns();
    }
    if (n == 0) {
        return shared;
    }
    const std::int64_t last = latest_time(record);
    std::vector<Intervals> runs;
    const Sweep sweep{changes_of(processes, last, runs), shared};
    for (std::size_t i = 0; i < n; ++i) {
        long double share = 0;
        std::int64_t at = processes[i].created_ns;
        for (const auto& [start, end] : runs[i]) {
            share += sweep.between(sweep.per_alive, at, start) +
                     sweep.between(sweep.per_running, start, end);
            at = end;
        }
        share += sweep.between(sweep.per_alive, at, ended_or(processes[i], last));
        shared.weighted_ns[i] = share;
    }
    return shared;
}

std::vector<std::int64_t> whole_shares(const std::vector<long double>& parts, std::int64_t total) {
    std::vector<std::int64_t> whole(parts.size());
    std::vector<std::pair<long double, std::size_t>> remainders;
    std::int64_t given = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const long double part = std::max<long double>(parts[i], 0);
        whole[i] = static_cast<std::int64_t>(std::floor(part));
        given += whole[i];
        remainders.emplace_back(part - std::floor(part), i);
    }
    std::stable_sort(remainders.begin(), remainders.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t r = 0; r < remainders.size() && given < total; ++r) {
        ++whole[remainders[r].second];
        ++given;
    }
    // Parts that fell short of the whole by more than their rounding: the
    // rest goes to the largest, so that the sum still holds.
    if (given < total && !whole.empty()) {
        whole[static_cast<std::size_t>(std::max_element(parts.begin(), parts.end()) -
                                       parts.begin())] += total - given;
    }
    return whole;
}

}  // namespace forkkit::views
