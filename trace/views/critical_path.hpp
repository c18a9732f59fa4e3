// SPDX-License-Identifier: MIT
// Why a run took as long as it did: the chain of intervals that its end
// waited on, found from who collected whom; what the record proves about
// where the time went; and each process's share of the run's time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/record.hpp"

namespace forkkit::views {

// A part of one process's life on the path, from `start_ns` to `end_ns`.
// A part that ends where its process created the next process on the path
// names that one `before`; a part that begins where a child that it
// collected ended names that one `after`. A part with neither covers its
// process from its creation to its end: the process ran, and the run
// waited for all of it.
struct Segment {
    int order = 0;  // the process
    std::int64_t start_ns = 0;
    std::int64_t end_ns = 0;
    std::optional<int> after;
    std::optional<int> before;

    [[nodiscard]] std::int64_t length_ns() const { return end_ns - start_ns; }
    bool operator==(const Segment&) const = default;
};

// The path in time order, end to end, from `start_ns` (the creation of the
// first process on it) to `end_ns` (the end of the run's last process).
struct CriticalPath {
    std::int64_t start_ns = 0;
    std::int64_t end_ns = 0;
    std::vector<Segment> segments;

    [[nodiscard]] std::int64_t total_ns() const { return end_ns - start_ns; }
};

// What a segment was: "ran" for the whole of its process, else "own".
const char* segment_kind(const record::Record& record, const Segment& segment);

// Walks back from the end of the process that ended last (or, for one
// still running, the record's last time). Inside a process, the time
// before a child that it collected ended is spent in that child: the path
// goes into the child at its end, back through it to its creation, and on
// in its creator from that moment. Of the children a process collected by
// then, the one that ended last is the one it waited for, however the
// process waited (a blocking wait, or a signal and then a wait that did
// not block). Time in which it waited for no child is its own.
// Linear in the processes and waits, without recursion.
CriticalPath critical_path(const record::Record& record);

// The processes off the path that lived longest, longest first, at most
// `count` of them: the ones that did not hold the run up.
std::vector<int> off_path(const record::Record& record, const CriticalPath& path,
                          std::size_t count);

// A finding that the record proves, about the process `order`.
enum class InsightKind {
    // It ran while no other process of the run did, for `ns` in all: a
    // tenth of the run or more. Making it faster makes the run faster.
    alone,
    // A parent whose `count` children ran one after another, none of them
    // overlapping another, none created by or waiting for another: `ns` of
    // the path is theirs; overlapped, the run would take at least
    // `overlapped_ns`.
    serial,
    // The same command line (`argv`) run `count` times (50 or more), `ns`
    // in all; `order` is the first.
    repeated,
};

struct Insight {
    InsightKind kind = InsightKind::alone;
    int order = 0;
    std::int64_t ns = 0;
    int count = 0;
    std::int64_t overlapped_ns = 0;
    std::vector<std::string> argv;

    bool operator==(const Insight&) const = default;
};

// "alone", "serial", "repeated".
const char* insight_name(InsightKind kind);

// The findings, each kind in turn: the longest alone first, then the
// parents that saved most, then the most repeated.
std::vector<Insight> find_insights(const record::Record& record, const CriticalPath& path);

// Each process's share of the run's time. Its weighted time is every
// moment of its life divided among the processes running then; a process
// blocked in a wait is not running, unless none is, when the moment is
// divided among those alive. Its critical time is its segments' length.
// Both add up, over all processes, to `wall_ns`: the time from the first
// process's creation to the last one's end, where some process was alive
// throughout.
struct SharedTime {
    std::vector<long double> weighted_ns;  // by the process's index
    std::vector<std::int64_t> critical_ns;
    std::int64_t wall_ns = 0;
    // How long each process ran while no other did.
    std::vector<std::int64_t> alone_ns;
};

SharedTime share_time(const record::Record& record, const CriticalPath& path);

// Shares of `total` as whole numbers that add up to it: each `part` rounded
// down, and the rest given one by one to those with the largest remainders.
std::vector<std::int64_t> whole_shares(const std::vector<long double>& parts, std::int64_t total);

}  // namespace forkkit::views
