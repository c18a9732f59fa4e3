// SPDX-License-Identifier: MIT
// What a key costs the live view, as the run grows: for records of 300 and
// 30,000 processes in three shapes (one parent of all, a chain, and a
// make-like tree eight wide), each key of a walk through the view (moving,
// paging, folding, filtering) is pressed and the frame it leads to is made,
// 120 columns by 40 lines, as the view does before the terminal draws it.
// The terminal then draws only the lines of that frame, whatever the run's
// size. It prints the median and slowest key of each, and the ratio of the
// large record's median to the small one's.
//   live_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "record/record.hpp"
#include "views/live_model.hpp"
#include "views/live_screen.hpp"

namespace {

using forkkit::record::Process;
using forkkit::record::Record;
using forkkit::views::KeyPress;
using forkkit::views::LiveModel;

enum class Shape { fan, chain, make };

// `count` processes, each running a compiler on a file of its own, made in
// the shape asked for; every other one has ended.
Record made(Shape shape, int count) {
    Record record;
    record.processes.reserve(static_cast<std::size_t>(count));
    for (int order = 0; order < count; ++order) {
        Process process;
        process.pid = 1000 + order;
        process.order = order;
        if (order > 0) {
            switch (shape) {
                case Shape::fan:
                    process.creator = 0;
                    break;
                case Shape::chain:
                    process.creator = order - 1;
                    break;
                case Shape::make:
                    process.creator = (order - 1) / 8;
                    break;
            }
        }
        process.inherited_path = "/usr/bin/make";
        forkkit::record::Exec exec{"/usr/bin/cc"};
        exec.argv = {"cc", "-c", "unit" + std::to_string(order) + ".c"};
        process.execs.push_back(std::move(exec));
        process.created_ns = std::int64_t{order} * 1000;
        if (order % 2 == 1) {
            process.ended_ns = process.created_ns + 500;
            process.exit_status = 0;
        }
        record.processes.push_back(std::move(process));
    }
    return record;
}

KeyPress key(KeyPress::Kind kind) {
    return KeyPress{kind, 0};
}
KeyPress typed(char character) {
    return KeyPress{KeyPress::Kind::character, character};
}

// A walk through the view: down a few rows, a page at a time, to the end
// and back, folding the first row and unfolding it, and a filter typed,
// kept and dropped.
std::vector<KeyPress> walk() {
    std::vector<KeyPress> keys;
    keys.reserve(32);
    for (int i = 0; i < 10; ++i) {
        keys.push_back(key(KeyPress::Kind::down));
    }
    for (int i = 0; i < 5; ++i) {
        keys.push_back(key(KeyPress::Kind::page_down));
    }
    for (const KeyPress::Kind kind :
         {KeyPress::Kind::end, KeyPress::Kind::page_up, KeyPress::Kind::home, KeyPress::Kind::enter,
          KeyPress::Kind::enter}) {
        keys.push_back(key(kind));
    }
    for (const char character : std::string{"/unit7"}) {
        keys.push_back(typed(character));
    }
    keys.push_back(key(KeyPress::Kind::enter));
    keys.push_back(key(KeyPress::Kind::down));
    keys.push_back(typed('/'));
    keys.push_back(key(KeyPress::Kind::escape));
    keys.push_back(typed('f'));
    return keys;
}

struct KeyTimes {
    double median_ms = 0;
    double slowest_ms = 0;
};

// Each key of the walk, over `rounds` walks: the key, then its frame.
KeyTimes time_keys(const Record& record, int rounds) {
    constexpr std::size_t width = 120;
    constexpr std::size_t height = 40;
    std::vector<double> times;
    std::size_t drawn = 0;
    for (int round = 0; round < rounds; ++round) {
        LiveModel keys;
        std::size_t top = 0;
        for (const KeyPress& press : walk()) {
            const auto start = std::chrono::steady_clock::now();
            keys.press(press, record, height / 2);
            const forkkit::views::LiveFrame frame =
                forkkit::views::live_frame(record, keys, top, 0, true, width, height);
            top = frame.top;
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
            drawn += frame.lines.size();
        }
    }
    if (drawn == 0) {
        std::fprintf(stderr, "live_bench: no frame was made\n");
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<int> rounds = forkkit::bench::rounds_from(argc, argv, 5);
    if (!rounds) {
        return 2;
    }
    constexpr int small = 300;
    constexpr int large = 30000;
    std::printf("the live view: a key and its 120x40 frame, over %d walks of %zu keys\n\n", *rounds,
                walk().size());
    std::printf("%-8s %13s %13s %13s %13s %8s\n", "shape", "300 median", "300 slowest",
                "30000 median", "30000 slowest", "ratio");
    for (const auto& [shape, name] :
         {std::pair{Shape::fan, "fan"}, std::pair{Shape::chain, "chain"},
          std::pair{Shape::make, "make"}}) {
        const KeyTimes few = time_keys(made(shape, small), *rounds);
        const KeyTimes many = time_keys(made(shape, large), *rounds);
        std::printf("%-8s %10.3f ms %10.3f ms %10.3f ms %10.3f ms %7.1fx\n", name, few.median_ms,
                    few.slowest_ms, many.median_ms, many.slowest_ms,
                    many.median_ms / few.median_ms);
    }
    return 0;
}
