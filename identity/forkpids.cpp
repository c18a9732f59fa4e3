// SPDX-License-Identifier: MIT
// Shows what fork returns on each side: the child sees 0 and learns its own
// pid from getpid; the parent sees the child's pid, which matches the
// child's pid1 line. The parent prints before it waits, so on a terminal
// the four lines may interleave; on a pipe or file the child's come first.
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

int main() {
    pid_t pid = fork();
    pid_t pid1;

    if (pid < 0) {
        // no child was created
        std::fprintf(stderr, "Fork Failed");
        return 1;
    } else if (pid == 0) {
        // child: fork returned 0 here
        pid1 = getpid();
        std::printf("child: pid = %d\n", pid);
        std::printf("child: pid1 = %d\n", pid1);
    } else {
        // parent: fork returned the child's pid
        pid1 = getpid();
        std::printf("parent: pid = %d\n", pid);
        std::printf("parent: pid1 = %d\n", pid1);
        wait(nullptr);
    }
    return 0;
}
