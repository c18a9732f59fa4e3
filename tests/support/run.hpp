// SPDX-License-Identifier: MIT
// Runs a built program as a separate process, with its standard output on
// a pipe, a regular file or a pseudo-terminal, and returns the exact bytes
// it wrote on each stream and how it ended.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace forkkit::testing {

// Where the program's standard output goes. Standard error is always a pipe.
// The last two take no output at all: a pipe whose reader has gone, and
// /dev/full, where every write fails with ENOSPC.
enum class Sink { pipe, file, terminal, broken_pipe, full_device };

inline constexpr Sink all_sinks[] = {Sink::pipe, Sink::file, Sink::terminal};

std::string_view name(Sink sink);

// Lets GoogleTest name a sink in test names and failure messages.
inline void PrintTo(Sink sink, std::ostream* os) {
    *os << name(sink);
}

// Text as it arrives through the sink: a terminal's line discipline turns
// every "\n" into "\r\n"; a pipe and a file carry the bytes unchanged; the
// sinks that take no output show nothing.
std::string as_seen_through(Sink sink, std::string_view text);

// The run's standard streams as the child must hold them: standard input
// from /dev/null, standard output on the sink, standard error on a pipe, and
// on Linux no other descriptor past exec.
// attach() is called in a freshly forked child before it execs; it makes
// only async-signal-safe calls.
class ChildStreams {
public:
    ChildStreams(int in, int out, int err) : in_{in}, out_{out}, err_{err} {}
    void attach() const noexcept;

    // The descriptors, in the test's process, that become the child's
    // standard output and error.
    [[nodiscard]] int out() const { return out_; }
    [[nodiscard]] int err() const { return err_; }

private:
    int in_;
    int out_;
    int err_;
};

// What a launcher reports: the process that it started and its wait status.
struct Started {
    pid_t pid = -1;
    int status = 0;
};

// Starts the process under test: forks, calls attach() in the child, execs,
// and waits for the started process. The default launcher does just that;
// the tracer's tests hand in one that runs the program under the tracer.
using Launcher = std::function<Started(const ChildStreams&)>;

struct Outcome {
    std::string out;
    std::string err;
    pid_t pid = -1;  // the process that the launcher started
    int status = 0;  // its raw wait status

    [[nodiscard]] bool exited() const;
    [[nodiscard]] int exit_code() const;  // -1 when a signal ended it
};

// Sets up the streams for `sink`, runs `launch`, and reads both streams to
// their end: until every process that holds them, descendants included, has
// closed them.
Outcome capture(Sink sink, const Launcher& launch);

// Runs argv[0] with the given arguments, in `cwd` when it is not empty.
Outcome run(const std::vector<std::string>& argv, Sink sink, const std::filesystem::path& cwd = {});

// The whole of a file, or "" when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// How many times `what` occurs in `text`, overlaps included.
std::size_t count_of(std::string_view text, std::string_view what);

// The path of a program built by this project.
std::filesystem::path program(std::string_view name);

// A directory that exists for one test and is removed with everything in it.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Creates a file with the given contents inside the directory.
    void add_file(std::string_view name, std::string_view contents = {}) const;

private:
    std::filesystem::path path_;
};

}  // namespace forkkit::testing
