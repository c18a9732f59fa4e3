// SPDX-License-Identifier: MIT
#include "views/live_layout.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "views/tree.hpp"

namespace forkkit::views {

// Builds a new set rather than editing in place, because a fold's new index may equal another
// fold's old one. Folds on dropped processes are forgotten.
void LiveLayout::renumber(std::span<const int> moved) {
    std::set<int> folded;
    for (int index : folded_) {
        if (static_cast<std::size_t>(index) < moved.size() &&
            moved[static_cast<std::size_t>(index)] >= 0) {
            folded.insert(moved[static_cast<std::size_t>(index)]);
        }
    }
    folded_ = std::move(folded);
}

// erase returns 0 when the index was not folded, so the same call folds or unfolds.
void LiveLayout::toggle_fold(int index) {
    if (!folded_.erase(index)) {
        folded_.insert(index);
    }
}

void LiveLayout::set_filter(std::string text) {
    filter_ = std::move(text);
}

bool runs_with(const record::Process& process, const std::string& text) {
    if (process.inherited_path.find(text) != std::string::npos) {
        return true;
    }
    return std::any_of(process.execs.begin(), process.execs.end(), [&](const record::Exec& exec) {
        return exec.path.find(text) != std::string::npos ||
               (exec.argv &&
                std::any_of(exec.argv->begin(), exec.argv->end(), [&](const std::string& word) {
                    return word.find(text) != std::string::npos;
                }));
    });
}

std::vector<LiveRow> LiveLayout::rows(const record::Record& record) const {
    const std::size_t count = record.processes.size();
    // With no filter every process starts shown. Otherwise none is shown until a match marks
    // itself and its creators.
    std::vector<bool> shown(count, filter_.empty());
    if (!filter_.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!runs_with(record.processes[i], filter_)) {
                continue;
            }
            // Up through its creators, until one already shown: each
            // process is marked once, however deep the tree.
            for (std::optional<int> at = static_cast<int>(i);
                 at && *at >= 0 && static_cast<std::size_t>(*at) < count &&
                 !shown[static_cast<std::size_t>(*at)];
                 at = record.processes[static_cast<std::size_t>(*at)].creator) {
                // A creator chain that loops back on itself still ends, because each step marks a
                // process not yet shown.
                shown[static_cast<std::size_t>(*at)] = true;
            }
        }
    }
    // Each entry is read as a process index and its depth. The code below relies on a process's
    // descendants coming right after it in this order.
    const std::vector<std::pair<int, int>> order = tree_order(record);
    std::vector<LiveRow> rows;
    // The depth of a folded process whose descendants, next in tree order,
    // are passed over.
    std::optional<int> folded_at;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto [index, depth] = order[k];
        // Skips the folded process's descendants until the next entry no deeper than it, which
        // ends the skip.
        if (folded_at && depth > *folded_at) {
            continue;
        }
        folded_at.reset();
        if (!shown[static_cast<std::size_t>(index)]) {
            continue;
        }
        // A fold on a process with no children yet is kept but not drawn, so the process shows
        // folded once children appear.
        const bool has_children = k + 1 < order.size() && order[k + 1].second > depth;
        const bool folded = has_children && folded_.contains(index);
        rows.push_back({index, depth, has_children, folded});
        if (folded) {
            folded_at = depth;
        }
    }
    return rows;
}

// Take a height of 10 and 30 rows. From top 5, selecting row 17 gives 8 and selecting row 3 gives
// 3. Top 25 with row 26 selected is held to 20, so no blank rows show past the last one.
std::size_t scrolled_top(std::size_t top, std::size_t selected, std::size_t height,
                         std::size_t count) {
    if (height == 0 || count <= height) {
        return 0;
    }
    if (selected < top) {
        return selected;
    }
    if (selected >= top + height) {
        return selected - height + 1;
    }
    return std::min(top, count - height);
}

}  // namespace forkkit::views
