// SPDX-License-Identifier: MIT
#include "expected.hpp"

#include <charconv>
#include <vector>

namespace forkkit::testing {
namespace {

constexpr Expected fixed[] = {
    {"forkvalue", "Child: value = 20\nPARENT: value = 5\n"},
    {"forkarray",
     "CHILD: 0\nCHILD: -1\nCHILD: -4\nCHILD: -9\nCHILD: -16\n"
     "PARENT: 0\nPARENT: 1\nPARENT: 2\nPARENT: 3\nPARENT: 4\n"},
    {"forkexec", "Child Complete"},
    {"forkthrice", ""},
    {"forkloop", ""},
};

struct Line {
    std::string_view label;  // "child: pid", "parent: pid1", ...
    long number = 0;
};

// Splits "child: pid = 0\n..." into labelled numbers; false when a line
// does not have the form "<label> = <number>" followed by the line end.
bool parse(std::string_view text, std::string_view line_end, std::vector<Line>& lines) {
    while (!text.empty()) {
        auto end = text.find(line_end);
        if (end == std::string_view::npos) {
            return false;
        }
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + line_end.size());
        auto equals = line.find(" = ");
        if (equals == std::string_view::npos) {
            return false;
        }
        Line parsed{line.substr(0, equals)};
        std::string_view digits = line.substr(equals + 3);
        const char* last = digits.data() + digits.size();
        auto [ptr, ec] = std::from_chars(digits.data(), last, parsed.number);
        if (ec != std::errc{} || ptr != last) {
            return false;
        }
        lines.push_back(parsed);
    }
    return true;
}

}  // namespace

std::span<const Expected> fixed_outputs() {
    return fixed;
}

std::string forkpids_fault(std::string_view out, Sink sink, pid_t started) {
    std::vector<Line> lines;
    if (!parse(out, sink == Sink::terminal ? "\r\n" : "\n", lines) || lines.size() != 4) {
        return "not four lines of '<label> = <number>'";
    }
    std::vector<Line> child;
    std::vector<Line> parent;
    for (const Line& line : lines) {
        (line.label.starts_with("child: ") ? child : parent).push_back(line);
    }
    if (child.size() != 2 || child[0].label != "child: pid" || child[1].label != "child: pid1") {
        return "the child's lines are not pid, then pid1";
    }
    if (parent.size() != 2 || parent[0].label != "parent: pid" ||
        parent[1].label != "parent: pid1") {
        return "the parent's lines are not pid, then pid1";
    }
    if (child[0].number != 0) {
        return "the child's pid is not 0";
    }
    if (parent[0].number != child[1].number) {
        return "the parent's pid is not the child's pid1";
    }
    if (parent[1].number != started) {
        return "the parent's pid1 is not the started process";
    }
    if (child[1].number == started) {
        return "the child's pid1 is the started process";
    }
    // Fully buffered output is written at exit, and the parent exits only
    // after wait: on a pipe or a file the child's lines come first. On a
    // terminal each line goes out as it is printed, in any interleaving.
    if (sink != Sink::terminal && lines[0].label != "child: pid") {
        return "the child's lines do not come first";
    }
    return {};
}

}  // namespace forkkit::testing
