// SPDX-License-Identifier: MIT
// Shows that a child's change to a global stays in the child: the child
// adds 15 to value and prints 20; the parent waits for it to end, then
// prints its own copy, still 5. The child's line always comes first.
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

constinit int value = 5;

int main() {
    pid_t pid = fork();

    if (pid == 0) {
        // child: changes its own copy of value
        value += 15;
        std::printf("Child: value = %d\n", value);
        return 0;
    } else if (pid > 0) {
        // parent: waits for the child, then prints its untouched copy
        wait(nullptr);
        std::printf("PARENT: value = %d\n", value);
        return 0;
    } else {
        // no child was created
        std::fprintf(stderr, "Fork Failed");
        return 1;
    }
}
