// SPDX-License-Identifier: MIT
// Many runs of one command, counted: their distinct outputs, tree shapes,
// first writers, orphans and exit statuses. Fed one record at a time and
// plain data throughout, so that it is tested on hand-made records.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "record/record.hpp"

namespace forkkit::runs {

// The output with each decimal number that equals the pid of a process of
// the record written as "<pK>", K being that process's order: outputs of
// runs that differ only in their pids become equal.
std::string with_pids_named(std::string output, const record::Record& record);

// The record's tree without pids, on one line: each process as its
// program's name, ":" and how it ended (an exit status, a signal's name,
// "forktree" when forktree killed it, "?" when its end was not seen), followed by
// the processes it created, in order of creation, in parentheses and
// separated by commas. forkpids gives "forkpids:0(forkpids:0)". A
// backslash comes before each "\", ":", "(", ")" and "," of a name.
std::string shape_of(const record::Record& record);

// A process's place in a tree, from the path of creation-order indices
// that leads to it from the first process ({0}): "the first process",
// "the first child" ({0, 0}), "the first child's second child" ({0, 0, 1}).
// A tree of its own (a process whose creator is unknown) starts at
// "the second unattached process" ({1}). The tally tells places apart
// down to told_generations below a root; a path that ends in further_down
// names all the places below its last generation: "the first child's
// descendants further down" ({0, 0, further_down}).
inline constexpr std::size_t told_generations = 32;
inline constexpr int further_down = -1;
std::string place_name(std::span<const int> path);

// How many bytes of a write's start tell whether a run's output starts
// with it: what the tally compares, and all that a series keeps of it.
inline constexpr std::size_t compared_bytes = 256;

// A kind of outcome and how many runs had it. The key lies in the tally,
// which holds each once, however large: it is valid while the tally is.
struct Counted {
    std::string_view key;
    int count = 0;
};

// How often the process at one place outlived its parent, out of the runs
// in which a process was at that place.
struct PlaceCount {
    std::string place;
    int count = 0;
    int present = 0;
};

class Tally {
public:
    // One run: what its standard output and error received, and its exit
    // status as a shell reports it.
    void add(const record::Record& record, std::string output, std::string error_output,
             int status);

    [[nodiscard]] int runs() const { return runs_; }
    // Each list is most frequent first, ties in the order first seen.
    [[nodiscard]] std::vector<Counted> outputs() const { return sorted(outputs_); }
    [[nodiscard]] std::vector<Counted> error_outputs() const { return sorted(error_outputs_); }
    [[nodiscard]] std::vector<Counted> shapes() const { return sorted(shapes_); }
    // Places named as place_name does; runs that wrote nothing to standard
    // output are not counted here (see silent_runs).
    [[nodiscard]] std::vector<Counted> first_writers() const { return sorted(first_writers_); }
    [[nodiscard]] std::vector<Counted> statuses() const { return sorted(statuses_); }
    [[nodiscard]] int silent_runs() const { return silent_runs_; }
    // Every place but the first process's, in tree order.
    [[nodiscard]] std::vector<PlaceCount> outlived() const;
    // A drawing of a shape (one of shapes()' keys) as a tree, one line per
    // process.
    [[nodiscard]] const std::string& drawing(std::string_view shape) const;

private:
    struct Entry {
        int count = 0;
        int first_seen = 0;
    };
    // Each distinct key is kept once; its hash finds repeats, so that many
    // runs with one large output hold it once.
    using Entries = std::unordered_map<std::string, Entry>;
    static std::vector<Counted> sorted(const Entries& entries);
    void count(Entries& entries, std::string key);

    int runs_ = 0;
    int silent_runs_ = 0;
    Entries outputs_;
    Entries error_outputs_;
    Entries shapes_;
    Entries first_writers_;
    Entries statuses_;
    std::map<std::string, std::string, std::less<>> drawings_;
    // By path, which orders them as the tree does.
    std::map<std::vector<int>, PlaceCount> places_;
};

// How a series of runs was made, for its summary.
struct SeriesFacts {
    std::string command;      // the program's name
    std::string stdout_kind;  // "pipe", "file" or "tty"
    int asked = 0;            // the runs asked for; more than tally.runs() when interrupted
    std::int64_t wall_ns = 0;
    // A run could not be started, and ended the series (interrupted
    // otherwise, when fewer runs were made than asked for).
    bool stopped = false;
    int width = 80;  // the text summary's width, for its header
};

// The summary for people: counts, shares and the outputs themselves, line
// ends shown. At most `shown` distinct outputs and shapes are listed, and
// of each output at most a screenful (--json has them whole).
std::string render_tally_text(const Tally& tally, const SeriesFacts& facts, std::size_t shown = 10);

// {"runs": N, "stdout": ..., "seconds": ..., "outputs": [{"count", "data"}],
//  "stderr_outputs": [{"count", "data"}],
//  "shapes": [{"count", "shape"}], "first_writer": [{"count", "place"}],
//  "outlived": [{"place", "count", "runs"}], "statuses": [{"status", "count"}]}
std::string render_tally_json(const Tally& tally, const SeriesFacts& facts);

// One line of progress, `width` columns at most: a bar, the runs done and
// left, and an estimate of the time left from the pace so far.
std::string progress_line(int done, int total, std::int64_t elapsed_ns, int width);

}  // namespace forkkit::runs
