// SPDX-License-Identifier: MIT
#include "views/critical_path.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <numeric>

namespace forkkit::trace {
namespace {

// When a process ended, or for one that has no end, the record's last time.
std::int64_t end_of(const Process& process, std::int64_t last) {
    return std::max(process.ended_ns.value_or(last), process.created_ns);
}

// The children each process collected, in the order its waits returned,
// with, at each place, the one of them so far that ended last. One array
// for all processes, as Creations holds its lists.
class Collections {
public:
    struct Collected {
        std::int64_t at;  // the wait's return
        int child;
    };

    Collections(const Record& record, std::int64_t last) {
        const auto& processes = record.processes;
        starts_.reserve(processes.size() + 1);
        for (std::size_t i = 0; i < processes.size(); ++i) {
            starts_.push_back(collected_.size());
            for (const Wait& wait : processes[i].waits) {
                if (wait.returned && *wait.returned >= 0 &&
                    static_cast<std::size_t>(*wait.returned) < processes.size() &&
                    static_cast<std::size_t>(*wait.returned) != i) {
                    collected_.push_back({wait.end_ns, *wait.returned});
                }
            }
            const auto first = collected_.begin() + static_cast<std::ptrdiff_t>(starts_.back());
            std::stable_sort(first, collected_.end(),
                             [](const Collected& a, const Collected& b) { return a.at < b.at; });
        }
        starts_.push_back(collected_.size());
        latest_.resize(collected_.size());
        for (std::size_t p = 0; p + 1 < starts_.size(); ++p) {
            for (std::size_t k = starts_[p]; k < starts_[p + 1]; ++k) {
                const auto ended = [&](std::size_t at) {
                    return end_of(processes[static_cast<std::size_t>(collected_[at].child)], last);
                };
                latest_[k] =
                    k == starts_[p] || ended(k) >= ended(latest_[k - 1]) ? k : latest_[k - 1];
            }
        }
    }

    // Where process `p`'s list begins and ends in the one array.
    [[nodiscard]] std::size_t begin(std::size_t p) const { return starts_[p]; }
    [[nodiscard]] std::size_t end(std::size_t p) const { return starts_[p + 1]; }
    [[nodiscard]] const Collected& at(std::size_t k) const { return collected_[k]; }
    // Of the collections from `begin(p)` up to `k`, the one whose child ended last.
    [[nodiscard]] std::size_t latest(std::size_t k) const { return latest_[k]; }

private:
    std::vector<std::size_t> starts_;
    std::vector<Collected> collected_;
    std::vector<std::size_t> latest_;
};

}  // namespace

namespace {

// The process that ended last, or runs still at the record's last time.
std::size_t ended_last(const std::vector<Process>& processes, std::int64_t last) {
    std::size_t current = 0;
    for (std::size_t i = 1; i < processes.size(); ++i) {
        if (end_of(processes[i], last) > end_of(processes[current], last)) {
            current = i;
        }
    }
    return current;
}

// The walk back from the run's end: where it is, a process and a moment,
// what of each process's collections is still to be used, and the segments
// found, the last first.
class Walk {
public:
    Walk(const Record& record, std::int64_t last)
        : processes_{record.processes},
          last_{last},
          collections_{record, last},
          unused_(processes_.size()),
          done_(processes_.size()),
          current_{ended_last(processes_, last)},
          t_{end_of(processes_[current_], last)} {
        // The walk goes back in time, so each collection is passed once,
        // and the walk ends.
        for (std::size_t p = 0; p < processes_.size(); ++p) {
            unused_[p] = collections_.end(p);
        }
    }

    [[nodiscard]] std::int64_t now() const { return t_; }

    // One step back: into the child whose end the process collected last
    // before now, or else back to the process's creation and on into its
    // creator. False once the walk is back at a process with no creator.
    bool step() {
        const Process& process = processes_[current_];
        std::size_t& k = unused_[current_];
        while (k > collections_.begin(current_) && collections_.at(k - 1).at > t_) {
            --k;
        }
        if (k > collections_.begin(current_)) {
            const std::size_t chosen = collections_.latest(k - 1);
            k = chosen;
            const int child = collections_.at(chosen).child;
            const std::int64_t ended =
                std::min(end_of(processes_[static_cast<std::size_t>(child)], last_), t_);
            if (ended < process.created_ns || done_[static_cast<std::size_t>(child)]) {
                return true;  // a record that cannot be: passed over
            }
            add({static_cast<int>(current_), ended, t_, child, before_});
            before_.reset();
            current_ = static_cast<std::size_t>(child);
            t_ = ended;
            return true;
        }
        const std::int64_t created = std::min(process.created_ns, t_);
        add({static_cast<int>(current_), created, t_, std::nullopt, before_});
        done_[current_] = true;
        t_ = created;
        if (!process.creator || *process.creator < 0 ||
            static_cast<std::size_t>(*process.creator) >= current_) {
            return false;
        }
        before_ = static_cast<int>(current_);
        current_ = static_cast<std::size_t>(*process.creator);
        return true;
    }

    // The segments, in time order.
    [[nodiscard]] std::vector<Segment> segments() const {
        return {backwards_.rbegin(), backwards_.rend()};
    }

private:
    void add(Segment segment) {
        if (segment.end_ns > segment.start_ns) {
            backwards_.push_back(segment);
        }
    }

    const std::vector<Process>& processes_;
    std::int64_t last_;
    Collections collections_;
    std::vector<std::size_t> unused_;
    // The processes walked back to their creation: in a record whose times
    // are all one, a child's collection may come round again, and is
    // passed over, so that no chain of creators is climbed twice.
    std::vector<bool> done_;
    std::size_t current_;
    std::int64_t t_;
    std::optional<int> before_;  // the process whose creation ends the part being walked
    std::vector<Segment> backwards_;
};

}  // namespace

CriticalPath critical_path(const Record& record) {
    CriticalPath path;
    if (record.processes.empty()) {
        return path;
    }
    Walk walk{record, latest_time(record)};
    path.end_ns = walk.now();
    while (walk.step()) {
    }
    path.start_ns = walk.now();
    path.segments = walk.segments();
    return path;
}

std::vector<int> off_path(const Record& record, const CriticalPath& path, std::size_t count) {
    std::vector<bool> on_path(record.processes.size());
    for (const Segment& segment : path.segments) {
        on_path[static_cast<std::size_t>(segment.order)] = true;
    }
    std::vector<std::pair<std::int64_t, int>> lives;
    for (const Process& process : record.processes) {
        if (!on_path[static_cast<std::size_t>(process.order)] && process.ended_ns) {
            lives.emplace_back(*process.ended_ns - process.created_ns, process.order);
        }
    }
    const std::size_t kept = std::min(count, lives.size());
    std::partial_sort(lives.begin(), lives.begin() + static_cast<std::ptrdiff_t>(kept), lives.end(),
                      [](const auto& a, const auto& b) {
                          return a.first != b.first ? a.first > b.first : a.second < b.second;
                      });
    std::vector<int> orders;
    for (std::size_t i = 0; i < kept; ++i) {
        orders.push_back(lives[i].second);
    }
    return orders;
}

const char* segment_kind(const Record& record, const Segment& segment) {
    const Process& process = record.processes[static_cast<std::size_t>(segment.order)];
    const bool whole = segment.start_ns <= process.created_ns &&
                       (!process.ended_ns || segment.end_ns >= *process.ended_ns);
    return !segment.after && !segment.before && whole ? "ran" : "own";
}

const char* insight_name(InsightKind kind) {
    switch (kind) {
        case InsightKind::alone:
            return "alone";
        case InsightKind::serial:
            return "serial";
        case InsightKind::repeated:
            return "repeated";
    }
    return "?";
}

namespace {

// A process's life less the time it spent in waits, as intervals in order.
std::vector<std::pair<std::int64_t, std::int64_t>> running_intervals(const Process& process,
                                                                     std::int64_t last) {
    const std::int64_t from = process.created_ns;
    const std::int64_t to = end_of(process, last);
    std::vector<std::pair<std::int64_t, std::int64_t>> waits;
    waits.reserve(process.waits.size());
    for (const Wait& wait : process.waits) {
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
std::vector<Change> changes_of(const std::vector<Process>& processes, std::int64_t last,
                               std::vector<Intervals>& runs) {
    std::vector<Change> changes;
    runs.resize(processes.size());
    for (std::size_t i = 0; i < processes.size(); ++i) {
        runs[i] = running_intervals(processes[i], last);
        changes.push_back({processes[i].created_ns, 0, 1, i});
        changes.push_back({end_of(processes[i], last), 0, -1, i});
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

SharedTime share_time(const Record& record, const CriticalPath& path) {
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
        share += sweep.between(sweep.per_alive, at, end_of(processes[i], last));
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

namespace {

constexpr int repeated_at_least = 50;

// Whether `part` is a tenth of `whole` or more, for times of any size.
bool tenth_or_more(std::int64_t part, std::int64_t whole) {
    return whole > 0 && static_cast<long double>(part) * 10 >= static_cast<long double>(whole);
}

// The processes that ran alone for a tenth of the run or more, longest first.
void add_alone(const SharedTime& shared, std::int64_t total, std::vector<Insight>& found) {
    std::vector<Insight> alone;
    for (std::size_t i = 0; i < shared.alone_ns.size(); ++i) {
        if (shared.alone_ns[i] > 0 && tenth_or_more(shared.alone_ns[i], total)) {
            Insight& insight = alone.emplace_back();
            insight.order = static_cast<int>(i);
            insight.ns = shared.alone_ns[i];
        }
    }
    std::stable_sort(alone.begin(), alone.end(),
                     [](const Insight& a, const Insight& b) { return a.ns > b.ns; });
    found.insert(found.end(), alone.begin(), alone.end());
}

// Parents whose children on the path ran one after another, none created
// by another nor overlapping another, that together took a tenth of the
// path or more.
void add_serial(const Record& record, const CriticalPath& path, std::vector<Insight>& found) {
    const auto& processes = record.processes;
    std::vector<bool> on_path(processes.size());
    for (const Segment& segment : path.segments) {
        on_path[static_cast<std::size_t>(segment.order)] = true;
    }
    const Creations children = created_by(record);
    std::vector<Insight> serial;
    for (std::size_t p = 0; p < processes.size(); ++p) {
        const auto kids = children[p];
        std::int64_t sum = 0;
        std::int64_t longest = 0;
        int count = 0;
        bool apart = true;
        std::optional<std::int64_t> previous_end;
        for (const int kid : kids) {
            const Process& child = processes[static_cast<std::size_t>(kid)];
            if (!child.ended_ns || child.reaped_by != static_cast<int>(p)) {
                apart = false;
                break;
            }
            if (previous_end && child.created_ns < *previous_end) {
                apart = false;
                break;
            }
            previous_end = child.ended_ns;
            if (on_path[static_cast<std::size_t>(kid)]) {
                const std::int64_t lifetime = *child.ended_ns - child.created_ns;
                sum += lifetime;
                longest = std::max(longest, lifetime);
                ++count;
            }
        }
        if (!apart || count < 2 || !tenth_or_more(sum - longest, path.total_ns())) {
            continue;
        }
        Insight& insight = serial.emplace_back();
        insight.kind = InsightKind::serial;
        insight.order = static_cast<int>(p);
        insight.ns = sum;
        insight.count = count;
        insight.overlapped_ns = path.total_ns() - sum + longest;
    }
    std::stable_sort(serial.begin(), serial.end(), [](const Insight& a, const Insight& b) {
        return a.overlapped_ns < b.overlapped_ns;
    });
    found.insert(found.end(), serial.begin(), serial.end());
}

// Command lines run 50 times or more, most first.
void add_repeated(const Record& record, std::int64_t last, std::vector<Insight>& found) {
    std::map<std::vector<std::string>, Insight> by_argv;
    for (const Process& process : record.processes) {
        if (process.execs.empty() || !process.execs.back().argv) {
            continue;
        }
        const auto& argv = *process.execs.back().argv;
        auto [at, added] = by_argv.try_emplace(argv);
        Insight& insight = at->second;
        if (added) {
            insight.kind = InsightKind::repeated;
            insight.order = process.order;
            insight.argv = argv;
        }
        ++insight.count;
        insight.ns = saturating_sum(insight.ns, end_of(process, last) - process.created_ns);
    }
    std::vector<Insight> repeated;
    for (auto& [argv, insight] : by_argv) {
        if (insight.count >= repeated_at_least) {
            repeated.push_back(std::move(insight));
        }
    }
    std::stable_sort(repeated.begin(), repeated.end(), [](const Insight& a, const Insight& b) {
        return a.count != b.count ? a.count > b.count : a.order < b.order;
    });
    found.insert(found.end(), repeated.begin(), repeated.end());
}

}  // namespace

std::vector<Insight> find_insights(const Record& record, const CriticalPath& path) {
    std::vector<Insight> found;
    add_alone(share_time(record, path), path.total_ns(), found);
    add_serial(record, path, found);
    add_repeated(record, latest_time(record), found);
    return found;
}

}  // namespace forkkit::trace
