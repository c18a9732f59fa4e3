// Runs a command under ptrace, follows every process that it and its
// descendants create, and returns the record of them. The command keeps the
// tracer's standard input, output and error.
#pragma once

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "faults.hpp"
#include "record.hpp"

namespace forkkit::trace {

struct Options {
    // Calls to make fail, as if the kernel had refused them.
    std::vector<FaultRule> faults;
    // Runs in the command's process after fork, before exec; it may make
    // only async-signal-safe calls (the tracer may have threads).
    std::function<void()> before_exec;
    // When this becomes non-zero (a signal handler sets it), every traced
    // process is killed and reaped, and tracing ends.
    volatile std::sig_atomic_t* interrupted = nullptr;
};

struct Result {
    Record record;
    int status = 0;  // the wait status of the command's process
};

// Why a command could not be traced, with the exit status a shell would
// give: 127 for a command not found, 126 for one that cannot be executed,
// 1 when ptrace is refused.
class TraceError : public std::runtime_error {
public:
    TraceError(int exit_status, const std::string& message)
        : std::runtime_error{message}, exit_status_{exit_status} {}
    [[nodiscard]] int exit_status() const { return exit_status_; }

private:
    int exit_status_;
};

// Traces argv[0] (searched in PATH when it has no slash) with its arguments
// until the last traced process has ended.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// The exit status a shell reports for a wait status: the exit code, or 128
// plus the number of the signal that killed the process.
int shell_status(int wait_status);

}  // namespace forkkit::trace
