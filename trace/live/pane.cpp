// SPDX-License-Identifier: MIT
#include "live/pane.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include <ncursesw/curses.h>
#include <sys/ioctl.h>
#include <vterm.h>

#include "live/live.hpp"

namespace forkkit::live {
namespace {

// The keys a terminal sends as sequences, from ncurses's codes.
std::optional<VTermKey> terminal_key(unsigned code) {
    switch (code) {
        case KEY_UP:
            return VTERM_KEY_UP;
        case KEY_DOWN:
            return VTERM_KEY_DOWN;
        case KEY_LEFT:
            return VTERM_KEY_LEFT;
        case KEY_RIGHT:
            return VTERM_KEY_RIGHT;
        case KEY_HOME:
            return VTERM_KEY_HOME;
        case KEY_END:
            return VTERM_KEY_END;
        case KEY_PPAGE:
            return VTERM_KEY_PAGEUP;
        case KEY_NPAGE:
            return VTERM_KEY_PAGEDOWN;
        case KEY_IC:
            return VTERM_KEY_INS;
        case KEY_DC:
            return VTERM_KEY_DEL;
        case KEY_BACKSPACE:
            return VTERM_KEY_BACKSPACE;
        case KEY_ENTER:
            return VTERM_KEY_ENTER;
        default:
            break;
    }
    // Function keys F1 to F12 map by their number: KEY_F(5) - KEY_F0 is 5, so
    // VTERM_KEY_FUNCTION(5) is sent. Any other F key, and any code not listed above, is not sent
    // to the command.
    if (code >= static_cast<unsigned>(KEY_F(1)) && code <= static_cast<unsigned>(KEY_F(12))) {
        return static_cast<VTermKey>(VTERM_KEY_FUNCTION(code - KEY_F0));
    }
    return std::nullopt;
}

}  // namespace

// What the emulator sends back (keys typed into it, and its answers to the command's queries) goes
// to the command through send on reader_.
CommandPane::CommandPane(int rows, int columns)
    : screen_{rows, columns,
              [this](const char* bytes, std::size_t length) { send(bytes, length); }} {
    // grantpt and unlockpt must both succeed before the command's side of the pseudo-terminal can
    // be opened.
    reader_ = Fd{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (!reader_.valid() || ::grantpt(reader_.get()) != 0 || ::unlockpt(reader_.get()) != 0) {
        throw LiveError{std::string{"--live: cannot open a terminal for the command: "} +
                        std::strerror(errno)};
    }
    // TIOCGPTPEER opens the command's side straight from the reader, with no need to look up the
    // side's name.
    command_side_ = Fd{::ioctl(reader_.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (!command_side_.valid()) {
        throw LiveError{std::string{"--live: cannot open a terminal for the command: "} +
                        std::strerror(errno)};
    }
    ::fcntl(reader_.get(), F_SETFL, ::fcntl(reader_.get(), F_GETFL) | O_NONBLOCK);
    // Sets the window size before the command starts, so that it sees the pane's rows and columns
    // from its first read of them.
    resize(rows, columns);
}

// Writes until every byte is taken. The reader is non-blocking, so a command that stops reading
// fills the pseudo-terminal and makes the write fail with EAGAIN rather than wait.
void CommandPane::send(const char* bytes, std::size_t length) const {
    const int fd = reader_.get();
    while (length > 0 && fd >= 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // the command reads nothing more; what it was sent is dropped
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Reads until the pseudo-terminal has nothing more (EAGAIN), 16 KiB at a time. held_ is settled
// each time it reaches 256 KiB: after sixteen full reads it holds 262144 bytes and goes to the
// terminal.
bool CommandPane::read() {
    // The most kept before the terminal takes it.
    constexpr std::size_t most_held = std::size_t{256} * 1024;
    bool any = false;
    char buffer[16384];
    while (reader_.valid()) {
        const ssize_t n = ::read(reader_.get(), buffer, sizeof buffer);
        if (n > 0) {
            held_.append(buffer, static_cast<std::size_t>(n));
            if (held_.size() >= most_held) {
                settle();
            }
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Only EAGAIN leaves the reader open. A read of 0 bytes or any other error closes it, and
        // the loop then ends because the reader is no longer valid.
        if (n < 0 && errno == EAGAIN) {
            break;
        }
        // EIO: no one holds the command's side any more.
        reader_.reset();
    }
    return any;
}

void CommandPane::settle() {
    if (held_.empty()) {
        return;
    }
    screen_.write(held_);
    held_.clear();
    // rows_used_ only grows here, and resize alone sets it back. Once it has reached the pane's
    // height, there is no need to ask the emulator again.
    if (rows_used_ < screen_.rows()) {
        rows_used_ = std::max(rows_used_, rows_in_use(screen_));
    }
}

// The count is capped at the pane's height.
int CommandPane::rows_used() {
    settle();
    return std::min(rows_used_, screen_.rows());
}

std::vector<std::string> CommandPane::text() {
    settle();
    return screen_text(screen_);
}

void CommandPane::type(const Key& key) {
    settle();  // what the command wrote first is answered first
    if (!key.code) {
        // Both newline and carriage return go as the Enter key, so that the emulator sends
        // whatever its own mode says Enter is.
        if (key.value == '\n' || key.value == '\r') {
            screen_.key(VTERM_KEY_ENTER);
        } else {
            screen_.character(key.value);
        }
        return;
    }
    if (const std::optional<VTermKey> known = terminal_key(key.value)) {
        screen_.key(*known);
    }
}

// rows_used_ is taken again for the new size, so it may shrink. Once the reader is closed, the
// size is set through the command's side instead.
void CommandPane::resize(int rows, int columns) {
    settle();  // written for the old size
    screen_.resize(rows, columns);
    rows_used_ = rows_in_use(screen_);
    const winsize size{static_cast<unsigned short>(screen_.rows()),
                       static_cast<unsigned short>(screen_.columns()), 0, 0};
    ::ioctl(reader_.valid() ? reader_.get() : command_side_.get(), TIOCSWINSZ, &size);
}

// Each cell is drawn from column 0. The column advances by the cell's width, so a double-width
// character takes two columns and the cell after it is read next. Drawing stops at the pane's
// width or at the screen's, whichever is smaller.
std::optional<std::pair<int, int>> CommandPane::draw(int top, int rows) {
    settle();
    for (int row = 0; row < screen_.rows() && row < rows; ++row) {
        ::move(top + row, 0);
        for (int column = 0; column < screen_.columns() && column < COLS;) {
            const PaneCell cell = screen_.cell(row, column);
            // Zero-filled with one extra place, so the wide string handed to setcchar is always
            // terminated.
            wchar_t text[PaneCell::most_chars + 1] = {};
            std::size_t length = 0;
            for (; length < cell.length; ++length) {
                text[length] = static_cast<wchar_t>(cell.chars[length]);
            }
            // An empty cell is drawn as a space, so that it covers what was drawn there before.
            if (length == 0) {
                text[length++] = L' ';
            }
            attr_t attr = A_NORMAL;
            attr |= cell.bold ? A_BOLD : 0;
            attr |= cell.underline ? A_UNDERLINE : 0;
            attr |= cell.reverse ? A_REVERSE : 0;
            cchar_t drawn{};
            ::setcchar(&drawn, text, attr, 0, nullptr);
            mvadd_wch(top + row, column, &drawn);
            column += cell.width;
        }
    }
    // The cursor's row is moved down by top. Its column stays as it is, since the pane starts at
    // column 0.
    const auto [row, column] = screen_.cursor();
    return std::pair{top + row, column};
}

}  // namespace forkkit::live
