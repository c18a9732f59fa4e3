// SPDX-License-Identifier: MIT
// A process's job as the views name it: the process group and session it
// ran in, where they are news beside its creator's, and whether the job
// ran in the foreground or the background of its terminal.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "record/record.hpp"

namespace forkkit::views {

// The jobs of a record, counted once for all its processes: a shell puts
// each job in a group of its own, and each process of a pipeline joins
// the group of its first.
class Jobs {
public:
    explicit Jobs(const record::Record& record);

    // What a process's job says that its creator's did not, when it
    // created it: "job 4242 in the background", "job 4242 in the
    // foreground, pipeline 2 of 3", "session 4250 of its own"; empty when
    // the process stayed in its creator's job, or no jobs were recorded.
    [[nodiscard]] std::string text(const record::Process& process) const;

private:
    // The group a process left its creator's job for, when it did.
    [[nodiscard]] const record::Group* joined(const record::Process& process) const;

    const record::Record& record_;
    // For each process that joined a group its creator was not in: its
    // place among those that joined that group, from 1; 0 for the others.
    std::vector<int> place_;
    // How many processes joined each group.
    std::unordered_map<pid_t, int> members_;
};

// The group a process was in at `ns`: the last seen by then, or the first
// seen after; none when no group was recorded.
const record::Group* group_at(const record::Process& process, std::int64_t ns);

}  // namespace forkkit::views
