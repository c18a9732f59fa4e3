// SPDX-License-Identifier: MIT
#include "live/emulator.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "record/json_text.hpp"

namespace forkkit::live {
namespace {

// `value` in UTF-8; a value that is no character (a surrogate, or past
// U+10FFFF) or a control, which the terminal it is printed on would act
// on, as U+FFFD.
void append_shown(char32_t value, std::string& out) {
    if ((value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff || value < 0x20 ||
        (value >= 0x7f && value <= 0x9f)) {
        value = 0xfffd;
    }
    record::append_utf8(out, value);
}

// A cell that shows nothing: never written, or a space.
bool blank(const PaneCell& cell) {
    return cell.length == 0 || (cell.length == 1 && cell.chars[0] == U' ');
}

// Row `row` as text, its trailing blanks left out.
std::string row_text(const Emulator& screen, int row) {
    std::string text;
    std::size_t kept = 0;  // the length up to the last character written
    for (int column = 0; column < screen.columns();) {
        const PaneCell cell = screen.cell(row, column);
        if (blank(cell)) {
            text += ' ';
        } else {
            for (std::size_t i = 0; i < cell.length; ++i) {
                append_shown(cell.chars[i], text);
            }
            kept = text.size();
        }
        column += cell.width;
    }
    text.resize(kept);
    return text;
}

// The lowest row that holds a character, or -1.
int last_written(const Emulator& screen) {
    for (int row = screen.rows() - 1; row >= 0; --row) {
        for (int column = 0; column < screen.columns(); ++column) {
            if (!blank(screen.cell(row, column))) {
                return row;
            }
        }
    }
    return -1;
}

}  // namespace

std::vector<std::string> screen_text(const Emulator& screen) {
    std::vector<std::string> rows;
    const int last = last_written(screen);
    for (int row = 0; row <= last; ++row) {
        rows.push_back(row_text(screen, row));
    }
    return rows;
}

int rows_in_use(const Emulator& screen) {
    return std::max(last_written(screen), screen.cursor().first) + 1;
}

}  // namespace forkkit::live
