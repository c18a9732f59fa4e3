// SPDX-License-Identifier: MIT
#include "live/pane.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <ncursesw/curses.h>
#include <sys/ioctl.h>
#include <vterm.h>

#include "live/live.hpp"

namespace forkkit::trace::live {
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
    if (code >= static_cast<unsigned>(KEY_F(1)) && code <= static_cast<unsigned>(KEY_F(12))) {
        return static_cast<VTermKey>(VTERM_KEY_FUNCTION(code - KEY_F0));
    }
    return std::nullopt;
}

}  // namespace

CommandPane::CommandPane(int rows, int columns) : rows_{rows}, columns_{columns} {
    reader_ = Fd{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (!reader_.valid() || ::grantpt(reader_.get()) != 0 || ::unlockpt(reader_.get()) != 0) {
        throw LiveError{std::string{"--live: cannot open a terminal for the command: "} +
                        std::strerror(errno)};
    }
    command_side_ = Fd{::ioctl(reader_.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (!command_side_.valid()) {
        throw LiveError{std::string{"--live: cannot open a terminal for the command: "} +
                        std::strerror(errno)};
    }
    ::fcntl(reader_.get(), F_SETFL, ::fcntl(reader_.get(), F_GETFL) | O_NONBLOCK);
    terminal_ = ::vterm_new(rows_, columns_);
    ::vterm_set_utf8(terminal_, 1);
    ::vterm_output_set_callback(terminal_, &CommandPane::send, this);
    screen_ = ::vterm_obtain_screen(terminal_);
    ::vterm_screen_reset(screen_, 1);
    resize(rows, columns);
}

CommandPane::~CommandPane() {
    ::vterm_free(terminal_);
}

void CommandPane::send(const char* bytes, std::size_t length, void* self) {
    const int fd = static_cast<CommandPane*>(self)->reader_.get();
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

bool CommandPane::read() {
    bool any = false;
    char buffer[16384];
    while (reader_.valid()) {
        const ssize_t n = ::read(reader_.get(), buffer, sizeof buffer);
        if (n > 0) {
            ::vterm_input_write(terminal_, buffer, static_cast<std::size_t>(n));
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            break;
        }
        // EIO: no one holds the command's side any more.
        reader_.reset();
    }
    return any;
}

void CommandPane::type(const Key& key) {
    if (!key.code) {
        if (key.value == '\n' || key.value == '\r') {
            ::vterm_keyboard_key(terminal_, VTERM_KEY_ENTER, VTERM_MOD_NONE);
        } else {
            ::vterm_keyboard_unichar(terminal_, key.value, VTERM_MOD_NONE);
        }
        return;
    }
    if (const std::optional<VTermKey> known = terminal_key(key.value)) {
        ::vterm_keyboard_key(terminal_, *known, VTERM_MOD_NONE);
    }
}

void CommandPane::resize(int rows, int columns) {
    rows_ = rows < 1 ? 1 : rows;
    columns_ = columns < 1 ? 1 : columns;
    ::vterm_set_size(terminal_, rows_, columns_);
    const winsize size{static_cast<unsigned short>(rows_), static_cast<unsigned short>(columns_), 0,
                       0};
    ::ioctl(reader_.valid() ? reader_.get() : command_side_.get(), TIOCSWINSZ, &size);
}

std::optional<std::pair<int, int>> CommandPane::draw(int top) const {
    for (int row = 0; row < rows_; ++row) {
        ::move(top + row, 0);
        for (int column = 0; column < columns_ && column < COLS;) {
            VTermScreenCell cell{};
            ::vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
            wchar_t text[VTERM_MAX_CHARS_PER_CELL + 1] = {};
            int length = 0;
            for (; length < VTERM_MAX_CHARS_PER_CELL && cell.chars[length] != 0; ++length) {
                text[length] = static_cast<wchar_t>(cell.chars[length]);
            }
            if (length == 0) {
                text[length++] = L' ';
            }
            attr_t attr = A_NORMAL;
            attr |= cell.attrs.bold ? A_BOLD : 0;
            attr |= cell.attrs.underline ? A_UNDERLINE : 0;
            attr |= cell.attrs.reverse ? A_REVERSE : 0;
            cchar_t drawn{};
            ::setcchar(&drawn, text, attr, 0, nullptr);
            mvadd_wch(top + row, column, &drawn);
            column += cell.width > 1 ? cell.width : 1;
        }
    }
    VTermPos cursor{};
    ::vterm_state_get_cursorpos(::vterm_obtain_state(terminal_), &cursor);
    return std::pair{top + cursor.row, cursor.col};
}

}  // namespace forkkit::trace::live
