// SPDX-License-Identifier: MIT
// Shows forks multiplying in a loop: each child gets a copy of the counter
// and runs the rest of the loop itself, so four passes end with 16
// processes. Nothing is printed and nobody waits; a process whose fork
// fails says so and stops.
#include <cstdio>
#include <unistd.h>

int main() {
    int i;

    for (i = 0; i < 4; i++) {
        if (fork() < 0) {
            std::fprintf(stderr, "Fork Failed");
            return 1;
        }
    }
    return 0;
}
