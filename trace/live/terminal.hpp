// SPDX-License-Identifier: MIT
// The terminal the live view draws on, through ncurses: taken as the view
// starts and given back as it was when the object goes, on every way out.
// A fatal signal (a crash) puts it back before forktree dies, and a small
// keeper process puts it back when forktree is gone without doing so
// (SIGKILL). Keys are read one at a time without waiting; lines are drawn
// with a style each, in colour unless NO_COLOR is set.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "fd.hpp"
#include "views/live_screen.hpp"

namespace forkkit::live {

// One key read: a character, or one of ncurses's key codes (KEY_UP, ...).
struct Key {
    bool code = false;  // a key code, not a character
    unsigned value = 0;
};

class Terminal {
public:
    // Refuses, saying why, unless standard input and output are terminals.
    Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal();

    [[nodiscard]] int height() const;
    [[nodiscard]] int width() const;
    // Takes the terminal's size again, after SIGWINCH.
    void resize();

    // The next key typed, without waiting; none when none is waiting.
    std::optional<Key> read_key();

    // Draws `lines` from line `top` down, each cleared to its end.
    void draw(const std::vector<views::ScreenLine>& lines, int top);
    // Draws `text` on line `y` in `style`, cleared to its end.
    void draw_line(int y, const std::string& text, views::LineStyle style);
    // Draws `lines` in a frame titled `title`, from line `y`, across the
    // middle of the screen; what is under the frame's sides stays.
    void draw_frame(int y, const std::string& title, const std::vector<std::string>& lines);
    // Where the cursor shows; hidden when none.
    void show_cursor(std::optional<std::pair<int, int>> at);
    // Sends what was drawn to the terminal.
    void flush();

private:
    bool colour_ = false;
    // Forktree's end of the socket to the keeper: a byte says that the
    // terminal was given back; the socket's end alone, that forktree went
    // first.
    Fd keeper_;
};

}  // namespace forkkit::live
