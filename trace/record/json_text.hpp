// SPDX-License-Identifier: MIT
// JSON text as forktree writes it and reads it back: strings keep every byte
// (bytes that are not UTF-8 become the lone surrogates \udcXX), and a small
// reader takes back what the writers made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace forkkit::record {

// The length of the valid UTF-8 sequence that starts `text`, or 0.
std::size_t utf8_length(std::string_view text);
// Appends code point `point`, at most U+10FFFF and no surrogate, as UTF-8.
void append_utf8(std::string& out, std::uint32_t point);

// A JSON string, quotes included. Valid UTF-8 is kept as it is; each byte
// that is not part of valid UTF-8 becomes \udcXX, XX being the byte (the
// lone surrogates of Python's "surrogateescape"), so no byte is lost.
std::string json_string(std::string_view text);
// The same, appended to `json`, with no copy of its own: for large texts.
void append_json_string(std::string& json, std::string_view text);

// A JSON value as read.
struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    // A string's bytes, each \udcXX back to the byte XX; a number as written.
    std::string text;
    std::vector<JsonValue> items;
    // An object's members, in their order: names[i] names values[i].
    std::vector<std::string> names;
    std::vector<JsonValue> values;

    // The member named `name` of an object, or null.
    [[nodiscard]] const JsonValue* find(std::string_view name) const;
};

// One JSON text, with nothing but white space after it; none when it is
// not one, or nests deeper than 32 arrays and objects.
std::optional<JsonValue> parse_json(std::string_view text);

}  // namespace forkkit::record
