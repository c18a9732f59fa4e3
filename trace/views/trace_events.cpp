// SPDX-License-Identifier: MIT
#include "views/trace_events.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "views/critical_path.hpp"
#include "views/describe.hpp"
#include "views/json.hpp"

namespace forkkit::views {
namespace {

// Microseconds, the trace-event format's unit, from nanoseconds.
std::string micros(std::int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e3);
    return text;
}

std::string ending(const record::Process& process) {
    std::string text = "\"exit_status\": " + json_or_null(process.exit_status) + ", \"signal\": ";
    text += process.signal ? record::json_string(signal_name(*process.signal)) : "null";
    return text + ", \"killed_by_forktree\": " + (process.killed_by_forktree ? "true" : "false");
}

std::string at(std::int64_t ns) {
    return ", \"ts\": " + micros(ns);
}

std::string with_args(const std::string& args) {
    return ", \"args\": {" + args + '}';
}

// The events of one run, added process by process.
class TraceEvents {
public:
    explicit TraceEvents(const record::Record& record) : record_{record} {
        for (const record::Process& process : record.processes) {
            last_ = std::max(last_, process.ended_ns.value_or(process.created_ns));
            ++uses_[process.pid];
        }
    }

    // A process's track: its name and place, its life and each program it
    // ran as slices, its waits and writes, failures and end as instants, and
    // the arrow from its creator.
    void add(const record::Process& process) {
        const std::string where = track_of(process);
        const std::string name =
            record::json_string(program_name(process) + " " + std::to_string(process.pid));
        const std::int64_t end = process.ended_ns.value_or(last_);
        event("\"process_name\"", "M", where + with_args("\"name\": " + name));
        event("\"process_sort_index\"", "M",
              where + with_args("\"sort_index\": " + std::to_string(process.order)));
        slice(name, process.created_ns, end, life(process), where);
        for (std::size_t e = 0; e < process.execs.size(); ++e) {
            const record::Exec& exec = process.execs[e];
            const std::int64_t until = e + 1 < process.execs.size() ? process.execs[e + 1].ns : end;
            std::string args = "\"path\": " + record::json_string(exec.path);
            args += ", \"argv\": " + json_or_null(exec.argv);
            args += ", \"cwd\": " + json_or_null(exec.cwd);
            if (record_.env) {
                args += ", \"env\": " + json_or_null(exec.env);
            }
            slice(record::json_string(record::file_name(exec.path)), exec.ns, until, args, where);
        }
        add_calls(process);
        for (const record::Injection& injection : process.injected) {
            instant(record::json_string(injection.call + " failed by --fail " + injection.rule),
                    injection.ns, "\"errno\": " + record::json_string(injection.error), where);
        }
        if (process.ended_ns) {
            instant(record::json_string(how_it_ended(process)), *process.ended_ns, ending(process),
                    where);
        }
        // The arrow from the creator, bound to the slices at either end.
        if (process.creator) {
            const record::Process& creator =
                record_.processes[static_cast<std::size_t>(*process.creator)];
            std::string flow = ", \"cat\": \"creation\", \"id\": " + std::to_string(process.order);
            flow += at(process.created_ns);
            event("\"created\"", "s", flow + track_of(creator));
            flow += ", \"bp\": \"e\"";
            event("\"created\"", "f", flow + where);
        }
    }

    // The critical path, a track of its own above the processes': a slice
    // for each segment, named by its process.
    void add_path(const CriticalPath& path) {
        const std::int64_t track =
            (std::int64_t{1} << 22) + static_cast<std::int64_t>(record_.processes.size());
        const std::string where =
            ", \"pid\": " + std::to_string(track) + ", \"tid\": " + std::to_string(track);
        event("\"process_name\"", "M", where + with_args("\"name\": \"critical path\""));
        event("\"process_sort_index\"", "M", where + with_args("\"sort_index\": -1"));
        for (const Segment& segment : path.segments) {
            const record::Process& process =
                record_.processes[static_cast<std::size_t>(segment.order)];
            std::string args = "\"order\": " + std::to_string(segment.order);
            args += ", \"pid\": " + std::to_string(process.pid);
            args += ", \"kind\": " + record::json_string(segment_kind(record_, segment));
            args += ", \"after\": " + json_or_null(segment.after);
            args += ", \"before\": " + json_or_null(segment.before);
            slice(record::json_string(program_name(process) + " " + std::to_string(process.pid)),
                  segment.start_ns, segment.end_ns, args, where);
        }
    }

    [[nodiscard]] std::string text() const {
        std::string json = "{\"displayTimeUnit\": \"ms\", \"traceEvents\": [";
        for (std::size_t i = 0; i < events_.size(); ++i) {
            json += i == 0 ? "\n  " : ",\n  ";
            json += events_[i];
        }
        return json + "\n]}\n";
    }

private:
    // A process's waits, and what it wrote to the command's output: each a
    // slice from its entry to its return, on its thread's row.
    void add_calls(const record::Process& process) {
        for (const record::Wait& wait : process.waits) {
            std::string args = "\"returned\": " + json_or_null(wait.returned);
            if (wait.returned) {
                args += ", \"returned_pid\": ";
                args +=
                    std::to_string(record_.processes[static_cast<std::size_t>(*wait.returned)].pid);
            }
            slice("\"wait\"", wait.start_ns, wait.end_ns, args, track_of(process, wait.tid));
        }
        for (const record::Write& write : process.writes) {
            if (!is_output(write)) {
                continue;
            }
            std::string args = "\"fd\": " + std::to_string(write.fd);
            args += ", \"stream\": " + record::json_string(*stream_name(write.stream));
            args += ", \"call\": " + record::json_string(write.call);
            args += ", \"bytes\": " + std::to_string(write.bytes);
            args += ", \"data\": ";
            args += json_or_null(write.data);
            slice("\"write\"", write.ns, write.end_ns, args, track_of(process, write.tid));
        }
    }

    // Its life's fields: who it is, how it ended, what it ran last, and what
    // it cost.
    static std::string life(const record::Process& process) {
        std::string life = "\"pid\": " + std::to_string(process.pid);
        life += ", \"ppid\": " + std::to_string(process.ppid);
        life += ", \"order\": " + std::to_string(process.order);
        life += ", ";
        life += ending(process);
        if (!process.execs.empty()) {
            life += ", \"argv\": " + json_or_null(process.execs.back().argv);
            life += ", \"cwd\": " + json_or_null(process.execs.back().cwd);
        }
        life += ", \"cpu_user_ns\": " + json_or_null(process.cpu_user_ns);
        life += ", \"cpu_sys_ns\": " + json_or_null(process.cpu_sys_ns);
        life += ", \"max_rss_kib\": " + json_or_null(process.max_rss_kib);
        return life;
    }

    // Each process has a track of its own: its pid, unless the run reused
    // that pid, then a number above any pid (pid_max is at most 2^22). Each
    // of its threads has a row of its own on that track.
    std::string track_of(const record::Process& process, pid_t tid = 0) const {
        const std::int64_t track = uses_.at(process.pid) > 1
                                       ? (std::int64_t{1} << 22) + process.order
                                       : std::int64_t{process.pid};
        return ", \"pid\": " + std::to_string(track) +
               ", \"tid\": " + std::to_string(tid == 0 || tid == process.pid ? track : tid);
    }

    // One event: its name (a JSON string), its phase, and the rest of its
    // fields, each starting with ", ".
    void event(const std::string& name, const char* phase, const std::string& fields) {
        events_.push_back("{\"name\": " + name + ", \"ph\": \"" + phase + '"' + fields + '}');
    }

    void slice(const std::string& title, std::int64_t from, std::int64_t to,
               const std::string& args, const std::string& place) {
        event(title, "X",
              at(from) + ", \"dur\": " + micros(std::max<std::int64_t>(to - from, 0)) + place +
                  with_args(args));
    }

    void instant(const std::string& title, std::int64_t when, const std::string& args,
                 const std::string& place) {
        event(title, "i", ", \"s\": \"t\"" + at(when) + place + with_args(args));
    }

    const record::Record& record_;
    std::int64_t last_ = 0;
    std::map<pid_t, int> uses_;
    std::vector<std::string> events_;
};

}  // namespace

std::string render_trace_events(const record::Record& record) {
    TraceEvents events{record};
    for (const record::Process& process : record.processes) {
        events.add(process);
    }
    if (record.calls) {
        if (const CriticalPath path = critical_path(record); !path.segments.empty()) {
            events.add_path(path);
        }
    }
    return events.text();
}

}  // namespace forkkit::views
