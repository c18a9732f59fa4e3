// SPDX-License-Identifier: MIT
#include "views/trace_events.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "views/describe.hpp"
#include "views/json.hpp"

namespace forkkit::trace {
namespace {

// Microseconds, the trace-event format's unit, from nanoseconds.
std::string micros(std::int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e3);
    return text;
}

std::string ending(const Process& process) {
    std::string text = "\"exit_status\": " + json_or_null(process.exit_status) + ", \"signal\": ";
    text += process.signal ? json_string(signal_name(*process.signal)) : "null";
    return text + ", \"killed_by_forktree\": " + (process.killed_by_forktree ? "true" : "false");
}

}  // namespace

std::string render_trace_events(const Record& record) {
    std::vector<std::string> events;
    std::int64_t last = 0;
    for (const Process& process : record.processes) {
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
            fields += micros(std::max<std::int64_t>(to - from, 0));
            fields += place;
            fields += with_args(args);
            event(title, "X", fields);
        };
        auto instant = [&](const std::string& title, std::int64_t when, const std::string& args,
                           const std::string& place) {
            std::string fields = ", \"s\": \"t\"";
            fields += at(when);
            fields += place;
            fields += with_args(args);
            event(title, "i", fields);
        };

        std::string label = "\"name\": ";
        label += name;
        event("\"process_name\"", "M", where + with_args(label));
        event("\"process_sort_index\"", "M",
              where + with_args("\"sort_index\": " + std::to_string(process.order)));
        std::string life = "\"pid\": " + std::to_string(process.pid);
        life += ", \"ppid\": " + std::to_string(process.ppid);
        life += ", \"order\": " + std::to_string(process.order);
        life += ", ";
        life += ending(process);
        // What it ran last, and what it cost.
        if (!process.execs.empty()) {
            life += ", \"argv\": " + json_or_null(process.execs.back().argv);
            life += ", \"cwd\": " + json_or_null(process.execs.back().cwd);
        }
        life += ", \"cpu_user_ns\": " + json_or_null(process.cpu_user_ns);
        life += ", \"cpu_sys_ns\": " + json_or_null(process.cpu_sys_ns);
        life += ", \"max_rss_kib\": " + json_or_null(process.max_rss_kib);
        slice(name, process.created_ns, end, life, where);
        for (std::size_t e = 0; e < process.execs.size(); ++e) {
            const Exec& exec = process.execs[e];
            const std::int64_t until = e + 1 < process.execs.size() ? process.execs[e + 1].ns : end;
            std::string args = "\"path\": " + json_string(exec.path);
            args += ", \"argv\": " + json_or_null(exec.argv);
            args += ", \"cwd\": " + json_or_null(exec.cwd);
            if (record.env) {
                args += ", \"env\": " + json_or_null(exec.env);
            }
            slice(json_string(file_name(exec.path)), exec.ns, until, args, where);
        }
        for (const Wait& wait : process.waits) {
            std::string args = "\"returned\": " + json_or_null(wait.returned);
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
            args += ", \"stream\": " + json_string(*stream_name(write.stream));
            args += ", \"call\": " + json_string(write.call);
            args += ", \"bytes\": " + std::to_string(write.bytes);
            args += ", \"data\": ";
            args += json_or_null(write.data);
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
            std::string flow = ", \"cat\": \"creation\", \"id\": " + std::to_string(process.order);
            flow += at(process.created_ns);
            event("\"created\"", "s", flow + track_of(creator));
            flow += ", \"bp\": \"e\"";
            event("\"created\"", "f", flow + where);
        }
    }
    std::string json = "{\"displayTimeUnit\": \"ms\", \"traceEvents\": [";
    for (std::size_t i = 0; i < events.size(); ++i) {
        json += i == 0 ? "\n  " : ",\n  ";
        json += events[i];
    }
    return json + "\n]}\n";
}

}  // namespace forkkit::trace
