// SPDX-License-Identifier: MIT
// What forktree writes beside the tree: the files of a run's views
// (--trace-events, --html), its events as they happen (--events), and the
// progress of --runs on a terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "cli/arguments.hpp"
#include "cli/report_file.hpp"
#include "record/builder.hpp"
#include "record/events.hpp"
#include "record/record.hpp"
#include "runs/tally.hpp"

namespace forkkit::cli {

// The files that views of a run go to, beside the tree: --trace-events and
// --html.
class ViewFiles {
public:
    // Opens them; false, having said why, when one cannot be opened.
    bool open(const Arguments& arguments);

    // Leaves none of them behind, when there is no run to write.
    void discard();

    // Writes each; false, having said why, when one cannot be written.
    bool write(const record::Record& record);

private:
    std::vector<std::pair<TreeFile, std::string (*)(const record::Record&)>> views_;
};

// --events: each event saved as it happens, flushed at once, so that a run
// killed halfway leaves every event before it.
class EventLog {
public:
    EventLog() = default;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    ~EventLog();

    // Takes `file` over, emptied, and writes the stream's header; false,
    // having said why, when it cannot.
    bool open(std::optional<TreeFile>& file, const record::BuilderSettings& settings);

    // Saves `event`; the first error stops the saving, and close says it.
    void take(const record::event::Event& event);

    // Closes it; false, having said why, when an event could not be saved.
    bool close(const std::string& path);

private:
    std::FILE* out_ = nullptr;
    int error_ = 0;
};

// A bar on standard error, when it is a terminal, redrawn at most ten
// times a second and cleared when the runs are over.
class ProgressBar {
public:
    explicit ProgressBar(int total) : total_{total}, shown_{::isatty(STDERR_FILENO) != 0} {}
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    ~ProgressBar() {
        if (drawn_) {
            std::fputs("\r\x1b[K", stderr);
            std::fflush(stderr);
        }
    }

    void update(int done, std::int64_t elapsed_ns) {
        if (!shown_ || (drawn_ && elapsed_ns - drawn_ns_ < 100'000'000 && done < total_)) {
            return;
        }
        std::fprintf(stderr, "\r\x1b[K%s",
                     runs::progress_line(done, total_, elapsed_ns, width_of(stderr)).c_str());
        std::fflush(stderr);
        drawn_ = true;
        drawn_ns_ = elapsed_ns;
    }

private:
    int total_;
    bool shown_;
    bool drawn_ = false;
    std::int64_t drawn_ns_ = 0;
};

}  // namespace forkkit::cli
