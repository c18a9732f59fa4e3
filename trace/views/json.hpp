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

#include "record/record.hpp"

namespace forkkit::trace {

// A JSON string, quotes included. Valid UTF-8 is kept as it is; each byte
// that is not part of valid UTF-8 becomes \udcXX, XX being the byte (the
// lone surrogates of Python's "surrogateescape"), so no byte is lost.
std::string json_string(std::string_view text);
// The same, appended to `json`, with no copy of its own: for large texts.
void append_json_string(std::string& json, std::string_view text);

// The value in JSON, or null.
std::string json_or_null(const std::optional<int>& value);
std::string json_or_null(const std::optional<std::int64_t>& value);
std::string json_or_null(const std::optional<std::string>& text);
// A list of strings as an array.
std::string json_or_null(const std::optional<std::vector<std::string>>& list);
// {"added": {"NAME": "value", ...}, "changed": {...}, "removed": ["NAME", ...]}
std::string json_or_null(const std::optional<EnvironmentChange>& change);

// {"processes": [{"pid": ..., "ppid": ..., "order": ..., "creator": ...,
//  "exec": [...], "created_ns": ..., "exec_ns": [...], "argv": [[...], ...],
//  "cwd": [...], "ended_ns": ..., "exit_status": ..., "signal": ...,
//  "outlived_parent": ..., "killed_by_forktree": ..., "cpu_user_ns": ...,
//  "cpu_sys_ns": ..., "max_rss_kib": ...}, ...]}
// and "env": [...] after "cwd" in a record made with --env.
// With `kept_bytes`, at most that many bytes of each write to the command's
// output, none of a write that went elsewhere, and "data_left_out": how
// many more there were.
std::string render_json(const Record& record, std::size_t kept_bytes = SIZE_MAX);

}  // namespace forkkit::trace
