// SPDX-License-Identifier: MIT
#include "record/record.hpp"

#include <algorithm>
#include <functional>
#include <queue>

namespace forkkit::record {

namespace {

// The index of the process that created process `i`, when it is one of the
// record's.
std::optional<std::size_t> creator_of(const Record& record, std::size_t i) {
    const auto& creator = record.processes[i].creator;
    // A creator that is negative or names no process of the record counts as none, so Creations
    // never indexes past its arrays.
    if (creator && *creator >= 0 && static_cast<std::size_t>(*creator) < record.processes.size()) {
        return static_cast<std::size_t>(*creator);
    }
    return std::nullopt;
}

}  // namespace

Creations::Creations(const Record& record) : starts_(record.processes.size() + 1, 0) {
    // Counted first, then each list's start is the sum of the counts
    // before it, then the lists are filled in order of creation.
    const std::size_t count = record.processes.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (const auto creator = creator_of(record, i)) {
            // Each count is stored one place ahead, so that after the sums below starts_[c] is
            // where c's list begins and starts_[c + 1] where it ends. For three processes, 1 and 2
            // created by 0, the counts give 0, 2, 0, 0, the sums give 0, 2, 2, 2, and created_ is
            // 1, 2.
            ++starts_[*creator + 1];
        }
    }
    for (std::size_t i = 1; i <= count; ++i) {
        starts_[i] += starts_[i - 1];
    }
    created_.resize(starts_[count]);
    // Each creator's next free slot, starting at its list's start; walking the processes by index
    // fills each list in order of creation.
    std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
    for (std::size_t i = 0; i < count; ++i) {
        if (const auto creator = creator_of(record, i)) {
            created_[next[*creator]++] = static_cast<int>(i);
        }
    }
}

Creations created_by(const Record& record) {
    return Creations{record};
}

std::pair<std::int64_t, std::int64_t> split_cpu_time(std::uint64_t total_ns, std::uint64_t user,
                                                     std::uint64_t system) {
    const auto total = static_cast<std::int64_t>(total_ns);
    // With no system ticks the whole total is user time; returning here also keeps the division
    // below from dividing by zero when both counts are 0. For a total of 1000 with 3 user ticks
    // and 1 system tick, user is 750 and system 250.
    if (system == 0) {
        return {total, 0};
    }
    const auto user_part =
        static_cast<std::int64_t>(static_cast<double>(total_ns) * static_cast<double>(user) /
                                  static_cast<double>(user + system));
    // System time is what is left, so the two parts add up to the total.
    return {user_part, total - user_part};
}

std::int64_t saturating_sum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // Overflow is only possible when both have the same sign, so b's sign tells which way it went.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? INT64_MAX : INT64_MIN;
    }
    return sum;
}

std::int64_t ended_or(const Process& process, std::int64_t last) {
    // An end recorded before the creation is lifted to the creation, so a span from one to the
    // other is never negative.
    return std::max(process.ended_ns.value_or(last), process.created_ns);
}

int first_wait_status(const Record& record) {
    if (record.processes.empty()) {
        return 0;
    }
    const Process& first = record.processes.front();
    if (first.signal) {
        // Built as a wait status is: the signal in the low seven bits with 0x80 for a core, or the
        // exit status in the second byte, so exit 1 gives 256.
        return (*first.signal & 0x7f) | (first.core_dumped ? 0x80 : 0);
    }
    return (first.exit_status.value_or(0) & 0xff) << 8;
}

std::int64_t latest_time(const Record& record) {
    // Starting at 1 keeps the result usable as a divisor even for a record with no times.
    std::int64_t last = 1;
    for (const Process& process : record.processes) {
        last = std::max({last, process.created_ns, process.ended_ns.value_or(0)});
        for (const Exec& exec : process.execs) {
            last = std::max(last, exec.ns);
        }
        for (const Injection& injection : process.injected) {
            last = std::max(last, injection.ns);
        }
        for (const Write& write : process.writes) {
            last = std::max(last, write.end_ns);
        }
        for (const Wait& wait : process.waits) {
            last = std::max(last, wait.end_ns);
        }
    }
    return last;
}

const std::string& program_path(const Process& process) {
    return process.execs.empty() ? process.inherited_path : process.execs.back().path;
}

std::string file_name(const std::string& path) {
    // With no '/' at all, npos + 1 wraps to 0 and the whole path is kept; for a path ending in
    // '/', the empty final part gives back the whole path.
    std::string name = path.substr(path.find_last_of('/') + 1);
    return name.empty() ? path : name;
}

std::string program_name(const Process& process) {
    const std::string& path = program_path(process);
    return path.empty() ? "?" : file_name(path);
}

bool failed(const Process& process) {
    return (process.exit_status && *process.exit_status != 0) || process.signal;
}

bool is_output(const Write& write) {
    return write.stream != Stream::elsewhere;
}

std::optional<std::string> stream_name(Stream stream) {
    switch (stream) {
        case Stream::stdout_stream:
            return "stdout";
        case Stream::stderr_stream:
            return "stderr";
        case Stream::elsewhere:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> terminal_name(Terminal terminal) {
    switch (terminal) {
        case Terminal::foreground:
            return "foreground";
        case Terminal::background:
            return "background";
        case Terminal::none:
            break;
    }
    return std::nullopt;
}

std::optional<Terminal> terminal_named(const std::optional<std::string>& name) {
    for (const Terminal terminal : {Terminal::none, Terminal::foreground, Terminal::background}) {
        // terminal_name gives none for Terminal::none, so a missing name maps to Terminal::none,
        // while a name that no terminal gives maps to none.
        if (terminal_name(terminal) == name) {
            return terminal;
        }
    }
    return std::nullopt;
}

void mark_concurrent_writes(Record& record) {
    for (Stream stream : {Stream::stdout_stream, Stream::stderr_stream}) {
        std::vector<Write*> writes;
        for (Process& process : record.processes) {
            for (Write& write : process.writes) {
                // Writes with a known offset are never marked here.
                if (write.stream == stream && !write.offset) {
                    writes.push_back(&write);
                }
            }
        }
        std::sort(writes.begin(), writes.end(),
                  [](const Write* a, const Write* b) { return a->ns < b->ns; });
        // One sweep by entry: the calls still in progress at a write's entry
        // overlap it. Those not marked yet wait in `unmarked`, so that each
        // is marked once.
        using Active = std::pair<std::int64_t, Write*>;  // by return
        std::priority_queue<Active, std::vector<Active>, std::greater<>> active;
        std::vector<Write*> unmarked;
        for (Write* write : writes) {
            // A call that returned at or before this entry can overlap neither this write nor any
            // later one, whose entries are no earlier.
            while (!active.empty() && active.top().first <= write->ns) {
                active.pop();
            }
            // Any call still in the heap overlaps this one. The unmarked earlier writes that
            // overlap it are those not yet returned at its entry; the rest have returned and can
            // meet no later write, so the list is emptied either way.
            if (!active.empty()) {
                write->concurrent = true;
                for (Write* other : unmarked) {
                    other->concurrent = other->concurrent || other->end_ns > write->ns;
                }
                unmarked.clear();
            }
            active.emplace(write->end_ns, write);
            // A write already marked, here or in the record as given, needs no later marking, so
            // only unmarked ones wait.
            if (!write->concurrent) {
                unmarked.push_back(write);
            }
        }
    }
}

std::vector<WriteAt> output_order(const Record& record) {
    std::vector<WriteAt> order;
    for (std::size_t p = 0; p < record.processes.size(); ++p) {
        const auto& writes = record.processes[p].writes;
        for (std::size_t w = 0; w < writes.size(); ++w) {
            if (is_output(writes[w])) {
                order.push_back({p, w});
            }
        }
    }
    const auto write_at = [&](const WriteAt& at) -> const Write& {
        return record.processes[at.process].writes[at.write];
    };
    // Stable, so writes that returned at the same time keep their process and call order.
    std::stable_sort(order.begin(), order.end(), [&](const WriteAt& a, const WriteAt& b) {
        return write_at(a).end_ns < write_at(b).end_ns;
    });
    // The places that a stream's writes with offsets hold, given to them
    // again in the order of their offsets.
    for (Stream stream : {Stream::stdout_stream, Stream::stderr_stream}) {
        // Positions in the return order; the writes at them are dealt out again so that offsets
        // rise from the first position to the last, while every other write stays put. For writes
        // at positions 1 and 4 with offsets 80 and 0, the one at offset 0 moves to 1 and the other
        // to 4.
        std::vector<std::size_t> places;
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (write_at(order[i]).stream == stream && write_at(order[i]).offset) {
                places.push_back(i);
            }
        }
        std::vector<WriteAt> by_offset;
        by_offset.reserve(places.size());
        for (std::size_t place : places) {
            by_offset.push_back(order[place]);
        }
        // Stable, so equal offsets keep their return order.
        std::stable_sort(by_offset.begin(), by_offset.end(),
                         [&](const WriteAt& a, const WriteAt& b) {
                             return *write_at(a).offset < *write_at(b).offset;
                         });
        for (std::size_t i = 0; i < places.size(); ++i) {
            order[places[i]] = by_offset[i];
        }
    }
    return order;
}

}  // namespace forkkit::record
