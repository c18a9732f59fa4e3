// SPDX-License-Identifier: MIT
#include "cli/outputs.hpp"

#include <cerrno>
#include <cstring>

#include "record/event_stream.hpp"
#include "views/page.hpp"
#include "views/trace_events.hpp"

namespace forkkit::cli {

bool ViewFiles::open(const Arguments& arguments) {
    for (const auto& [path, view] : {std::pair{arguments.trace_events, &views::render_trace_events},
                                     std::pair{arguments.html, &views::render_html}}) {
        if (!path) {
            continue;
        }
        std::optional<TreeFile> opened = TreeFile::open(*path);
        if (!opened) {
            std::fprintf(stderr, "forktree: %s: %s\n", path->c_str(), std::strerror(errno));
            return false;
        }
        views_.emplace_back(std::move(*opened), view);
    }
    return true;
}

void ViewFiles::discard() {
    for (auto& [file, unused] : views_) {
        file.discard();
    }
}

// Tries every view even after one fails, so each failing file is reported, and returns false if
// any write failed.
bool ViewFiles::write(const record::Record& record) {
    bool written = true;
    for (auto& [file, view] : views_) {
        if (!file.write(view(record))) {
            std::fprintf(stderr, "forktree: cannot write %s: %s\n", file.path().c_str(),
                         std::strerror(errno));
            written = false;
        }
    }
    return written;
}

EventLog::~EventLog() {
    if (out_ != nullptr) {
        std::fclose(out_);
    }
}

// stream() empties the file and hands its descriptor to out_, so from here out_ is closed by close
// or the destructor, not by the TreeFile. The header is flushed at once, so even a run killed at
// its first event leaves it on disk.
bool EventLog::open(std::optional<TreeFile>& file, const record::BuilderSettings& settings) {
    out_ = file->stream();
    if (out_ == nullptr || std::fputs(record::stream_header(settings).c_str(), out_) < 0 ||
        std::fflush(out_) != 0) {
        std::fprintf(stderr, "forktree: %s: %s\n", file->path().c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Once error_ is set, every later event is skipped, and error_ keeps the errno of that first
// failure for close to report.
void EventLog::take(const record::event::Event& event) {
    if (out_ != nullptr && error_ == 0) {
        const std::string line = record::event_line(event);
        if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() ||
            std::fflush(out_) != 0) {
            error_ = errno;
        }
    }
}

// Nulling out_ stops the destructor from closing it again. A failed fclose is recorded only when
// no write failed before, so the first cause is the one reported.
bool EventLog::close(const std::string& path) {
    if (out_ != nullptr && std::fclose(std::exchange(out_, nullptr)) != 0 && error_ == 0) {
        error_ = errno;
    }
    if (error_ != 0) {
        std::fprintf(stderr, "forktree: cannot write %s: %s\n", path.c_str(),
                     std::strerror(error_));
        return false;
    }
    return true;
}

}  // namespace forkkit::cli
