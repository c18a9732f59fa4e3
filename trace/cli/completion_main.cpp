// SPDX-License-Identifier: MIT
// Writes forktree's bash completion, made from its table of options, to
// standard output: the build installs what it prints.
#include <cstdio>

#include "cli/options.hpp"

int main() {
    const std::string script = forkkit::cli::completion_script();
    return std::fputs(script.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}
