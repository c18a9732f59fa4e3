// SPDX-License-Identifier: MIT
// The sources of the run's HTML page (page.html, page.css and page.js in
// this folder), built into forktree.
#pragma once

#include <string_view>

namespace forkkit::views::assets {

extern const std::string_view html;
extern const std::string_view style;
extern const std::string_view script;

}  // namespace forkkit::views::assets
