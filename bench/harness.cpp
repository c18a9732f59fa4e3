// SPDX-License-Identifier: MIT
#include "harness.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "argv.hpp"

namespace forkkit::bench {
namespace {

double run_once(const Command& command) {
    std::vector<char*> args = exec_argv(command.argv);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string{"fork: "} + std::strerror(errno));
    }
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // As subreaper, the harness inherits every orphan of the run: waiting
    // until none is left measures the whole tree, not just its first process.
    int status = 0;
    while (::wait(&status) > 0 || errno == EINTR) {
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace

std::vector<double> median_ms(const std::vector<Command>& commands, int rounds) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error(std::string{"prctl: "} + std::strerror(errno));
    }
    std::vector<std::vector<double>> times(commands.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < commands.size(); ++i) {
            times[i].push_back(run_once(commands[i]));
        }
    }
    std::vector<double> medians;
    for (auto& samples : times) {
        std::sort(samples.begin(), samples.end());
        medians.push_back(samples[samples.size() / 2]);
    }
    return medians;
}

std::optional<int> rounds_from(int argc, char** argv, int fallback) {
    if (argc < 2) {
        return fallback;
    }
    char* end = nullptr;
    long rounds = std::strtol(argv[1], &end, 10);
    if (argc > 2 || *end != '\0' || rounds < 1 || rounds > 100000) {
        std::fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
        return std::nullopt;
    }
    return static_cast<int>(rounds);
}

std::string built(const std::string& name) {
    return std::string{FORKKIT_BIN_DIR} + "/" + name;
}

}  // namespace forkkit::bench
