// SPDX-License-Identifier: MIT
#include "views/live_keys.hpp"

#include <algorithm>

namespace forkkit::trace {

// Remaps the folds and the selection through `moved`, which gives each old index's new one or -1
// if dropped. A selection that was dropped, or that lies past the end of `moved`, is cleared.
void LiveKeys::renumber(std::span<const int> moved) {
    layout_.renumber(moved);
    if (selected_) {
        const auto index = static_cast<std::size_t>(*selected_);
        selected_ = index < moved.size() && moved[index] >= 0 ? std::optional<int>{moved[index]}
                                                              : std::nullopt;
    }
}

std::vector<LiveRow> LiveKeys::rows(const Record& record) const {
    return layout_.rows(record);
}

// While following, this picks the row with the highest process index, wherever tree order puts it:
// for rows of indices 0, 3, 1 it returns 1. Otherwise it returns the selected process's row, or 0
// when nothing is selected or that process is not shown.
std::size_t LiveKeys::selected_row(const std::vector<LiveRow>& rows) const {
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

// Only called while typing_ holds a value. Enter keeps the text as the filter and Escape discards
// it, and both end typing. Backspace on empty text still reports a change.
LiveKeys::Outcome LiveKeys::type(const KeyPress& key) {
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

// Typing and help take each key first, so j, k or q are text while a filter is typed.
LiveKeys::Outcome LiveKeys::press(const KeyPress& key, const Record& record, std::size_t page) {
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
    std::optional<std::size_t> to;
    const std::size_t last = shown.empty() ? 0 : shown.size() - 1;
    // A page of 0 still moves one row. At row 12 with a page of 10, Page Up goes to row 2, and
    // from row 5 it goes to row 0.
    const std::size_t step = std::max<std::size_t>(page, 1);
    using Kind = KeyPress::Kind;
    const Kind kind = key.kind;
    const char c = kind == Kind::character ? key.character : '\0';
    if (kind == Kind::up || c == 'k') {
        to = at > 0 ? at - 1 : 0;
    } else if (kind == Kind::down || c == 'j') {
        to = std::min(at + 1, last);
    } else if (kind == Kind::page_up) {
        to = at > step ? at - step : 0;
    } else if (kind == Kind::page_down) {
        to = std::min(at + step, last);
    } else if (kind == Kind::home) {
        to = 0;
    } else if (kind == Kind::end) {
        to = last;
    } else if (kind == Kind::enter) {
        if (shown.empty()) {
            return Outcome::unchanged;
        }
        // Folding also pins the selection to that process and stops following, so the cursor stays
        // on the row just folded.
        layout_.toggle_fold(shown[at].index);
        selected_ = shown[at].index;
        following_ = false;
        return Outcome::changed;
    } else if (c == '/') {
        // Typing starts from the filter already kept.
        typing_ = layout_.filter();
        return Outcome::changed;
    } else if (kind == Kind::escape) {
        // Escape drops a filter kept with Enter, as it drops one typed.
        if (layout_.filter().empty()) {
            return Outcome::unchanged;
        }
        layout_.set_filter("");
        return Outcome::changed;
    } else if (c == 'f') {
        following_ = !following_;
        // Turning following off pins the selection to the newest row it showed, so the cursor
        // stays put.
        if (!following_ && !shown.empty()) {
            selected_ = shown[at].index;
        }
        return Outcome::changed;
    } else if (c == '?') {
        help_ = true;
        return Outcome::changed;
    } else if (c == 'q') {
        return Outcome::quit;
    }
    // Up on the first row still counts as a change, since following stops.
    if (!to || shown.empty()) {
        return Outcome::unchanged;
    }
    // Moving by hand stops following.
    following_ = false;
    selected_ = shown[*to].index;
    return Outcome::changed;
}

}  // namespace forkkit::trace
