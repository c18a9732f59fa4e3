// SPDX-License-Identifier: MIT
// Each kind of saved event, read from its members.
#include <algorithm>
#include <array>
#include <utility>

#include "record/event_fields.hpp"

namespace forkkit::record {
namespace {

// Reads every member even after one fails and returns the Wrote regardless; read_event then checks
// fields.good() and drops the event if any read failed. data holds only the first line's share,
// and event_stream.cpp appends the "wrote_more" lines to it.
std::optional<event::Event> read_write(Fields& fields) {
    event::Wrote wrote;
    wrote.pid = fields.number<pid_t>("pid");
    Write& write = wrote.write;
    write.tid = fields.number<pid_t>("tid");
    write.ns = fields.number<std::int64_t>("ns");
    write.end_ns = fields.number<std::int64_t>("end_ns");
    write.fd = fields.number<int>("fd");
    const std::optional<std::string> stream = fields.optional_string("stream");
    // A stream that is absent, or any string other than these two, maps to Stream::elsewhere
    // rather than failing the line.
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
    // The nested members are read through unnamed, not fields, so their outcome reaches fields
    // only through take_problem; when fields.object gives none, waited.unnamed stays empty.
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
    // Unlike exiting, whose cost lies flat on the line, ended's cost is a nested object; when
    // fields.object gives none, ended.cost stays empty.
    if (auto cost = fields.object("cost")) {
        ended.cost = cost->cost();
        fields.take_problem("cost", *cost);
    }
    return ended;
}

std::optional<event::Event> read_group(Fields& fields) {
    // The reads in a braced list run left to right, so members are read in the order pid, ns,
    // pgid, sid.
    event::Grouped grouped{fields.number<pid_t>("pid"),
                           Group{fields.number<std::int64_t>("ns"), fields.number<pid_t>("pgid"),
                                 fields.number<pid_t>("sid")}};
    const std::optional<std::string> terminal = fields.optional_string("terminal");
    // Stops here if any member failed, so the terminal is judged only on a line whose members all
    // read.
    if (!fields.good()) {
        return std::nullopt;
    }
    // The optional terminal, including an absent one, goes to terminal_named; if it gives no
    // Terminal, the line fails under "terminal".
    const std::optional<Terminal> named = terminal_named(terminal);
    if (!named) {
        fields.fail("terminal", "is not a name this reader knows");
        return std::nullopt;
    }
    grouped.group.terminal = *named;
    return grouped;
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
    // Names are converted only after every member has read.
    if (!fields.good()) {
        return std::nullopt;
    }
    const auto named_call = file_call_named(call);
    const auto named_access = access ? access_named(*access) : std::optional{Access::none};
    // An absent "failed" means error 0, matching line_of, which writes "failed" only for a nonzero
    // error; an absent access means Access::none.
    const auto error = failed ? error_named(*failed) : std::optional{0};
    if (!named_call || !named_access || !error) {
        // Only the first unknown name is reported, checked in the order call, access, failed.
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
// Found by linear search on the "event" name; the names match those line_of writes, except
// "wrote_more", which read_line handles before read_event is called. The captureless lambdas
// convert to EventReader, and the 17 must equal the number of entries.
const std::array<std::pair<std::string_view, EventReader>, 17> event_readers{{
    {"started",
     [](Fields& fields) -> std::optional<event::Event> {
         // Aggregate members are read left to right, in their declared order.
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
         // fields.cost() reads the cost from the event's own members, matching Line::cost's flat
         // layout rather than ended's nested object.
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
         // The line's "errno" member fills Injection's error; the members are read in the order
         // call, ns, error, rule.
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
    {"group", [](Fields& fields) -> std::optional<event::Event> { return read_group(fields); }},
}};

}  // namespace

// known goes false only for an object whose string "event" names no reader; then no reader runs
// and the result is none, which read_line counts as a line passed over rather than a bad one.
std::optional<event::Event> read_event(const JsonValue& line, bool& known, std::string& problem) {
    known = true;
    // find is only asked of an object; any other kind of value gets nullptr and falls to the
    // problem below.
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
    // Even an event a reader returned is dropped when any read on fields failed, and fields'
    // problem becomes the caller's problem.
    if (!fields.good()) {
        problem = fields.problem();
        return std::nullopt;
    }
    return event;
}

}  // namespace forkkit::record
