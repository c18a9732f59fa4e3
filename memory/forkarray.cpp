// SPDX-License-Identifier: MIT
// Shows that a child's changes to a global array stay in the child: the
// child multiplies each element by its negated index and prints 0, -1, -4,
// -9, -16; the parent waits for it to end, then prints its own 0 to 4.
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

constinit int nums[5] = {0, 1, 2, 3, 4};

int main() {
    pid_t pid = fork();
    int i;

    if (pid == 0) {
        // child: changes and prints its own copy, element by element
        for (i = 0; i < 5; i++) {
            nums[i] *= -i;
            std::printf("CHILD: %d\n", nums[i]);
        }
        return 0;
    } else if (pid > 0) {
        // parent: waits for the child, then prints its untouched copy
        wait(nullptr);
        for (i = 0; i < 5; i++) {
            std::printf("PARENT: %d\n", nums[i]);
        }
        return 0;
    } else {
        // no child was created
        std::fprintf(stderr, "Fork Failed");
        return 1;
    }
}
