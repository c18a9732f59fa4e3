// SPDX-License-Identifier: MIT
// The pane's terminal fed what a hostile or careless command writes: each
// sequence that made libvterm write outside its arrays is taken, and the
// screen shows what a terminal shows. The kept corpus of such sequences
// goes through the fuzzer's own entry on every build.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "live/emulator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace forkkit::live {
namespace {

// What row `row` shows, U+FFFD as "?" and blanks as spaces, without the
// blanks at its end.
std::string row_text(const Emulator& pane, int row) {
    std::string text;
    for (int column = 0; column < pane.columns();) {
        const PaneCell cell = pane.cell(row, column);
        if (cell.length == 0) {
            text += ' ';
        } else if (cell.chars[0] == U'\ufffd') {
            text += '?';
        } else if (cell.chars[0] < 0x80) {
            text += static_cast<char>(cell.chars[0]);
        } else {
            text += '*';  // any other character
        }
        column += cell.width;
    }
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

struct Written {
    const char* what;
    std::vector<std::string> writes;
    std::string first_row;
};

class Pane : public ::testing::TestWithParam<Written> {};

// Each write goes in on its own, as the command's separate writes do.
TEST_P(Pane, ShowsWhatATerminalShows) {
    Emulator pane{5, 20, nullptr};
    for (const std::string& bytes : GetParam().writes) {
        pane.write(bytes);
    }
    EXPECT_EQ(row_text(pane, 0), GetParam().first_row);
}

const Written written[] = {
    // Seventeen parameters: libvterm keeps sixteen; here the row and the
    // column are the first two.
    {"seventeen parameters", {"\x1b[1;4;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17Hx"}, "   x"},
    {"parameters split by colons", {"\x1b[1" + std::string(200, ':') + "1mab"}, "ab"},
    {"a parameter of forty digits", {"\x1b[" + std::string(40, '9') + "Dx"}, "x"},
    // A character cut short by another byte is one U+FFFD, and the byte
    // is taken as it is.
    {"UTF-8 cut by a letter", {"\xc3", "A"}, "?A"},
    {"UTF-8 cut by a control", {"\xe2\x82\aB"}, "?B"},
    {"UTF-8 whole across writes", {"\xe2\x82", "\xac!"}, "*!"},
    {"a byte that starts nothing", {"a\xff\xc0z"}, "a??z"},
    {"a C1 control in UTF-8",
     {"\xc2\x80x\xc2\x9b"
      "1mz"},
     "?x?1mz"},
    // A status request that libvterm does not know is cancelled, one it
    // knows is answered; neither shows.
    {"an unknown status request", {"a\x1bP$qz\x1b\\b"}, "ab"},
    {"a status request across writes", {"a\x1bP$", "q", "z\a", "b"}, "ab"},
    {"a long status request", {"a\x1bP$q" + std::string(100, 'x') + "\ab"}, "ab"},
    {"a string left by ESC",
     {"a\x1bPpq\x1b"
      "7b"},
     "ab"},
    // A repeat of no character, or of one not one column wide, is
    // cancelled; of a narrow one, it repeats it.
    {"a repeat of nothing", {"\x1b[5bx"}, "x"},
    {"a repeat of a lone combining mark", {"\xcc\x81\x1b[5bx"}, "x"},
    {"a repeat of a wide character", {"a\xe4\xb8\xad\x1b[100bx"}, "a*x"},
    {"a repeat of a letter", {"ab\x1b[3bc"}, "abbbbc"},
};
INSTANTIATE_TEST_SUITE_P(Hostile, Pane, ::testing::ValuesIn(written),
                         [](const ::testing::TestParamInfo<Written>& info) {
                             std::string name;
                             for (const char* c = info.param.what; *c != '\0'; ++c) {
                                 name +=
                                     std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
                             }
                             return name;
                         });

// A status request libvterm knows is answered to the command.
TEST(PaneAnswers, AKnownStatusRequest) {
    std::string sent;
    Emulator pane{5, 20,
                  [&sent](const char* bytes, std::size_t length) { sent.append(bytes, length); }};
    pane.write("\x1bP$q");
    pane.write("r\x1b\\");
    EXPECT_EQ(sent, "\x1bP1$r1;5r\x1b\\");
}

// A wide character needs two columns: the pane is never narrower.
TEST(PaneSize, AWideCharacterOnOneColumn) {
    Emulator pane{3, 1, nullptr};
    EXPECT_EQ(pane.columns(), Emulator::least_columns);
    pane.write("\xe4\xb8\xad\xe4\xb8\xad");
    EXPECT_EQ(pane.cell(0, 0).width, 2);
    EXPECT_EQ(pane.cell(1, 0).width, 2);
}

// A smaller screen, or a saved cursor restored after one, leaves the
// cursor and the margins on the screen, where the next text goes.
TEST(PaneSize, TheCursorStaysOnAResizedScreen) {
    Emulator pane{30, 40, nullptr};
    pane.write(
        "\x1b[5;25r\x1b[28;30H\x1b"
        "7");
    for (int line = 0; line < 30; ++line) {
        pane.write("line\r\n");
    }
    pane.resize(3, 10);
    pane.write(
        "\x1b"
        "8x\x1bM\x1bMy\n\n\nz");
    const auto [row, column] = pane.cursor();
    EXPECT_LT(row, 3);
    EXPECT_LT(column, 10);
    pane.resize(1, 2);
    pane.resize(4, 80);
    pane.write("\x1b[u\x1b[?1049h\x1b[?1049lw");
    EXPECT_LT(pane.cursor().first, 4);
}

// Everything a screen shows: each cell's characters, width and looks,
// and the cursor.
std::string whole_screen(const Emulator& pane) {
    std::string shown;
    for (int row = 0; row < pane.rows(); ++row) {
        for (int column = 0; column < pane.columns(); ++column) {
            const PaneCell cell = pane.cell(row, column);
            for (std::size_t i = 0; i < cell.length; ++i) {
                shown += std::to_string(static_cast<unsigned>(cell.chars[i])) + ",";
            }
            shown += std::to_string(cell.width) + (cell.bold ? "b" : "") +
                     (cell.reverse ? "r" : "") + " ";
        }
        shown += "\n";
    }
    const auto [row, column] = pane.cursor();
    return shown + "cursor " + std::to_string(row) + " " + std::to_string(column);
}

// A flood of lines in one write, of which libvterm sees only the last
// screenful, comes to the very screen that the same lines do one write
// each: lines that wrap, wide characters, tabs, a pen set before them,
// what the screen held before, a margin that stops the leaving out, and
// the line left open at the end.
TEST(PaneFlood, LeavesTheScreenAsEveryLineWould) {
    std::vector<std::string> lines;
    for (int line = 0; line < 400; ++line) {
        std::string text = std::to_string(line) + "\t";
        text += line % 7 == 0 ? std::string(57, 'w') : "\xe4\xb8\xad x";
        lines.push_back(text + "\r\n");
    }
    for (const std::string& before : {std::string{"\x1b[1;7mold text\x1b[5;1Hmore"},
                                      std::string{"\x1b[3;8r\x1b[5Hin a margin"}}) {
        SCOPED_TRACE(before);
        Emulator flooded{10, 40, nullptr};
        Emulator each{10, 40, nullptr};
        flooded.write(before);
        each.write(before);
        std::string flood;
        for (const std::string& line : lines) {
            flood += line;
            each.write(line);
        }
        flooded.write(flood + "open");
        each.write("open");
        EXPECT_EQ(whole_screen(flooded), whole_screen(each));
    }
}

// The screen as text, as the view prints it once it ends, and how many rows
// of it are in use, as the pane shows them: trailing blanks dropped, blank
// rows below the last written left out but counted where the cursor is on
// one, wide characters once, and what is not valid UTF-8 as U+FFFD.
TEST(PaneText, IsTheScreensRowsDownToTheLastInUse) {
    struct Case {
        const char* what;
        std::string written;
        std::vector<std::string> text;
        int rows_in_use;
    };
    const Case cases[] = {
        {"nothing written", "", {}, 1},
        {"two lines, the cursor below them", "one\r\ntwo\r\n", {"one", "two"}, 3},
        {"a cell far down, the cursor back home", "\x1b[3;5Hx\x1b[H", {"", "", "    x"}, 3},
        {"blanks written after the text", "ab   \r\n", {"ab"}, 2},
        {"wide characters", "\xe6\x97\xa5\xe6\x9c\xac!", {"\xe6\x97\xa5\xe6\x9c\xac!"}, 1},
        {"a byte that is not UTF-8",
         "a\xff"
         "b",
         {"a\xef\xbf\xbd"
          "b"},
         1},
        {"a cleared screen", "gone\r\nalso\x1b[2J\x1b[H", {}, 1},
        {"the cursor alone moved down", "\x1b[4;1H", {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Emulator pane{5, 20, nullptr};
        pane.write(c.written);
        EXPECT_EQ(screen_text(pane), c.text);
        EXPECT_EQ(rows_in_use(pane), c.rows_in_use);
    }
}

// Every kept sequence, through the fuzzer's entry, as libFuzzer feeds it.
TEST(PaneCorpus, EveryKeptInputIsTaken) {
    EXPECT_GE(testing::feed_corpus(FORKKIT_PANE_CORPUS, LLVMFuzzerTestOneInput), 10U);
}

}  // namespace
}  // namespace forkkit::live
