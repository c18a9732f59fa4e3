// SPDX-License-Identifier: MIT
// libFuzzer's target for the pane: any bytes a command may write, in
// writes of any length, with the pane resized between them, must leave the
// emulated screen whole, its cursor on it, and every cell readable as the
// view draws it, and its text, as printed once the view is left, whole
// UTF-8 with no control in it, a line for each row at most. The first two bytes choose the pane's
// size; after that, each write's length comes first, and a zero length is a resize.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "live/emulator.hpp"
#include "record/json_text.hpp"

namespace {

using forkkit::live::Emulator;

void check(const Emulator& pane) {
    const auto [row, column] = pane.cursor();
    if (row < 0 || row >= pane.rows() || column < 0 || column >= pane.columns()) {
        __builtin_trap();
    }
    for (int y = 0; y < pane.rows(); ++y) {
        for (int x = 0; x < pane.columns();) {
            x += pane.cell(y, x).width;
        }
    }
    const std::vector<std::string> text = forkkit::live::screen_text(pane);
    if (text.size() > static_cast<std::size_t>(pane.rows())) {
        __builtin_trap();
    }
    for (const std::string& line : text) {
        for (std::size_t i = 0; i < line.size();) {
            const std::size_t length =
                forkkit::record::utf8_length(std::string_view{line}.substr(i));
            const auto lead = static_cast<unsigned char>(line[i]);
            const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
            // Not UTF-8; a C0 control or DEL; a C1 control (U+0080 to U+009F).
            if (length == 0 || lead < 0x20 || lead == 0x7f ||
                (lead == 0xc2 && next >= 0x80 && next <= 0x9f)) {
                __builtin_trap();
            }
            i += length;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    Emulator pane{1 + data[0] % 50, 1 + data[1] % 160, [](const char*, std::size_t) {}};
    std::size_t at = 2;
    while (at < size) {
        const std::size_t length = data[at++] % 128;
        if (length == 0) {
            if (at + 2 <= size) {
                pane.resize(1 + data[at] % 50, 1 + data[at + 1] % 160);
                at += 2;
            }
            continue;
        }
        const std::size_t taken = std::min(length, size - at);
        pane.write(std::string_view{reinterpret_cast<const char*>(data + at), taken});
        at += taken;
    }
    check(pane);
    return 0;
}
