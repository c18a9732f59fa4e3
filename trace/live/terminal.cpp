// SPDX-License-Identifier: MIT
#include "live/terminal.hpp"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <ncursesw/curses.h>
#include <sys/ioctl.h>

#include "live/live.hpp"

namespace forkkit::live {
namespace {

enum Pair : short { fresh_pair = 1, failed_pair, ended_pair };

attr_t attributes(views::LineStyle style, bool colour) {
    switch (style) {
        case views::LineStyle::header:
            return A_REVERSE | A_BOLD;
        case views::LineStyle::selected:
            return A_REVERSE;
        case views::LineStyle::fresh:
            return A_BOLD | (colour ? COLOR_PAIR(fresh_pair) : 0);
        case views::LineStyle::ended:
            return A_DIM | (colour ? COLOR_PAIR(ended_pair) : 0);
        case views::LineStyle::failed:
            return A_BOLD | (colour ? COLOR_PAIR(failed_pair) : 0);
        case views::LineStyle::plain:
        case views::LineStyle::details:
            break;
    }
    return A_NORMAL;
}

// What gives the terminal back when forktree cannot do it the usual way:
// the mode it had, and the terminal's own strings that leave the full
// screen, show the cursor and end any highlight. Taken as the view starts,
// before the handlers that use it are installed; read by a signal handler
// and by the keeper, so with async-signal-safe calls only.
struct GivingBack {
    termios mode{};
    bool has_mode = false;
    char bytes[256]{};
    std::size_t length = 0;
};
GivingBack giving_back;
volatile std::sig_atomic_t taken = 0;  // the terminal is the view's now

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
struct sigaction before_fatal[std::size(fatal_signals)];

void add_capability(const char* name) {
    const char* text = ::tigetstr(name);
    if (text == nullptr || text == reinterpret_cast<const char*>(-1)) {
        return;
    }
    const std::size_t length = std::strlen(text);
    if (giving_back.length + length <= sizeof giving_back.bytes) {
        std::memcpy(giving_back.bytes + giving_back.length, text, length);
        giving_back.length += length;
    }
}

void give_back() {
    const char* bytes = giving_back.bytes;
    std::size_t left = giving_back.length;
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    if (giving_back.has_mode) {
        ::tcsetattr(STDOUT_FILENO, TCSADRAIN, &giving_back.mode);
    }
}

// A crash gives the terminal back, then dies as it would have: the action
// that was there before takes the signal again, raised once more when it
// was sent, and met again as the faulting instruction runs again when it
// was a fault.
void on_fatal(int signal, siginfo_t* info, void* /*context*/) {
    const int saved_errno = errno;
    if (taken != 0) {
        taken = 0;
        give_back();
    }
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
        if (fatal_signals[i] == signal) {
            ::sigaction(signal, &before_fatal[i], nullptr);
        }
    }
    if (info == nullptr || info->si_code <= 0) {
        ::raise(signal);
    }
    errno = saved_errno;
}

void take_fatal_signals() {
    struct sigaction action {};
    action.sa_sigaction = &on_fatal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
        ::sigaction(fatal_signals[i], &action, &before_fatal[i]);
    }
}

void leave_fatal_signals() {
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
        ::sigaction(fatal_signals[i], &before_fatal[i], nullptr);
    }
}

// The keeper's life: it waits for forktree's end of the socket, and gives
// the terminal back unless a byte came first to say it was given back.
[[noreturn]] void keep(int from) {
    ::prctl(PR_SET_NAME, "forktree-term");
    // Keys typed at the terminal, and its hangup, signal its whole
    // foreground group, the keeper with forktree: they are forktree's to
    // take, and the keeper lasts as long as forktree.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    std::signal(SIGTSTP, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    // It holds nothing of forktree's but the terminal, so that whatever
    // forktree had open (the command's pane above all) closes when
    // forktree goes.
    ::dup2(from, STDERR_FILENO + 1);
    ::close_range(STDERR_FILENO + 2, ~0U, 0);
    ::close(STDIN_FILENO);
    ::close(STDERR_FILENO);
    char byte = 0;
    ssize_t n = 0;
    while ((n = ::read(STDERR_FILENO + 1, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n == 0) {
        give_back();
    }
    ::_exit(0);
}

// Starts the keeper, a grandchild, so that no wait of forktree's ever
// collects it and takes its end for a traced process's; returns forktree's
// end of the socket between them (a socket, so that a keeper gone first
// is no SIGPIPE), or none when it could not be started.
Fd start_keeper() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return Fd{};
    }
    Fd reading{ends[0]};
    Fd writing{ends[1]};
    const pid_t middle = ::fork();
    if (middle < 0) {
        return Fd{};
    }
    if (middle == 0) {
        if (::fork() == 0) {
            keep(reading.get());
        }
        ::_exit(0);
    }
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    return writing;
}

}  // namespace

Terminal::Terminal() {
    if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0) {
        throw LiveError{"--live: standard input and output must be a terminal"};
    }
    // Wide characters and UTF-8 as the user's locale says.
    std::setlocale(LC_CTYPE, "");
    giving_back = GivingBack{};
    giving_back.has_mode = ::tcgetattr(STDOUT_FILENO, &giving_back.mode) == 0;
    if (::initscr() == nullptr) {
        throw LiveError{"--live: cannot draw on this terminal (is TERM set?)"};
    }
    for (const char* name : {"sgr0", "rmkx", "cnorm", "rmcup"}) {
        add_capability(name);
    }
    keeper_ = start_keeper();
    taken = 1;
    take_fatal_signals();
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
    taken = 0;
    leave_fatal_signals();
    if (keeper_.valid()) {
        const char given_back = 1;
        (void)!::send(keeper_.get(), &given_back, 1, MSG_NOSIGNAL);
    }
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

void Terminal::draw(const std::vector<views::ScreenLine>& lines, int top) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        draw_line(top + static_cast<int>(i), lines[i].text, lines[i].style);
    }
}

void Terminal::draw_line(int y, const std::string& text, views::LineStyle style) {
    if (y < 0 || y >= LINES) {
        return;
    }
    const attr_t attr = attributes(style, colour_);
    ::attrset(attr);
    ::move(y, 0);
    ::addnstr(text.c_str(), static_cast<int>(text.size()));
    // A header or selection is marked the whole width across.
    if (style == views::LineStyle::header || style == views::LineStyle::selected) {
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

void Terminal::draw_frame(int y, const std::string& title, const std::vector<std::string>& lines) {
    std::size_t inside = title.size() + 2;
    for (const std::string& line : lines) {
        inside = std::max(inside, line.size());
    }
    // A space each side of the text, and the frame's two columns.
    const int width = std::min(static_cast<int>(inside) + 4, COLS);
    if (width < 4) {
        return;  // no room for a frame, nor the text in it
    }
    const int x = std::max((COLS - width) / 2, 0);
    const int text_width = std::max(width - 4, 0);
    const auto horizontal = [&](int row, chtype left, chtype right, const std::string& label) {
        mvaddch(row, x, left);
        mvhline(row, x + 1, ACS_HLINE, width - 2);
        if (!label.empty()) {
            mvaddnstr(row, x + 2, (" " + label + " ").c_str(), width - 4);
        }
        mvaddch(row, x + width - 1, right);
    };
    ::attrset(A_NORMAL);
    horizontal(y, ACS_ULCORNER, ACS_URCORNER, title);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int row = y + 1 + static_cast<int>(i);
        std::string text = lines[i].substr(0, static_cast<std::size_t>(text_width));
        text.resize(static_cast<std::size_t>(text_width), ' ');
        mvaddch(row, x, ACS_VLINE);
        mvaddstr(row, x + 1, (" " + text + " ").c_str());
        mvaddch(row, x + width - 1, ACS_VLINE);
    }
    horizontal(y + 1 + static_cast<int>(lines.size()), ACS_LLCORNER, ACS_LRCORNER, "");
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

}  // namespace forkkit::live
