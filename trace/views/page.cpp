// SPDX-License-Identifier: MIT
#include "views/page.hpp"

#include "page/assets.hpp"
#include "views/critical_report.hpp"
#include "views/describe.hpp"
#include "views/jobs.hpp"
#include "views/json.hpp"
#include "views/summary.hpp"

namespace forkkit::views {
namespace {

// The page's template with each marker replaced once.
std::string fill(std::string_view text, std::string_view marker, std::string_view with) {
    std::string filled{text};
    if (const auto at = filled.find(marker); at != std::string::npos) {
        filled.replace(at, marker.size(), with);
    }
    return filled;
}

// JSON to go in a <script> element: no "<" may appear in it, lest it close
// the element. In our JSON a "<" can only be inside a string, where \u003c
// means the same.
std::string script_safe(const std::string& json) {
    std::string safe;
    safe.reserve(json.size());
    for (char c : json) {
        if (c == '<') {
            safe += "\\u003c";
        } else {
            safe += c;
        }
    }
    return safe;
}

// Each process's arguments, as the text tree gives them (quoted as a shell
// needs them), in a JSON array by order.
std::string arguments_json(const record::Record& record) {
    std::string json = "[";
    for (const record::Process& process : record.processes) {
        json += json.size() > 1 ? ",\n" : "";
        record::append_json_string(json, arguments_text(process));
    }
    return json + "]";
}

// What each process's job says beside its creator's (Jobs::text), as the
// text tree notes it, in a JSON array by order; "" where it says nothing.
std::string jobs_json(const record::Record& record) {
    const Jobs jobs{record};
    std::string json = "[";
    for (const record::Process& process : record.processes) {
        json += json.size() > 1 ? "," : "";
        record::append_json_string(json, jobs.text(process));
    }
    return json + "]";
}

}  // namespace

std::string render_html(const record::Record& record) {
    // A write's first 64 KiB are enough to read it; the JSON of --json
    // keeps the rest, and the page stays light however much was written.
    constexpr std::size_t kept_bytes = std::size_t{64} * 1024;
    // Each marker is found first where the template has it: they are
    // filled from the last to the first, so that no text put in, which
    // comes after the markers still to fill, can hold one that is found
    // instead (a program named "@ARGUMENTS@").
    std::string page = fill(assets::html, "@SCRIPT@", assets::script);
    page = fill(page, "@JOBS@", script_safe(jobs_json(record)));
    page = fill(page, "@ARGUMENTS@", script_safe(arguments_json(record)));
    page = fill(page, "@PATH@", script_safe(render_critical_path_json(record)));
    page = fill(page, "@SUMMARY@", script_safe(render_summary_json(record)));
    page = fill(page, "@RECORD@", script_safe(render_json(record, kept_bytes)));
    return fill(page, "@STYLE@", assets::style);
}

}  // namespace forkkit::views
