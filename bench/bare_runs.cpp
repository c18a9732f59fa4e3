// SPDX-License-Identifier: MIT
// The untraced side of the --runs benchmark: runs a command N times, one
// after the other, each with a fresh standard output of the given kind read
// to its end, exactly as forktree --runs gives each run, but with no tracer.
//   bare_runs N pipe|file|tty COMMAND [ARG...]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "argv.hpp"
#include "runs/series.hpp"

int main(int argc, char** argv) {
    const auto kind = argc > 3 ? forkkit::runs::stdout_kind_named(argv[2]) : std::nullopt;
    char* end = nullptr;
    const long runs = argc > 3 ? std::strtol(argv[1], &end, 10) : 0;
    if (!kind || runs < 1 || *end != '\0') {
        std::fputs("usage: bare_runs N pipe|file|tty COMMAND [ARG...]\n", stderr);
        return 2;
    }
    const std::vector<std::string> command(argv + 3, argv + argc);
    std::vector<char*> args = forkkit::exec_argv(command);
    for (long i = 0; i < runs; ++i) {
        forkkit::runs::FreshStdout output{*kind};
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("bare_runs: fork");
            return 1;
        }
        if (child == 0) {
            ::dup2(output.command_end(), STDOUT_FILENO);
            ::execv(args[0], args.data());
            std::perror("bare_runs: execv");
            ::_exit(127);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
        }
        output.finish();
    }
    return 0;
}
