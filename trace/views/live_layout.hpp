// SPDX-License-Identifier: MIT
// The rows of a live view of a run's tree: which processes show, in tree
// order and at what depth, under the folds and the filter that the viewer
// set; and which rows a screen of some height shows around the one
// selected. It reads a record and draws nothing, so that a screen draws
// only the rows it shows, and tests hold it on hand-made records.
#pragma once

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "record/record.hpp"

namespace forkkit::views {

struct LiveRow {
    int index = 0;  // the process's place in the record
    int depth = 0;
    bool has_children = false;
    bool folded = false;  // its descendants are hidden
};

class LiveLayout {
public:
    // Folds the process at `index`, so that its descendants hide, or
    // unfolds it.
    void toggle_fold(int index);
    // The record's processes were renumbered as some were dropped: `moved`
    // gives each old index's new one, -1 for those dropped.
    void renumber(std::span<const int> moved);

    // Shows only the processes whose program or arguments hold `text`, each
    // under its creators, which show too; every process when it is empty.
    void set_filter(std::string text);
    [[nodiscard]] const std::string& filter() const { return filter_; }

    // The rows of the record as it is now, in tree order. Iterative, in
    // time and memory linear in the processes: a chain may be as deep as
    // the run is long.
    [[nodiscard]] std::vector<LiveRow> rows(const record::Record& record) const;

private:
    std::set<int> folded_;
    std::string filter_;
};

// Whether a process's programs (each it ran, and the one it was created
// running) or the arguments of its execs hold `text`.
bool runs_with(const record::Process& process, const std::string& text);

// The first of `count` rows that a screen of `height` rows shows, so that
// row `selected` is on it: `top` where it already is, else moved no further
// than it must be.
std::size_t scrolled_top(std::size_t top, std::size_t selected, std::size_t height,
                         std::size_t count);

}  // namespace forkkit::views
