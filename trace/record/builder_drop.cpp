// SPDX-License-Identifier: MIT
// The builder's memory in a long watch: processes that have ended dropped,
// each with all it created, and the indexes that remain renumbered (see
// BuilderSettings::held).
#include "record/builder.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace forkkit::record {

// Twice `held`, or never.
std::size_t RecordBuilder::first_drop(std::size_t held) {
    return held > SIZE_MAX / 2 ? SIZE_MAX : 2 * held;
}

// What stays as processes are dropped: the `held` newest, those that have
// not ended (or, with calls, not been collected), the real parents of
// those running, and the creators of all these, up to the first.
std::vector<char> RecordBuilder::to_keep() const {
    const std::size_t count = record_.processes.size();
    std::vector<char> keep(count, 0);
    std::fill(keep.begin() + static_cast<std::ptrdiff_t>(count - std::min(count, settings_.held)),
              keep.end(), 1);
    for (const auto& [pid, live] : live_) {
        keep[live.index] = 1;
        if (live.parent) {
            keep[*live.parent] = 1;
        }
    }
    if (settings_.calls) {
        for (const auto& [pid, ended] : uncollected_) {
            keep[ended.index] = 1;
        }
    }
    // Each walk up stops at a process kept already, whose own creators are
    // kept, or will be when the loop comes to it: each process is visited
    // about once, however deep the tree.
    for (std::size_t index = 0; index < count; ++index) {
        if (keep[index] == 0) {
            continue;
        }
        std::optional<int> creator = record_.processes[index].creator;
        while (creator && keep[static_cast<std::size_t>(*creator)] == 0) {
            keep[static_cast<std::size_t>(*creator)] = 1;
            creator = record_.processes[static_cast<std::size_t>(*creator)].creator;
        }
    }
    return keep;
}

// A process is dropped only with every process it created, since a kept
// one keeps its creators: what stays is a tree as it was, made smaller.
void RecordBuilder::drop_ended() {
    const std::vector<char> keep = to_keep();
    std::vector<int> moved(keep.size(), -1);
    int kept = 0;
    for (std::size_t index = 0; index < keep.size(); ++index) {
        if (keep[index] != 0) {
            moved[index] = kept++;
        } else {
            ++record_.dropped;
            record_.dropped_failed += failed(record_.processes[index]) ? 1 : 0;
        }
    }
    const auto held = static_cast<std::size_t>(kept);
    next_drop_ = std::max(first_drop(settings_.held), first_drop(held));
    if (held == keep.size()) {
        return;
    }
    renumber(moved);
    for (const auto& listener : drop_listeners_) {
        listener(moved);
    }
}

void RecordBuilder::renumber(std::span<const int> moved) {
    const auto to = [moved](std::size_t index) { return moved[index]; };
    const auto move_order = [&to](std::optional<int>& order) {
        if (order) {
            const int now = to(static_cast<std::size_t>(*order));
            order = now >= 0 ? std::optional<int>{now} : std::nullopt;
        }
    };
    std::vector<Process>& processes = record_.processes;
    for (std::size_t index = 0; index < processes.size(); ++index) {
        const int now = to(index);
        if (now < 0) {
            continue;
        }
        Process& process = processes[static_cast<std::size_t>(now)];
        if (static_cast<std::size_t>(now) != index) {
            process = std::move(processes[index]);
            if (settings_.environment) {
                environments_[static_cast<std::size_t>(now)] = std::move(environments_[index]);
            }
        }
        process.order = now;
        move_order(process.creator);
        move_order(process.reaped_by);
        for (Wait& wait : process.waits) {
            move_order(wait.returned);
        }
    }
    const std::size_t held = static_cast<std::size_t>(
        std::count_if(moved.begin(), moved.end(), [](int now) { return now >= 0; }));
    processes.resize(held);
    if (settings_.environment) {
        environments_.resize(held);
    }
    for (auto& [pid, live] : live_) {
        live.index = static_cast<std::size_t>(to(live.index));
        if (live.parent) {
            live.parent = static_cast<std::size_t>(to(*live.parent));
        }
    }
    for (auto entry = seen_.begin(); entry != seen_.end();) {
        const int now = to(entry->second);
        entry->second = static_cast<std::size_t>(now);
        entry = now < 0 ? seen_.erase(entry) : std::next(entry);
    }
    for (auto entry = uncollected_.begin(); entry != uncollected_.end();) {
        const int now = to(entry->second.index);
        entry->second.index = static_cast<std::size_t>(now);
        entry = now < 0 ? uncollected_.erase(entry) : std::next(entry);
    }
}

}  // namespace forkkit::record
