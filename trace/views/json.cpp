// SPDX-License-Identifier: MIT
#include "views/json.hpp"

#include <cstdio>

#include "views/describe.hpp"
#include "views/files.hpp"

namespace forkkit::views {
namespace {

// ", \"waits\": [...], \"writes\": [...], \"reaped_by\": ..." for a record of calls,
// with at most `kept` bytes of each write's data.
std::string json_calls(const record::Process& process, std::size_t kept) {
    std::string json = ", \"waits\": [";
    // Waits and writes keep their recorded order, and each object carries the id of the thread
    // that made the call.
    for (std::size_t i = 0; i < process.waits.size(); ++i) {
        const record::Wait& wait = process.waits[i];
        json += (i == 0 ? "" : ", ");
        json += "{\"tid\": " + std::to_string(wait.tid) +
                ", \"start_ns\": " + std::to_string(wait.start_ns) +
                ", \"end_ns\": " + std::to_string(wait.end_ns) +
                ", \"returned\": " + json_or_null(wait.returned) + "}";
    }
    json += "], \"writes\": [";
    for (std::size_t i = 0; i < process.writes.size(); ++i) {
        const record::Write& write = process.writes[i];
        json += (i == 0 ? "" : ", ");
        json += "{\"tid\": " + std::to_string(write.tid) + ", \"ns\": " + std::to_string(write.ns) +
                ", \"end_ns\": " + std::to_string(write.end_ns) +
                ", \"fd\": " + std::to_string(write.fd) +
                ", \"stream\": " + json_or_null(stream_name(write.stream)) +
                ", \"call\": " + record::json_string(write.call) +
                ", \"bytes\": " + std::to_string(write.bytes) + ", \"offset\": " +
                (write.offset ? std::to_string(*write.offset) : std::string{"null"}) +
                ", \"concurrent\": " + (write.concurrent ? "true" : "false") + ", \"data\": ";
        // What went elsewhere is no view's output: with a bound, none of it.
        const std::size_t bound = is_output(write) || kept == SIZE_MAX ? kept : 0;
        // With kept at SIZE_MAX every write's data goes in whole; otherwise a write that is not
        // output gets a bound of 0, so any data it had is left out and only counted. Data that is
        // absent, or that fits within the bound, is written whole, or as null.
        if (!write.data || write.data->size() <= bound) {
            json += json_or_null(write.data) + "}";
            continue;
        }
        // Cut before a character, not inside one.
        std::size_t cut = bound;
        // Steps back over UTF-8 continuation bytes (top bits 10), at most three, so the cut lands
        // on the start of a character: with a bound of 5 where bytes 5 and 4 are continuations,
        // cut ends at 3.
        while (cut > 0 && bound - cut < 3 &&
               (static_cast<unsigned char>((*write.data)[cut]) & 0xc0) == 0x80) {
            --cut;
        }
        record::append_json_string(json, std::string_view{*write.data}.substr(0, cut));
        // data_left_out counts every byte from cut to the end, so it can exceed size minus the
        // bound by up to three.
        json += ", \"data_left_out\": " + std::to_string(write.data->size() - cut) + "}";
    }
    return json + "], \"reaped_by\": " + json_or_null(process.reaped_by);
}

std::string json_terminal(record::Terminal terminal) {
    const std::optional<std::string> name = record::terminal_name(terminal);
    return name ? record::json_string(*name) : "null";
}

// A process's job as it was last seen, then each it was seen in.
std::string json_groups(const std::vector<record::Group>& groups) {
    // Called only with a non-empty list; the last group gives the top-level pgid, sid and
    // terminal.
    const record::Group& last = groups.back();
    std::string json = ", \"pgid\": " + std::to_string(last.pgid) +
                       ", \"sid\": " + std::to_string(last.sid) +
                       ", \"terminal\": " + json_terminal(last.terminal) + ", \"groups\": [";
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const record::Group& group = groups[i];
        json += (i == 0 ? "{\"ns\": " : ", {\"ns\": ") + std::to_string(group.ns) +
                ", \"pgid\": " + std::to_string(group.pgid) +
                ", \"sid\": " + std::to_string(group.sid) +
                ", \"terminal\": " + json_terminal(group.terminal) + "}";
    }
    return json + "]";
}

// ", \"injected\": [...]" for a record made with fault rules.
std::string json_injected(const record::Process& process) {
    std::string json = ", \"injected\": [";
    for (std::size_t i = 0; i < process.injected.size(); ++i) {
        const record::Injection& injection = process.injected[i];
        json += (i == 0 ? "" : ", ");
        json += "{\"call\": " + record::json_string(injection.call) +
                ", \"ns\": " + std::to_string(injection.ns) +
                ", \"errno\": " + record::json_string(injection.error) +
                ", \"rule\": " + record::json_string(injection.rule) + "}";
    }
    return json + "]";
}

}  // namespace

std::string json_or_null(const std::optional<int>& value) {
    return value ? std::to_string(*value) : "null";
}

std::string json_or_null(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : "null";
}

// An absent list is null, while a present empty one is [], so the two stay distinct.
std::string json_or_null(const std::optional<std::vector<std::string>>& list) {
    if (!list) {
        return "null";
    }
    std::string json = "[";
    for (std::size_t i = 0; i < list->size(); ++i) {
        json += i == 0 ? "" : ", ";
        record::append_json_string(json, (*list)[i]);
    }
    return json + "]";
}

std::string json_or_null(const std::optional<record::EnvironmentChange>& change) {
    if (!change) {
        return "null";
    }
    // {"added": {"NAME": "value", ...}, "changed": {...}, "removed": [...]}
    auto object = [](const std::vector<std::pair<std::string, std::string>>& entries) {
        std::string json = "{";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            json += i == 0 ? "" : ", ";
            record::append_json_string(json, entries[i].first);
            json += ": ";
            record::append_json_string(json, entries[i].second);
        }
        return json + "}";
    };
    // removed is wrapped in an optional to reuse the list writer; added and changed keep their
    // vector order.
    return "{\"added\": " + object(change->added) + ", \"changed\": " + object(change->changed) +
           ", \"removed\": " + json_or_null(std::optional{change->removed}) + "}";
}

std::string json_or_null(const std::optional<std::string>& text) {
    return text ? record::json_string(*text) : "null";
}

namespace {

// One field of each of a process's execs, as a JSON array.
template <typename Field>
std::string exec_list(const record::Process& process, Field&& field) {
    // Each field forms its own array, one entry per exec in order, so index e of exec, exec_ns,
    // argv and cwd all describe the same exec.
    std::string json = "[";
    for (std::size_t e = 0; e < process.execs.size(); ++e) {
        json += e == 0 ? "" : ", ";
        json += field(process.execs[e]);
    }
    return json + "]";
}

const char* json_bool(bool value) {
    return value ? "true" : "false";
}

std::string json_files(const record::Record& record, const record::Process& process) {
    std::string json = ", \"files\": [";
    for (std::size_t i = 0; i < process.files.size(); ++i) {
        json += (i == 0 ? "" : ", ") + file_use_json(record, process.files[i]);
    }
    return json + "]";
}

std::string json_process(const record::Record& record, const record::Process& process,
                         std::size_t kept_bytes) {
    std::string json =
        "{\"pid\": " + std::to_string(process.pid) + ", \"ppid\": " + std::to_string(process.ppid) +
        ", \"order\": " + std::to_string(process.order) +
        ", \"creator\": " + (process.creator ? std::to_string(*process.creator) : "null");
    json += ", \"exec\": " + exec_list(process, [](const record::Exec& exec) {
                return record::json_string(exec.path);
            });
    json += ", \"created_ns\": ";
    // An attached process gets null in place of its creation time.
    json += process.attached ? "null" : std::to_string(process.created_ns);
    json += ", \"exec_ns\": " +
            exec_list(process, [](const record::Exec& exec) { return std::to_string(exec.ns); });
    json += ", \"argv\": " +
            exec_list(process, [](const record::Exec& exec) { return json_or_null(exec.argv); });
    json += ", \"cwd\": " +
            exec_list(process, [](const record::Exec& exec) { return json_or_null(exec.cwd); });
    // The env arrays appear only when record.env is set.
    if (record.env) {
        json += ", \"env\": " +
                exec_list(process, [](const record::Exec& exec) { return json_or_null(exec.env); });
    }
    json += ", \"ended_ns\": ";
    json += process.ended_ns ? std::to_string(*process.ended_ns) : "null";
    json += ", \"exit_status\": ";
    json += process.exit_status ? std::to_string(*process.exit_status) : "null";
    json += ", \"signal\": ";
    // The signal is written by name, e.g. "SIGKILL", or as "signal 77" for one with no name.
    json += process.signal ? record::json_string(signal_name(*process.signal)) : "null";
    json += ", \"outlived_parent\": ";
    json += json_bool(process.outlived_parent);
    json += ", \"killed_by_forktree\": ";
    json += json_bool(process.killed_by_forktree);
    json += ", \"cpu_user_ns\": " + json_or_null(process.cpu_user_ns);
    json += ", \"cpu_sys_ns\": " + json_or_null(process.cpu_sys_ns);
    json += ", \"max_rss_kib\": " + json_or_null(process.max_rss_kib);
    // cgroup, ns_pid and pid_ns appear only when the process has a place; an empty cgroup is
    // written as null.
    if (process.place) {
        const record::Place& place = *process.place;
        json += ", \"cgroup\": ";
        json += place.cgroup.empty() ? "null" : record::json_string(place.cgroup);
        json += ", \"ns_pid\": " + std::to_string(place.ns_pid);
        json += ", \"pid_ns\": " + std::to_string(place.pid_ns);
    }
    // attached and running are written only for a record made by attaching, and then for every
    // process in it.
    if (record.attached) {
        json += ", \"attached\": ";
        json += json_bool(process.attached);
        json += ", \"running\": ";
        json += json_bool(process.running);
    }
    // Each of these sections is present only when the record holds that kind of data, so readers
    // must treat these keys as optional.
    if (record.calls) {
        json += json_calls(process, kept_bytes);
    }
    if (record.faults) {
        json += json_injected(process);
    }
    if (record.files) {
        json += json_files(record, process);
    }
    // Groups are written only when some were seen, which also keeps json_groups from reading
    // back() of an empty list.
    if (!process.groups.empty()) {
        json += json_groups(process.groups);
    }
    return json + "}";
}

}  // namespace

// kept_bytes bounds the data written for each write; SIZE_MAX keeps all of it.
std::string render_json(const record::Record& record, std::size_t kept_bytes) {
    std::string json = "{\"processes\": [";
    // The first process follows "[" on a new line and later ones a comma and a new line; an empty
    // list closes as "[]".
    const char* separator = "\n  ";
    for (const record::Process& process : record.processes) {
        json += separator;
        separator = ",\n  ";
        json += json_process(record, process, kept_bytes);
    }
    json += record.processes.empty() ? "]" : "\n]";
    // lost_events appears only when the record has a count, and the dropped counts only when some
    // process was dropped.
    if (record.lost_events) {
        json += ", \"lost_events\": " + std::to_string(*record.lost_events);
    }
    if (record.dropped != 0) {
        json += ", \"dropped\": " + std::to_string(record.dropped) +
                ", \"dropped_failed\": " + std::to_string(record.dropped_failed);
    }
    return json + "}\n";
}

}  // namespace forkkit::views
