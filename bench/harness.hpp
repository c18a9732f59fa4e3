// SPDX-License-Identifier: MIT
// A small harness for side-by-side timings: it runs whole commands, their
// output discarded, in interleaved rounds so that a busy moment of the
// machine falls on all of them alike, and reports medians.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace forkkit::bench {

struct Command {
    std::string label;
    std::vector<std::string> argv;
};

// Sets a bench up, before anything else: its standard output goes out line
// by line, so that each row shows as soon as it is measured, on a pipe too;
// the bench becomes the subreaper of everything it starts; and SIGINT,
// SIGTERM and SIGHUP end it cleanly: every process still running under it
// is killed, every TempFolder removed, and it ends by that signal.
void begin();

// Waits for the process `pid` (or any child, when -1), as wait4 does, and
// is where an interrupt is acted on.
pid_t wait_for(pid_t pid, int* status, rusage* usage = nullptr);

// A new folder in $TMPDIR (or /tmp), removed with the object, or by an
// interrupt.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix);
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Median wall time in milliseconds of each command over `rounds` runs. A run
// lasts until the command and every process it left behind have ended: the
// harness is their subreaper and waits for them all.
std::vector<double> median_ms(const std::vector<Command>& commands, int rounds);

// The wall time in milliseconds of one run of `command`, which lasts until
// its processes have ended, those it left behind too, but not other
// children of the bench's: those of the process group it is started in,
// which its processes keep unless they make one of their own.
double group_run_ms(const Command& command);

// The number of rounds from the command line (`NAME [ROUNDS]`), or
// `fallback` when none is given; nullopt, after a usage message on standard
// error, when the argument is not a count from 1 to 100000.
std::optional<int> rounds_from(int argc, char** argv, int fallback);

// One run of a command, to its end: its wall time, its peak resident
// memory as the kernel accounts for it, and its wait status.
struct Measured {
    double ms = 0;
    long peak_kib = 0;
    int status = -1;
};

// Runs `argv` once, in a process group of its own (so that ^C reaches the
// bench, which ends the run), with its output and errors on /dev/null.
Measured measure(const std::vector<std::string>& argv);

// The path of a program built by this project.
std::string built(const std::string& name);

// Whether forktree's BPF back end can be used here; where not, forktree has
// said why on standard error.
bool bpf_usable();

// This project's forktree with `arguments` (a watch: -p or --system),
// started once it says it watches (--ready-fd); its pid, or -1 when it
// could not start (it said why on standard error).
pid_t start_watch(std::vector<std::string> arguments);

}  // namespace forkkit::bench
