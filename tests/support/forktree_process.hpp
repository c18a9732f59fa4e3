// SPDX-License-Identifier: MIT
// forktree the command (or another program), started by a test that talks
// to it while it runs:
// writes to its standard input, reads what its command prints, signals it,
// and waits for it with a time limit. Whatever happens, the process is
// killed and reaped when the object goes, with what else runs in its
// process group. Linux only.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "fd.hpp"

namespace forkkit::testing {

class ForktreeProcess {
public:
    enum class Streams {
        // Standard input and output on pipes held by the test, in a process
        // group of its own whose parent (the test) is in another group of
        // the same session: the group is not orphaned, so the kernel lets
        // SIGTSTP stop its members, as in a shell's job.
        pipes,
        // A session of its own whose controlling terminal is a new
        // pseudo-terminal, with standard input and output on it: the test
        // types ^C into it as a user would.
        terminal,
    };

    // Runs forktree with `arguments`; standard error goes to the test's.
    explicit ForktreeProcess(const std::vector<std::string>& arguments,
                             Streams streams = Streams::pipes);
    // Runs forktree with `--ready-fd` and `arguments` (a watch), so that
    // wait_ready() can tell when it watches.
    struct Watch {
        std::vector<std::string> arguments;
        // Where forktree's standard error goes instead of the test's.
        std::string errors{};
    };
    explicit ForktreeProcess(const Watch& watch);
    // Runs another program, `argv` as it is, talked to in the same way.
    struct Program {
        std::vector<std::string> argv;
    };
    ForktreeProcess(const Program& program, Streams streams);
    ForktreeProcess(const ForktreeProcess&) = delete;
    ForktreeProcess& operator=(const ForktreeProcess&) = delete;
    ~ForktreeProcess();

    [[nodiscard]] pid_t pid() const { return pid_; }

    // The wait status, once forktree has ended within `limit`.
    std::optional<int> wait_for(std::chrono::steady_clock::duration limit);

    // What the command printed within `limit`, stopping early at `until`.
    std::string read_for(std::chrono::steady_clock::duration limit, std::string_view until = {});

    // What the command has printed so far and not yet read, without
    // waiting for more.
    std::string read_available();

    // Whether a watch has said, within `limit`, that it watches.
    bool wait_ready(std::chrono::steady_clock::duration limit);

    // Writes to the command's standard input: on a terminal, what is typed.
    void write_input(std::string_view text) const;

    // Closes the test's side of the streams: on a terminal, as when its
    // window is closed, which hangs the terminal up.
    void hang_up();

private:
    ForktreeProcess(const Program& program, Streams streams, bool ready, const std::string& errors);

    pid_t pid_ = -1;
    Fd input_;
    Fd output_;
    Fd ready_;  // the read end of --ready-fd's pipe
    std::optional<int> status_;
};

// The processes whose parent is `parent`, once there are `count` of them
// (within a minute, a bound for a failure on a busy machine); fewer if
// they do not come.
std::vector<pid_t> wait_for_children(pid_t parent, std::size_t count);

}  // namespace forkkit::testing
