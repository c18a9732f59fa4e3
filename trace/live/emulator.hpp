// SPDX-License-Identifier: MIT
// The screen of the command's terminal, kept by libvterm from what the
// command writes, with no pseudo-terminal and no drawing: what the pane
// shows, and what a fuzzer or a test can feed any bytes to.
//
// What the command writes is untrusted. libvterm 0.1.4, the library that
// Debian 12 has, writes past its arrays on some of it: a control sequence
// of more than 16 parameters, a UTF-8 sequence cut short by another byte,
// a parameter too long for its number, a wide character on a terminal one
// column wide, a C1 control encoded in UTF-8, a status request (DECRQSS)
// that it does not know, a repeat (REP) of a character that is not one
// column wide, a cursor left above the screen by a resize.
// Every byte goes through a guard first, which follows libvterm's parser
// and hands it only what it handles safely: the first 16 parameters of a
// sequence, of nine digits at most; whole, valid UTF-8, with U+FFFD for
// the rest, as a terminal shows it; the status requests it answers, and
// repeats of a character one column wide, the others cancelled. A resize
// puts the cursor and the margins back on the screen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace forkkit::live {

// One cell of the screen: its characters (a base and what combines with
// it, none for a blank), how many columns it takes, and its looks.
struct PaneCell {
    static constexpr std::size_t most_chars = 6;
    std::array<char32_t, most_chars> chars{};
    std::size_t length = 0;
    int width = 1;
    bool bold = false;
    bool underline = false;
    bool reverse = false;
};

// What the guard keeps of libvterm's parser from one write to the next.
class InputGuard {
public:
    // Appends to `out` what of `in` libvterm may be given; what ends in
    // the middle of a UTF-8 character waits for the rest.
    void pass(std::string_view in, std::string& out);
    // libvterm was given a whole sequence of the view's own, which leaves
    // it out of any sequence of the command's: so is the guard.
    void restart();
    // Whether libvterm, given all the guard passed, is out of any sequence
    // and any character: what comes next may be left out of its sight.
    [[nodiscard]] bool between() const { return state_ == State::normal && have_ == 0; }
    // Where, in what the last pass appended, a sequence ended that may
    // move the cursor where libvterm does not check it (a saved cursor
    // restored, a mode set or reset), to be looked at there.
    [[nodiscard]] const std::vector<std::size_t>& marks() const { return marks_; }

private:
    enum class State {
        normal,
        escape,
        csi_leader,
        csi_arguments,
        csi_intermediates,
        string,
        escape_in_string
    };
    void pass_text(unsigned char c, std::string& out);
    void end_character(std::string& out);
    // A byte of a device control string: false when it ends the string
    // and is to be taken as any other byte.
    bool pass_request(unsigned char c, std::string& out);
    // Byte `c` in each state: true when it is passed on (or dropped)
    // already, false when it is to be passed on as it is.
    bool pass_always(unsigned char c, std::string& out);  // controls, in any state
    bool in_escape(unsigned char c, std::string& out);
    bool in_csi(unsigned char c, std::string& out);
    void end_request(std::string_view end, std::string& out);

    State state_ = State::normal;
    int separators_ = 0;     // between the parameters of this sequence
    int digits_ = 0;         // of the parameter read now
    bool dropping_ = false;  // the parameters past the last one kept
    std::array<unsigned char, 4> character_{};
    std::size_t have_ = 0;  // bytes of a UTF-8 character held
    std::size_t need_ = 0;  // how many it has in all
    // The last character written was one column wide (printable ASCII):
    // libvterm repeats it for REP. It loops for ever on one of none, and
    // writes past the screen's edge with a wide one.
    bool narrow_last_ = false;
    // A device control string. libvterm acts on none but the status
    // requests it answers, and drops the part of a string that ends a
    // write: the guard holds each one from its P, and gives libvterm a
    // request it answers whole, in one write, and cancels the others.
    enum class Request { none, holding, dropping };
    Request request_ = Request::none;
    std::string held_;  // its text, up to a request's length
    std::vector<std::size_t> marks_;
};

class Emulator {
public:
    // What the terminal sends back (keys typed, answers to queries).
    using Send = std::function<void(const char* bytes, std::size_t length)>;

    // The smallest screen that libvterm draws a wide character on.
    static constexpr int least_columns = 2;

    Emulator(int rows, int columns, Send send);
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;
    ~Emulator();

    // Takes what the command wrote.
    void write(std::string_view bytes);
    // The screen is now `rows` by `columns`, at least 1 by least_columns.
    void resize(int rows, int columns);
    [[nodiscard]] int rows() const { return rows_; }
    [[nodiscard]] int columns() const { return columns_; }

    [[nodiscard]] PaneCell cell(int row, int column) const;
    // The cursor's row and column, always on the screen.
    [[nodiscard]] std::pair<int, int> cursor() const;

    // A key typed: one of libvterm's VTermKey values, or a character.
    void key(int vterm_key);
    void character(std::uint32_t value);

private:
    static void sent(const char* bytes, std::size_t length, void* self);
    void input(std::string_view bytes);
    // libvterm's answer to a query of the view's own, which the command
    // is not sent.
    std::string ask(std::string_view query);
    [[nodiscard]] bool margins_mode() {
        return ask("\x1b[?69$p").find("?69;1$y") != std::string::npos;
    }
    // Leaves out of libvterm's sight what of a flood of lines would never
    // show; returns the bytes it is still to be given.
    [[nodiscard]] std::string_view skipped(std::string_view bytes);
    // Where libvterm leaves the cursor or its margins off the screen, puts
    // them back on it.
    void keep_on_screen(bool resized);

    Send send_;
    bool asking_ = false;
    std::string answer_;
    bool margins_ = false;  // left and right margins may be set (DECLRMM)
    InputGuard guard_;
    std::string guarded_;
    VTerm* terminal_ = nullptr;
    VTermScreen* screen_ = nullptr;
    int rows_ = 1;
    int columns_ = least_columns;
};

// The screen as text: each row's characters in UTF-8, its trailing blanks
// left out, down to the last row that holds any; none for a blank screen.
std::vector<std::string> screen_text(const Emulator& screen);

// How many rows from the top the screen uses: down to its last row that
// holds a character, or to the cursor's, whichever is lower.
int rows_in_use(const Emulator& screen);

}  // namespace forkkit::live
