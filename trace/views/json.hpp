// SPDX-License-Identifier: MIT
// The record as JSON, the one form that holds all of it, and the JSON
// strings that the other JSON views write with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/json_text.hpp"
#include "record/record.hpp"

namespace forkkit::views {

// The value in JSON, or null.
std::string json_or_null(const std::optional<int>& value);
std::string json_or_null(const std::optional<std::int64_t>& value);
std::string json_or_null(const std::optional<std::string>& text);
// A list of strings as an array.
std::string json_or_null(const std::optional<std::vector<std::string>>& list);
// {"added": {"NAME": "value", ...}, "changed": {...}, "removed": ["NAME", ...]}
std::string json_or_null(const std::optional<record::EnvironmentChange>& change);

// {"processes": [{"pid": ..., "ppid": ..., "order": ..., "creator": ...,
//  "exec": [...], "created_ns": ..., "exec_ns": [...], "argv": [[...], ...],
//  "cwd": [...], "ended_ns": ..., "exit_status": ..., "signal": ...,
//  "outlived_parent": ..., "killed_by_forktree": ..., "cpu_user_ns": ...,
//  "cpu_sys_ns": ..., "max_rss_kib": ...}, ...]}
// and "env": [...] after "cwd" in a record made with --env.
// With `kept_bytes`, at most that many bytes of each write to the command's
// output, none of a write that went elsewhere, and "data_left_out": how
// many more there were.
std::string render_json(const record::Record& record, std::size_t kept_bytes = SIZE_MAX);

}  // namespace forkkit::views
