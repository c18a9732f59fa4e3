// forkpids prints numbers that differ from run to run; what holds is how
// they relate: the child's pid line is 0, the parent's pid is the child's
// pid1, the parent's pid1 is the process the test started, and each process
// prints pid before pid1.
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "run.hpp"

namespace forkkit::testing {
namespace {

struct Line {
    std::string label;  // "child: pid", "parent: pid1", ...
    long number = 0;
};

// Splits "child: pid = 0\n..." into labelled numbers; a line that does not
// have the form "<label> = <number>" fails the test.
std::vector<Line> parse(std::string_view text, std::string_view line_end) {
    std::vector<Line> lines;
    while (!text.empty()) {
        auto end = text.find(line_end);
        if (end == std::string_view::npos) {
            ADD_FAILURE() << "unterminated line: " << text;
            break;
        }
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + line_end.size());
        auto equals = line.find(" = ");
        Line parsed;
        if (equals != std::string_view::npos) {
            parsed.label = line.substr(0, equals);
            std::string_view digits = line.substr(equals + 3);
            auto [ptr, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), parsed.number);
            if (ec == std::errc{} && ptr == digits.data() + digits.size()) {
                lines.push_back(parsed);
                continue;
            }
        }
        ADD_FAILURE() << "malformed line: " << line;
    }
    return lines;
}

class ForkPids : public ::testing::TestWithParam<Sink> {};

TEST_P(ForkPids, NumbersRelateAsForkAndGetpidPromise) {
    const Sink sink = GetParam();
    Outcome result = run({program("forkpids").string(), "ignored"}, sink);
    ASSERT_EQ(result.exit_code(), 0);
    ASSERT_EQ(result.err, "");

    std::vector<Line> lines = parse(result.out, sink == Sink::terminal ? "\r\n" : "\n");
    ASSERT_EQ(lines.size(), 4U) << result.out;

    std::vector<Line> child;
    std::vector<Line> parent;
    for (const Line& line : lines) {
        (line.label.starts_with("child: ") ? child : parent).push_back(line);
    }
    ASSERT_EQ(child.size(), 2U) << result.out;
    ASSERT_EQ(parent.size(), 2U) << result.out;

    // Each process prints pid before pid1.
    EXPECT_EQ(child[0].label, "child: pid");
    EXPECT_EQ(child[1].label, "child: pid1");
    EXPECT_EQ(parent[0].label, "parent: pid");
    EXPECT_EQ(parent[1].label, "parent: pid1");

    EXPECT_EQ(child[0].number, 0);
    EXPECT_EQ(parent[0].number, child[1].number);
    EXPECT_EQ(parent[1].number, result.pid);
    EXPECT_NE(child[1].number, result.pid);

    if (sink != Sink::terminal) {
        // Fully buffered: each process writes its lines when it exits, and
        // the parent exits only after wait, so the child's lines come first.
        EXPECT_EQ(lines[0].label, "child: pid");
        EXPECT_EQ(lines[1].label, "child: pid1");
    }
}

INSTANTIATE_TEST_SUITE_P(AllSinks, ForkPids, ::testing::ValuesIn(all_sinks),
                         [](const auto& info) { return std::string{name(info.param)}; });

}  // namespace
}  // namespace forkkit::testing
