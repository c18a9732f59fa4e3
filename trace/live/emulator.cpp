// SPDX-License-Identifier: MIT
#include "live/emulator.hpp"

#include <algorithm>
#include <string>

#include <vterm.h>

namespace forkkit::live {
namespace {

// libvterm keeps 16 parameters of a control sequence, and writes past
// them when it is given more.
constexpr int most_separators = 15;
// Nor does it check a parameter's number for overflow: nine digits keep
// it below the bits it keeps flags in.
constexpr int most_digits = 9;
constexpr std::string_view replacement = "\xef\xbf\xbd";  // U+FFFD

// The status requests that libvterm answers; for any other, it passes a
// length where its format wants a string, and reads from it.
bool answered(std::string_view request) {
    for (const std::string_view known : {"$qm", "$qr", "$qs", "$q q", "$q\"q"}) {
        if (request == known) {
            return true;
        }
    }
    return false;
}
constexpr std::size_t longest_request = 5;
constexpr char cancel = 0x18;  // CAN: libvterm drops the sequence or string it is in

bool continues(unsigned char c) {
    return (c & 0xc0) == 0x80;
}

// A character that libvterm may be given as it is: neither overlong, nor
// a surrogate, nor past the last plane, nor U+FFFE or U+FFFF, nor a C1
// control (which libvterm takes to be -1 columns wide, and moves its
// cursor off the screen by).
bool drawable(char32_t value, std::size_t length) {
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    return value >= least[length] && value <= 0x10ffff && (value < 0xd800 || value > 0xdfff) &&
           (value < 0x80 || value >= 0xa0) && value != 0xfffe && value != 0xffff;
}

}  // namespace

void InputGuard::end_character(std::string& out) {
    // A character cut short shows as one replacement.
    if (have_ > 0) {
        out += replacement;
        have_ = 0;
        need_ = 0;
    }
}

void InputGuard::pass_text(unsigned char c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
        narrow_last_ = true;
        return;
    }
    narrow_last_ = false;
    if (continues(c)) {
        if (have_ == 0) {
            out += replacement;  // continues nothing
            return;
        }
        character_[have_++] = c;
        if (have_ < need_) {
            return;
        }
        char32_t value = character_[0] & (0x7fU >> need_);
        for (std::size_t i = 1; i < need_; ++i) {
            value = (value << 6) | (character_[i] & 0x3fU);
        }
        if (drawable(value, need_)) {
            out.append(reinterpret_cast<const char*>(character_.data()), need_);
        } else {
            out += replacement;
        }
        have_ = 0;
        need_ = 0;
        return;
    }
    end_character(out);
    if (c >= 0xc2 && c <= 0xf4) {
        character_[0] = c;
        have_ = 1;
        need_ = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        return;
    }
    out += replacement;  // 0xc0, 0xc1 and 0xf5 on start no character
}

void InputGuard::restart() {
    state_ = State::normal;
    request_ = Request::none;
    held_.clear();
}

void InputGuard::end_request(std::string_view end, std::string& out) {
    if (request_ == Request::holding && answered(held_)) {
        out += 'P';
        out += held_;
        out += end;
    } else {
        out += cancel;
    }
    request_ = Request::none;
    held_.clear();
    state_ = State::normal;
}

bool InputGuard::pass_request(unsigned char c, std::string& out) {
    const bool after_escape = state_ == State::escape_in_string;
    const bool control = c < 0x20 || c == 0x7f;
    if (c == 0x18 || c == 0x1a) {  // the string cancelled
        out += static_cast<char>(c);
        request_ = Request::none;
        held_.clear();
        state_ = State::normal;
        return true;
    }
    if (after_escape && c == 0x5c) {
        end_request("\x1b\\", out);
        return true;
    }
    if (after_escape && (c == 0x1b || !control)) {
        // Any other byte after ESC leaves the string unmet, and the ESC
        // starts a sequence.
        out += '\x1b';
        request_ = Request::none;
        held_.clear();
        state_ = State::escape;
        return false;
    }
    if (c == 0x1b) {
        state_ = State::escape_in_string;  // held until the next byte says what it is
        return true;
    }
    if (c == 0x07 && !after_escape) {
        end_request("\x07", out);
        return true;
    }
    if (control) {
        // libvterm acts on a control in a string as it does after ESC,
        // where it is now, and passes over NUL and DEL in both.
        if (c != 0x00 && c != 0x7f) {
            out += static_cast<char>(c);
        }
        return true;
    }
    if (request_ == Request::holding) {
        held_ += static_cast<char>(c);
        if (held_.size() > longest_request) {
            request_ = Request::dropping;  // too long to be one it answers
            held_.clear();
        }
    }
    return true;
}

void InputGuard::pass(std::string_view in, std::string& out) {
    marks_.clear();
    for (const char byte : in) {
        const auto c = static_cast<unsigned char>(byte);
        if (have_ > 0 && !continues(c)) {
            end_character(out);
        }
        if (request_ != Request::none &&
            (state_ == State::string || state_ == State::escape_in_string) &&
            pass_request(c, out)) {
            continue;
        }
        if (pass_always(c, out)) {
            continue;
        }
        switch (state_) {
            case State::escape_in_string:
                if (c == 0x5c) {  // the string's end
                    state_ = State::normal;
                    break;
                }
                state_ = State::escape;
                [[fallthrough]];
            case State::escape:
                if (in_escape(c, out)) {
                    continue;
                }
                break;
            case State::csi_leader:
            case State::csi_arguments:
            case State::csi_intermediates:
                if (in_csi(c, out)) {
                    continue;
                }
                break;
            case State::string:
                if (c == 0x07) {
                    state_ = State::normal;
                }
                break;
            case State::normal:
                pass_text(c, out);
                continue;
        }
        out += byte;
    }
}

bool InputGuard::pass_always(unsigned char c, std::string& out) {
    const auto byte = static_cast<char>(c);
    // The bytes that libvterm acts on whatever its state, as it does.
    if (c == 0x00 || c == 0x7f) {
        out += byte;
        return true;
    }
    if (c == 0x18 || c == 0x1a) {  // CAN and SUB cancel a sequence
        state_ = State::normal;
        out += byte;
        return true;
    }
    if (c == 0x1b) {
        state_ = state_ == State::string ? State::escape_in_string : State::escape;
        out += byte;
        return true;
    }
    if (c < 0x20 && !(c == 0x07 && state_ == State::string)) {
        out += byte;  // a control, acted on in the middle of a sequence too
        return true;
    }
    return false;
}

bool InputGuard::in_escape(unsigned char c, std::string& out) {
    if (c == 0x50) {  // DCS: held whole, its P too
        state_ = State::string;
        request_ = Request::holding;
        held_.clear();
        return true;
    }
    if (c == 0x5d) {  // OSC
        state_ = State::string;
    } else if (c == 0x5b) {  // CSI
        state_ = State::csi_leader;
    } else if (c >= 0x30 && c < 0x7f) {
        state_ = State::normal;
        if (c == '8') {  // DECRC
            out += static_cast<char>(c);
            marks_.push_back(out.size());
            return true;
        }
    }
    return false;
}

bool InputGuard::in_csi(unsigned char c, std::string& out) {
    if (state_ == State::csi_leader) {
        if (c >= 0x3c && c <= 0x3f) {
            return false;
        }
        state_ = State::csi_arguments;
        separators_ = 0;
        digits_ = 0;
        dropping_ = false;
    }
    if (state_ == State::csi_arguments) {
        if ((c >= '0' && c <= '9') || c == ':' || c == ';') {
            if (c < '0' || c > '9') {
                dropping_ = dropping_ || separators_ == most_separators;
                separators_ += dropping_ ? 0 : 1;
                digits_ = 0;
            } else if (++digits_ > most_digits) {
                return true;
            }
            return dropping_;
        }
        state_ = State::csi_intermediates;
    }
    if (c == 'b' && !narrow_last_) {  // REP
        out += cancel;
        state_ = State::normal;
        return true;
    }
    if (c >= 0x30) {
        state_ = State::normal;                  // the final byte, or one that ends it unmet
        if (c == 'h' || c == 'l' || c == 'u') {  // modes, SCORC
            out += static_cast<char>(c);
            marks_.push_back(out.size());
            return true;
        }
    }
    return false;
}

Emulator::Emulator(int rows, int columns, Send send)
    : send_{std::move(send)}, rows_{std::max(rows, 1)}, columns_{std::max(columns, least_columns)} {
    terminal_ = ::vterm_new(rows_, columns_);
    ::vterm_set_utf8(terminal_, 1);
    ::vterm_output_set_callback(terminal_, &Emulator::sent, this);
    screen_ = ::vterm_obtain_screen(terminal_);
    ::vterm_screen_reset(screen_, 1);
}

Emulator::~Emulator() {
    ::vterm_free(terminal_);
}

void Emulator::sent(const char* bytes, std::size_t length, void* self) {
    auto* emulator = static_cast<Emulator*>(self);
    if (emulator->asking_) {
        emulator->answer_.append(bytes, length);
    } else if (emulator->send_) {
        emulator->send_(bytes, length);
    }
}

void Emulator::input(std::string_view bytes) {
    if (!bytes.empty()) {
        ::vterm_input_write(terminal_, bytes.data(), bytes.size());
    }
}

std::string Emulator::ask(std::string_view query) {
    asking_ = true;
    answer_.clear();
    input(query);
    asking_ = false;
    return std::move(answer_);
}

std::string_view Emulator::skipped(std::string_view bytes) {
    // Lines of text alone, each ended by CR LF as a terminal's line
    // discipline ends them: only the last screenful shows, and once twice
    // as many have been written, nothing of the screen before them is left
    // (each line scrolls in blank, in the pen it had before them). So all
    // but the last screenful are left out, and libvterm is given line ends
    // enough to scroll the screen blank instead: the screen it comes to is
    // the same, at a small part of the cost of scrolling every line.
    if (!guard_.between()) {
        return bytes;
    }
    std::vector<std::size_t> ends;  // just past each CR LF
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const auto c = static_cast<unsigned char>(bytes[at]);
        if (c == 0x1b ||
            (c < 0x20 && c != '\r' && c != '\n' && c != '\t' && c != '\b' && c != '\a')) {
            break;  // a control that may change what lasts: the pen, a mode
        }
        if (c == '\n' && at > 0 && bytes[at - 1] == '\r') {
            ends.push_back(at + 1);
        }
    }
    const auto screenful = static_cast<std::size_t>(rows_);
    if (ends.size() < 3 * screenful) {
        return bytes;
    }
    // Only where lines scroll the whole screen: no margins set.
    const std::string whole = "\x1bP1$r1;" + std::to_string(rows_) + "r\x1b\\";
    if (margins_mode() || ask("\x1bP$qr\x1b\\") != whole) {
        return bytes;
    }
    std::string blank;
    for (std::size_t line = 0; line < 2 * screenful; ++line) {
        blank += "\r\n";
    }
    input(blank);
    return bytes.substr(ends[ends.size() - screenful - 1]);
}

void Emulator::write(std::string_view bytes) {
    bytes = skipped(bytes);
    guarded_.clear();
    guard_.pass(bytes, guarded_);
    // A sequence that may have left the cursor off the screen is followed
    // by a look, before any character can be written there.
    std::size_t from = 0;
    for (const std::size_t mark : guard_.marks()) {
        input(std::string_view{guarded_}.substr(from, mark - from));
        keep_on_screen(false);
        from = mark;
    }
    input(std::string_view{guarded_}.substr(from));
}

void Emulator::resize(int rows, int columns) {
    rows_ = std::max(rows, 1);
    columns_ = std::max(columns, least_columns);
    ::vterm_set_size(terminal_, rows_, columns_);
    // Whatever sequence of the command's libvterm is in the middle of is
    // cut short by the view's own.
    guard_.restart();
    keep_on_screen(true);
}

void Emulator::keep_on_screen(bool resized) {
    // libvterm keeps the margins of the old size where they fit no more,
    // one past the other, and scrolls by a negative number of lines
    // between them: a new size has its whole screen between its margins,
    // as the command, told by SIGWINCH, sets them again. Left and right
    // margins set while DECLRMM was on are kept for when it comes on
    // again: then too they are the whole screen's.
    std::string moves;
    const bool margins = margins_mode();
    if (resized) {
        moves = margins ? "\x1b[r\x1b[s" : "\x1b[r";
    } else if (margins && !margins_) {
        moves = "\x1b[s";
    }
    margins_ = margins;
    // libvterm restores a saved cursor, and moves it up by the lines that a
    // smaller screen pushes off its top, without checking it is still on
    // the screen, where the next character is written outside its arrays.
    VTermPos at{};
    ::vterm_state_get_cursorpos(::vterm_obtain_state(terminal_), &at);
    if (!moves.empty() || at.row < 0 || at.row >= rows_ || at.col < 0 || at.col >= columns_) {
        // Setting margins takes the cursor home: it is put back, on the
        // screen.
        moves += "\x1b[" + std::to_string(std::clamp(at.row, 0, rows_ - 1) + 1) + ";" +
                 std::to_string(std::clamp(at.col, 0, columns_ - 1) + 1) + "H";
        input(moves);
    }
}

PaneCell Emulator::cell(int row, int column) const {
    VTermScreenCell cell{};
    ::vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
    PaneCell shown;
    for (; shown.length < std::min<std::size_t>(PaneCell::most_chars, VTERM_MAX_CHARS_PER_CELL) &&
           cell.chars[shown.length] != 0;
         ++shown.length) {
        shown.chars[shown.length] = cell.chars[shown.length];
    }
    shown.width = cell.width > 1 ? cell.width : 1;
    shown.bold = cell.attrs.bold != 0;
    shown.underline = cell.attrs.underline != 0;
    shown.reverse = cell.attrs.reverse != 0;
    return shown;
}

std::pair<int, int> Emulator::cursor() const {
    VTermPos at{};
    ::vterm_state_get_cursorpos(::vterm_obtain_state(terminal_), &at);
    return {std::clamp(at.row, 0, rows_ - 1), std::clamp(at.col, 0, columns_ - 1)};
}

void Emulator::key(int vterm_key) {
    ::vterm_keyboard_key(terminal_, static_cast<VTermKey>(vterm_key), VTERM_MOD_NONE);
}

void Emulator::character(std::uint32_t value) {
    ::vterm_keyboard_unichar(terminal_, value, VTERM_MOD_NONE);
}

}  // namespace forkkit::live
