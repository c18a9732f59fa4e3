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
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "record/event_check.hpp"
#include "record/json_text.hpp"

namespace forkkit::record {
namespace {

// An event's members as read, each taken by its name. A member that is
// missing, or of the wrong kind, makes the event unreadable, and the first
// such says why; one that may be null gives none.
class Fields {
public:
    explicit Fields(const JsonValue& object) : object_{object} {}

    [[nodiscard]] bool good() const { return problem_.empty(); }
    [[nodiscard]] const std::string& problem() const { return problem_; }

    template <typename Number>
    Number number(std::string_view name) {
        return optional_number<Number>(name, false).value_or(Number{});
    }
    template <typename Number>
    std::optional<Number> optional_number(std::string_view name, bool may_be_null = true) {
        const JsonValue* value = object_.find(name);
        if (value != nullptr && value->kind == JsonValue::Kind::number) {
            Number number{};
            const char* end = value->text.data() + value->text.size();
            const auto [at, error] = std::from_chars(value->text.data(), end, number);
            if (error == std::errc{} && at == end) {
                return number;
            }
            fail(name, error == std::errc::result_out_of_range ? "is out of range"
                                                               : "is not a whole number");
            return std::nullopt;
        }
        if (!(may_be_null && value != nullptr && value->kind == JsonValue::Kind::null)) {
            fail(name, value == nullptr ? "is missing" : "is not a number");
        }
        return std::nullopt;
    }
    bool boolean(std::string_view name) {
        const JsonValue* value = object_.find(name);
        if (value != nullptr && value->kind == JsonValue::Kind::boolean) {
            return value->boolean;
        }
        fail(name, value == nullptr ? "is missing" : "is not true or false");
        return false;
    }
    std::string string(std::string_view name) {
        return optional_string(name, false).value_or(std::string{});
    }
    std::optional<std::string> optional_string(std::string_view name, bool may_be_null = true) {
        const JsonValue* value = object_.find(name);
        if (value != nullptr && value->kind == JsonValue::Kind::string) {
            return value->text;
        }
        if (!(may_be_null && value != nullptr && value->kind == JsonValue::Kind::null)) {
            fail(name, value == nullptr ? "is missing" : "is not a string");
        }
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> strings(std::string_view name) {
        const JsonValue* value = object_.find(name);
        if (value == nullptr || value->kind != JsonValue::Kind::array) {
            if (value == nullptr || value->kind != JsonValue::Kind::null) {
                fail(name, value == nullptr ? "is missing" : "is not a list");
            }
            return std::nullopt;
        }
        std::vector<std::string> list;
        list.reserve(value->items.size());
        for (const JsonValue& item : value->items) {
            if (item.kind != JsonValue::Kind::string) {
                fail(name, "holds what is not a string");
            }
            list.push_back(item.text);
        }
        return list;
    }
    std::optional<Environment> environment() {
        const JsonValue* value = object_.find("environment");
        if (value == nullptr || value->kind != JsonValue::Kind::object) {
            if (value != nullptr && value->kind != JsonValue::Kind::null) {
                fail("environment", "is not an object");
            }
            return std::nullopt;
        }
        Environment environment;
        for (std::size_t i = 0; i < value->names.size(); ++i) {
            if (value->values[i].kind != JsonValue::Kind::string) {
                fail("environment", "holds a value that is not a string");
            }
            environment.emplace(value->names[i], value->values[i].text);
        }
        return environment;
    }
    Exec exec() {
        Exec exec{string("path"), number<std::int64_t>("ns")};
        exec.argv = strings("argv");
        exec.cwd = optional_string("cwd");
        return exec;
    }
    event::Cost cost() {
        return {optional_number<std::int64_t>("cpu_user_ns"),
                optional_number<std::int64_t>("cpu_sys_ns"),
                optional_number<std::int64_t>("max_rss_kib")};
    }
    // A member that is an object, or null.
    std::optional<Fields> object(std::string_view name) {
        const JsonValue* value = object_.find(name);
        if (value != nullptr && value->kind == JsonValue::Kind::object) {
            return Fields{*value};
        }
        if (value == nullptr || value->kind != JsonValue::Kind::null) {
            fail(name, value == nullptr ? "is missing" : "is not an object");
        }
        return std::nullopt;
    }
    // Takes what is wrong with a member object as this one's.
    void take_problem(std::string_view name, const Fields& member) {
        if (!member.good() && problem_.empty()) {
            problem_ = "in \"" + std::string{name} + "\", " + member.problem_;
        }
    }

    void fail(std::string_view name, std::string_view what) {
        if (problem_.empty()) {
            problem_ = "\"" + std::string{name} + "\" " + std::string{what};
        }
    }

private:
    const JsonValue& object_;
    std::string problem_;
};

std::optional<event::Event> read_write(Fields& fields) {
    event::Wrote wrote;
    wrote.pid = fields.number<pid_t>("pid");
    Write& write = wrote.write;
    write.tid = fields.number<pid_t>("tid");
    write.ns = fields.number<std::int64_t>("ns");
    write.end_ns = fields.number<std::int64_t>("end_ns");
    write.fd = fields.number<int>("fd");
    const std::optional<std::string> stream = fields.optional_string("stream");
    write.stream = stream == "stdout"   ? Stream::stdout_stream
                   : stream == "stderr" ? Stream::stderr_stream
                                        : Stream::elsewhere;
    write.call = fields.string("call");
    write.bytes = fields.number<std::uint64_t>("bytes");
    write.data = fields.optional_string("data");
    write.offset = fields.optional_number<std::uint64_t>("offset");
    return wrote;
}

std::optional<event::Event> read_wait(Fields& fields) {
    event::Waited waited;
    waited.pid = fields.number<pid_t>("pid");
    waited.wait.tid = fields.number<pid_t>("tid");
    waited.wait.start_ns = fields.number<std::int64_t>("start_ns");
    waited.wait.end_ns = fields.number<std::int64_t>("end_ns");
    waited.collected = fields.optional_number<pid_t>("collected");
    if (auto unnamed = fields.object("unnamed")) {
        waited.unnamed = event::Waited::Unnamed{unnamed->number<std::uint32_t>("idtype"),
                                                unnamed->number<pid_t>("id")};
        fields.take_problem("unnamed", *unnamed);
    }
    return waited;
}

std::optional<event::Event> read_ended(Fields& fields) {
    event::Ended ended;
    ended.ns = fields.number<std::int64_t>("ns");
    ended.pid = fields.number<pid_t>("pid");
    ended.status = fields.number<int>("status");
    ended.parent = fields.optional_number<pid_t>("parent");
    if (auto cost = fields.object("cost")) {
        ended.cost = cost->cost();
        fields.take_problem("cost", *cost);
    }
    return ended;
}

std::optional<event::Event> read_file_use(Fields& fields) {
    event::FileUsed used;
    used.pid = fields.number<pid_t>("pid");
    FileUse& use = used.use;
    use.ns = fields.number<std::int64_t>("ns");
    const std::string call = fields.string("call");
    used.path = fields.string("path");
    used.to = fields.optional_string("to");
    const std::optional<std::string> access = fields.optional_string("access");
    use.created = fields.boolean("created");
    use.truncated = fields.boolean("truncated");
    use.unnamed = fields.boolean("unnamed");
    const std::optional<std::string> failed = fields.optional_string("failed");
    if (!fields.good()) {
        return std::nullopt;
    }
    const auto named_call = file_call_named(call);
    const auto named_access = access ? access_named(*access) : std::optional{Access::none};
    const auto error = failed ? error_named(*failed) : std::optional{0};
    if (!named_call || !named_access || !error) {
        fields.fail(!named_call     ? "call"
                    : !named_access ? "access"
                                    : "failed",
                    "is not a name this reader knows");
        return std::nullopt;
    }
    use.call = *named_call;
    use.access = *named_access;
    use.error = *error;
    return used;
}

// Each kind of event by its name, and how its fields are read.
using EventReader = std::optional<event::Event> (*)(Fields&);
const std::array<std::pair<std::string_view, EventReader>, 16> event_readers{{
    {"started",
     [](Fields& fields) -> std::optional<event::Event> {
         return event::Started{fields.number<pid_t>("pid"), fields.number<pid_t>("ppid"),
                               fields.environment()};
     }},
    {"created",
     [](Fields& fields) -> std::optional<event::Event> {
         return event::Created{
             fields.number<std::int64_t>("ns"), fields.number<pid_t>("pid"),
             fields.number<pid_t>("ppid"),      fields.optional_number<pid_t>("creator"),
             fields.string("program"),          fields.environment()};
     }},
    {"creator_found",
     [](Fields& fields) -> std::optional<event::Event> {
         return event::CreatorFound{fields.number<pid_t>("pid"), fields.number<pid_t>("creator")};
     }},
    {"attached",
     [](Fields& fields) -> std::optional<event::Event> {
         return event::Attached{fields.number<pid_t>("pid"), fields.number<pid_t>("ppid"),
                                fields.optional_number<pid_t>("parent"), fields.exec(),
                                fields.environment()};
     }},
    {"exec",
     [](Fields& fields) -> std::optional<event::Event> {
         return event::Execd{fields.number<pid_t>("pid"), fields.exec(), fields.environment()};
     }},
    {"exiting",
     [](Fields& fields) -> std::optional<event::Event> {
         return event::Exiting{fields.number<std::int64_t>("ns"), fields.number<pid_t>("pid"),
                               fields.optional_number<pid_t>("parent"), fields.cost()};
     }},
    {"parent_now",
     [](Fields& fields) -> std::optional<event::Event> {
         return event::ParentNow{fields.number<pid_t>("pid"), fields.number<pid_t>("parent")};
     }},
    {"ended", [](Fields& fields) -> std::optional<event::Event> { return read_ended(fields); }},
    {"wrote", [](Fields& fields) -> std::optional<event::Event> { return read_write(fields); }},
    {"waited", [](Fields& fields) -> std::optional<event::Event> { return read_wait(fields); }},
    {"placed",
     [](Fields& fields) -> std::optional<event::Event> {
         return event::Placed{fields.number<pid_t>("pid"),
                              Place{fields.string("cgroup"), fields.number<pid_t>("ns_pid"),
                                    fields.number<std::uint64_t>("pid_ns")}};
     }},
    {"injected",
     [](Fields& fields) -> std::optional<event::Event> {
         return event::Injected{fields.number<pid_t>("pid"),
                                Injection{fields.string("call"), fields.number<std::int64_t>("ns"),
                                          fields.string("errno"), fields.string("rule")}};
     }},
    {"gone",
     [](Fields& fields) -> std::optional<event::Event> {
         return event::Gone{fields.number<pid_t>("pid")};
     }},
    {"killing",
     [](Fields& fields) -> std::optional<event::Event> {
         return event::Killing{fields.number<std::int64_t>("ns")};
     }},
    {"lost",
     [](Fields& fields) -> std::optional<event::Event> {
         return event::Lost{fields.number<std::uint64_t>("count")};
     }},
    {"file", [](Fields& fields) -> std::optional<event::Event> { return read_file_use(fields); }},
}};

// The event a line holds; none when it is of a kind this reader does not
// know (`known` false) or is not readable (`known` true, and `problem`
// says why).
std::optional<event::Event> read_event(const JsonValue& line, bool& known, std::string& problem) {
    known = true;
    const JsonValue* name = line.kind == JsonValue::Kind::object ? line.find("event") : nullptr;
    if (name == nullptr || name->kind != JsonValue::Kind::string) {
        problem = line.kind != JsonValue::Kind::object ? "not a JSON object"
                  : name == nullptr                    ? "no \"event\" names its kind"
                                                       : "\"event\" is not a string";
        return std::nullopt;
    }
    Fields fields{line};
    std::optional<event::Event> event;
    const auto reader =
        std::find_if(event_readers.begin(), event_readers.end(),
                     [&name](const auto& entry) { return entry.first == name->text; });
    if (reader == event_readers.end()) {
        known = false;
    } else {
        event = reader->second(fields);
    }
    if (!fields.good()) {
        problem = fields.problem();
        return std::nullopt;
    }
    return event;
}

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
std::string carry_on(const JsonValue& line, std::vector<event::Event>& events) {
    Fields fields{line};
    const auto pid = fields.number<pid_t>("pid");
    std::string data = fields.string("data");
    if (!fields.good()) {
        return fields.problem();
    }
    auto* wrote = events.empty() ? nullptr : std::get_if<event::Wrote>(&events.back());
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
// a write's data, carried onto the write before it in `events`, or an
// event of a kind a later version added); or what is wrong with it.
struct LineRead {
    enum class Kind { event, passed, bad };
    Kind kind = Kind::bad;
    std::optional<event::Event> event;
    std::string problem;
};

LineRead read_line(const std::string& line, std::vector<event::Event>& events) {
    const std::optional<JsonValue> value = parse_json(line);
    if (!value) {
        return {.kind = LineRead::Kind::bad, .event = std::nullopt, .problem = "not JSON"};
    }
    if (const JsonValue* kind = value->find("event");
        kind != nullptr && kind->kind == JsonValue::Kind::string && kind->text == "wrote_more") {
        std::string problem = carry_on(*value, events);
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
    bool ended = false;
    bool too_long = false;
    const auto fail = [&saved](std::size_t number, std::string why) {
        saved.error = std::move(why);
        saved.error_line = number;
        saved.events.clear();
        return std::move(saved);
    };
    const std::optional<BuilderSettings> settings = stream_header(in, saved);
    if (!settings) {
        return saved;
    }
    EventCheck check{settings->watch};
    std::size_t number = 1;
    for (;;) {
        ++number;
        const std::optional<std::string> line = next_line(in, ended, too_long);
        if (too_long) {
            return fail(number, "longer than any event's line, " +
                                    std::to_string(longest_event_line >> 20) + " MiB");
        }
        if (!line) {
            break;
        }
        if (blank(*line)) {
            continue;
        }
        LineRead read = read_line(*line, saved.events);
        if (read.kind == LineRead::Kind::passed) {
            continue;
        }
        if (read.kind == LineRead::Kind::bad && !ended) {
            saved.cut = true;  // the last line, cut short as it was written
            break;
        }
        if (read.kind == LineRead::Kind::bad) {
            return fail(number, read.problem);
        }
        if (std::optional<std::string> wrong = check.check(*read.event)) {
            return fail(number, *wrong);
        }
        saved.events.push_back(std::move(*read.event));
    }
    if (std::ferror(in) != 0) {
        return fail(0, std::strerror(errno));
    }
    if (saved.events.empty()) {
        return fail(0, saved.cut ? "no events: the only one was cut short"
                                 : "no events: the file holds its header alone");
    }
    saved.settings = settings;
    return saved;
}

Replayed replay(std::FILE* in) {
    SavedEvents saved = read_events(in);
    Replayed replayed{.record = std::nullopt,
                      .error = saved.error,
                      .error_line = saved.error_line,
                      .cut = saved.cut};
    if (!saved.settings) {
        return replayed;
    }
    RecordBuilder builder{*saved.settings};
    for (event::Event& event : saved.events) {
        builder.take(std::move(event));
    }
    replayed.record = builder.finish();
    return replayed;
}

}  // namespace forkkit::record
