// SPDX-License-Identifier: MIT
// What the live view's screen holds, as lines of text with a style each: a
// header with the run's time and counts, the rows of the tree that fit
// around the selection, and the selected process's details. Only the rows
// on screen are labelled, whatever the size of the run. A terminal draws
// the lines as they are; tests read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "record/record.hpp"
#include "views/live_layout.hpp"
#include "views/live_model.hpp"

namespace forkkit::views {

enum class LineStyle {
    header,
    plain,     // a process running
    selected,  // the row selected
    fresh,     // a process created in the last second
    ended,     // ended with 0
    failed,    // ended otherwise, or by a signal
    details,
};

struct ScreenLine {
    std::string text;  // at most the screen's width, in columns
    LineStyle style = LineStyle::plain;
    bool operator==(const ScreenLine&) const = default;
};

// Where the viewer is: the row selected, the first row on screen, and the
// run's time now.
struct LiveView {
    std::size_t selected = 0;
    std::size_t top = 0;
    std::int64_t now_ns = 0;
    // The run is over: a process whose end was not seen whole ended
    // unseen, rather than ending now.
    bool over = true;
};

struct RunCounts {
    std::size_t running = 0;
    std::size_t ended = 0;
    std::size_t failed = 0;  // of those ended
    std::uint64_t lost = 0;  // events the kernel could not hand over
    bool operator==(const RunCounts&) const = default;
};
RunCounts count_processes(const record::Record& record);

// The selected process's details, one to a line: its command line, its
// folder, how its environment changed, when it lived, its CPU time and
// peak memory, its waits and whom they collected, and, where calls were
// recorded, what it wrote to each stream; where files were, its last uses
// of them.
std::vector<std::string> process_details(const record::Record& record,
                                         const record::Process& process, bool over = true);

// How many of a screen's `height` lines show the tree, below the header,
// when the selected process has `details` lines of details.
std::size_t tree_height(std::size_t details, std::size_t height);

// The screen, `width` columns wide and `height` lines high: the header, the tree's rows
// from `view.top` (the selected one styled so), and the details of the
// selected process below them, in up to half the screen.
std::vector<ScreenLine> live_screen(const record::Record& record, const std::vector<LiveRow>& rows,
                                    const LiveView& view, std::size_t width, std::size_t height);

// One frame of the view: the screen for what the keys chose (selection,
// folds, filter) at `now_ns`, `width` by `height`, with the tree scrolled
// from the last frame's `top` no further than the selection needs, and
// that top for the next frame. In time linear in the processes, for their
// rows, and otherwise in the rows on screen.
struct LiveFrame {
    std::vector<ScreenLine> lines;
    std::size_t top = 0;
    // A filter is kept, and no process matches it.
    bool nothing_matches = false;
};
LiveFrame live_frame(const record::Record& record, const LiveModel& keys, std::size_t top,
                     std::int64_t now_ns, bool over, std::size_t width, std::size_t height);

}  // namespace forkkit::views
