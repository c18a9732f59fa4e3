// SPDX-License-Identifier: MIT
#include "record/json_text.hpp"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace forkkit::record {

// The first byte's top bits give the count and each later byte carries six bits under 10xxxxxx;
// U+00E9 becomes 0xc3 0xa9 and U+20AC becomes 0xe2 0x82 0xac.
void append_utf8(std::string& out, std::uint32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xc0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xe0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (point & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (point & 0x3f));
    }
}

namespace {

// A recursive-descent reader: `at_` is the one cursor, each step moves it past what it read, and a
// false return from any step abandons the whole document.
class Parser {
public:
    explicit Parser(std::string_view text) : text_{text} {}

    std::optional<JsonValue> document() {
        JsonValue value;
        if (!parse(value, 0)) {
            return std::nullopt;
        }
        skip_space();
        if (at_ != text_.size()) {
            return std::nullopt;
        }
        return value;
    }

private:
    // parse fails on a value more than this many levels below the top one, which bounds the
    // recursion's depth.
    static constexpr int deepest = 32;

    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    bool take(char c) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // Matches literal bytes at the cursor with no white space skipped; substr clips at the text's
    // end, so a cut-off "tru" fails.
    bool word(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected) {
            return false;
        }
        at_ += expected.size();
        return true;
    }

    // The first character picks the kind; 'f' leaves `boolean` at its false default and 'n' leaves
    // the kind at null, since every caller passes a default-constructed value.
    bool parse(JsonValue& value, int depth) {
        skip_space();
        if (at_ >= text_.size() || depth > deepest) {
            return false;
        }
        switch (text_[at_]) {
            case '{':
                return object(value, depth);
            case '[':
                return array(value, depth);
            case '"':
                value.kind = JsonValue::Kind::string;
                return string(value.text);
            case 't':
                value.kind = JsonValue::Kind::boolean;
                value.boolean = true;
                return word("true");
            case 'f':
                value.kind = JsonValue::Kind::boolean;
                return word("false");
            case 'n':
                return word("null");
            default:
                return number(value);
        }
    }

    // A name and its value are pushed together only once both are read, keeping names[i] beside
    // values[i]; a repeated name is kept twice.
    bool object(JsonValue& value, int depth) {
        value.kind = JsonValue::Kind::object;
        ++at_;
        if (take('}')) {
            return true;
        }
        do {
            std::string name;
            skip_space();
            if (at_ >= text_.size() || text_[at_] != '"' || !string(name) || !take(':')) {
                return false;
            }
            JsonValue member;
            if (!parse(member, depth + 1)) {
                return false;
            }
            value.names.push_back(std::move(name));
            value.values.push_back(std::move(member));
        } while (take(','));
        return take('}');
    }

    bool array(JsonValue& value, int depth) {
        value.kind = JsonValue::Kind::array;
        ++at_;
        if (take(']')) {
            return true;
        }
        do {
            JsonValue item;
            if (!parse(item, depth + 1)) {
                return false;
            }
            value.items.push_back(std::move(item));
        } while (take(','));
        return take(']');
    }

    // Takes the longest run of digits and "+-.eE" as the number's text, unconverted; an empty run
    // fails, which also rejects any character no other case starts with.
    bool number(JsonValue& value) {
        const std::size_t start = at_;
        while (at_ < text_.size() &&
               (std::isdigit(static_cast<unsigned char>(text_[at_])) != 0 ||
                std::string_view{"+-.eE"}.find(text_[at_]) != std::string_view::npos)) {
            ++at_;
        }
        value.kind = JsonValue::Kind::number;
        value.text = text_.substr(start, at_ - start);
        return at_ > start;
    }

    // Four hex digits after "\u".
    bool hex4(std::uint32_t& point) {
        if (at_ + 4 > text_.size()) {
            return false;
        }
        point = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            point <<= 4;
            if (c >= '0' && c <= '9') {
                point |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                point |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                point |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    // Bytes other than a backslash or a quote are copied raw, so UTF-8 written by
    // append_json_string comes back unchanged; reaching the end before a closing quote fails.
    bool string(std::string& out) {
        ++at_;  // the opening quote
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') {
                return true;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) {
                return false;
            }
            const char escape = text_[at_++];
            switch (escape) {
                case '"':
                case '\\':
                case '/':
                    out += escape;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    if (!code_point(out)) {
                        return false;
                    }
                    break;
                default:
                    return false;
            }
        }
        return false;
    }

    // After "\u": a character, a surrogate pair, or a lone \udcXX that
    // stands for the byte XX.
    bool code_point(std::string& out) {
        std::uint32_t point = 0;
        if (!hex4(point)) {
            return false;
        }
        if (point >= 0xdc80 && point <= 0xdcff) {
            out += static_cast<char>(point & 0xff);
            return true;
        }
        if (point >= 0xd800 && point <= 0xdbff) {
            std::uint32_t low = 0;
            if (!word("\\u") || !hex4(low) || low < 0xdc00 || low > 0xdfff) {
                return false;
            }
            point = 0x10000 + ((point - 0xd800) << 10) + (low - 0xdc00);
        } else if (point >= 0xdc00 && point <= 0xdfff) {
            return false;
        }
        append_utf8(out, point);
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

// Rejects what strict UTF-8 forbids: leads 0xc0, 0xc1 and above 0xf4 at once, and then a short
// text, a continuation byte not of the form 10xxxxxx, an overlong form, a value past U+10FFFF or a
// surrogate.
std::size_t utf8_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned int lowest = 0;  // the smallest code point of that length: no overlong forms
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        lowest = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        lowest = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    // 0x7f >> length keeps the lead's payload bits: 5, 4 or 3. For 0xc3 0xa9, 0x03 << 6 | 0x29 =
    // 0xE9 is at least 0x80, so the length is 2; 0xe0 0x80 0x80 decodes to 0, below 0x800, and is
    // refused.
    unsigned int code = lead & (0x7fU >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i) & 0x3f);
    }
    if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return 0;
    }
    return length;
}

std::string json_string(std::string_view text) {
    std::string quoted;
    append_json_string(quoted, text);
    return quoted;
}

// Goes one sequence at a time: valid multibyte sequences are copied whole, ASCII is escaped where
// JSON needs it, and a byte that starts no valid sequence is escaped alone, the next byte being
// tried afresh.
void append_json_string(std::string& quoted, std::string_view text) {
    quoted += '"';
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const std::size_t length = utf8_length(text.substr(at));
        char escape[8];
        if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\udc%02x", static_cast<unsigned char>(c));
            quoted += escape;
            ++at;
            continue;
        }
        if (length > 1) {
            quoted += text.substr(at, length);
            at += length;
            continue;
        }
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
                    quoted += escape;
                } else {
                    quoted += c;
                }
        }
        ++at;
    }
    quoted += '"';
}

// Searches by name in member order, so a repeated name finds its first value; a value that is not
// an object has no names and gives null.
const JsonValue* JsonValue::find(std::string_view name) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return &values[i];
        }
    }
    return nullptr;
}

std::optional<JsonValue> parse_json(std::string_view text) {
    return Parser{text}.document();
}

}  // namespace forkkit::record
