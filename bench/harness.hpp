// SPDX-License-Identifier: MIT
// A small harness for side-by-side timings: it runs whole commands, their
// output discarded, in interleaved rounds so that a busy moment of the
// machine falls on all of them alike, and reports medians.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace forkkit::bench {

struct Command {
    std::string label;
    std::vector<std::string> argv;
};

// Median wall time in milliseconds of each command over `rounds` runs. A run
// lasts until the command and every process it left behind have ended: the
// harness is their subreaper and waits for them all.
std::vector<double> median_ms(const std::vector<Command>& commands, int rounds);

// The number of rounds from the command line (`NAME [ROUNDS]`), or
// `fallback` when none is given; nullopt, after a usage message on standard
// error, when the argument is not a count from 1 to 100000.
std::optional<int> rounds_from(int argc, char** argv, int fallback);

// The path of a program built by this project.
std::string built(const std::string& name);

}  // namespace forkkit::bench
