// SPDX-License-Identifier: MIT
// Shows a child replacing itself with another program: the child becomes
// /bin/ls and lists the current directory; the parent waits for it to end,
// then prints "Child Complete" with no line end. "LINE J" appears only when
// the child could not become /bin/ls.
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

int main() {
    pid_t pid = fork();

    if (pid < 0) {
        // no child was created
        std::fprintf(stderr, "Fork Failed");
        return 1;
    } else if (pid == 0) {
        // child: becomes /bin/ls; execlp returns only when that failed
        execlp("/bin/ls", "ls", nullptr);
        std::printf("LINE J");
    } else {
        // parent: waits for the listing to end, whatever its status
        wait(nullptr);
        std::printf("Child Complete");
    }
    return 0;
}
