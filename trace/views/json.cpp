// SPDX-License-Identifier: MIT
#include "json.hpp"

#include <cstdio>

#include "describe.hpp"

namespace forkkit::trace {
namespace {

// The length of the valid UTF-8 sequence that starts `text`, or 0.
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

// ", \"waits\": [...], \"writes\": [...], \"reaped_by\": ..." for a record of calls,
// with at most `kept` bytes of each write's data.
std::string json_calls(const Process& process, std::size_t kept) {
    std::string json = ", \"waits\": [";
    for (std::size_t i = 0; i < process.waits.size(); ++i) {
        const Wait& wait = process.waits[i];
        json += (i == 0 ? "" : ", ");
        json += "{\"tid\": " + std::to_string(wait.tid) +
                ", \"start_ns\": " + std::to_string(wait.start_ns) +
                ", \"end_ns\": " + std::to_string(wait.end_ns) +
                ", \"returned\": " + json_or_null(wait.returned) + "}";
    }
    json += "], \"writes\": [";
    for (std::size_t i = 0; i < process.writes.size(); ++i) {
        const Write& write = process.writes[i];
        json += (i == 0 ? "" : ", ");
        json += "{\"tid\": " + std::to_string(write.tid) + ", \"ns\": " + std::to_string(write.ns) +
                ", \"end_ns\": " + std::to_string(write.end_ns) +
                ", \"fd\": " + std::to_string(write.fd) +
                ", \"stream\": " + json_or_null(stream_name(write.stream)) +
                ", \"call\": " + json_string(write.call) +
                ", \"bytes\": " + std::to_string(write.bytes) + ", \"data\": ";
        // What went elsewhere is no view's output: with a bound, none of it.
        const std::size_t bound = is_output(write) || kept == SIZE_MAX ? kept : 0;
        if (!write.data || write.data->size() <= bound) {
            json += json_or_null(write.data) + "}";
            continue;
        }
        // Cut before a character, not inside one.
        std::size_t cut = bound;
        while (cut > 0 && bound - cut < 3 &&
               (static_cast<unsigned char>((*write.data)[cut]) & 0xc0) == 0x80) {
            --cut;
        }
        append_json_string(json, std::string_view{*write.data}.substr(0, cut));
        json += ", \"data_left_out\": " + std::to_string(write.data->size() - cut) + "}";
    }
    return json + "], \"reaped_by\": " + json_or_null(process.reaped_by);
}

// ", \"injected\": [...]" for a record made with fault rules.
std::string json_injected(const Process& process) {
    std::string json = ", \"injected\": [";
    for (std::size_t i = 0; i < process.injected.size(); ++i) {
        const Injection& injection = process.injected[i];
        json += (i == 0 ? "" : ", ");
        json += "{\"call\": " + json_string(injection.call) +
                ", \"ns\": " + std::to_string(injection.ns) +
                ", \"errno\": " + json_string(injection.error) +
                ", \"rule\": " + json_string(injection.rule) + "}";
    }
    return json + "]";
}

}  // namespace

std::string json_or_null(const std::optional<int>& value) {
    return value ? std::to_string(*value) : "null";
}

std::string json_or_null(const std::optional<std::string>& text) {
    return text ? json_string(*text) : "null";
}

std::string json_string(std::string_view text) {
    std::string quoted;
    append_json_string(quoted, text);
    return quoted;
}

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

std::string render_json(const Record& record, std::size_t kept_bytes) {
    std::string json = "{\"processes\": [";
    const char* separator = "\n  ";
    for (const Process& process : record.processes) {
        json += separator;
        separator = ",\n  ";
        json += "{\"pid\": " + std::to_string(process.pid) +
                ", \"ppid\": " + std::to_string(process.ppid) +
                ", \"order\": " + std::to_string(process.order) +
                ", \"creator\": " + (process.creator ? std::to_string(*process.creator) : "null") +
                ", \"exec\": [";
        for (std::size_t e = 0; e < process.execs.size(); ++e) {
            json += (e == 0 ? "" : ", ") + json_string(process.execs[e].path);
        }
        json += "], \"created_ns\": " + std::to_string(process.created_ns) + ", \"exec_ns\": [";
        for (std::size_t e = 0; e < process.execs.size(); ++e) {
            json += (e == 0 ? "" : ", ") + std::to_string(process.execs[e].ns);
        }
        json += "], \"ended_ns\": ";
        json += process.ended_ns ? std::to_string(*process.ended_ns) : "null";
        json += ", \"exit_status\": ";
        json += process.exit_status ? std::to_string(*process.exit_status) : "null";
        json += ", \"signal\": ";
        json += process.signal ? json_string(signal_name(*process.signal)) : "null";
        json += ", \"outlived_parent\": ";
        json += process.outlived_parent ? "true" : "false";
        json += ", \"killed_by_forktree\": ";
        json += process.killed_by_forktree ? "true" : "false";
        if (record.calls) {
            json += json_calls(process, kept_bytes);
        }
        if (record.faults) {
            json += json_injected(process);
        }
        json += "}";
    }
    return json + (record.processes.empty() ? "]}\n" : "\n]}\n");
}

}  // namespace forkkit::trace
