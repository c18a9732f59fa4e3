// SPDX-License-Identifier: MIT
#include "workloads.hpp"

#include <unistd.h>

namespace forkkit::testing {
namespace {

// Covers a pipeline, nested subshells (the inner one exits 4), two background sleeps that are
// waited for, a command substitution, and a background subshell that outlives the script. It also
// has an sh that sends itself SIGTERM, so "$?" is 143, that is 128 plus 15. The script then exits
// 3.
const char* const bash_script = R"(set -u
echo start | tr a-z A-Z | cat
( echo subshell; ( echo nested; exit 4 ); echo "nested said $?" )
sleep 0.01 & sleep 0.02 &
wait
x=$(echo captured; /bin/true)
echo "$x"
( sleep 0.2; /bin/true ) &
sh -c 'kill -TERM $$'
echo "sh said $?"
exit 3
)";

// Four objects are linked into prog; d.c's main returns 1 + 2 + 3 - 6 = 0, so a correct build ends
// with status 0.
std::string makefile() {
    return "OBJS = a.o b.o c.o d.o\n"
           "prog: $(OBJS)\n\t$(CC) -o $@ $(OBJS)\n"
           "%.o: %.c\n\t$(CC) -c -o $@ $<\n";
}

// Prints a subprocess's captured output. It then forks from a thread other than the main one, and
// that child execs sh, which exits 5, so the thread prints "thread's child: 5".
const char* const python_script = R"(import os, subprocess, threading
print(subprocess.run(["/bin/echo", "from a child"], capture_output=True).stdout.decode(), end="")
def fork_in_thread():
    pid = os.fork()
    if pid == 0:
        os.execv("/bin/sh", ["sh", "-c", "exit 5"])
    print("thread's child:", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
thread = threading.Thread(target=fork_in_thread)
thread.start()
thread.join()
)";

// Arguments that hold spaces, quotes, a line break, bytes that are not
// UTF-8 and nothing at all; folders changed by chdir and by fchdir, with
// and without a shell, before an exec.
const char* const arguments_script = R"sh(mkdir -p "sub dir"
cd "sub dir" && /bin/echo "a b" "q\"'" "" "$(printf 'line\nbreak\377')" x
cd ..
(cd / && exec /bin/pwd)
/usr/bin/python3 -c 'import os; os.fchdir(os.open("/usr", os.O_RDONLY)); os.chdir("lib"); os.execv("/bin/pwd", ["pwd", ""])'
/bin/pwd
)sh";

}  // namespace

// access() checks the execute bit with the process's real user and group IDs.
bool installed(const char* path) {
    return ::access(path, X_OK) == 0;
}

const std::vector<Workload>& transparency_workloads() {
    // Built once on the first call and returned by reference, so the vector stays valid for the
    // whole run. The arguments workload needs python3 even though its command is /bin/sh, because
    // its script calls python3 to fchdir before an exec.
    static const std::vector<Workload> workloads{
        Workload{"bash_pipelines_subshells_jobs_orphan",
                 {"/bin/bash"},
                 {"/bin/bash", "script.sh"},
                 {{"script.sh", bash_script}}},
        Workload{"make_j2_of_a_small_c_project",
                 {"/usr/bin/make", "/usr/bin/cc"},
                 {"/usr/bin/make", "-s", "-B", "-j2", "CC=/usr/bin/cc"},
                 {{"Makefile", makefile()},
                  {"a.c", "int a(void) { return 1; }\n"},
                  {"b.c", "int b(void) { return 2; }\n"},
                  {"c.c", "int c(void) { return 3; }\n"},
                  {"d.c",
                   "int a(void); int b(void); int c(void);\n"
                   "int main(void) { return a() + b() + c() - 6; }\n"}}},
        Workload{"arguments_of_every_kind_and_changed_folders",
                 {"/usr/bin/python3"},
                 {"/bin/sh", "script.sh"},
                 {{"script.sh", arguments_script}}},
        Workload{"python_subprocess_and_a_thread_that_forks",
                 {"/usr/bin/python3"},
                 {"/usr/bin/python3", "script.py"},
                 {{"script.py", python_script}}}};
    return workloads;
}

}  // namespace forkkit::testing
