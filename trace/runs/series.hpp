// SPDX-License-Identifier: MIT
// Running one command many times under the tracer, each run with a fresh
// standard output of one kind, and counting what the runs did.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fd.hpp"
#include "runs/run.hpp"
#include "runs/tally.hpp"
#include "terminal_end.hpp"

namespace forkkit::runs {

// What a run's standard output is: the kind decides how the C library
// buffers it (by line on a terminal, in blocks otherwise) and what its
// reader receives (a terminal writes each "\n" as "\r\n").
enum class StdoutKind { pipe, file, tty };

// "pipe", "file" or "tty".
std::string_view name_of(StdoutKind kind);
std::optional<StdoutKind> stdout_kind_named(std::string_view name);
// The kind of an open descriptor: a terminal, a regular file, or else (a
// pipe, a socket, a device such as /dev/null) a pipe.
StdoutKind stdout_kind_of(int fd);

// A fresh standard output for one run. The command's end is close-on-exec
// here, so that only the command's fd 1 holds it. What a pipe or a terminal
// carries is read meanwhile by a thread of its own, so that a command that
// writes more than the kernel buffers is not blocked; a file (unlinked at
// once) is read when the run is over. Throws std::system_error when the
// output cannot be made.
class FreshStdout {
public:
    explicit FreshStdout(StdoutKind kind);
    FreshStdout(const FreshStdout&) = delete;
    FreshStdout& operator=(const FreshStdout&) = delete;
    ~FreshStdout();

    // The descriptor to give the command as its fd 1.
    [[nodiscard]] int command_end() const { return command_end_.get(); }

    // Once every process that held the command's end has ended: what the
    // output's reader received. A terminal's reader sees the end (EIO) only
    // when no one holds the terminal, which this closes its own end for,
    // once its mark has shown that all the command wrote has been read.
    std::string finish();

private:
    StdoutKind kind_;
    Fd reader_end_;
    Fd command_end_;
    std::optional<TerminalEnd> terminal_end_;  // a terminal's alone
    std::thread reader_;
    std::string read_;
};

// One traced run whose standard output was a fresh one of the given kind,
// and what the readers of its standard output and error received. Its
// standard input is /dev/null; its standard error is the same terminal on
// `tty` (as a person at that terminal sees it), else a pipe of its own.
// Throws StartError as run() does, and std::system_error as FreshStdout
// does. The run is made by `runner`, run() when none is given.
struct CapturedRun {
    session::Result result;
    std::string output;
    std::string error_output;
};
using Runner =
    std::function<session::Result(const std::vector<std::string>&, const session::Options&)>;
CapturedRun run_captured(const std::vector<std::string>& argv, session::Options options,
                         StdoutKind kind, const Runner& runner = {});

struct Series {
    Tally tally;
    std::int64_t wall_ns = 0;
    // The interrupt that ended the series early; its run is not counted.
    std::optional<int> interrupted_by;
    // Why a run after the first could not be started, which ended the
    // series: the runs made before it are counted.
    std::exception_ptr stopped_by;
};

// Runs the command `runs` times, one after the other, each under the
// tracer with calls recorded and with a fresh standard output of `kind`.
// Interrupts (SIGINT, SIGQUIT, SIGTERM, SIGHUP) are held for the whole
// series, so that one that comes between two runs is not lost: the first
// ends the series after the run it came in. `progress` is told after each
// run how many are done and how long they took. When the first run cannot
// start, throws as run_captured does. The back end's session is opened
// once, for all the runs.
Series run_series(const std::vector<std::string>& argv, session::Options options, StdoutKind kind,
                  int runs, const std::function<void(int, std::int64_t)>& progress);

}  // namespace forkkit::runs
