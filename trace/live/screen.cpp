// SPDX-License-Identifier: MIT
#include "live/screen.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include <ncursesw/curses.h>

#include "views/live_screen.hpp"

namespace forkkit::live {
namespace {

// In raw mode Ctrl-C arrives as this byte, not as SIGINT.
constexpr char ctrl_c = 3;
constexpr unsigned tab = '\t';

const std::vector<std::string> help_lines = {
    "up, down, j, k   move           Enter   fold or unfold",
    "PgUp, PgDn, Home, End           /       filter by program or argument",
    "f                follow the newest process",
    "Tab              the keyboard to the command's pane and back",
    "Space            with --step, the next step",
    "?                this help      q       quit",
};

// A view key from a key read, where it is one.
std::optional<views::KeyPress> view_key(const Key& key) {
    using Kind = views::KeyPress::Kind;
    // Of the key codes, only these navigation keys mean anything to the view.
    if (key.code) {
        switch (key.value) {
            case KEY_UP:
                return views::KeyPress{Kind::up};
            case KEY_DOWN:
                return views::KeyPress{Kind::down};
            case KEY_PPAGE:
                return views::KeyPress{Kind::page_up};
            case KEY_NPAGE:
                return views::KeyPress{Kind::page_down};
            case KEY_HOME:
                return views::KeyPress{Kind::home};
            case KEY_END:
                return views::KeyPress{Kind::end};
            case KEY_ENTER:
                return views::KeyPress{Kind::enter};
            case KEY_BACKSPACE:
                return views::KeyPress{Kind::backspace};
            default:
                return std::nullopt;
        }
    }
    switch (key.value) {
        case '\r':
        case '\n':
            return views::KeyPress{Kind::enter};
        // 27 is Escape. Both 127 and 8 count as backspace, since terminals send either one.
        case 27:
            return views::KeyPress{Kind::escape};
        case 127:
        case 8:
            return views::KeyPress{Kind::backspace};
        default:
            break;
    }
    // Only printable ASCII reaches the view as a character; any other character is dropped.
    if (key.value >= 32 && key.value < 127) {
        return views::KeyPress{Kind::character, static_cast<char>(key.value)};
    }
    return std::nullopt;
}

}  // namespace

std::int64_t clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A signalfd for `signals`, which the calling thread keeps blocked.
Fd signal_reader(std::initializer_list<int> signals) {
    // The signals are blocked before the signalfd is made, so they wait to be read instead of
    // taking their default action. SFD_NONBLOCK lets read_signals stop once none is left.
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals) {
        sigaddset(&set, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return Fd{::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK)};
}

// Reads every signal waiting on `fd`: the last that was not SIGWINCH, 0
// when none was.
int read_signals(int fd, bool& resized) {
    // For example, SIGWINCH and then SIGINT sets resized and returns SIGINT. resized is only ever
    // set here, never cleared.
    int other = 0;
    signalfd_siginfo info{};
    while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGWINCH) {
            resized = true;
        } else {
            other = static_cast<int>(info.ssi_signo);
        }
    }
    return other;
}

// The members go in reverse order: the pane, then the terminal, then epilogue_. The pane's text is
// taken here, while the pane still exists, and it is printed only after the terminal has been
// given back.
Screen::~Screen() {
    if (pane_) {
        epilogue_.lines = pane_->text();
    }
}

Screen::Epilogue::~Epilogue() {
    if (lines.empty()) {
        return;
    }
    std::string text = "What the command's terminal showed when the view ended:\n";
    for (const std::string& line : lines) {
        text += line + '\n';
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The order matters. Tab switches the keyboard only when there is a pane. While the pane has the
// keyboard, every key (Ctrl-C too) goes to the command, so Ctrl-C quits only when the view has the
// keyboard.
Screen::Taken Screen::press(const Key& key, const record::Record& record) {
    if (pane_ && !key.code && key.value == tab) {
        pane_focused_ = !pane_focused_;
        return Taken::changed;
    }
    if (pane_focused_ && pane_) {
        pane_->type(key);
        return Taken::nothing;
    }
    if (!key.code && key.value == ctrl_c) {
        return Taken::quit;
    }
    const std::optional<views::KeyPress> press = view_key(key);
    if (!press) {
        return Taken::nothing;
    }
    // A page is half the tree's rows, at least one: 20 rows of tree give pages of 10.
    switch (model_.press(*press, record, std::max(1, tree_area() / 2))) {
        case views::LiveModel::Outcome::unchanged:
            return Taken::nothing;
        case views::LiveModel::Outcome::changed:
            return Taken::changed;
        case views::LiveModel::Outcome::quit:
            return Taken::quit;
    }
    return Taken::nothing;
}

// The frame gives back the top row it settled on. That row is kept in top_ for the next frame, so
// the scroll position lasts from frame to frame.
void Screen::draw(const record::Record& record, std::int64_t now_ns, bool over,
                  const std::string& status) {
    const int area = tree_area();
    views::LiveFrame frame =
        live_frame(record, model_, top_, now_ns, over, static_cast<std::size_t>(terminal_.width()),
                   static_cast<std::size_t>(std::max(area, 1)));
    top_ = frame.top;
    terminal_.draw(frame.lines, 0);
    std::string line = status;
    // While a filter is being typed, the status line shows it in place of the status.
    if (model_.typing()) {
        line = "/" + *model_.typing();
    } else if (!model_.layout().filter().empty()) {
        line = "filter: " + model_.layout().filter() +
               (frame.nothing_matches ? ": no process matches   " : "   ") + status;
    }
    terminal_.draw_line(area, line, views::LineStyle::header);
    if (model_.help_shown()) {
        terminal_.draw_frame(1, "keys (any key closes this)", help_lines);
    }
    std::optional<std::pair<int, int>> cursor;
    // The pane goes below the status line, and only on a screen tall enough to leave it at least
    // one row.
    if (const int shown = pane_shown(); shown > 0 && pane_rows(terminal_.height()) > 0) {
        cursor = pane_->draw(area + 1, shown);
    }
    // The cursor shows only while the command's pane has the keyboard.
    terminal_.show_cursor(pane_focused_ ? cursor : std::nullopt);
    terminal_.flush();
}

}  // namespace forkkit::live
