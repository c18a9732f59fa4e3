// SPDX-License-Identifier: MIT
#include "views/live_model.hpp"

#include <algorithm>

namespace forkkit::views {

// Uses the same mapping as LiveLayout::renumber, first for the folds and then for the selection. A
// negative or out-of-range selected index clears the selection.
void LiveModel::renumber(std::span<const int> moved) {
    layout_.renumber(moved);
    if (selected_) {
        const auto index = static_cast<std::size_t>(*selected_);
        selected_ = index < moved.size() && moved[index] >= 0 ? std::optional<int>{moved[index]}
                                                              : std::nullopt;
    }
}

std::vector<LiveRow> LiveModel::rows(const record::Record& record) const {
    return layout_.rows(record);
}

// While following, this picks the row with the highest process index, which is not necessarily the
// last row. Otherwise it returns 0 when the selected process is unset, folded away or filtered
// out.
std::size_t LiveModel::selected_row(const std::vector<LiveRow>& rows) const {
    if (rows.empty()) {
        return 0;
    }
    if (following_) {
        // The newest process shown: the highest index.
        const auto newest =
            std::max_element(rows.begin(), rows.end(),
                             [](const LiveRow& a, const LiveRow& b) { return a.index < b.index; });
        return static_cast<std::size_t>(newest - rows.begin());
    }
    const auto at = std::find_if(rows.begin(), rows.end(), [this](const LiveRow& row) {
        return selected_ && row.index == *selected_;
    });
    return at == rows.end() ? 0 : static_cast<std::size_t>(at - rows.begin());
}

// press calls this only while typing_ holds a value, which every case but the default
// dereferences. Backspace on empty text still reports a change.
LiveModel::Outcome LiveModel::type(const KeyPress& key) {
    switch (key.kind) {
        case KeyPress::Kind::enter:
            layout_.set_filter(*typing_);
            typing_.reset();
            return Outcome::changed;
        case KeyPress::Kind::escape:
            typing_.reset();
            return Outcome::changed;
        case KeyPress::Kind::backspace:
            if (!typing_->empty()) {
                typing_->pop_back();
            }
            return Outcome::changed;
        case KeyPress::Kind::character:
            *typing_ += key.character;
            return Outcome::changed;
        default:
            return Outcome::unchanged;
    }
}

namespace {

// The row that a moving key goes to from row `at`, of rows up to `last`,
// `step` rows a page; none for a key that does not move.
std::optional<std::size_t> moved_to(const KeyPress& key, std::size_t at, std::size_t last,
                                    std::size_t step) {
    using Kind = KeyPress::Kind;
    // Non-character keys map to a zero char, so only a typed k or j acts like Up or Down. Up at
    // row 0 returns 0, which is a value rather than none, so it still counts as a move.
    const char c = key.kind == Kind::character ? key.character : '\0';
    if (key.kind == Kind::up || c == 'k') {
        return at > 0 ? at - 1 : 0;
    }
    if (key.kind == Kind::down || c == 'j') {
        return std::min(at + 1, last);
    }
    switch (key.kind) {
        case Kind::page_up:
            // From row 12 with a step of 10, Page Up gives 2. From row 5 it stops at 0 instead of
            // wrapping the unsigned row.
            return at > step ? at - step : 0;
        case Kind::page_down:
            return std::min(at + step, last);
        case Kind::home:
            return 0;
        case Kind::end:
            return last;
        default:
            return std::nullopt;
    }
}

}  // namespace

LiveModel::Outcome LiveModel::press(const KeyPress& key, const record::Record& record,
                                    std::size_t page) {
    if (typing_) {
        return type(key);
    }
    if (help_) {
        // Any key leaves the help.
        help_ = false;
        return Outcome::changed;
    }
    const std::vector<LiveRow> shown = rows(record);
    const std::size_t at = selected_row(shown);
    const std::size_t last = shown.empty() ? 0 : shown.size() - 1;
    // A page of 0 still steps one row. Moving keys are tried first, so k and j never reach
    // command.
    if (const auto to = moved_to(key, at, last, std::max<std::size_t>(page, 1))) {
        // On an empty tree last is 0 and no row exists to select, so a moving key changes nothing.
        if (shown.empty()) {
            return Outcome::unchanged;
        }
        // Moving by hand stops following.
        following_ = false;
        selected_ = shown[*to].index;
        return Outcome::changed;
    }
    return command(key, shown, at);
}

LiveModel::Outcome LiveModel::command(const KeyPress& key, const std::vector<LiveRow>& shown,
                                      std::size_t at) {
    using Kind = KeyPress::Kind;
    const char c = key.kind == Kind::character ? key.character : '\0';
    if (key.kind == Kind::enter) {
        if (shown.empty()) {
            return Outcome::unchanged;
        }
        // Folding pins the selection to the folded process and stops following, so the cursor
        // stays on it instead of jumping to the newest row.
        layout_.toggle_fold(shown[at].index);
        selected_ = shown[at].index;
        following_ = false;
        return Outcome::changed;
    }
    if (key.kind == Kind::escape) {
        // Escape drops a filter kept with Enter, as it drops one typed.
        if (layout_.filter().empty()) {
            return Outcome::unchanged;
        }
        layout_.set_filter("");
        return Outcome::changed;
    }
    switch (c) {
        case '/':
            // Each filter is typed afresh, not the last one lengthened.
            typing_ = std::string{};
            return Outcome::changed;
        case 'f':
            // Turning following off pins the selection to the row that was shown, the newest, so
            // the cursor stays where it was. Turning it on keeps selected_ for when following
            // stops.
            following_ = !following_;
            if (!following_ && !shown.empty()) {
                selected_ = shown[at].index;
            }
            return Outcome::changed;
        case '?':
            help_ = true;
            return Outcome::changed;
        case 'q':
            return Outcome::quit;
        default:
            return Outcome::unchanged;
    }
}

}  // namespace forkkit::views
