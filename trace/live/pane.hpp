// SPDX-License-Identifier: MIT
// The command's own terminal: a pseudo-terminal whose output libvterm
// emulates (see live/emulator.hpp), drawn in a pane of the live view, so
// that an interactive program (a shell, python3 -i, vi) works there as on
// a terminal of its own. Keys typed while the pane has the keyboard go to
// it as a terminal would send them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fd.hpp"
#include "live/emulator.hpp"
#include "live/terminal.hpp"

namespace forkkit::live {

class CommandPane {
public:
    // A terminal of `rows` by `columns`.
    CommandPane(int rows, int columns);
    CommandPane(const CommandPane&) = delete;
    CommandPane& operator=(const CommandPane&) = delete;
    ~CommandPane() = default;

    // The command's side, for its standard streams and as its controlling
    // terminal.
    [[nodiscard]] int command_side() const { return command_side_.get(); }
    // What the view reads the command's output from; -1 once the command's
    // side is closed everywhere.
    [[nodiscard]] int reader() const { return reader_.get(); }

    // Takes what the command wrote, without waiting; false when nothing
    // came. What it wrote is kept for the terminal to take in one piece,
    // at most a few milliseconds later: a flood of lines written one at a
    // time is then taken as one write, of which only the last screenful
    // is drawn.
    bool read();
    // Whether what the command wrote waits for the terminal to take it.
    [[nodiscard]] bool holding() const { return !held_.empty(); }
    // The terminal takes what the command wrote.
    void settle();
    // Sends a key typed to the command.
    void type(const Key& key);
    // The pane is now `rows` by `columns`; the command is told (SIGWINCH).
    void resize(int rows, int columns);
    // The rows of the pane that the command has used: from the top down
    // to the lowest it wrote on or had its cursor on since it started (or
    // since the pane last changed size). A pane shows only those, so that
    // a command that writes little leaves the rest of the screen to the
    // tree.
    [[nodiscard]] int rows_used();
    // Draws the first `rows` rows of the pane from line `top`, having
    // settled it, and says where its cursor is.
    [[nodiscard]] std::optional<std::pair<int, int>> draw(int top, int rows);
    // What the command's terminal shows, as text: see screen_text.
    [[nodiscard]] std::vector<std::string> text();
    // Lets the command's side go in this process, once the command has it.
    void release_command_side() { command_side_.reset(); }

private:
    void send(const char* bytes, std::size_t length) const;

    Fd reader_;
    Fd command_side_;
    Emulator screen_;
    std::string held_;
    int rows_used_ = 1;
};

}  // namespace forkkit::live
