// SPDX-License-Identifier: MIT
#include "page.hpp"

#include "json.hpp"
#include "page/assets.hpp"

namespace forkkit::trace {
namespace {

// The page's template with each marker replaced once.
std::string fill(std::string_view text, std::string_view marker, std::string_view with) {
    std::string filled{text};
    if (const auto at = filled.find(marker); at != std::string::npos) {
        filled.replace(at, marker.size(), with);
    }
    return filled;
}

}  // namespace

std::string render_html(const Record& record) {
    // The record goes in a <script> element: no "<" may appear in it, lest
    // it close the element. In our JSON a "<" can only be inside a string,
    // where \u003c means the same.
    // A write's first 64 KiB are enough to read it; the JSON of --json
    // keeps the rest, and the page stays light however much was written.
    constexpr std::size_t kept_bytes = std::size_t{64} * 1024;
    std::string json;
    for (char c : render_json(record, kept_bytes)) {
        if (c == '<') {
            json += "\\u003c";
        } else {
            json += c;
        }
    }
    std::string page = fill(assets::html, "@STYLE@", assets::style);
    page = fill(page, "@SCRIPT@", assets::script);
    return fill(page, "@RECORD@", json);
}

}  // namespace forkkit::trace
