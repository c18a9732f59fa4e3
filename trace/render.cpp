// SPDX-License-Identifier: MIT
#include "render.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace forkkit::trace {
namespace {

std::string totals(const Record& record) {
    const std::size_t count = record.processes.size();
    std::string text = std::to_string(count) + (count == 1 ? " process" : " processes");
    // Outcomes in a fixed order: exit statuses rising, then signals rising.
    std::map<std::pair<int, int>, int> outcomes;
    // Keyed by kind, then value: 0 an exit status, 1 a signal, 2 no end, 3 forktree's kill, so the
    // two kinds without a value sort last.
    for (const Process& process : record.processes) {
        // Checked first: a process forktree killed also carries SIGKILL, which would otherwise
        // count it among the program's signals.
        if (process.killed_by_forktree) {
            ++outcomes[{3, 0}];
        } else if (process.exit_status) {
            ++outcomes[{0, *process.exit_status}];
        } else if (process.signal) {
            ++outcomes[{1, *process.signal}];
        } else {
            ++outcomes[{2, 0}];
        }
    }
    // A single outcome is said once for all, as "3 processes, all exited 0" or "1 process, exited
    // 0". An empty record has no outcome and gives just "0 processes", so front() is reached only
    // when there is a process.
    if (outcomes.size() == 1) {
        return text + (count == 1 ? ", " : ", all ") + how_it_ended(record.processes.front());
    }
    const char* separator = ": ";
    for (const auto& [key, n] : outcomes) {
        // A default Process has no status and no signal, so key 2 prints as "did not end"; each
        // sample carries only what how_it_ended reads.
        Process sample;
        if (key.first == 0) {
            sample.exit_status = key.second;
        } else if (key.first == 1) {
            sample.signal = key.second;
        } else if (key.first == 3) {
            sample.killed_by_forktree = true;
        }
        // For example "5 processes: 4 exited 0, 1 killed by SIGSEGV".
        text += separator + std::to_string(n) + " " + how_it_ended(sample);
        separator = ", ";
    }
    return text;
}

// The length of the valid UTF-8 sequence that starts `text`, or 0.
std::size_t utf8_length(std::string_view text) {
    // The text must not be empty: the lead byte is read before any size check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned int lowest = 0;  // the smallest code point of that length: no overlong forms
    if (lead < 0x80) {
        return 1;
    }
    // Leads 0xc0 and 0xc1 could only start overlong two-byte forms and leads above 0xf4 only code
    // points past U+10FFFF, so they are rejected here along with the continuation bytes 0x80 to
    // 0xbf.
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
    // The lead keeps 7 minus length bits: 5 for two bytes, 4 for three, 3 for four. For 0xc3 0xa9
    // the code is 0x03 << 6 | 0x29 = 0xe9, at least 0x80, so the length is 2.
    unsigned int code = lead & (0x7fU >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i) & 0x3f);
    }
    // Also rejected: a form longer than its code point needs, anything past U+10FFFF, and the
    // UTF-16 surrogates, which UTF-8 may not carry.
    if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return 0;
    }
    return length;
}

std::string optional_number(const std::optional<int>& value) {
    return value ? std::to_string(*value) : "null";
}

std::string optional_json_string(const std::optional<std::string>& text) {
    return text ? json_string(*text) : "null";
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
                ", \"returned\": " + optional_number(wait.returned) + "}";
    }
    json += "], \"writes\": [";
    for (std::size_t i = 0; i < process.writes.size(); ++i) {
        const Write& write = process.writes[i];
        json += (i == 0 ? "" : ", ");
        json += "{\"tid\": " + std::to_string(write.tid) + ", \"ns\": " + std::to_string(write.ns) +
                ", \"end_ns\": " + std::to_string(write.end_ns) +
                ", \"fd\": " + std::to_string(write.fd) +
                ", \"stream\": " + optional_json_string(stream_name(write.stream)) +
                ", \"call\": " + json_string(write.call) +
                ", \"bytes\": " + std::to_string(write.bytes) + ", \"data\": ";
        // What went elsewhere is no view's output: with a bound, none of it.
        const std::size_t bound = is_output(write) || kept == SIZE_MAX ? kept : 0;
        // Data that fits is written whole, and missing data as null.
        if (!write.data || write.data->size() <= bound) {
            json += optional_json_string(write.data) + "}";
            continue;
        }
        // Cut before a character, not inside one.
        std::size_t cut = bound;
        // Backs up over at most three continuation bytes, the most a four-byte sequence has, so
        // the kept prefix ends at the start of a character. With a bound of 5 and byte 5 the
        // second of a two-byte character, the cut is 4. Reading data[cut] stays in range because
        // the data is longer than the bound.
        while (cut > 0 && bound - cut < 3 &&
               (static_cast<unsigned char>((*write.data)[cut]) & 0xc0) == 0x80) {
            --cut;
        }
        append_json_string(json, std::string_view{*write.data}.substr(0, cut));
        // data_left_out counts the bytes dropped, so a reader can tell a cut write from a short
        // one.
        json += ", \"data_left_out\": " + std::to_string(write.data->size() - cut) + "}";
    }
    return json + "], \"reaped_by\": " + optional_number(process.reaped_by);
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

std::string dot_string(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\n') {
            quoted += "\\n";  // Graphviz's own line break
            continue;
        }
        // Inside a quoted DOT string only the quote and the backslash need a backslash; every
        // other byte passes unchanged.
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

// Forktree's kill comes first, since such a process also carries a signal; then an exit status,
// then a signal.
std::string how_it_ended(const Process& process) {
    if (process.killed_by_forktree) {
        return "killed by forktree";
    }
    if (process.exit_status) {
        return "exited " + std::to_string(*process.exit_status);
    }
    if (process.signal) {
        return "killed by " + signal_name(*process.signal);
    }
    return "did not end";
}

std::string json_string(std::string_view text) {
    std::string quoted;
    append_json_string(quoted, text);
    return quoted;
}

void append_json_string(std::string& quoted, std::string_view text) {
    quoted += '"';
    // Steps by whole UTF-8 sequences: a valid multi-byte sequence is copied as it is, and each
    // byte that starts no valid sequence becomes one escape.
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

std::string visible(std::string_view line) {
    std::string shown;
    for (char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is doubled so that a literal backslash and n in a name cannot be mistaken
        // for an escaped newline.
        if (c == '\\') {
            shown += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            // The format is chosen by byte: the three named forms ignore the byte argument, and
            // any other control byte shows as "\x" and two hex digits, as "\x1b". Bytes from 0x80
            // up pass unchanged.
            std::snprintf(escape, sizeof escape,
                          c == '\n'   ? "\\n"
                          : c == '\r' ? "\\r"
                          : c == '\t' ? "\\t"
                                      : "\\x%02x",
                          byte);
            shown += escape;
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string signal_name(int signal) {
    // sigabbrev_np, a GNU extension, gives the name without "SIG", or null for a number it does
    // not know, which then shows as "signal" and the number.
    if (const char* abbreviation = sigabbrev_np(signal)) {
        return std::string{"SIG"} + abbreviation;
    }
    return "signal " + std::to_string(signal);
}

std::string draw_tree(const Record& record,
                      const std::function<std::string(const Process&)>& label) {
    const std::vector<std::vector<int>> children = created_by(record);
    std::string text;
    // Depth-first, with a stack of its own: a chain of processes can be
    // as deep as the run is long. Each line is prefixed by the branches of
    // its ancestors, down to drawn_depth; deeper lines give their depth as
    // a number, so that the text grows with the number of processes, not
    // with the square of their depth.
    struct Frame {
        // The process whose children this frame walks, and the next of them to draw.
        int index;
        std::size_t next_child;
        std::size_t lead_size;  // the lead's length before this one's own part
    };
    std::string lead;
    std::vector<Frame> stack;
    // The first process is the root; a process whose creator is unknown
    // starts a tree of its own.
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        if (record.processes[i].creator) {
            continue;
        }
        text += label(record.processes[i]) + '\n';
        stack.push_back({static_cast<int>(i), 0, 0});
        while (!stack.empty()) {
            // A reference into the stack, used only before the push_back below, which may move the
            // frames.
            Frame& top = stack.back();
            const auto& kids = children[static_cast<std::size_t>(top.index)];
            // All children drawn: the lead goes back to what it was before this process added to
            // it, and the frame is dropped.
            if (top.next_child == kids.size()) {
                lead.resize(top.lead_size);
                stack.pop_back();
                continue;
            }
            const int child = kids[top.next_child++];
            const bool last = top.next_child == kids.size();
            // The stack holds this child's ancestors, so its size is the child's depth: 1 for a
            // child of a root.
            const std::size_t depth = stack.size();
            text += lead;
            // The lead stops growing at drawn_depth, so a deeper line carries its depth instead,
            // as "[40] └─ " after the lead of the first drawn_depth levels.
            if (depth > drawn_depth) {
                text += "[" + std::to_string(depth) + "] ";
            }
            text += last ? "└─ " : "├─ ";
            text += label(record.processes[static_cast<std::size_t>(child)]);
            text += '\n';
            const std::size_t lead_size = lead.size();
            // A last child's descendants need no bar below it, so it adds blanks; any other adds a
            // bar that joins its later siblings.
            if (depth < drawn_depth) {
                lead += last ? "   " : "│  ";
            }
            stack.push_back({child, 0, lead_size});
        }
    }
    return text;
}

std::string injected_text(const Process& process) {
    // Each call and rule once, in the order they first fired.
    std::vector<std::pair<const Injection*, int>> seen;
    for (const Injection& injection : process.injected) {
        auto same = std::find_if(seen.begin(), seen.end(), [&](const auto& entry) {
            return entry.first->call == injection.call && entry.first->rule == injection.rule;
        });
        if (same == seen.end()) {
            seen.emplace_back(&injection, 1);
        } else {
            ++same->second;
        }
    }
    std::string text;
    for (const auto& [injection, count] : seen) {
        text += text.empty() ? "" : "; ";
        text += injection->call + " failed";
        // For example "fork failed 3 times by --fail fork:1; exec failed by --fail exec:1".
        text += count > 1 ? " " + std::to_string(count) + " times" : "";
        text += " by --fail " + injection->rule;
    }
    return text;
}

std::string process_name(const Process& process) {
    // The name goes through visible, so control bytes in a program's path cannot break a drawn
    // line.
    return visible(program_name(process)) + " " + std::to_string(process.pid);
}

std::string render_text(const Record& record) {
    return draw_tree(record,
                     [](const Process& process) {
                         // One line per process: name and pid, how it ended, then its notes; the
                         // totals line follows the whole tree.
                         std::string line = process_name(process) + " " + how_it_ended(process);
                         if (process.outlived_parent) {
                             line += " (outlived its parent)";
                         }
                         if (!process.injected.empty()) {
                             line += " (" + injected_text(process) + ")";
                         }
                         return line;
                     }) +
           totals(record) + "\n";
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
        // The exec paths and their times go in two parallel arrays, "exec" and "exec_ns", one
        // entry per exec in the same order.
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
        // The signal is written by name, as "SIGKILL", not as a number.
        json += process.signal ? json_string(signal_name(*process.signal)) : "null";
        json += ", \"outlived_parent\": ";
        json += process.outlived_parent ? "true" : "false";
        json += ", \"killed_by_forktree\": ";
        json += process.killed_by_forktree ? "true" : "false";
        // These sections appear only when the record says they were recorded, so a missing key
        // means not recorded rather than empty.
        if (record.calls) {
            json += json_calls(process, kept_bytes);
        }
        if (record.faults) {
            json += json_injected(process);
        }
        json += "}";
    }
    // An empty record gives {"processes": []} on one line.
    return json + (record.processes.empty() ? "]}\n" : "\n]}\n");
}

namespace {

// The processes in tree order, each with its depth; with a stack of its
// own, as draw_tree.
std::vector<std::pair<int, int>> tree_order(const Record& record) {
    const std::vector<std::vector<int>> children = created_by(record);
    std::vector<std::pair<int, int>> order;
    std::vector<std::pair<int, int>> stack;  // (index, depth), next on top
    // Roots are pushed from the last index down so the lowest is popped first; children go on in
    // reverse too, so the result is a preorder with children in creation order, the order
    // draw_tree prints.
    for (std::size_t i = record.processes.size(); i-- > 0;) {
        if (!record.processes[i].creator) {
            stack.emplace_back(static_cast<int>(i), 0);
        }
    }
    while (!stack.empty()) {
        const auto [index, depth] = stack.back();
        stack.pop_back();
        order.emplace_back(index, depth);
        const auto& kids = children[static_cast<std::size_t>(index)];
        for (auto kid = kids.rbegin(); kid != kids.rend(); ++kid) {
            stack.emplace_back(*kid, depth + 1);
        }
    }
    return order;
}

std::string milliseconds(std::int64_t ns) {
    char text[32];
    // Three decimals of a millisecond keep microseconds: 1500000 ns gives "1.500 ms".
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
    return text;
}

}  // namespace

std::string render_timeline(const Record& record, int width) {
    const auto order = tree_order(record);
    // The axis's end, at least 1: the latest creation, end, write return or wait return.
    std::int64_t last = 1;
    for (const Process& process : record.processes) {
        last = std::max({last, process.created_ns, process.ended_ns.value_or(0)});
        for (const Write& write : process.writes) {
            last = std::max(last, write.end_ns);
        }
        for (const Wait& wait : process.waits) {
            last = std::max(last, wait.end_ns);
        }
    }

    // Each row's process as "program pid", and its label: that, indented
    // by its depth in the tree.
    std::vector<std::string> names;
    std::vector<std::string> labels;
    std::size_t label_width = 0;
    for (const auto& [index, depth] : order) {
        const Process& process = record.processes[static_cast<std::size_t>(index)];
        names.push_back(process_name(process));
        const auto level = static_cast<std::size_t>(depth);
        // Indented two spaces a level up to drawn_depth; deeper rows add their depth as "[n] ", as
        // draw_tree does.
        labels.push_back(std::string(std::min(level, drawn_depth) * 2, ' ') +
                         (level > drawn_depth ? "[" + std::to_string(level) + "] " : "") +
                         names.back());
        label_width = std::max(label_width, labels.back().size());
    }
    // The bars take what the width leaves after the labels and two spaces, but never fewer than 10
    // columns.
    const auto bar_width =
        static_cast<std::size_t>(std::max(10, width - static_cast<int>(label_width) - 2));
    // The axis starts at the command's own exec: what comes before it is
    // forktree starting the command, not the command.
    const Process* first = record.processes.empty() ? nullptr : &record.processes.front();
    // Capped at last - 1 so that last - origin, the divisor in column, stays at least 1; without
    // an exec the axis starts at 0.
    const std::int64_t origin =
        first != nullptr && !first->execs.empty() ? std::min(first->execs.front().ns, last - 1) : 0;
    // Maps origin to column 0 and last to bar_width - 1, with earlier times clamped to 0. With
    // origin 0, last 1000 and bar_width 50, 500 ns lands in column 500 * 49 / 1000 = 24.
    auto column = [&](std::int64_t ns) {
        return static_cast<std::size_t>(std::max<std::int64_t>(ns - origin, 0) *
                                        static_cast<std::int64_t>(bar_width - 1) / (last - origin));
    };

    std::string text;
    for (std::size_t row = 0; row < order.size(); ++row) {
        const Process& process = record.processes[static_cast<std::size_t>(order[row].first)];
        std::string bar(bar_width, ' ');
        const std::size_t begin = column(process.created_ns);
        // A process with no end runs to the end of the axis.
        const std::size_t end = column(process.ended_ns.value_or(last));
        for (std::size_t c = begin; c <= end && c < bar_width; ++c) {
            bar[c] = '-';
        }
        // Where marks share a column, later ones win: X over S over E over
        // F over w over r, so that a write is never hidden by a wait.
        for (const Wait& wait : process.waits) {
            // Only waits that collected a child get a mark.
            if (wait.returned) {
                bar[column(wait.end_ns)] = 'r';
            }
        }
        for (const Write& write : process.writes) {
            if (is_output(write)) {
                bar[column(write.end_ns)] = 'w';
            }
        }
        for (const Injection& injection : process.injected) {
            bar[column(injection.ns)] = 'F';
        }
        for (const Exec& exec : process.execs) {
            bar[column(exec.ns)] = 'E';
        }
        // Placed last so that the creation and the end win any shared column; the end is marked
        // only when recorded, so the bar of a process that never ended just stops.
        bar[begin] = 'S';
        if (process.ended_ns) {
            bar[end] = 'X';
        }
        std::string label = labels[row];
        label.resize(label_width, ' ');
        text += label;
        text += "  ";
        text += bar;
        // Trims the blanks after the bar of a process that ended before the axis's end.
        while (text.ends_with(' ')) {
            text.pop_back();
        }
        text += '\n';
    }
    const std::string start = origin == 0 ? "0" : milliseconds(origin);
    const std::string finish = milliseconds(last);
    // The axis line puts the start under the bars' first column and ends the finish time at their
    // last, with at least one space between.
    text +=
        std::string(label_width + 2, ' ') + start +
        std::string(
            bar_width > start.size() + finish.size() ? bar_width - start.size() - finish.size() : 1,
            ' ') +
        finish + "\n";
    text += "S created  E exec  w write  r wait collected a child  X ended";
    text += record.faults ? "  F failed by --fail\n" : "\n";
    text += record.faults ? "one column shows the first of X S E F w r\n"
                          : "one column shows the first of X S E w r\n";

    // Every line written to the command's output, in the order in which
    // the writes returned: one's bytes land before its return.
    struct Line {
        std::int64_t ns;
        std::size_t row;
        std::string text;
    };
    std::vector<Line> lines;
    for (std::size_t row = 0; row < order.size(); ++row) {
        const Process& process = record.processes[static_cast<std::size_t>(order[row].first)];
        for (const Write& write : process.writes) {
            if (!is_output(write)) {
                continue;
            }
            // Lines to standard error carry a prefix; those to standard output carry none.
            const std::string prefix = write.stream == Stream::stderr_stream ? "[stderr] " : "";
            if (!write.data) {
                // A write whose bytes were not kept gets one line saying how many bytes moved and
                // by which call.
                lines.push_back({write.end_ns, row,
                                 prefix + "(" + std::to_string(write.bytes) + " bytes by " +
                                     write.call + ", not kept)"});
                continue;
            }
            std::string_view data = *write.data;
            // One line per newline-ended piece: a final newline adds no empty line, empty data
            // adds no line at all, and "a\n\nb" gives "a", "" and "b".
            while (!data.empty()) {
                const auto newline = data.find('\n');
                const std::string_view line = data.substr(0, newline);
                lines.push_back({write.end_ns, row, prefix + visible(line)});
                data.remove_prefix(newline == std::string_view::npos ? data.size() : newline + 1);
            }
        }
    }
    // Stable, so lines of equal time keep tree order, and those of one write their order in it.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line& a, const Line& b) { return a.ns < b.ns; });
    if (!lines.empty()) {
        text += "\n";
    }
    std::size_t name_width = 0;
    for (const Line& line : lines) {
        // The name column is as wide as the widest name that wrote a line, not the widest of every
        // process.
        name_width = std::max(name_width, names[line.row].size());
    }
    for (const Line& line : lines) {
        std::string name = names[line.row];
        name.resize(name_width, ' ');
        std::string time = milliseconds(line.ns);
        // Times are right-aligned in 11 columns, enough for "9999.999 ms"; a longer one is not
        // cut.
        time.insert(0, time.size() < 11 ? 11 - time.size() : 0, ' ');
        text += time;
        text += "  ";
        text += name;
        text += "  ";
        text += line.text;
        text += '\n';
    }
    return text;
}

namespace {

// Microseconds, the trace-event format's unit, from nanoseconds.
std::string micros(std::int64_t ns) {
    char text[32];
    // Three decimals of a microsecond keep every nanosecond: 1500 ns gives "1.500".
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e3);
    return text;
}

std::string ending(const Process& process) {
    // Shared by a process's life slice and its end instant, so both carry the same outcome.
    std::string text =
        "\"exit_status\": " + optional_number(process.exit_status) + ", \"signal\": ";
    text += process.signal ? json_string(signal_name(*process.signal)) : "null";
    return text + ", \"killed_by_forktree\": " + (process.killed_by_forktree ? "true" : "false");
}

}  // namespace

std::string render_trace_events(const Record& record) {
    std::vector<std::string> events;
    std::int64_t last = 0;
    for (const Process& process : record.processes) {
        // A process with no end runs to the latest end or creation of any process.
        last = std::max(last, process.ended_ns.value_or(process.created_ns));
    }
    // One event: its name (a JSON string), its phase, and the rest of its
    // fields, each starting with ", ".
    auto event = [&](const std::string& name, const char* phase, const std::string& fields) {
        std::string text = "{\"name\": ";
        text += name;
        text += ", \"ph\": \"";
        text += phase;
        text += '"';
        text += fields;
        text += '}';
        events.push_back(std::move(text));
    };
    // Each process has a track of its own: its pid, unless the run reused
    // that pid, then a number above any pid (pid_max is at most 2^22). Each
    // of its threads has a row of its own on that track.
    std::map<pid_t, int> uses;
    for (const Process& process : record.processes) {
        ++uses[process.pid];
    }
    auto track_id = [&](const Process& process) -> std::int64_t {
        // A pid used by two processes gives each a track of 4194304 plus its order, so 4194307 for
        // order 3, while a pid used once is its own track.
        return uses[process.pid] > 1 ? (std::int64_t{1} << 22) + process.order : process.pid;
    };
    auto track_of = [&](const Process& process, pid_t tid = 0) {
        const std::int64_t track = track_id(process);
        std::string where = ", \"pid\": ";
        where += std::to_string(track);
        where += ", \"tid\": ";
        where += std::to_string(tid == 0 || tid == process.pid ? track : tid);
        return where;
    };
    auto at = [](std::int64_t ns) {
        std::string text = ", \"ts\": ";
        text += micros(ns);
        return text;
    };
    auto with_args = [](const std::string& args) {
        std::string text = ", \"args\": {";
        text += args;
        text += '}';
        return text;
    };

    for (const Process& process : record.processes) {
        const std::string where = track_of(process);
        const std::string name =
            json_string(program_name(process) + " " + std::to_string(process.pid));
        const std::int64_t end = process.ended_ns.value_or(last);
        auto slice = [&](const std::string& title, std::int64_t from, std::int64_t to,
                         const std::string& args, const std::string& place) {
            std::string fields = at(from);
            fields += ", \"dur\": ";
            // Clamped at 0, so an end recorded before its start cannot give a negative duration.
            fields += micros(std::max<std::int64_t>(to - from, 0));
            fields += place;
            fields += with_args(args);
            // Phase "X" is a complete event: a start and a duration in one.
            event(title, "X", fields);
        };
        auto instant = [&](const std::string& title, std::int64_t when, const std::string& args,
                           const std::string& place) {
            // Phase "i" is an instant; scope "t" pins it to its thread's row.
            std::string fields = ", \"s\": \"t\"";
            fields += at(when);
            fields += place;
            fields += with_args(args);
            event(title, "i", fields);
        };

        std::string label = "\"name\": ";
        label += name;
        // Metadata ("M") events name each track and sort the tracks by order of creation rather
        // than by track number.
        event("\"process_name\"", "M", where + with_args(label));
        event("\"process_sort_index\"", "M",
              where + with_args("\"sort_index\": " + std::to_string(process.order)));
        std::string life = "\"pid\": " + std::to_string(process.pid);
        life += ", \"ppid\": " + std::to_string(process.ppid);
        life += ", \"order\": " + std::to_string(process.order);
        life += ", ";
        life += ending(process);
        slice(name, process.created_ns, end, life, where);
        for (std::size_t e = 0; e < process.execs.size(); ++e) {
            const Exec& exec = process.execs[e];
            // Each exec's slice runs until the next exec, or to the process's end for the last, so
            // the slices nest within the life slice.
            const std::int64_t until = e + 1 < process.execs.size() ? process.execs[e + 1].ns : end;
            slice(json_string(file_name(exec.path)), exec.ns, until,
                  "\"path\": " + json_string(exec.path), where);
        }
        for (const Wait& wait : process.waits) {
            std::string args = "\"returned\": " + optional_number(wait.returned);
            if (wait.returned) {
                args += ", \"returned_pid\": ";
                args +=
                    std::to_string(record.processes[static_cast<std::size_t>(*wait.returned)].pid);
            }
            slice("\"wait\"", wait.start_ns, wait.end_ns, args, track_of(process, wait.tid));
        }
        // Only what reached the command's output; each write as a slice
        // from its entry to its return, between which its bytes landed.
        for (const Write& write : process.writes) {
            if (!is_output(write)) {
                continue;
            }
            std::string args = "\"fd\": " + std::to_string(write.fd);
            // is_output has just ruled out a write that went elsewhere, so stream_name has a name
            // to give.
            args += ", \"stream\": " + json_string(*stream_name(write.stream));
            args += ", \"call\": " + json_string(write.call);
            args += ", \"bytes\": " + std::to_string(write.bytes);
            args += ", \"data\": ";
            args += optional_json_string(write.data);
            slice("\"write\"", write.ns, write.end_ns, args, track_of(process, write.tid));
        }
        for (const Injection& injection : process.injected) {
            instant(json_string(injection.call + " failed by --fail " + injection.rule),
                    injection.ns, "\"errno\": " + json_string(injection.error), where);
        }
        if (process.ended_ns) {
            instant(json_string(how_it_ended(process)), *process.ended_ns, ending(process), where);
        }
        // The arrow from the creator, bound to the slices at either end.
        if (process.creator) {
            const Process& creator = record.processes[static_cast<std::size_t>(*process.creator)];
            // The process's order, unique in the record, serves as the id that binds the flow's
            // start to its finish.
            std::string flow = ", \"cat\": \"creation\", \"id\": " + std::to_string(process.order);
            flow += at(process.created_ns);
            event("\"created\"", "s", flow + track_of(creator));
            // The start ("s") sits on the creator's track at the moment of creation; the finish
            // ("f") sits on the new process's track, where "bp": "e" binds it to the enclosing
            // slice, its life, rather than to the next slice to begin.
            flow += ", \"bp\": \"e\"";
            event("\"created\"", "f", flow + where);
        }
    }
    // displayTimeUnit asks the viewer to show milliseconds; the ts values stay in microseconds.
    std::string json = "{\"displayTimeUnit\": \"ms\", \"traceEvents\": [";
    for (std::size_t i = 0; i < events.size(); ++i) {
        json += i == 0 ? "\n  " : ",\n  ";
        json += events[i];
    }
    return json + "\n]}\n";
}

std::string render_dot(const Record& record) {
    std::string dot =
        "digraph forktree {\n"
        "  node [shape=box, style=rounded, fontname=\"monospace\"];\n";
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        const Process& process = record.processes[i];
        std::string label = program_name(process) + " " + std::to_string(process.pid) + "\n" +
                            how_it_ended(process);
        // Nodes are named p and the process's index, so the edges below can refer to them.
        dot += "  p" + std::to_string(i) + " [label=" + dot_string(label);
        if (process.outlived_parent) {
            dot += ", style=\"rounded,dashed\"";
        }
        // With value_or(1), a process with no exit status, one killed or one that did not end, is
        // drawn red as well as one that exited non-zero.
        if (process.exit_status.value_or(1) != 0) {
            dot += ", color=red";
        }
        dot += "];\n";
    }
    const std::vector<std::vector<int>> children = created_by(record);
    for (std::size_t i = 0; i < children.size(); ++i) {
        for (int child : children[i]) {
            // One edge from each creator to each process it created, in creation order.
            dot += "  p" + std::to_string(i) + " -> p" + std::to_string(child) + ";\n";
        }
    }
    return dot + "}\n";
}

}  // namespace forkkit::trace
