// SPDX-License-Identifier: MIT
// libFuzzer's target for the reader of saved events: any bytes, taken as
// a file for `forktree show`, are read, checked and built into a record,
// or refused; and every view of a record built so must be drawn whole,
// whatever the record holds. A crash, a hang or memory past the events'
// is a fault of the reader's or of a view's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "record/event_stream.hpp"
#include "views/critical_report.hpp"
#include "views/dot.hpp"
#include "views/files.hpp"
#include "views/json.hpp"
#include "views/live_model.hpp"
#include "views/live_screen.hpp"
#include "views/page.hpp"
#include "views/summary.hpp"
#include "views/timeline.hpp"
#include "views/trace_events.hpp"
#include "views/tree.hpp"

namespace {

void draw_every_view(const forkkit::record::Record& record) {
    (void)forkkit::views::render_text(record);
    (void)forkkit::views::render_text(record, 80);
    (void)forkkit::views::render_json(record);
    (void)forkkit::views::render_json(record, 16);
    (void)forkkit::views::render_dot(record);
    (void)forkkit::views::render_timeline(record, 80);
    (void)forkkit::views::render_timeline(record, 1);
    (void)forkkit::views::render_summary(record);
    (void)forkkit::views::render_summary_json(record);
    (void)forkkit::views::render_critical_path(record);
    (void)forkkit::views::render_critical_path(record, 40);
    (void)forkkit::views::render_critical_path_json(record);
    (void)forkkit::views::render_trace_events(record);
    (void)forkkit::views::render_html(record);
    const forkkit::views::LiveModel keys;
    for (const auto& [width, height] : {std::pair<std::size_t, std::size_t>{80, 24}, {20, 5}}) {
        (void)live_frame(record, keys, 0, 0, false, width, height);
        (void)live_frame(record, keys, 0, INT64_MAX, true, width, height);
    }
    for (const forkkit::record::Process& process : record.processes) {
        (void)forkkit::views::process_details(record, process, true);
        (void)forkkit::views::process_details(record, process, false);
    }
    // The story of the first file used, by its own path and by its end.
    for (const forkkit::record::Process& process : record.processes) {
        if (!process.files.empty()) {
            const std::string& path = record.paths[process.files.front().path];
            (void)forkkit::views::render_file_story(record, path);
            (void)forkkit::views::render_file_story_json(record, path);
            std::string problem;
            (void)forkkit::views::story_path(record, forkkit::record::file_name(path), "/",
                                             problem);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;  // fmemopen takes no empty buffer
    }
    std::vector<char> bytes(data, data + size);
    std::FILE* in = ::fmemopen(bytes.data(), size, "r");
    if (in == nullptr) {
        return 0;
    }
    const forkkit::record::Replayed replayed = forkkit::record::replay(in);
    std::fclose(in);
    if (replayed.record) {
        draw_every_view(*replayed.record);
    }
    return 0;
}
