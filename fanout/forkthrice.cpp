// SPDX-License-Identifier: MIT
// Shows how forks multiply: every process, parent and child alike, goes on
// to the next fork, so three forks in a row end with 8 processes. Nothing is
// printed and nobody waits; a process whose fork fails says so and stops.
#include <cstdio>
#include <unistd.h>

int main() {
    if (fork() < 0) {
        std::fprintf(stderr, "Fork Failed");
        return 1;
    }
    if (fork() < 0) {
        std::fprintf(stderr, "Fork Failed");
        return 1;
    }
    if (fork() < 0) {
        std::fprintf(stderr, "Fork Failed");
        return 1;
    }
    return 0;
}
