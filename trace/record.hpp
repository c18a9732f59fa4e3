// What a traced run leaves behind: every process it created, who created it,
// what it ran and how it ended. Plain data: nothing here knows how it was
// gathered, so the renderers and their tests work on hand-made records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace forkkit::trace {

// One successful exec: the path as the program was started and its argv[0].
struct Exec {
    std::string path;
    std::string argv0;

    bool operator==(const Exec&) const = default;
};

struct Process {
    pid_t pid = 0;
    pid_t ppid = 0;
    int order = 0;            // 0 for the first process, then in order of creation
    std::vector<Exec> execs;  // in the order they happened
    std::optional<int> exit_status;
    std::optional<int> signal;  // the signal that killed it
    bool outlived_parent = false;
};

// The processes in order of creation; the first is the one the tracer started.
struct Record {
    std::vector<Process> processes;
};

// Index in `record.processes` of each process's parent, or -1 for a process
// whose parent was not traced.
std::vector<int> parent_indices(const Record& record);

// The name a process runs under: the last program that it, or failing that
// its nearest ancestor, exec'd; the final part of its path.
std::string program_name(const Record& record, const std::vector<int>& parents, int index);

}  // namespace forkkit::trace
