// SPDX-License-Identifier: MIT
// The live view's tree as a model, with no terminal: its state (the
// selection, the folds and filter, following, help) and what each key does
// to it: moving the selection (up, down, j, k, a page, home, end), folding
// (Enter), filtering by program or argument (/, typed, Enter to keep it,
// Escape to drop it, there or once kept), following the newest process
// (f), help (?), and quitting (q). The selection is a process, not a row, so that it stays
// on the same process as the tree grows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "record/record.hpp"
#include "views/live_layout.hpp"

namespace forkkit::views {

struct KeyPress {
    enum class Kind {
        character,
        up,
        down,
        page_up,
        page_down,
        home,
        end,
        enter,
        escape,
        backspace
    };
    Kind kind = Kind::character;
    char character = 0;  // for Kind::character
};

class LiveModel {
public:
    enum class Outcome { unchanged, changed, quit };

    // Acts on `key` for the tree of `record`, on a screen whose tree shows
    // `page` rows.
    Outcome press(const KeyPress& key, const record::Record& record, std::size_t page);

    // The rows as they are now, and the selected one's place among them:
    // the newest row when following, the first when the selected process
    // is not shown.
    [[nodiscard]] std::vector<LiveRow> rows(const record::Record& record) const;
    [[nodiscard]] std::size_t selected_row(const std::vector<LiveRow>& rows) const;

    // The record's processes were renumbered as some were dropped (see
    // LiveLayout::renumber); a selected process that was dropped is no
    // longer selected.
    void renumber(std::span<const int> moved);

    // Selects the process at `index` of the record, and stops following.
    void select(int index) {
        selected_ = index;
        following_ = false;
    }

    [[nodiscard]] const LiveLayout& layout() const { return layout_; }
    [[nodiscard]] bool following() const { return following_; }
    [[nodiscard]] bool help_shown() const { return help_; }
    // The filter being typed after /, before Enter; none otherwise.
    [[nodiscard]] const std::optional<std::string>& typing() const { return typing_; }

private:
    Outcome type(const KeyPress& key);
    // A key that does not move the selection, on the rows `shown`, the
    // selection at row `at`.
    Outcome command(const KeyPress& key, const std::vector<LiveRow>& shown, std::size_t at);

    LiveLayout layout_;
    std::optional<int> selected_;  // the process selected, by its index
    bool following_ = false;
    bool help_ = false;
    std::optional<std::string> typing_;
};

}  // namespace forkkit::views
