// SPDX-License-Identifier: MIT
#include "views/describe.hpp"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <locale.h>
#include <utility>

#include "record/json_text.hpp"

namespace forkkit::views {
namespace {

// The characters that a shell takes as they are, outside quotes.
bool plain_in_shell(char c) {
    // Letters, digits and these punctuation marks need no quoting, so a word made only of them is
    // written bare.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("_@%+=:,./-", c) != nullptr;
}

}  // namespace

// The checks run in a fixed order: running, then killed by forktree, then exit status, then
// signal. So "exited 0" wins over a recorded signal, and a process with none of these reads "ended
// unseen".
std::string how_it_ended(const record::Process& process) {
    if (process.running) {
        return "still running";
    }
    if (process.killed_by_forktree) {
        return "killed by forktree";
    }
    if (process.exit_status) {
        return "exited " + std::to_string(*process.exit_status);
    }
    if (process.signal) {
        return "killed by " + signal_name(*process.signal);
    }
    return "ended unseen";
}

// Returns an empty string when nothing was dropped, so callers can append the result
// unconditionally; one dropped process takes the singular wording.
std::string dropped_line(const record::Record& record) {
    if (record.dropped == 0) {
        return {};
    }
    return std::to_string(record.dropped) +
           (record.dropped == 1 ? " process that had ended was"
                                : " processes that had ended were") +
           " dropped as the record grew (" + std::to_string(record.dropped_failed) +
           " failed); --events FILE keeps every process\n";
}

// Three decimals, so 1234567 ns gives "1.235 ms".
std::string milliseconds(std::int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
    return text;
}

// For each process index, the end of the wait that returned it, counted only when that wait was
// made by the process recorded as its reaper. Returned indices out of range are skipped, a later
// matching wait overwrites an earlier one, and processes never collected stay empty.
std::vector<std::optional<std::int64_t>> collection_times(const record::Record& record) {
    std::vector<std::optional<std::int64_t>> collected(record.processes.size());
    for (const record::Process& process : record.processes) {
        for (const record::Wait& wait : process.waits) {
            if (wait.returned && static_cast<std::size_t>(*wait.returned) < collected.size() &&
                record.processes[static_cast<std::size_t>(*wait.returned)].reaped_by ==
                    process.order) {
                collected[static_cast<std::size_t>(*wait.returned)] = wait.end_ns;
            }
        }
    }
    return collected;
}

std::string place_text(const record::Record& record, const record::Process& process) {
    if (!process.place) {
        return {};
    }
    const record::Place& place = *process.place;
    const record::Process* creator =
        process.creator ? &record.processes.at(static_cast<std::size_t>(*process.creator))
                        : nullptr;
    const record::Place* around = creator != nullptr && creator->place ? &*creator->place : nullptr;
    std::string text;
    // With a creator that has a place, the pid namespace is mentioned only when it differs from
    // the creator's. Without one, it is mentioned only when the pid inside the namespace differs
    // from the recorded pid: ns_pid 1 for pid 4321 gives "pid 1 in its pid namespace".
    if (around != nullptr ? place.pid_ns != around->pid_ns : place.ns_pid != process.pid) {
        text = "pid " + std::to_string(place.ns_pid) +
               (around != nullptr ? " in a new pid namespace" : " in its pid namespace");
    }
    // A cgroup is shown when it differs from the creator's, or always when there is no creator
    // place to compare; it is joined to the pid text with "; ".
    if (!place.cgroup.empty() && (around == nullptr || place.cgroup != around->cgroup)) {
        text += (text.empty() ? "cgroup " : "; cgroup ") + visible(place.cgroup);
    }
    return text;
}

std::string seconds(std::int64_t ns, int places) {
    char text[48];
    // For example, 300000000 ns with six places gives "0.300000".
    std::snprintf(text, sizeof text, "%.*f", places, static_cast<double>(ns) / 1e9);
    return text;
}

std::string visible(std::string_view line) {
    std::string shown;
    for (char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        // Backslashes are doubled so that the escapes written below cannot be confused with text
        // that already contained a backslash.
        if (c == '\\') {
            shown += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape,
                          c == '\n'   ? "\\n"
                          : c == '\r' ? "\\r"
                          : c == '\t' ? "\\t"
                                      : "\\x%02x",
                          byte);
            shown += escape;
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string visible_bytes(std::string_view text) {
    std::string shown;
    while (!text.empty()) {
        std::size_t length = 1;
        // A byte from 0x80 upward is kept only as part of a sequence that utf8_length accepts; a
        // length of 0 escapes that single byte, and the scan resumes at the next one.
        if (static_cast<unsigned char>(text.front()) >= 0x80) {
            length = record::utf8_length(text);
            if (length == 0) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02x",
                              static_cast<unsigned char>(text.front()));
                shown += escape;
                text.remove_prefix(1);
                continue;
            }
        }
        shown += visible(text.substr(0, length));
        text.remove_prefix(length);
    }
    return shown;
}

std::string signal_name(int signal) {
    // sigabbrev_np gives the name without its prefix, so 9 becomes "SIGKILL"; a number it does not
    // know is written as "signal N".
    if (const char* abbreviation = sigabbrev_np(signal)) {
        return std::string{"SIG"} + abbreviation;
    }
    return "signal " + std::to_string(signal);
}

std::string process_name(const record::Process& process) {
    return visible(program_name(process)) + " " + std::to_string(process.pid);
}

std::string shell_quoted(std::string_view word) {
    // An empty word becomes '' so that it still stands as an argument.
    if (word.empty()) {
        return "''";
    }
    if (std::all_of(word.begin(), word.end(), plain_in_shell)) {
        return std::string{word};
    }
    // Bytes that are not text (control bytes, broken UTF-8) need bash's
    // $'...', where each can be an escape; anything else, plain '...'.
    bool text = true;
    // The scan stops at the first byte that is not text; a byte utf8_length rejects still advances
    // by one, so the loop ends.
    for (std::size_t at = 0; at < word.size() && text;) {
        const std::size_t length = record::utf8_length(word.substr(at));
        const auto byte = static_cast<unsigned char>(word[at]);
        text = length > 0 && byte >= 0x20 && byte != 0x7f;
        at += std::max<std::size_t>(length, 1);
    }
    if (text) {
        std::string quoted = "'";
        for (char c : word) {
            // Inside single quotes, nothing escapes, so each ' closes the quote, adds \', and
            // reopens it: it's becomes 'it'\''s'.
            quoted += c == '\'' ? std::string{"'\\''"} : std::string(1, c);
        }
        return quoted + "'";
    }
    std::string quoted = "$'";
    for (std::size_t at = 0; at < word.size();) {
        const std::size_t length = record::utf8_length(word.substr(at));
        const auto byte = static_cast<unsigned char>(word[at]);
        // Multibyte sequences are copied raw, because only single bytes need escaping inside
        // $'...'.
        if (length > 1) {
            quoted += word.substr(at, length);
            at += length;
            continue;
        }
        if (word[at] == '\'' || word[at] == '\\') {
            quoted += '\\';
            quoted += word[at];
        } else if (length == 0 || byte < 0x20 || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape,
                          byte == '\n'   ? "\\n"
                          : byte == '\t' ? "\\t"
                          : byte == '\r' ? "\\r"
                                         : "\\x%02x",
                          byte);
            quoted += escape;
        } else {
            quoted += word[at];
        }
        ++at;
    }
    return quoted + "'";
}

std::string arguments_text(const record::Process& process) {
    std::string text;
    // Uses the last exec's argv from argv[1] on; there is no text when the process never ran an
    // exec or its argv was not recorded.
    if (process.execs.empty() || !process.execs.back().argv) {
        return text;
    }
    const std::vector<std::string>& argv = *process.execs.back().argv;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        text += i == 1 ? "" : " ";
        text += shell_quoted(argv[i]);
    }
    return text;
}

namespace {

// The code point that starts at `at` in UTF-8 text, and its length in
// bytes; a byte that starts no valid sequence stands for itself.
std::pair<char32_t, std::size_t> code_point(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length: 110xxxxx means 2, 1110xxxx means 3, and 11110xxx means 4. A
    // continuation byte or any other lead gives 0, which, like a sequence running past the end, is
    // taken as one byte.
    const std::size_t length = byte < 0x80         ? 1
                               : byte >> 5 == 0x6  ? 2
                               : byte >> 4 == 0xe  ? 3
                               : byte >> 3 == 0x1e ? 4
                                                   : 0;
    if (length <= 1 || at + length > text.size()) {
        return {byte, 1};
    }
    // The mask keeps the lead byte's payload bits; for "é", 0xc3 0xa9, (0xc3 & 0x1f) is 3, and (3
    // << 6) | 0x29 is 0xe9.
    char32_t point = byte & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80) {
            return {byte, 1};
        }
        point = (point << 6) | (next & 0x3f);
    }
    return {point, length};
}

// The columns a code point takes on a terminal: two for the wide ones
// (CJK, most emoji), none for combining marks, one otherwise, as the C
// library's UTF-8 locale counts them.
std::size_t width_of(char32_t point) {
    // The locale is created once and kept; if C.UTF-8 cannot be opened, every code point counts
    // one column.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (point < 0x80 || utf8 == nullptr) {
        return 1;
    }
    // wcwidth follows LC_CTYPE, so the UTF-8 locale is switched in for this thread only, and the
    // previous one is restored right after.
    const locale_t before = ::uselocale(utf8);
    const int width = ::wcwidth(static_cast<wchar_t>(point));
    ::uselocale(before);
    // wcwidth returns -1 for a code point it cannot print, and that is counted as one column.
    return width < 0 ? 1 : static_cast<std::size_t>(width);
}

}  // namespace

std::size_t columns(std::string_view text) {
    std::size_t total = 0;
    for (std::size_t at = 0; at < text.size();) {
        // Bytes that start no valid sequence count one column each.
        const auto [point, length] = code_point(text, at);
        total += width_of(point);
        at += length;
    }
    return total;
}

std::string shortened(std::string_view text, std::size_t width) {
    if (columns(text) <= width) {
        return std::string{text};
    }
    if (width == 0) {
        return {};
    }
    // Keep what fits in all but the last column, which the mark of the cut
    // takes.
    std::size_t kept = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto [point, length] = code_point(text, at);
        const std::size_t point_width = width_of(point);
        // A character that would cross into the last column is dropped whole, so a wide one can
        // leave the result a column narrower than `width`; for example, "abcdef" at width 4 gives
        // "abc…".
        if (kept + point_width > width - 1) {
            break;
        }
        kept += point_width;
        at += length;
    }
    return std::string{text.substr(0, at)} + "…";
}

}  // namespace forkkit::views
