// SPDX-License-Identifier: MIT
#include "views/critical_path.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <numeric>

namespace forkkit::views {
namespace {

// The children each process collected, in the order its waits returned,
// with, at each place, the one of them so far that ended last. One array
// for all processes, as Creations holds its lists.
class Collections {
public:
    struct Collected {
        std::int64_t at;  // the wait's return
        int child;
    };

    Collections(const record::Record& record, std::int64_t last) {
        const auto& processes = record.processes;
        starts_.reserve(processes.size() + 1);
        for (std::size_t i = 0; i < processes.size(); ++i) {
            starts_.push_back(collected_.size());
            for (const record::Wait& wait : processes[i].waits) {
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
                    return ended_or(processes[static_cast<std::size_t>(collected_[at].child)],
                                    last);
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
std::size_t ended_last(const std::vector<record::Process>& processes, std::int64_t last) {
    std::size_t current = 0;
    for (std::size_t i = 1; i < processes.size(); ++i) {
        if (ended_or(processes[i], last) > ended_or(processes[current], last)) {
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
    Walk(const record::Record& record, std::int64_t last)
        : processes_{record.processes},
          last_{last},
          collections_{record, last},
          unused_(processes_.size()),
          done_(processes_.size()),
          current_{ended_last(processes_, last)},
          t_{ended_or(processes_[current_], last)} {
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
        const record::Process& process = processes_[current_];
        std::size_t& k = unused_[current_];
        while (k > collections_.begin(current_) && collections_.at(k - 1).at > t_) {
            --k;
        }
        if (k > collections_.begin(current_)) {
            const std::size_t chosen = collections_.latest(k - 1);
            k = chosen;
            const int child = collections_.at(chosen).child;
            const std::int64_t ended =
                std::min(ended_or(processes_[static_cast<std::size_t>(child)], last_), t_);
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

    const std::vector<record::Process>& processes_;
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

CriticalPath critical_path(const record::Record& record) {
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

std::vector<int> off_path(const record::Record& record, const CriticalPath& path,
                          std::size_t count) {
    std::vector<bool> on_path(record.processes.size());
    for (const Segment& segment : path.segments) {
        on_path[static_cast<std::size_t>(segment.order)] = true;
    }
    std::vector<std::pair<std::int64_t, int>> lives;
    for (const record::Process& process : record.processes) {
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

const char* segment_kind(const record::Record& record, const Segment& segment) {
    const record::Process& process = record.processes[static_cast<std::size_t>(segment.order)];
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
void add_serial(const record::Record& record, const CriticalPath& path,
                std::vector<Insight>& found) {
    const auto& processes = record.processes;
    std::vector<bool> on_path(processes.size());
    for (const Segment& segment : path.segments) {
        on_path[static_cast<std::size_t>(segment.order)] = true;
    }
    const record::Creations children = created_by(record);
    std::vector<Insight> serial;
    for (std::size_t p = 0; p < processes.size(); ++p) {
        const auto kids = children[p];
        std::int64_t sum = 0;
        std::int64_t longest = 0;
        int count = 0;
        bool apart = true;
        std::optional<std::int64_t> previous_end;
        for (const int kid : kids) {
            const record::Process& child = processes[static_cast<std::size_t>(kid)];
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
void add_repeated(const record::Record& record, std::int64_t last, std::vector<Insight>& found) {
    std::map<std::vector<std::string>, Insight> by_argv;
    for (const record::Process& process : record.processes) {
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
        insight.ns =
            record::saturating_sum(insight.ns, ended_or(process, last) - process.created_ns);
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

std::vector<Insight> find_insights(const record::Record& record, const CriticalPath& path) {
    std::vector<Insight> found;
    add_alone(share_time(record, path), path.total_ns(), found);
    add_serial(record, path, found);
    add_repeated(record, latest_time(record), found);
    return found;
}

}  // namespace forkkit::views
