// SPDX-License-Identifier: MIT
#include "live/terminal.hpp"

#include <clocale>
#include <cstdlib>
#include <unistd.h>

#include <ncursesw/curses.h>
#include <sys/ioctl.h>

#include "live/live.hpp"

namespace forkkit::trace::live {
namespace {

enum Pair : short { fresh_pair = 1, failed_pair, ended_pair };

attr_t attributes(LineStyle style, bool colour) {
    switch (style) {
        case LineStyle::header:
            return A_REVERSE | A_BOLD;
        case LineStyle::selected:
            return A_REVERSE;
        case LineStyle::fresh:
            return A_BOLD | (colour ? COLOR_PAIR(fresh_pair) : 0);
        case LineStyle::ended:
            return A_DIM | (colour ? COLOR_PAIR(ended_pair) : 0);
        case LineStyle::failed:
            return A_BOLD | (colour ? COLOR_PAIR(failed_pair) : 0);
        case LineStyle::plain:
        case LineStyle::details:
            break;
    }
    return A_NORMAL;
}

}  // namespace

Terminal::Terminal() {
    if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0) {
        throw LiveError{"--live: standard input and output must be a terminal"};
    }
    // Wide characters and UTF-8 as the user's locale says.
    std::setlocale(LC_CTYPE, "");
    if (::initscr() == nullptr) {
        throw LiveError{"--live: cannot draw on this terminal (is TERM set?)"};
    }
    ::raw();
    ::noecho();
    ::nonl();
    ::keypad(stdscr, TRUE);
    ::nodelay(stdscr, TRUE);
    ::set_escdelay(25);
    ::curs_set(0);
    // https://no-color.org: present and not empty.
    const char* no_colour = std::getenv("NO_COLOR");
    colour_ = (no_colour == nullptr || *no_colour == '\0') && ::has_colors();
    if (colour_) {
        ::start_color();
        ::use_default_colors();
        ::init_pair(fresh_pair, COLOR_GREEN, -1);
        ::init_pair(failed_pair, COLOR_RED, -1);
        ::init_pair(ended_pair, -1, -1);
    }
}

Terminal::~Terminal() {
    ::curs_set(1);
    ::endwin();
}

int Terminal::height() const {
    return LINES;
}

int Terminal::width() const {
    return COLS;
}

void Terminal::resize() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        ::resizeterm(size.ws_row, size.ws_col);
    }
    ::clearok(stdscr, TRUE);
}

std::optional<Key> Terminal::read_key() {
    wint_t value = 0;
    const int got = ::get_wch(&value);
    if (got == ERR) {
        return std::nullopt;
    }
    return Key{got == KEY_CODE_YES, static_cast<unsigned>(value)};
}

void Terminal::draw(const std::vector<ScreenLine>& lines, int top) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        draw_line(top + static_cast<int>(i), lines[i].text, lines[i].style);
    }
}

void Terminal::draw_line(int y, const std::string& text, LineStyle style) {
    if (y < 0 || y >= LINES) {
        return;
    }
    const attr_t attr = attributes(style, colour_);
    ::attrset(attr);
    ::move(y, 0);
    ::addnstr(text.c_str(), static_cast<int>(text.size()));
    // A header or selection is marked the whole width across.
    if (style == LineStyle::header || style == LineStyle::selected) {
        int x = 0;
        int row = 0;
        getyx(stdscr, row, x);
        if (row == y) {
            for (; x < COLS; ++x) {
                ::addch(' ');
            }
        }
    } else {
        ::clrtoeol();
    }
    ::attrset(A_NORMAL);
}

void Terminal::show_cursor(std::optional<std::pair<int, int>> at) {
    if (at) {
        ::move(at->first, at->second);
        ::curs_set(1);
    } else {
        ::curs_set(0);
    }
}

void Terminal::flush() {
    ::refresh();
}

}  // namespace forkkit::trace::live
