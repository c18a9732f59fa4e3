// SPDX-License-Identifier: MIT
// The saved event stream, read: its header, each line into its event, and
// a whole stream into the record again. Its writing is in event_lines.cpp.
#include "record/event_stream.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "record/event_check.hpp"
#include "record/event_fields.hpp"
#include "record/json_text.hpp"

namespace forkkit::record {
namespace {

// The settings a header line gives; none when it is no header this reader
// can read (`error` says why).
std::optional<BuilderSettings> read_header(const std::string& text, std::string& error) {
    const std::optional<JsonValue> header = parse_json(text);
    const JsonValue* version = header ? header->find("forktree_events") : nullptr;
    if (version == nullptr || version->kind != JsonValue::Kind::number) {
        error = "not a stream of forktree events";
        return std::nullopt;
    }
    Fields fields{*header};
    if (const int number = fields.number<int>("forktree_events");
        !fields.good() || number > event_stream_version || number < 1) {
        error = "events of format version " + version->text + ", which this forktree (version " +
                std::to_string(event_stream_version) + ") cannot read";
        return std::nullopt;
    }
    auto flag = [&header](std::string_view name) {
        const JsonValue* value = header->find(name);
        return value != nullptr && value->kind == JsonValue::Kind::boolean && value->boolean;
    };
    return BuilderSettings{.calls = flag("calls"),
                           .faults = flag("faults"),
                           .environment = flag("env"),
                           .files = flag("files"),
                           .watch = flag("watch")};
}

// The next line, without its line end; none at the end, or past
// `longest_event_line` bytes (`too_long`). `ended` says whether it had one.
std::optional<std::string> next_line(std::FILE* in, bool& ended, bool& too_long) {
    std::string line;
    int c = 0;
    while ((c = getc_unlocked(in)) != EOF && c != '\n') {
        if (line.size() == longest_event_line) {
            too_long = true;
            return std::nullopt;
        }
        line += static_cast<char>(c);
    }
    ended = c == '\n';
    if (c == EOF && line.empty()) {
        return std::nullopt;
    }
    return line;
}

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// A write's data carried on from the event before it, which must be a
// write of the same process with room for it.
std::string carry_on(const JsonValue& line, std::optional<event::Event>& last) {
    Fields fields{line};
    const auto pid = fields.number<pid_t>("pid");
    std::string data = fields.string("data");
    if (!fields.good()) {
        return fields.problem();
    }
    auto* wrote = last ? std::get_if<event::Wrote>(&*last) : nullptr;
    if (wrote == nullptr || wrote->pid != pid || !wrote->write.data) {
        return "\"wrote_more\" follows no write of pid " + std::to_string(pid);
    }
    std::string& kept = *wrote->write.data;
    if (data.size() >
        wrote->write.bytes - std::min<std::uint64_t>(wrote->write.bytes, kept.size())) {
        return "\"wrote_more\" carries more than the write's \"bytes\"";
    }
    kept += data;
    return {};
}

// What one line of a stream held: an event; nothing more to take (more of
// a write's data, carried onto the write before it, `last`, or an event of
// a kind a later version added); or what is wrong with it.
struct LineRead {
    enum class Kind { event, passed, bad };
    Kind kind = Kind::bad;
    std::optional<event::Event> event;
    std::string problem;
};

LineRead read_line(const std::string& line, std::optional<event::Event>& last) {
    const std::optional<JsonValue> value = parse_json(line);
    if (!value) {
        return {.kind = LineRead::Kind::bad, .event = std::nullopt, .problem = "not JSON"};
    }
    if (const JsonValue* kind = value->find("event");
        kind != nullptr && kind->kind == JsonValue::Kind::string && kind->text == "wrote_more") {
        std::string problem = carry_on(*value, last);
        return {.kind = problem.empty() ? LineRead::Kind::passed : LineRead::Kind::bad,
                .event = std::nullopt,
                .problem = std::move(problem)};
    }
    bool known = true;
    std::string problem;
    std::optional<event::Event> event = read_event(*value, known, problem);
    if (event) {
        return {.kind = LineRead::Kind::event, .event = std::move(event), .problem = {}};
    }
    return {.kind = known ? LineRead::Kind::bad : LineRead::Kind::passed,
            .event = std::nullopt,
            .problem = std::move(problem)};
}

// The settings that the stream's first line, its header, gives; none when
// it gives none, and `saved` says why.
std::optional<BuilderSettings> stream_header(std::FILE* in, SavedEvents& saved) {
    bool ended = false;
    bool too_long = false;
    const std::optional<std::string> header = next_line(in, ended, too_long);
    if (header) {
        return read_header(*header, saved.error);
    }
    saved.error = std::ferror(in) != 0 ? std::strerror(errno)
                  : too_long           ? "not a stream of forktree events"
                                       : "no events: the file is empty";
    saved.error_line = std::ferror(in) == 0 && too_long ? 1 : 0;
    return std::nullopt;
}

// How a stream read to its end went: its settings, or why it gives no
// record.
struct StreamRead {
    std::optional<BuilderSettings> settings;
    std::string error;
    std::size_t error_line = 0;
    bool cut = false;
};

// A problem with a stream's lines: what it is, and the line's number (0
// for the file as a whole).
struct LineProblem {
    std::size_t line = 0;
    std::string why;
};

// Reads the lines after the header to the stream's end, handing each event
// to `take` once it is whole (a write once the lines that carry on its data
// are read): no more than one event is held at a time. Counts them in
// `count`; `cut` when the last line was cut short.
std::optional<LineProblem> read_lines(std::FILE* in, const BuilderSettings& settings,
                                      const std::function<void(event::Event&&)>& take,
                                      std::size_t& count, bool& cut) {
    EventCheck check{settings.watch};
    std::optional<event::Event> last;
    bool ended = false;
    bool too_long = false;
    for (std::size_t number = 2;; ++number) {
        const std::optional<std::string> line = next_line(in, ended, too_long);
        if (too_long) {
            return LineProblem{number, "longer than any event's line, " +
                                           std::to_string(longest_event_line >> 20) + " MiB"};
        }
        if (!line) {
            break;
        }
        if (blank(*line)) {
            continue;
        }
        LineRead read = read_line(*line, last);
        if (read.kind == LineRead::Kind::bad && !ended) {
            cut = true;  // the last line, cut short as it was written
            break;
        }
        if (read.kind == LineRead::Kind::bad) {
            return LineProblem{number, read.problem};
        }
        if (read.kind == LineRead::Kind::passed) {
            continue;
        }
        if (std::optional<std::string> wrong = check.check(*read.event)) {
            return LineProblem{number, *wrong};
        }
        if (last) {
            take(std::move(*last));
        }
        last = std::move(read.event);
        ++count;
    }
    if (last) {
        take(std::move(*last));
    }
    return std::nullopt;
}

// Reads a stream to its end, event by event, handing each to `take` (see
// read_lines) after `begin` has the settings, so that a run of millions
// of events is read in the memory of its record.
StreamRead read_stream(std::FILE* in, const std::function<void(const BuilderSettings&)>& begin,
                       const std::function<void(event::Event&&)>& take) {
    StreamRead read;
    SavedEvents header_problem;
    const std::optional<BuilderSettings> settings = stream_header(in, header_problem);
    if (!settings) {
        read.error = std::move(header_problem.error);
        read.error_line = header_problem.error_line;
        return read;
    }
    begin(*settings);
    std::size_t count = 0;
    std::optional<LineProblem> problem = read_lines(in, *settings, take, count, read.cut);
    if (!problem && std::ferror(in) != 0) {
        problem = LineProblem{0, std::strerror(errno)};
    }
    if (!problem && count == 0) {
        problem = LineProblem{0, read.cut ? "no events: the only one was cut short"
                                          : "no events: the file holds its header alone"};
    }
    if (problem) {
        read.error = std::move(problem->why);
        read.error_line = problem->line;
    } else {
        read.settings = settings;
    }
    return read;
}

}  // namespace

std::optional<event::Event> read_event_line(std::string_view line, bool& known,
                                            std::string* problem) {
    known = true;
    std::string why;
    const std::optional<JsonValue> value = parse_json(line);
    std::optional<event::Event> event;
    if (value) {
        event = read_event(*value, known, why);
    } else {
        why = "not JSON";
    }
    if (problem != nullptr) {
        *problem = std::move(why);
    }
    return event;
}

SavedEvents read_events(std::FILE* in) {
    SavedEvents saved;
    StreamRead read = read_stream(
        in, [](const BuilderSettings&) {},
        [&saved](event::Event&& event) { saved.events.push_back(std::move(event)); });
    if (!read.settings) {
        saved.events.clear();
    }
    saved.settings = read.settings;
    saved.error = std::move(read.error);
    saved.error_line = read.error_line;
    saved.cut = read.cut;
    return saved;
}

Replayed replay(std::FILE* in) {
    std::optional<RecordBuilder> builder;
    StreamRead read = read_stream(
        in, [&builder](const BuilderSettings& settings) { builder.emplace(settings); },
        [&builder](event::Event&& event) { builder->take(std::move(event)); });
    Replayed replayed{.record = std::nullopt,
                      .error = std::move(read.error),
                      .error_line = read.error_line,
                      .cut = read.cut};
    if (read.settings) {
        replayed.record = builder->finish();
    }
    return replayed;
}

}  // namespace forkkit::record
