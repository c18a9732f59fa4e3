// SPDX-License-Identifier: MIT
// The saved event stream, written: its header, and each event as one line
// of JSON. Its reading is in event_stream.cpp.
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "record/event_stream.hpp"
#include "record/json_text.hpp"

namespace forkkit::record {
namespace {

// One event's line, member by member.
class Line {
public:
    // Every line opens with its "event" member, so each later member goes in through key with a
    // leading comma, and the line stays one flat JSON object until end closes it.
    explicit Line(std::string_view event) {
        text_ = "{\"event\": ";
        append_json_string(text_, event);
    }

    // Takes any type std::to_string takes; the digits go in bare, as a JSON number.
    template <typename Number>
    Line& number(std::string_view name, Number value) {
        return member(name, std::to_string(value));
    }
    // An absent value is written as JSON null rather than left out, so each line of one kind
    // carries the same members.
    template <typename Number>
    Line& number(std::string_view name, const std::optional<Number>& value) {
        return member(name, value ? std::to_string(*value) : "null");
    }
    // A present string goes through append_json_string, like the event name; an absent one becomes
    // null.
    Line& string(std::string_view name, const std::optional<std::string>& value) {
        key(name);
        if (value) {
            append_json_string(text_, *value);
        } else {
            text_ += "null";
        }
        return *this;
    }
    // An empty list gives [] and an absent one gives null; for example, {"a", "b"} gives ["a",
    // "b"].
    Line& strings(std::string_view name, const std::optional<std::vector<std::string>>& list) {
        key(name);
        if (!list) {
            text_ += "null";
            return *this;
        }
        text_ += '[';
        for (std::size_t i = 0; i < list->size(); ++i) {
            // The separator goes before every element except the first.
            text_ += i == 0 ? "" : ", ";
            append_json_string(text_, (*list)[i]);
        }
        text_ += ']';
        return *this;
    }
    // Left out when there is none: most runs record no environment.
    Line& environment(const std::optional<Environment>& environment) {
        // The other optional members write null when they are absent; this one writes nothing, not
        // even its key.
        if (!environment) {
            return *this;
        }
        key("environment");
        text_ += '{';
        // first keeps a comma off the front of the object, as i == 0 does for lists; entries go
        // out in the order the Environment iterates them.
        bool first = true;
        for (const auto& [name, value] : *environment) {
            text_ += first ? "" : ", ";
            first = false;
            append_json_string(text_, name);
            text_ += ": ";
            append_json_string(text_, value);
        }
        text_ += '}';
        return *this;
    }
    // Writes ns, path, argv and cwd, in that order, as members of the event's own line rather than
    // as a nested object.
    Line& exec(const Exec& exec) {
        number("ns", exec.ns).string("path", exec.path);
        return strings("argv", exec.argv).string("cwd", exec.cwd);
    }
    // Cost is flattened into the event's line as well, whereas the ended event nests its optional
    // cost under "cost".
    Line& cost(const event::Cost& cost) {
        number("cpu_user_ns", cost.cpu_user_ns).number("cpu_sys_ns", cost.cpu_sys_ns);
        return number("max_rss_kib", cost.max_rss_kib);
    }
    // json is added as finished JSON text, unescaped, so callers must pass a whole JSON value,
    // such as null, true or the output of json_string.
    Line& member(std::string_view name, std::string_view json) {
        key(name);
        text_ += json;
        return *this;
    }

    // Moves text_ out, so end must be the last call on a Line; the newline makes each event
    // exactly one line of the stream.
    std::string end() { return std::move(text_) + "}\n"; }

private:
    // Always prefixes a comma, which is correct only because the constructor has already written
    // the first member.
    void key(std::string_view name) {
        text_ += ", ";
        append_json_string(text_, name);
        text_ += ": ";
    }

    std::string text_;
};

// There is one line_of overload per event kind; event_line picks among them with std::visit, so
// every alternative of event::Event needs an overload here or the visit will not compile.
std::string line_of(const event::Started& started) {
    return Line{"started"}
        .number("pid", started.pid)
        .number("ppid", started.ppid)
        .environment(started.environment)
        .end();
}

std::string line_of(const event::Created& created) {
    return Line{"created"}
        .number("ns", created.ns)
        .number("pid", created.pid)
        .number("ppid", created.ppid)
        .number("creator", created.creator)
        .string("program", created.program)
        .environment(created.environment)
        .end();
}

std::string line_of(const event::CreatorFound& found) {
    return Line{"creator_found"}.number("pid", found.pid).number("creator", found.creator).end();
}

std::string line_of(const event::Attached& attached) {
    return Line{"attached"}
        .number("pid", attached.pid)
        .number("ppid", attached.ppid)
        .number("parent", attached.parent)
        .exec(attached.exec)
        .environment(attached.environment)
        .end();
}

std::string line_of(const event::Execd& execd) {
    return Line{"exec"}
        .number("pid", execd.pid)
        .exec(execd.exec)
        .environment(execd.environment)
        .end();
}

std::string line_of(const event::Exiting& exiting) {
    return Line{"exiting"}
        .number("ns", exiting.ns)
        .number("pid", exiting.pid)
        .number("parent", exiting.parent)
        .cost(exiting.cost)
        .end();
}

std::string line_of(const event::ParentNow& parent) {
    return Line{"parent_now"}.number("pid", parent.pid).number("parent", parent.parent).end();
}

// Here cost is built by hand as a nested object whose three members may each be null, and the
// whole member is null when there is no cost; read_ended reads it back through
// fields.object("cost").
std::string line_of(const event::Ended& ended) {
    Line line{"ended"};
    line.number("ns", ended.ns)
        .number("pid", ended.pid)
        .number("status", ended.status)
        .number("parent", ended.parent);
    if (ended.cost) {
        auto or_null = [](const std::optional<std::int64_t>& value) {
            return value ? std::to_string(*value) : std::string{"null"};
        };
        line.member("cost", "{\"cpu_user_ns\": " + or_null(ended.cost->cpu_user_ns) +
                                ", \"cpu_sys_ns\": " + or_null(ended.cost->cpu_sys_ns) +
                                ", \"max_rss_kib\": " + or_null(ended.cost->max_rss_kib) + "}");
    } else {
        line.member("cost", "null");
    }
    return line.end();
}

// A write's data past the first line's MiB follows it a MiB a line, so
// that no line outgrows what a reader takes.
std::string line_of(const event::Wrote& wrote) {
    // With a data_per_line of one MiB and 2.5 MiB of data, the "wrote" line holds the first MiB;
    // the loop then runs with at at 1 MiB and 2 MiB, giving two "wrote_more" lines, the last
    // holding 0.5 MiB.
    const Write& write = wrote.write;
    // Absent data is viewed as empty, so the loop writes no continuation lines, while the "data"
    // member itself still says null.
    const std::string_view data = write.data ? std::string_view{*write.data} : "";
    std::string text =
        Line{"wrote"}
            .number("pid", wrote.pid)
            .number("tid", write.tid)
            .number("ns", write.ns)
            .number("end_ns", write.end_ns)
            .number("fd", write.fd)
            .string("stream", stream_name(write.stream))
            .string("call", write.call)
            .number("bytes", write.bytes)
            .member("data", write.data ? json_string(data.substr(0, data_per_line)) : "null")
            .number("offset", write.offset)
            .end();
    // Each continuation names only the pid, and the reader appends it to the write just before it,
    // so these lines must follow their write directly, as they do inside this one returned string.
    for (std::size_t at = data_per_line; at < data.size(); at += data_per_line) {
        text += Line{"wrote_more"}
                    .number("pid", wrote.pid)
                    .member("data", json_string(data.substr(at, data_per_line)))
                    .end();
    }
    return text;
}

std::string line_of(const event::Waited& waited) {
    Line line{"waited"};
    line.number("pid", waited.pid)
        .number("tid", waited.wait.tid)
        .number("start_ns", waited.wait.start_ns)
        .number("end_ns", waited.wait.end_ns)
        .number("collected", waited.collected);
    // idtype and id are written as a nested object only when unnamed is present; otherwise the
    // member is null.
    if (waited.unnamed) {
        line.member("unnamed", "{\"idtype\": " + std::to_string(waited.unnamed->idtype) +
                                   ", \"id\": " + std::to_string(waited.unnamed->id) + "}");
    } else {
        line.member("unnamed", "null");
    }
    return line.end();
}

std::string line_of(const event::Placed& placed) {
    return Line{"placed"}
        .number("pid", placed.pid)
        .string("cgroup", placed.place.cgroup)
        .number("ns_pid", placed.place.ns_pid)
        .number("pid_ns", placed.place.pid_ns)
        .end();
}

std::string line_of(const event::Injected& injected) {
    const Injection& injection = injected.injection;
    return Line{"injected"}
        .number("pid", injected.pid)
        .number("ns", injection.ns)
        .string("call", injection.call)
        .string("errno", injection.error)
        .string("rule", injection.rule)
        .end();
}

std::string line_of(const event::Gone& gone) {
    return Line{"gone"}.number("pid", gone.pid).end();
}

std::string line_of(const event::Killing& killing) {
    return Line{"killing"}.number("ns", killing.ns).end();
}

std::string line_of(const event::FileUsed& used) {
    const FileUse& use = used.use;
    // When access_name gives none, the "access" member is written as null.
    const auto access = access_name(use.access);
    // Booleans go in through member as bare true or false, because Line has no boolean helper.
    auto flag = [](bool value) { return value ? "true" : "false"; };
    // "failed" is written only for a nonzero error, as its name; read_file_use turns an absent
    // "failed" back into 0.
    return Line{"file"}
        .number("pid", used.pid)
        .number("ns", use.ns)
        .string("call", std::string{file_call_name(use.call)})
        .string("path", used.path)
        .string("to", used.to)
        .string("access", access ? std::optional{std::string{*access}} : std::nullopt)
        .member("created", flag(use.created))
        .member("truncated", flag(use.truncated))
        .member("unnamed", flag(use.unnamed))
        .string("failed", use.error != 0 ? std::optional{error_name(use.error)} : std::nullopt)
        .end();
}

std::string line_of(const event::Grouped& grouped) {
    const Group& group = grouped.group;
    return Line{"group"}
        .number("pid", grouped.pid)
        .number("ns", group.ns)
        .number("pgid", group.pgid)
        .number("sid", group.sid)
        .string("terminal", terminal_name(group.terminal))
        .end();
}

std::string line_of(const event::Lost& lost) {
    return Line{"lost"}.number("count", lost.count).end();
}

}  // namespace

// "files" and "watch" are written only when true, and the closing brace rides on whichever part
// ends the line; read_header reads any absent flag as false. With every setting false, the header
// is {"forktree_events": N, "calls": false, "faults": false, "env": false}.
std::string stream_header(const BuilderSettings& settings) {
    auto flag = [](bool value) { return value ? "true" : "false"; };
    return "{\"forktree_events\": " + std::to_string(event_stream_version) +
           ", \"calls\": " + flag(settings.calls) + ", \"faults\": " + flag(settings.faults) +
           ", \"env\": " + flag(settings.environment) +
           (settings.files ? ", \"files\": true" : "") +
           (settings.watch ? ", \"watch\": true}\n" : "}\n");
}

// The visit resolves to the line_of overload for whichever kind the variant holds; a Wrote can
// yield several lines in the one string.
std::string event_line(const event::Event& event) {
    return std::visit([](const auto& each) { return line_of(each); }, event);
}

}  // namespace forkkit::record
