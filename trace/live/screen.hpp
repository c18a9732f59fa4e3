// SPDX-License-Identifier: MIT
// What the live view and its replay share: one screen with its keys (the
// tree, the status line, the help and the command's pane), the clock, and
// the signals read where the view waits.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fd.hpp"
#include "live/pane.hpp"
#include "live/terminal.hpp"
#include "record/record.hpp"
#include "views/live_model.hpp"

namespace forkkit::live {

inline constexpr std::int64_t frame_ns = 33'000'000;  // at most about 30 frames a second

// The monotonic clock, in nanoseconds.
std::int64_t clock_ns();

// A signalfd for `signals`, which the calling thread keeps blocked.
Fd signal_reader(std::initializer_list<int> signals);

// Reads every signal waiting on `fd`: the last that was not SIGWINCH, 0
// when none was.
int read_signals(int fd, bool& resized);

// The screen and the keys of one live view, whatever feeds its record.
class Screen {
public:
    explicit Screen(bool command) {
        if (command) {
            const auto [rows, columns] = pane_size();
            pane_.emplace(rows, columns);
        }
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    // Gives the terminal back, then prints on it what the command's
    // terminal showed last, so that its output outlasts the view.
    ~Screen();

    [[nodiscard]] CommandPane* pane() { return pane_ ? &*pane_ : nullptr; }
    [[nodiscard]] bool has_pane() const { return pane_.has_value(); }
    [[nodiscard]] bool pane_focused() const { return pane_focused_; }
    void select(int index) { model_.select(index); }
    void renumber(std::span<const int> moved) { model_.renumber(moved); }
    // The keyboard back to the view, once the command has ended.
    void focus_view() { pane_focused_ = false; }

    // The terminal changed size.
    void resize() {
        terminal_.resize();
        if (pane_) {
            const auto [rows, columns] = pane_size();
            pane_->resize(rows, columns);
        }
    }

    // A key for the view: true when it changed what shows. Tab moves the
    // keyboard to the pane and back; in the pane, every other key goes to
    // the command.
    enum class Taken { nothing, changed, quit };
    Taken press(const Key& key, const record::Record& record);

    // Draws the record at `now_ns` of the run, with `status` on the line
    // below the tree.
    void draw(const record::Record& record, std::int64_t now_ns, bool over,
              const std::string& status);

    std::optional<Key> read_key() { return terminal_.read_key(); }

private:
    // The lines above the status line: the whole screen but it without a
    // pane, and with one all but the rows of it that show.
    [[nodiscard]] int tree_area() { return std::max(terminal_.height() - 1 - pane_shown(), 1); }
    // The pane's rows on the screen: those the command has used, at least
    // one, up to the pane's size.
    [[nodiscard]] int pane_shown() {
        return pane_ ? std::min(pane_rows(terminal_.height()), std::max(pane_->rows_used(), 1)) : 0;
    }
    // The pane's size: a third of the screen, at least three lines; on a
    // small screen the tree comes first: its header and a row of it before
    // any line of the pane.
    static int pane_rows(int lines) {
        constexpr int least_tree = 2;
        return std::clamp(std::max(lines / 3, 3), 0, std::max(lines - 1 - least_tree, 0));
    }
    // A pane with no line on the screen is a terminal of one line.
    [[nodiscard]] std::pair<int, int> pane_size() const {
        return {std::max(pane_rows(terminal_.height()), 1), terminal_.width()};
    }

    // What to print once the terminal is given back: it outlives the
    // terminal, and so comes before it.
    struct Epilogue {
        std::vector<std::string> lines;
        Epilogue() = default;
        Epilogue(const Epilogue&) = delete;
        Epilogue& operator=(const Epilogue&) = delete;
        ~Epilogue();
    };
    Epilogue epilogue_;
    Terminal terminal_;
    std::optional<CommandPane> pane_;
    views::LiveModel model_;
    bool pane_focused_ = false;
    std::size_t top_ = 0;
};

}  // namespace forkkit::live
